#include "remoteapi/upload_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace tarvel::remoteapi {

UploadForm::UploadForm(std::string boundary, std::string_view payload_json,
                       std::string_view file_name, base::BodySource& content)
    : boundary_(std::move(boundary)), content_(content) {
  head_ = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{2}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary_, payload_json, file_name);
  tail_ = fmt::format("\r\n--{}--\r\n", boundary_);
}

std::string UploadForm::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::optional<uint64_t> UploadForm::Size() const {
  std::optional<uint64_t> content = content_.Size();
  if (!content) return std::nullopt;
  return head_.size() + *content + tail_.size();
}

base::Result<size_t> UploadForm::Read(std::span<char> buffer) {
  size_t filled = 0;
  // Copies what is left of `text` and moves to `next` once it is all out.
  auto copy = [&](const std::string& text, Stage next) {
    size_t n = std::min(buffer.size() - filled, text.size() - offset_);
    std::memcpy(buffer.data() + filled, text.data() + offset_, n);
    filled += n;
    offset_ += n;
    if (offset_ == text.size()) {
      stage_ = next;
      offset_ = 0;
    }
  };
  // Fill the whole buffer: a small file then leaves as one chunk, framing
  // included, instead of several small writes.
  while (filled < buffer.size() && stage_ != Stage::kDone) {
    switch (stage_) {
      case Stage::kHead:
        copy(head_, Stage::kContent);
        break;
      case Stage::kContent: {
        TARVEL_ASSIGN_OR_RETURN(size_t n, content_.Read(buffer.subspan(filled)));
        if (n == 0) stage_ = Stage::kTail;
        filled += n;
        break;
      }
      case Stage::kTail:
        copy(tail_, Stage::kDone);
        break;
      case Stage::kDone:
        break;
    }
  }
  return filled;
}

base::Status UploadForm::Rewind() {
  TARVEL_RETURN_IF_ERROR(content_.Rewind());
  stage_ = Stage::kHead;
  offset_ = 0;
  return {};
}

std::string NewBoundary() {
  // The boundary only has to be unlikely to occur in the content: a
  // generator seeded once per thread from the system's random device is
  // plenty, and spares a system call per byte.
  thread_local std::mt19937_64 gen{(static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                   std::random_device{}()};
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 4; ++i) fmt::format_to(std::back_inserter(out), "{:016x}", gen());
  out.resize(60);
  return out;
}

std::string UploadFileName(std::string_view relative_path) {
  std::string_view path = relative_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view base;
  if (relative_path.empty()) {
    base = ".";
  } else if (path.empty()) {
    base = "/";
  } else {
    size_t slash = path.rfind('/');
    base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  std::string out;
  out.reserve(base.size());
  for (char c : base) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tarvel::remoteapi
