#ifndef TARVEL_SHELL_EVENT_HUB_H_
#define TARVEL_SHELL_EVENT_HUB_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "shell/json.h"

namespace tarvel::shell {

// Fans events out to the open event streams, one per connected page, as
// Server-Sent Events text. Emit never waits for a page: each stream buffers
// up to `buffer` events, and a stream that falls further behind is ended
// (the page's EventSource then reconnects) instead of slowing the producer or
// the other pages. Safe from any thread.
class EventHub {
 public:
  struct Stream {
    std::deque<std::string> pending;  // guarded by the hub's mutex
    bool ended = false;               // guarded by the hub's mutex
  };

  // `clock` times the keep-alive comments of idle streams.
  EventHub(size_t buffer, size_t max_streams, base::Clock& clock);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new stream whose first text is a comment, so that the page sees the
  // stream open. nullptr after Close or while `max_streams` are open.
  std::shared_ptr<Stream> Open();
  // Forgets a stream whose connection is gone.
  void Remove(const std::shared_ptr<Stream>& stream);

  // Queues "event: <name>\ndata: <payload JSON>\n\n" on every open stream.
  // A name with a line break is refused (logged), as it would break the
  // framing.
  void Emit(std::string_view name, const Json& payload);

  // The stream's next text: what is queued, or a keep-alive comment once
  // `idle` passes with nothing queued; nullopt when the stream has ended,
  // the hub is closed or `ctx` ended.
  std::optional<std::string> Next(Stream& stream, base::Duration idle,
                                  const base::Context& ctx = base::Context::Background());

  // Ends every stream and refuses new ones.
  void Close();

 private:
  const size_t buffer_;
  const size_t max_streams_;
  base::Clock& clock_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};

}  // namespace tarvel::shell

#endif  // TARVEL_SHELL_EVENT_HUB_H_
