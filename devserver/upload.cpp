// POST /api/v1/sync/uploads: a multipart form with a "payload" JSON field and
// a "file" part. The file part is streamed into a temporary file under the
// data directory while it is hashed, so no upload is ever held in memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/timefmt.h"
#include "devserver/crypto.h"
#include "devserver/http_util.h"
#include "devserver/routes.h"

namespace tarvel::devserver {

namespace {

using nlohmann::json;

// The payload part is buffered in memory, so its size is capped; bytes beyond the cap are dropped
// and the form is refused.
constexpr size_t kMaxPayloadBytes = 64 * 1024;
// Bytes of the file part collect up to this size before each write, bounding the memory one upload
// holds.
constexpr size_t kWriteBufferBytes = 256 * 1024;
constexpr size_t kMaxKeyLength = 255;
constexpr size_t kMaxPathLength = 4096;

// The file part's bytes on their way to a temporary file.
class TempFile {
 public:
  // O_EXCL makes creation fail rather than reuse an existing file; a failure is kept in error_
  // instead of thrown, so the body can still be read to its end.
  explicit TempFile(const std::filesystem::path& dir) : path_(dir / ("upload-" + RandomToken(12))) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) error_ = fmt::format("create {}: {}", path_.string(), std::strerror(errno));
    buffer_.reserve(kWriteBufferBytes);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    // After the store renamed the file away, this removal finds nothing and the error is ignored;
    // on every refusal it deletes the partial upload.
    std::filesystem::remove(path_, ec);  // a no-op once the store took it
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Append(const char* data, size_t n) {
    // Hashing and counting go on after a write error, so size and hash still describe every byte
    // received while the data itself is dropped.
    hasher_.Update(std::string_view(data, n));
    size_ += static_cast<int64_t>(n);
    if (!error_.empty()) return;
    buffer_.append(data, n);
    // Flushing at 256 KiB keeps the buffer near that size plus one incoming chunk, whatever the
    // upload's length.
    if (buffer_.size() >= kWriteBufferBytes) Flush();
  }

  // Writes what is buffered and closes the file.
  void Finish() {
    // Must run before sha256() is read; until then it is empty. Write errors reached here stay in
    // error_.
    Flush();
    // A close failure is recorded only when no earlier error was, so error() reports the first
    // failure.
    if (fd_ >= 0 && ::close(fd_) != 0 && error_.empty()) {
      error_ = fmt::format("close {}: {}", path_.string(), std::strerror(errno));
    }
    fd_ = -1;
    sha256_ = hasher_.FinishHex();
  }

  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  const std::string& error() const { return error_; }

