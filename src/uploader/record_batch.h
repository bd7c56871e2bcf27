#ifndef TARVEL_UPLOADER_RECORD_BATCH_H_
#define TARVEL_UPLOADER_RECORD_BATCH_H_

#include <cstdint>
#include <mutex>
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
// worker, whose uploads add to it; Uploader::FlushRecords may also be called
// from another thread, so that records do not wait for a slow upload after
// them. A flush holds the batch's lock while it writes, so the records and
// every later write of the worker still reach the database in upload order.
class RecordBatch {
 public:
  bool empty() const {
    std::lock_guard lock(mu_);
    return records_.empty();
  }
  // The bytes of the uploads whose records are held.
  int64_t bytes() const {
    std::lock_guard lock(mu_);
    return std::accumulate(records_.begin(), records_.end(), int64_t{0},
                           [](int64_t sum, const UploadRecord& r) { return sum + r.Size; });
  }

 private:
  friend class Uploader;
  mutable std::mutex mu_;  // taken before any database lock
  std::vector<UploadRecord> records_;
};

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_RECORD_BATCH_H_
