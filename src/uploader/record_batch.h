#ifndef TARVEL_UPLOADER_RECORD_BATCH_H_
#define TARVEL_UPLOADER_RECORD_BATCH_H_

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tarvel::uploader {

// What one finished upload writes: its manifest row settled and its job
// completed.
struct UploadRecord {
  std::string JobID;
  int64_t SyncFileID = 0;
  int64_t Size = 0;        // the file as it was uploaded
  int64_t ModifiedNS = 0;  // the file as it was uploaded
  std::string SHA256;
  int64_t DocumentID = 0;
  int64_t FileID = 0;
  base::TimePoint At;
};

// The records of finished uploads that one worker holds back so that a run
// of small uploads shares one commit (see Uploader::Process). Owned by one
// worker; not safe for concurrent use.
class RecordBatch {
 public:
  bool empty() const { return records_.empty(); }
  // The bytes of the uploads whose records are held.
  int64_t bytes() const {
    return std::accumulate(records_.begin(), records_.end(), int64_t{0},
                           [](int64_t sum, const UploadRecord& r) { return sum + r.Size; });
  }

 private:
  friend class Uploader;
  std::vector<UploadRecord> records_;
};

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_RECORD_BATCH_H_
