#ifndef TARVEL_UPLOADER_RECORD_BATCH_H_
#define TARVEL_UPLOADER_RECORD_BATCH_H_

#include <cstdint>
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
  int64_t bytes() const { return bytes_; }

 private:
  friend class Uploader;
  std::vector<UploadRecord> records_;
  int64_t bytes_ = 0;
};

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_RECORD_BATCH_H_
