#ifndef TARVEL_QUEUE_JOB_H_
#define TARVEL_QUEUE_JOB_H_

#include <cstdint>
#include <string>

namespace tarvel::queue {

// Job states. queued, uploading and retry_wait are active; completed and
// failed are terminal.
inline constexpr char kStateQueued[] = "queued";
inline constexpr char kStateUploading[] = "uploading";
inline constexpr char kStateRetryWait[] = "retry_wait";
inline constexpr char kStateCompleted[] = "completed";
inline constexpr char kStateFailed[] = "failed";

// The one job operation.
inline constexpr char kOperationUpload[] = "upload";

// One upload the agent owes the server.
struct Job {
  std::string ID;  // ULID text; Enqueue assigns one when empty
  int64_t MappingID = 0;
  int64_t SyncFileID = 0;
  std::string RelativePath;  // "/"-separated, as observed
  std::string Operation;
  std::string State;
  std::string IdempotencyKey;  // unique over the whole queue
  int64_t ExpectedSize = 0;
  std::string ExpectedSHA256;  // lower-case hex
  int AttemptCount = 0;        // retryable failures so far
  // Code of the last failure; filled only by GetByIdempotencyKey.
  std::string LastErrorCode;

  bool IsTerminal() const;

  bool operator==(const Job&) const = default;
};

}  // namespace tarvel::queue

#endif  // TARVEL_QUEUE_JOB_H_