 private:
  void Flush() {
    size_t off = 0;
    // Partial writes are resumed from off and EINTR retried; any other error stops the loop and
    // the remaining buffered bytes are discarded.
    while (error_.empty() && off < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = fmt::format("write {}: {}", path_.string(), std::strerror(errno));
      if (n > 0) off += static_cast<size_t>(n);
    }
    buffer_.clear();
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  Sha256 hasher_;
  int64_t size_ = 0;
  std::string sha256_;
  std::string error_;
};

// A quoted-string's backslash escapes undone ("a\"b" → a"b).
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A relative, '/'-separated path without empty, "." or ".." elements or
// control characters.
bool ValidRelativePath(std::string_view path) {
  // Checks run cheapest first: length, then control bytes, then each '/'-separated element.
  if (path.empty() || path.size() > kMaxPathLength) return false;
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // With no further slash, substr(start, npos) takes the rest of the path. Leading, trailing or
    // doubled slashes give an empty element: "/a", "a/" and "a//b" all fail.
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string BaseName(std::string_view path) {
  // "2024/Q1/report.pdf" gives "report.pdf"; a path without a slash is returned whole.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Payload {
  int64_t mapping_id = 0;
  std::string relative_path;
  std::string sha256;
  int64_t size = 0;
  std::string source_modified_at;
};

// Members are checked in a fixed order and the first bad one decides the message; unknown members
// are ignored.
std::expected<Payload, std::string> ParsePayload(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("payload is not a JSON object");
  Payload p;
  auto member = [&](const char* name) -> const json* {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
  };
  const json* v = member("mapping_id");
  if (v == nullptr || !v->is_number_integer()) {
    return std::unexpected("payload.mapping_id must be an integer");
  }
  p.mapping_id = v->get<int64_t>();
  v = member("relative_path");
  if (v == nullptr || !v->is_string() || !ValidRelativePath(v->get<std::string>())) {
    return std::unexpected("payload.relative_path must be a relative path");
  }
  p.relative_path = v->get<std::string>();
  v = member("sha256");
  if (v == nullptr || !v->is_string() || !IsLowerHex64(v->get<std::string>())) {
    return std::unexpected("payload.sha256 must be 64 lower-case hexadecimal digits");
  }
  p.sha256 = v->get<std::string>();
  v = member("size");
  // Zero is allowed, so an empty file can be uploaded.
  if (v == nullptr || !v->is_number_integer() || v->get<int64_t>() < 0) {
    return std::unexpected("payload.size must be a non-negative integer");
  }
  p.size = v->get<int64_t>();
  v = member("source_modified_at");
  if (v == nullptr || !v->is_string() || !base::ParseRFC3339(v->get<std::string>())) {
    return std::unexpected("payload.source_modified_at must be an RFC 3339 time");
  }
  p.source_modified_at = v->get<std::string>();
  return p;
}

// Every refusal written here is counted as a rejected upload before the error answer is set.
void Reject(Service& svc, Call& call, int status, const char* code, const std::string& message) {
  svc.state().CountUploadRejected();
  WriteError(call.res, status, code, message);
}

void HandleUpload(Service& svc, Call& call) {
  const httplib::Request& req = call.req;
  State& st = svc.state();
  std::string key = req.get_header_value("Idempotency-Key");
  // Counted before any check, so refused requests and an empty key are tallied too.
  st.CountUploadRequest(key);

  // Refusals made before the body is read still read it, so the connection
  // can carry the next request.
  std::optional<AuthInfo> auth = svc.Authorize(call);
  // No error answer is written here; the request is only counted as rejected and its body is read
  // and discarded.
  if (!auth) {
    st.CountUploadRejected();
    return Service::DrainBody(call);
  }
  std::string device_id = req.get_header_value("X-Device-ID");
  // require_registered is true: an unregistered device is refused before the body is looked at.
  if (auto device = st.CheckDevice(*auth, device_id, true); !device) {
    Service::DrainBody(call);
    return Reject(svc, call, device.error().status, device.error().code.c_str(),
                  device.error().message);
  }
  if (key.empty() || key.size() > kMaxKeyLength) {
    Service::DrainBody(call);
    return Reject(svc, call, 400, kErrInvalidInput,
                  "the Idempotency-Key header is required (at most 255 characters)");
  }
  if (!req.is_multipart_form_data()) {
    Service::DrainBody(call);
    return Reject(svc, call, 400, kErrInvalidInput, "the body must be multipart/form-data");
  }

  // Which part the body callback is in; kOther and kNone bytes are skipped.
  enum class Part { kNone, kPayload, kFile, kOther } current = Part::kNone;
  std::string payload_text;
  bool payload_seen = false;
  std::unique_ptr<TempFile> file;
  std::string filename;
  std::string problem;  // the first thing wrong with the form

  bool read = (*call.reader)(
      [&](const httplib::MultipartFormData& part) {
        // Only the first payload and first file part are taken; a second one sets problem, but the
        // body is still read to its end.
        if (part.name == "payload" && !payload_seen) {
          payload_seen = true;
          current = Part::kPayload;
        } else if (part.name == "file" && file == nullptr) {
          // The temp file is opened as soon as the file part starts, so its bytes go to disk as
          // they arrive.
          file = std::make_unique<TempFile>(svc.temp_dir());
          filename = Unescape(part.filename);
          current = Part::kFile;
        } else {
          if (problem.empty() && (part.name == "payload" || part.name == "file")) {
            problem = fmt::format("the form has more than one {} part", part.name);
          }
          current = Part::kOther;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        switch (current) {
          case Part::kPayload:
            // Oversized payload bytes are dropped rather than ending the read, so the connection
            // stays usable for the refusal.
            if (payload_text.size() + n > kMaxPayloadBytes) {
              if (problem.empty()) problem = "the payload part is too large";
            } else {
              payload_text.append(data, n);
            }
            break;
          case Part::kFile:
            // file is non-null here: current becomes kFile only right after it is created.
            file->Append(data, n);
            break;
          case Part::kNone:
          case Part::kOther:
            break;
        }
        return true;
      });
  if (!read) {
    // Malformed multipart or a client that went away mid-body.
    svc.CloseAfterAnswer(call);
    return Reject(svc, call, 400, kErrInvalidInput, "the multipart body could not be read");
  }
  // Closes the file and fixes the hash before any check below uses size, sha256 or error.
  if (file != nullptr) file->Finish();

  // Form problems are reported before missing parts, storage errors (500) and payload content, so
  // a malformed form never reaches CompleteUpload.
  if (!problem.empty()) return Reject(svc, call, 400, kErrInvalidInput, problem);
  if (!payload_seen) return Reject(svc, call, 400, kErrInvalidInput, "the payload part is missing");
  if (file == nullptr) return Reject(svc, call, 400, kErrInvalidInput, "the file part is missing");
  if (!file->error().empty()) {
    return Reject(svc, call, 500, kErrInternal, "cannot store the upload: " + file->error());
  }
  std::expected<Payload, std::string> payload = ParsePayload(payload_text);
  if (!payload) return Reject(svc, call, 400, kErrInvalidInput, payload.error());
  // filename was unescaped above, so a quoted name with escapes still matches the raw last path
  // element.
  if (filename != BaseName(payload->relative_path)) {
    return Reject(svc, call, 400, kErrInvalidInput,
                  fmt::format("the file part's name \"{}\" is not the last element of "
                              "relative_path",
                              filename));
  }

  UploadSubmission u;
  u.device_id = device_id;
  u.idempotency_key = key;
  u.mapping_id = payload->mapping_id;
  u.relative_path = payload->relative_path;
  u.sha256 = payload->sha256;
  u.size = payload->size;
  u.source_modified_at = payload->source_modified_at;
  u.filename = filename;
  u.received_size = file->size();
  u.received_sha256 = file->sha256();
  u.temp_path = file->path();
  // The payload's size and hash are compared with the received ones in CompleteUpload; if no new
  // version is stored, file's destructor deletes the temp file when this function returns.
  UploadAnswer answer = st.CompleteUpload(u);
  call.res.status = answer.status;
  call.res.set_content(answer.body, "application/json");
  // Lets the client tell a replayed answer from the first one, whose body is the same.
  if (answer.replayed) call.res.set_header("Idempotent-Replayed", "true");
}

}  // namespace

void RegisterUploadRoute(Service& svc, httplib::Server& http) {
  // Registered as a streaming route, so the body is read through call.reader in chunks instead of
  // being buffered whole.
  svc.PostStreaming(http, "/api/v1/sync/uploads", [&svc](Call& c) { HandleUpload(svc, c); });
}

}  // namespace tarvel::devserver
