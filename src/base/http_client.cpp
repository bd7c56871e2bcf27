#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <utility>

namespace tarvel::base {

namespace {

// Streamed bodies are handed to libcurl in pieces of this size; large pieces
// keep big uploads from being dominated by per-callback overhead.
constexpr long kUploadBufferSize = 512 * 1024;
// Idle handles kept for reuse; each keeps its own live connections.
constexpr size_t kMaxIdleHandles = 8;
// Upper bound of one wait for socket activity. Cancellation wakes the wait at
// once; this only bounds how stale a deadline check can be.
constexpr int kPollMillis = 1000;
// Redirects a request that asks for them follows before giving up.
constexpr long kMaxRedirects = 5;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (EqualsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

Error AnswerTooLarge(size_t max_bytes) {
  return Error::WrapAs(kErrAnswerTooLarge, Error(fmt::format("more than {} bytes", max_bytes)));
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  const Context* ctx;
  BodySource* source;
  BodySink* sink;
  size_t max_answer_bytes;  // of a body read into `response`
  HttpResponse response;
  std::optional<Error> callback_error;  // from the body source or the sink
  CURL* easy = nullptr;
  bool sink_begun = false;
  std::optional<uint64_t> announced;  // the streamed body's Content-Length
  uint64_t sent = 0;                  // bytes of the streamed body so far
};

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink == nullptr) {
    // Checked before appending, so the body never holds more than the cap.
    if (n > t->max_answer_bytes - t->response.body.size()) {
      t->callback_error = AnswerTooLarge(t->max_answer_bytes);
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  }
  if (!t->sink_begun) {
    t->sink_begun = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (auto st = t->sink->Begin(static_cast<int>(status)); !st) {
      t->callback_error = st.error();
      return 0;
    }
  }
  if (auto st = t->sink->Write(std::string_view(data, n)); !st) {
    t->callback_error = st.error();
    return 0;  // any short count makes libcurl fail the transfer
  }
  return n;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after "100 Continue" or a redirect): keep only the last.
    t->response.headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.push_back(HttpHeader{std::string(Trim(line.substr(0, colon))),
                                             std::string(Trim(line.substr(colon + 1)))});
  }
  return n;
}

size_t ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return CURL_READFUNC_ABORT;
  auto n = t->source->Read(std::span<char>(buffer, size * count));
  if (!n) {
    t->callback_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  t->sent += *n;
  // A body that differs from its announced length would leave the server
  // waiting for bytes that never come, or take the surplus for the next
  // request on the connection.
  if (t->announced && (t->sent > *t->announced || (*n == 0 && t->sent != *t->announced))) {
    t->callback_error =
        Error(fmt::format("body of {} bytes ended after {}", *t->announced, t->sent));
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int SeekCallback(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t->source->CanRewind()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (auto st = t->source->Rewind(); !st) {
    t->callback_error = st.error();
    return CURL_SEEKFUNC_FAIL;
  }
  t->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// One multi handle with one easy handle. The multi handle owns the
// connection cache, so a handle taken again from the pool reuses the
// connections its earlier requests left open.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    InitCurlOnce();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlHttpClient() override {
    for (Handle& h : idle_) Destroy(h);
    curl_share_cleanup(share_);
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    return Run(ctx, request, nullptr);
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request, BodySink& sink) override {
    return Run(ctx, request, &sink);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->share_mu_[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->share_mu_[static_cast<size_t>(data)].unlock();
  }

  Handle Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        // Most recently used first: its connections are the likeliest alive.
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return Handle{curl_multi_init(), curl_easy_init()};
  }

  void Release(Handle h) {
    {
      std::lock_guard lock(pool_mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    Destroy(h);
  }

  static void Destroy(Handle& h) {
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  Result<HttpResponse> Run(const Context& ctx, const HttpRequest& request, BodySink* sink);
  void Configure(CURL* easy, const HttpRequest& request, Transfer& t, curl_slist** headers);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;  // one per shared cache

  std::mutex pool_mu_;
  std::vector<Handle> idle_;  // guarded by pool_mu_
};

// Sets every option of one request on a freshly reset easy handle.
void CurlHttpClient::Configure(CURL* easy, const HttpRequest& request, Transfer& t,
                               curl_slist** headers) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

  if (request.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A request made over TLS stays on TLS.
    const bool https =
        request.url.size() >= 6 && EqualsIgnoreCase(request.url.substr(0, 6), "https:");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }

  const bool has_body = request.body.has_value() || request.body_stream != nullptr;
  if (request.method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    *headers = curl_slist_append(*headers, line.c_str());
  }
  if (request.method == "POST" || has_body) {
    if (request.body_stream != nullptr) {
      // Without a size libcurl sends the body chunked over HTTP/1.1 (and as
      // plain data frames over HTTP/2, where chunking does not exist).
      if (t.announced) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*t.announced));
      }
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadCallback);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekCallback);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    } else {
      // The request outlives the transfer, so libcurl may send from it in
      // place. Without a body libcurl would read standard input: send "".
      const char* data = request.body ? request.body->data() : "";
      size_t size = request.body ? request.body->size() : 0;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    }
    // libcurl would otherwise add a form content type the caller never asked
    // for, and wait a round trip for "100 Continue" before large bodies.
    if (!HasHeader(request, "Content-Type"))
      *headers = curl_slist_append(*headers, "Content-Type:");
    if (!HasHeader(request, "Expect")) *headers = curl_slist_append(*headers, "Expect:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, *headers);

  // libcurl refuses an announced Content-Length above this before reading
  // the body; the write callback cuts off a body that grows past it.
  if (t.sink == nullptr && request.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.max_answer_bytes));
  }
}

