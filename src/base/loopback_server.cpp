// Asio needs <utility> ahead of its own headers with GCC 12 in C++23 mode.
#include <utility>

// The only user of Beast, so its string views may be the standard ones.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/loopback_server.h"

namespace tarvel::base {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// After answering a request that was not read whole (refused, or too
// large), what the peer still sends is read and thrown away for a moment,
// so that closing does not reset the connection under an answer the peer
// has not read yet.
constexpr Duration kLingerDeadline = std::chrono::seconds(2);
constexpr size_t kMaxLingerBytes = 4 << 20;
// How long to wait before accepting again after accept failed (descriptors
// exhausted): the next try would fail the same way at once.
constexpr Duration kAcceptRetry = std::chrono::milliseconds(100);

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string_view> FindHeader(const std::vector<HttpHeader>& headers,
                                           std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The headers that frame a message; the server writes them itself.
bool IsFraming(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

enum class Phase {
  kReading,    // the request has not arrived whole yet (or is being refused)
  kHandling,   // the request is with its handler (a stream: until it ends)
  kAnswering,  // the handler is done; its answer is being written
  kLingering,  // answered; draining what the peer still sends
};

struct Connection {
  Connection(tcp::socket socket, uint32_t peer) : stream(std::move(socket)), peer(peer) {}

  beast::tcp_stream stream;
  const uint32_t peer;  // IPv4 address
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  // Filled on the server's thread, then read by the handler's thread only.
  ServerRequest request;
  Phase phase = Phase::kReading;
  bool read_whole = false;  // nothing of the request is left unread
  bool closed = false;
  std::array<char, 4096> drain{};
  size_t drained = 0;
  std::list<std::shared_ptr<Connection>>::iterator position;  // in Core::connections
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

// Everything below `io` is touched only by the server's own thread, except
// where a mutex is named.
struct LoopbackServer::Core : std::enable_shared_from_this<Core> {
  explicit Core(LoopbackServerOptions options_in)
      : options(std::move(options_in)),
        acceptor(io),
        accept_retry(io),
        work(io.get_executor()),
        life(WithCancel(Context::Background())) {}

  // Runs `f` on the server's thread, unless the server is stopping.
  template <typename F>
  bool Post(F f) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    net::post(io, std::move(f));
    return true;
  }

  const LoopbackServerOptions options;
  net::io_context io{1};
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  // Keeps `io` running while handlers may still post their answers.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  CancelableContext life;  // every handler's context; cancelled by Stop
  std::thread thread;      // runs `io`

  std::list<ConnectionPtr> connections;  // oldest first
  std::map<uint32_t, size_t> per_peer;   // open connections by peer address

  std::mutex stop_mu;  // serialises Stop
  std::mutex mu;
  std::condition_variable cv;
  bool draining = false;  // guarded by mu: Stop has begun; no new requests
  bool stopped = false;   // guarded by mu: past the grace; nothing is posted any more
  size_t handlers = 0;    // guarded by mu: running handlers
  size_t open = 0;        // guarded by mu: open connections
};

namespace {

using Core = LoopbackServer::Core;

void Close(Core& core, const ConnectionPtr& conn) {
  if (conn->closed) return;
  conn->closed = true;
  conn->stream.close();
  core.connections.erase(conn->position);
  auto count = core.per_peer.find(conn->peer);
  if (--count->second == 0) core.per_peer.erase(count);
  {
    std::lock_guard lock(core.mu);
    --core.open;
  }
  core.cv.notify_all();
}

void CloseAll(Core& core, bool answering_too) {
  for (auto it = core.connections.begin(); it != core.connections.end();) {
    ConnectionPtr conn = *it++;
    if (answering_too || (conn->phase != Phase::kHandling && conn->phase != Phase::kAnswering)) {
      Close(core, conn);
    }
  }
}

// Drops the oldest connection (of `peer`, when given) that has not
// delivered a whole request, else the oldest whose answer is still being
// written (a real client reads its answer at once). Requests with their
// handler stay. False when there is none.
bool DropOldestWaiting(Core& core, std::optional<uint32_t> peer) {
  for (bool answering : {false, true}) {
    for (const ConnectionPtr& conn : core.connections) {
      bool droppable = answering
                           ? conn->phase == Phase::kAnswering
                           : conn->phase == Phase::kReading || conn->phase == Phase::kLingering;
      if (droppable && (!peer || conn->peer == *peer)) {
        Close(core, ConnectionPtr(conn));
        return true;
      }
    }
  }
  return false;
}

bool MakeRoom(Core& core, uint32_t peer) {
  const LoopbackServerLimits& limits = core.options.limits;
  auto count = core.per_peer.find(peer);
  if (count != core.per_peer.end() && count->second >= limits.max_connections_per_peer &&
      !DropOldestWaiting(core, peer)) {
    return false;
  }
  return core.connections.size() < limits.max_connections || DropOldestWaiting(core, std::nullopt);
}

ServerResponse ErrorResponse(const Core& core, const ServerRequest& request, int status) {
  if (core.options.error_answer) {
    try {
      return core.options.error_answer(request, status);
    } catch (const std::exception&) {
      // Falls back to the plain answer below.
    }
  }
  ServerResponse response{.status = status, .body = fmt::format("{}\n", ReasonPhrase(status))};
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  return response;
}

template <typename Body>
void FillHead(const Core& core, const ServerResponse& response, http::response<Body>& out) {
  out.version(11);
  out.result(response.status >= 100 && response.status <= 599
                 ? static_cast<unsigned>(response.status)
                 : 500u);
  for (const HttpHeader& h : response.headers) {
    if (!IsFraming(h.name)) out.insert(h.name, h.value);
  }
  for (const HttpHeader& h : core.options.default_headers) {
    if (out.find(h.name) == out.end()) out.insert(h.name, h.value);
  }
  out.keep_alive(false);
}

void Drain(Core& core, const ConnectionPtr& conn) {
  conn->stream.async_read_some(net::buffer(conn->drain), [&core, conn](error_code ec, size_t n) {
    if (conn->closed) return;
    conn->drained += n;
    if (ec || conn->drained > kMaxLingerBytes) {
      Close(core, conn);
    } else {
      Drain(core, conn);
    }
  });
}

void Linger(Core& core, const ConnectionPtr& conn) {
  conn->phase = Phase::kLingering;
  error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.expires_after(kLingerDeadline);
  Drain(core, conn);
}

// After the last byte of an answer. A request that was read whole leaves
// nothing unread, so the connection can close at once.
void Finish(Core& core, const ConnectionPtr& conn) {
  if (conn->read_whole) {
    Close(core, conn);
  } else {
    Linger(core, conn);
  }
}

void WriteAnswer(Core& core, const ConnectionPtr& conn, ServerResponse response) {
  if (conn->closed) return;
  if (conn->phase == Phase::kHandling) conn->phase = Phase::kAnswering;
  auto message = std::make_shared<http::response<http::string_body>>();
  FillHead(core, response, *message);
  message->body() = std::move(response.body);
  message->prepare_payload();
  conn->stream.expires_after(core.options.limits.write_deadline);
  http::async_write(conn->stream, *message, [&core, conn, message](error_code ec, size_t) {
    if (conn->closed) return;
    if (ec) {
      Close(core, conn);
    } else {
      Finish(core, conn);
    }
  });
}

void AnswerError(Core& core, const ConnectionPtr& conn, int status) {
  WriteAnswer(core, conn, ErrorResponse(core, conn->request, status));
}

// Posts a write to the server's thread and waits for its outcome: true once
// written, false when it failed (the connection is then closed) or the
// server is stopping. `start` begins the write and calls its argument when
// done.
using WriteStart = std::function<void(Connection&, std::function<void(error_code)>)>;
bool WriteAndWait(Core& core, const ConnectionPtr& conn, WriteStart start) {
  auto written = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = written->get_future();
  bool posted = core.Post([&core, conn, start = std::move(start), written] {
    if (conn->closed) {
      written->set_value(false);
      return;
    }
    conn->stream.expires_after(core.options.limits.write_deadline);
    start(*conn, [&core, conn, written](error_code ec) {
      if (ec) Close(core, conn);
      written->set_value(!ec && !conn->closed);
    });
  });
  // Every write posted before the server stopped runs, and fails at once
  // once the connection is closed, so this wait ends.
  return posted && outcome.get();
}

// On the handler's thread: sends the head, then each piece as a chunk.
void SendStream(Core& core, const ConnectionPtr& conn, const ServerResponse& response) {
  auto head = std::make_shared<http::response<http::empty_body>>();
  FillHead(core, response, *head);
  head->chunked(true);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
  bool open = WriteAndWait(core, conn, [head, serializer](Connection& c, auto done) {
    http::async_write_header(c.stream, *serializer,
                             [head, serializer, done](error_code ec, size_t) { done(ec); });
  });
  const Context& ctx = core.life.ctx;
  while (open && !ctx.Done()) {
    std::optional<std::string> piece = response.stream(ctx);
    if (!piece) break;
    // An empty chunk would end the body.
    if (piece->empty()) continue;
    auto text = std::make_shared<std::string>(std::move(*piece));
    open = WriteAndWait(core, conn, [text](Connection& c, auto done) {
      net::async_write(c.stream, http::make_chunk(net::buffer(*text)),
                       [text, done](error_code ec, size_t) { done(ec); });
    });
  }
  if (!open) return;
  core.Post([&core, conn] {
    if (conn->closed) return;
    conn->stream.expires_after(core.options.limits.write_deadline);
    net::async_write(conn->stream, http::make_chunk_last(), [&core, conn](error_code ec, size_t) {
      if (conn->closed) return;
      if (ec) {
        Close(core, conn);
      } else {
        Finish(core, conn);
      }
    });
  });
}

void RunHandler(std::shared_ptr<Core> core, ConnectionPtr conn) {
  ServerResponse response;
  try {
    response = core->options.handler(conn->request, core->life.ctx);
  } catch (const std::exception&) {
    response = ErrorResponse(*core, conn->request, 500);
  }
  if (response.stream) {
    SendStream(*core, conn, response);
  } else {
    core->Post([core = core.get(), conn, response = std::move(response)]() mutable {
      WriteAnswer(*core, conn, std::move(response));
    });
  }
  // The stream and what it holds go before the handler counts as done.
  response = ServerResponse{};
  conn.reset();
  {
    std::lock_guard lock(core->mu);
    --core->handlers;
  }
  core->cv.notify_all();
}

void Dispatch(Core& core, const ConnectionPtr& conn) {
  bool draining = false;
  bool busy = false;
  {
    std::lock_guard lock(core.mu);
    draining = core.draining;
    busy = core.handlers >= core.options.limits.max_handlers;
    if (!draining && !busy) ++core.handlers;
  }
  if (draining) {
    Close(core, conn);
    return;
  }
  if (busy) {
    conn->phase = Phase::kReading;  // the refusal may make room like any other
    AnswerError(core, conn, 503);
    return;
  }
  try {
    std::thread(RunHandler, core.shared_from_this(), conn).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(core.mu);
      --core.handlers;
    }
    AnswerError(core, conn, 503);
  }
}

// The status to answer a read error with; 0: close without an answer (the
// peer went away or ran out of time).
int StatusForReadError(error_code ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

bool ReadFailed(Core& core, const ConnectionPtr& conn, error_code ec) {
  if (!ec) return false;
  if (int status = StatusForReadError(ec); status != 0) {
    AnswerError(core, conn, status);
  } else {
    Close(core, conn);
  }
  return true;
}

void OnBody(Core& core, const ConnectionPtr& conn, error_code ec) {
  if (conn->closed || ReadFailed(core, conn, ec)) return;
  conn->request.body = conn->parser->release().body();
  conn->parser.reset();
  conn->stream.expires_never();
  conn->read_whole = true;
  conn->phase = Phase::kHandling;
  Dispatch(core, conn);
}

// The request line and headers; false for a target that is not a path.
bool TakeHead(const http::request_header<>& head, ServerRequest& out) {
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  if (!out.target.starts_with('/')) return false;
  const size_t question = out.target.find('?');
  out.path = out.target.substr(0, question);
  if (question != std::string::npos) out.query = ParseQuery(out.target.substr(question + 1));
  for (const auto& field : head) {
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return true;
}

void OnHead(Core& core, const ConnectionPtr& conn, error_code ec) {
  if (conn->closed || ReadFailed(core, conn, ec)) return;
  if (!TakeHead(conn->parser->get(), conn->request)) {
    AnswerError(core, conn, 400);
    return;
  }
  if (core.options.admit) {
    std::optional<ServerResponse> refusal;
    try {
      refusal = core.options.admit(conn->request);
    } catch (const std::exception&) {
      refusal = ErrorResponse(core, conn->request, 500);
    }
    if (refusal) {
      WriteAnswer(core, conn, std::move(*refusal));
      return;
    }
  }
  const uint64_t max_body = core.options.limits.max_body_bytes;
  if (conn->parser->content_length().value_or(0) > max_body) {
    AnswerError(core, conn, 413);
    return;
  }
  conn->parser->body_limit(max_body);
  if (conn->parser->is_done()) {
    OnBody(core, conn, {});
    return;
  }
  http::async_read(conn->stream, conn->buffer, *conn->parser,
                   [&core, conn](error_code ec, size_t) { OnBody(core, conn, ec); });
}

void OnAccepted(Core& core, tcp::socket socket) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const uint32_t peer = remote.address().to_v4().to_uint();
  if (!MakeRoom(core, peer)) return;  // every connection is busy: this one closes
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(std::move(socket), peer);
  conn->position = core.connections.insert(core.connections.end(), conn);
  ++core.per_peer[peer];
  {
    std::lock_guard lock(core.mu);
    ++core.open;
  }
  // One deadline for the head and the body together.
  conn->stream.expires_after(core.options.limits.request_deadline);
  conn->parser.emplace();
  conn->parser->header_limit(static_cast<uint32_t>(core.options.limits.max_head_bytes));
  // The declared length is checked after the admission check, so that a
  // refused request is refused for what it is. (Not boost::none: this
  // Beast compares the declared length with it as an optional, and every
  // length is then too large.)
  conn->parser->body_limit(std::numeric_limits<uint64_t>::max());
  http::async_read_header(conn->stream, conn->buffer, *conn->parser,
                          [&core, conn](error_code ec, size_t) { OnHead(core, conn, ec); });
}

void Accept(Core& core) {
  core.acceptor.async_accept([&core](error_code ec, tcp::socket socket) {
    if (!core.acceptor.is_open()) return;
    if (ec) {
      core.accept_retry.expires_after(kAcceptRetry);
      core.accept_retry.async_wait([&core](error_code ec) {
        if (!ec) Accept(core);
      });
      return;
    }
    OnAccepted(core, std::move(socket));
    Accept(core);
  });
}

std::string ListenError(const std::string& reason) {
  return fmt::format("cannot listen on 127.0.0.1: {}", reason);
}

}  // namespace

std::optional<std::string_view> ServerRequest::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

std::string ServerRequest::QueryValue(std::string_view name) const {
  auto values = query.find(std::string(name));
  return values == query.end() || values->second.empty() ? std::string() : values->second.front();
}

void ServerResponse::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const HttpHeader& h) { return EqualsIgnoreCase(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string_view> ServerResponse::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(LoopbackServerOptions options) {
  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>(std::move(options));
    error_code ec;
    core->acceptor.open(tcp::v4(), ec);
    // No SO_REUSEADDR: on some systems it would let another program take
    // the port over.
    if (!ec) core->acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0), ec);
    if (!ec) core->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Fail(ListenError(ec.message()));
    const int port = core->acceptor.local_endpoint().port();
    Accept(*core);
    Core* raw = core.get();
    core->thread = std::thread([raw] {
      for (;;) {
        try {
          raw->io.run();
          return;
        } catch (const std::exception&) {
          // A completion handler failed (out of memory); serve on.
        }
      }
    });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(core), port));
  } catch (const boost::system::system_error& e) {
    return Fail(ListenError(e.code().message()));
  } catch (const std::system_error& e) {
    return Fail(ListenError(e.code().message()));
  }
}

LoopbackServer::LoopbackServer(std::shared_ptr<Core> core, int port)
    : core_(std::move(core)), port_(port) {}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  Core& core = *core_;
  std::lock_guard stopping(core.stop_mu);
  {
    std::lock_guard lock(core.mu);
    if (core.draining) return;
    core.draining = true;
    // The port and every unfinished request go at once; answers under way
    // get the grace period.
    net::post(core.io, [&core] {
      error_code ignored;
      core.acceptor.close(ignored);
      core.accept_retry.cancel();
      CloseAll(core, /*answering_too=*/false);
    });
  }
  core.life.cancel();
  {
    std::unique_lock lock(core.mu);
    core.cv.wait_for(lock, core.options.limits.shutdown_grace,
                     [&] { return core.handlers == 0 && core.open == 0; });
    core.stopped = true;
    net::post(core.io, [&core] {
      CloseAll(core, /*answering_too=*/true);
      core.work.reset();
    });
  }
  // With the port and every connection closed and nothing left to post,
  // the server's thread runs out of work and returns.
  core.thread.join();
}

}  // namespace tarvel::base
