#ifndef TARVEL_BASE_HTTP_CLIENT_H_
#define TARVEL_BASE_HTTP_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvel::base {

// A body read into memory grew past the request's max_answer_bytes.
inline constexpr Sentinel kErrAnswerTooLarge{"answer too large"};

// The JSON answers the agent reads into memory are a few KiB; this leaves
// room for long lists while keeping what a hostile server can make it hold
// small.
inline constexpr size_t kDefaultMaxAnswerBytes = size_t{4} << 20;

struct HttpHeader {
  std::string name;
  std::string value;
};

// A request body produced while the request is sent (length not announced,
// chunked transfer). Read fills `buffer` and returns the byte count, 0 at the
// end; an error aborts the request with that error. Read runs on the thread
// that called HttpClient::Do.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // The exact number of bytes Read yields before it returns 0, when known
  // in advance: the body is then sent with a Content-Length rather than
  // chunked. A source that cannot keep to it must fail its Read instead; the
  // client refuses a body that ends early or runs long.
  virtual std::optional<uint64_t> Size() const { return std::nullopt; }
  // Whether Rewind can move back to the first byte. The client rewinds when a
  // reused connection turns out dead and the request has to be sent again.
  virtual bool CanRewind() const { return false; }
  virtual Status Rewind() { return Fail("body cannot be rewound"); }
};

// Receives a response body piece by piece; an error aborts the transfer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the final response's status before its first body byte
  // (not at all for an empty body); an error aborts the transfer, so a sink
  // can refuse a body it would not want.
  virtual Status Begin(int /*status*/) { return {}; }
  virtual Status Write(std::string_view chunk) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // At most one of the two bodies is set.
  std::optional<std::string> body;    // in memory, Content-Length announced
  BodySource* body_stream = nullptr;  // streamed, not owned
  // The longest answer body Do reads into memory (Do without a sink): a
  // larger announced Content-Length is refused before the body, and a body
  // that grows past it is cut off. Answers streamed to a BodySink are the
  // sink's to limit.
  size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  // Whether a 3xx answer is followed, a few times at most and never from
  // https to http. Otherwise the 3xx itself comes back as the response: a
  // request that carries credentials must not be sent on to whatever origin
  // the answer names.
  bool follow_redirects = false;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found": code and standard reason phrase
  std::vector<HttpHeader> headers;
  std::string body;  // empty when a BodySink received it

  // Case-insensitive lookup of the first header with this name.
  std::optional<std::string> Header(std::string_view name) const;
};

// One shared HTTP client for the whole process: a connection cache shared by
// all threads, no overall timeout (every request runs under its Context),
// TLS verification always on, proxies from the standard environment variables,
// redirects followed only when a request asks. Safe to use from any number of
// threads.
class HttpClient {
 public:
  static std::shared_ptr<HttpClient> Create();
  virtual ~HttpClient() = default;

  // Sends the request and reads the whole response body, up to the request's
  // max_answer_bytes (beyond it the error is recognisable as
  // kErrAnswerTooLarge). A cancelled or expired context aborts the transfer
  // promptly; the error then is recognisable as kErrCanceled or
  // kErrDeadlineExceeded. Errors of the
  // request's BodySource come back as they are, prefixed with the method and
  // URL like every transport error ("POST http://h/p: <cause>").
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
  // Same, but the body goes to `sink` as it arrives (whatever the status).
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request,
                                  BodySink& sink) = 0;
};

// The standard reason phrase ("Not Found" for 404); empty for unknown codes.
std::string_view ReasonPhrase(int status);
// "404 Not Found" for 404; the bare code for unknown codes ("599").
std::string StatusText(int status);

}  // namespace tarvel::base

#endif  // TARVEL_BASE_HTTP_CLIENT_H_