Result<HttpResponse> CurlHttpClient::Run(const Context& ctx, const HttpRequest& request,
                                         BodySink* sink) {
  const std::string op = fmt::format("{} {}", request.method, request.url);
  if (auto st = ctx.Err(); !st) return Fail(Wrap(st.error(), op));

  Handle h = Acquire();
  curl_easy_reset(h.easy);
  Transfer t{&ctx, request.body_stream, sink, request.max_answer_bytes, {}, std::nullopt, h.easy};
  if (request.body_stream != nullptr) t.announced = request.body_stream->Size();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Configure(h.easy, request, t, &headers);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);

  CURLMcode mc = curl_multi_add_handle(h.multi, h.easy);
  bool aborted = false;
  CURLcode code = CURLE_OK;
  if (mc == CURLM_OK) {
    // A cancellation or deadline wakes the poll below at once.
    std::stop_callback wake(ctx.StopToken(), [multi = h.multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      mc = curl_multi_poll(h.multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) break;
    }
    if (mc == CURLM_OK && !aborted) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) code = msg->data.result;
      }
    }
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(h.multi, h.easy);
  }
  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  Release(h);

  if (aborted || (code != CURLE_OK && ctx.Done())) {
    return Fail(Wrap(ctx.Err().error(), op));
  }
  if (mc != CURLM_OK) return Fail(fmt::format("{}: {}", op, curl_multi_strerror(mc)));
  if (code != CURLE_OK) {
    if (t.callback_error) return Fail(Wrap(*t.callback_error, op));
    if (code == CURLE_FILESIZE_EXCEEDED) {
      return Fail(Wrap(AnswerTooLarge(request.max_answer_bytes), op));
    }
    const char* cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    // A redirect to a scheme the request may not follow (https to http):
    // libcurl names only the scheme, so say which answer pointed where.
    if (auto location = t.response.Header("Location");
        code == CURLE_UNSUPPORTED_PROTOCOL && location && status >= 300 && status < 400) {
      return Fail(fmt::format("{}: redirect ({}) to {} refused: {}", op,
                              StatusText(static_cast<int>(status)), *location, cause));
    }
    return Fail(fmt::format("{}: {}", op, cause));
  }
  t.response.status = static_cast<int>(status);
  t.response.status_text = StatusText(t.response.status);
  return std::move(t.response);
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::Create() { return std::make_shared<CurlHttpClient>(); }

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string StatusText(int status) {
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace tarvel::base
