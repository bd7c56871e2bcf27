/*
 * Streams a job's source file as an upload body while checking it against the size and SHA-256
 * recorded for it. Read trims requests, hashes each chunk and reports progress; at end of file
 * verifyEnd checks the count, digest, open file's stat and what now sits at its path. Rewind
 * resets file, count and hash together, so a retry verifies from zero.
 */
#include "uploader/verified_body.h"

#include <fmt/format.h>

#include "platform/regular_file.h"

namespace tarvel::uploader {
namespace {

base::Error Changed(std::string what) {
  return base::Error::WrapAs(kErrChangedDuringUpload, base::Error(std::move(what)));
}

}  // namespace

base::Result<size_t> VerifiedBody::Read(std::span<char> buffer) {
  // Never ask for more than one byte past the expected end: that byte is
  // enough to see that the file grew.
  const int64_t left = expected_size_ - read_ + 1;
  // With expected 100 and 98 read, left is 3, so a growing file yields 101 and fails.
  if (static_cast<int64_t>(buffer.size()) > left) buffer = buffer.first(static_cast<size_t>(left));
  TARVEL_ASSIGN_OR_RETURN(size_t n, file_.Read(buffer));
  // A zero-byte read means end of file, the only point where the closing checks run.
  if (n == 0) {
    TARVEL_RETURN_IF_ERROR(verifyEnd());
    return 0;
  }
  read_ += static_cast<int64_t>(n);
  if (read_ > expected_size_) {
    return base::Fail(Changed(fmt::format("more than {} bytes", expected_size_)));
  }
  TARVEL_RETURN_IF_ERROR(sha_.Update(std::span<const char>(buffer.data(), n)));
  if (on_read_) on_read_(read_);
  return n;
}

base::Status VerifiedBody::Rewind() {
  TARVEL_RETURN_IF_ERROR(file_.Rewind());
  read_ = 0;
  if (on_read_) on_read_(0);
  return sha_.Reset();
}

base::Status VerifiedBody::verifyEnd() {
  if (read_ != expected_size_) {
    return base::Fail(Changed(fmt::format("{} bytes instead of {}", read_, expected_size_)));
  }
  TARVEL_ASSIGN_OR_RETURN(std::string sha256, sha_.HexDigest());
  if (sha256 != expected_sha256_) return base::Fail(Changed("content differs from its hash"));
  TARVEL_ASSIGN_OR_RETURN(platform::FileInfo now, file_.Stat());
  if (now.Size != at_start_.Size || now.ModifiedNS != at_start_.ModifiedNS) {
    return base::Fail(Changed("written to while it was read"));
  }
  // Stats the path, not the open handle, to catch a rename or replacement.
  base::Result<platform::FileInfo> at_path = platform::StatEntry(file_.path());
  if (!at_path) {
    // Only a missing path counts as a change; other stat errors pass through unchanged.
    if (platform::IsNotExist(at_path.error()))
      return base::Fail(Changed("removed while it was read"));
    return base::Fail(at_path.error());
  }
  if (!at_path->SameFile(at_start_)) return base::Fail(Changed("replaced while it was read"));
  return {};
}

}  // namespace tarvel::uploader
