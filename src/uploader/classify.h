#ifndef TARVEL_UPLOADER_CLASSIFY_H_
#define TARVEL_UPLOADER_CLASSIFY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "uploader/outcome.h"

namespace tarvel::uploader {

// Sorts a failed upload into what should happen to its job: sign-in
// required (ErrLoginRequired, any 401, ERR_DEVICE_REVOKED), destination gone
// (ERR_ITEM_NOT_FOUND, ERR_MAPPING_DISABLED, ERR_DIRECTORY_NOT_FOUND),
// permanent (ERR_INVALID_INPUT, ERR_FILE_TYPE_NOT_SUPPORTED) or, for
// everything else, retry. Codes are compared exactly and apply whatever the
// HTTP status.
Outcome classify(const base::Error& err);

// The server's error code the error carries, or "" when it is no API error.
std::string errorCode(const base::Error& err);

// The error's text with every occurrence of `source_root` replaced by
// "<source>"; unchanged when `source_root` is empty. Keeps local folder names
// out of stored job errors and engine warnings.
std::string redactSourceRoot(const base::Error& err, std::string_view source_root);

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_CLASSIFY_H_
