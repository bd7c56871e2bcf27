#ifndef TARVEL_REMOTEAPI_UPLOAD_FORM_H_
#define TARVEL_REMOTEAPI_UPLOAD_FORM_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::remoteapi {

// The multipart/form-data body of one upload, produced while it is sent: the
// form field `payload` (the JSON text), the file part `file` whose bytes are
// read from `content` as the transport asks for them, and the closing
// boundary. Nothing but the two small framing texts is held in memory.
class UploadForm final : public base::BodySource {
 public:
  UploadForm(std::string boundary, std::string_view payload_json, std::string_view file_name,
             base::BodySource& content);

  // "multipart/form-data; boundary=<boundary>"
  std::string ContentType() const;

  base::Result<size_t> Read(std::span<char> buffer) override;
  // Known when the content's size is: the content is read to its end (where
  // a checking source verifies it) before the closing boundary goes out.
  std::optional<uint64_t> Size() const override;
  bool CanRewind() const override { return content_.CanRewind(); }
  base::Status Rewind() override;

 private:
  enum class Stage { kHead, kContent, kTail, kDone };

  std::string boundary_;
  std::string head_;  // payload part and the file part's header
  std::string tail_;  // closing boundary
  base::BodySource& content_;
  Stage stage_ = Stage::kHead;
  size_t offset_ = 0;  // within head_ or tail_
};

// A fresh random boundary: 60 hexadecimal digits.
std::string NewBoundary();

// The file name of the file part: the last element of the `/`-separated
// path ("." for an empty path, "/" for slashes only), with `"` and `\`
// escaped by a backslash and CR/LF percent-encoded so that no name can break
// out of its part header.
std::string UploadFileName(std::string_view relative_path);

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_UPLOAD_FORM_H_
