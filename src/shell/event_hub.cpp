/*
 * Fans Server-Sent Events out to page streams under one mutex. Each Stream is shared between the
 * hub and the connection that reads it. Emit formats a frame once and appends it to every stream's
 * pending queue. Next waits on the condition variable that Emit and Close notify, then drains the
 * queue in one string. A stream that is ended is dropped from streams_ but stays valid for its
 * holder, whose Next then returns nullopt.
 */
#include "shell/event_hub.h"

#include <fmt/format.h>

#include <algorithm>

#include "applog/applog.h"

namespace tarvel::shell {

EventHub::EventHub(size_t buffer, size_t max_streams, base::Clock& clock)
    : buffer_(buffer), max_streams_(max_streams), clock_(clock) {}

EventHub::~EventHub() { Close(); }

std::shared_ptr<EventHub::Stream> EventHub::Open() {
  std::lock_guard lock(mu_);
  if (closed_ || streams_.size() >= max_streams_) return nullptr;
  auto stream = std::make_shared<Stream>();
  // The connect comment uses one of the stream's `buffer_` places until the first Next drains it.
  stream->pending.push_back(": connected\n\n");
  streams_.push_back(stream);
  return stream;
}

void EventHub::Remove(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mu_);
  stream->ended = true;
  std::erase(streams_, stream);
}

void EventHub::Emit(std::string_view name, const Json& payload) {
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    applog::Warn("shell: event name with a line break refused");
    return;
  }
  std::string frame = fmt::format("event: {}\ndata: {}\n\n", name, JsonText(payload));
  size_t fell_behind = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& stream : streams_) {
      // A stream already holding `buffer_` texts is ended instead of growing. For example, with a
      // buffer of 3, the connect comment and two events fill it, and the third event ends it.
      if (stream->pending.size() >= buffer_) {
        stream->ended = true;
        stream->pending.clear();
        ++fell_behind;
      } else {
        stream->pending.push_back(frame);
      }
    }
    std::erase_if(streams_, [](const auto& stream) { return stream->ended; });
  }
  // Notified after the lock is released, so woken readers do not block straight away on mu_.
  cv_.notify_all();
  if (fell_behind > 0) {
    applog::Warn("shell: event stream fell behind, closed", {{"count", fell_behind}});
  }
}

std::optional<std::string> EventHub::Next(Stream& stream, base::Duration idle,
                                          const base::Context& ctx) {
  base::CancelableContext timer = clock_.WithDeadlineAt(ctx, clock_.Now() + idle);
  std::unique_lock lock(mu_);
  // Close and Emit notify the condition; the timer and `ctx` end the wait.
  timer.ctx.Wait(cv_, lock, [&] { return !stream.pending.empty() || stream.ended || closed_; });
  timer.cancel();
  // Ended and closed are checked before pending, so text still queued on an ended stream is never
  // returned.
  if (stream.ended || closed_ || ctx.Done()) return std::nullopt;
  // This is reached only when the idle timer fired with nothing queued; a cancelled `ctx` already
  // returned nullopt above.
  if (stream.pending.empty()) return std::string(": keep-alive\n\n");
  std::string text;
  for (const std::string& piece : stream.pending) text += piece;
  stream.pending.clear();
  return text;
}

void EventHub::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& stream : streams_) stream->ended = true;
    streams_.clear();
  }
  cv_.notify_all();
}

}  // namespace tarvel::shell
