#ifndef TARVEL_APPLOG_SINK_H_
#define TARVEL_APPLOG_SINK_H_

#include <string_view>

// The destination of every record, shared by the log calls and Setup.
namespace tarvel::applog::internal {

// Writes one formatted record whole.
void Write(std::string_view record);
// Makes `fd` the destination of later records.
void InstallFile(int fd);
// Sends later records back to standard error if `fd` is the destination,
// then closes `fd`.
void CloseFile(int fd);

}  // namespace tarvel::applog::internal

#endif  // TARVEL_APPLOG_SINK_H_
