#ifndef TARVEL_MAIN_EVENT_BRIDGE_H_
#define TARVEL_MAIN_EVENT_BRIDGE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/signal_queue.h"
#include "syncengine/notifier.h"

namespace tarvel::main {

// Event names the front end listens for.
inline constexpr char kEventAuthChanged[] = "auth:changed";
inline constexpr char kEventMappingStatusChanged[] = "mapping:status-changed";
inline constexpr char kEventPausedAllChanged[] = "sync:paused-all-changed";

// One queued event.
struct outEvent {
  std::string name;
  nlohmann::ordered_json data;
};

// Delivers one event to the front end; called on the pump thread only.
using EmitFunc = std::function<void(const std::string& name, const nlohmann::ordered_json& data)>;
// The current sign-in state as the AuthState object {"state", "serverUrl",
// "detail"}.
using AuthStateFunc = std::function<nlohmann::ordered_json()>;

// Carries events from the engine and the sign-in service to the front end.
// Producers never block: `send` puts the event into a bounded queue and drops
// the oldest one when it is full. One pump thread hands the events, in queue
// order, to the emit function. Every method is safe from any thread.
class eventBridge : public syncengine::Notifier {
 public:
  explicit eventBridge(size_t capacity);
  ~eventBridge() override;  // stops the pump
  eventBridge(const eventBridge&) = delete;
  eventBridge& operator=(const eventBridge&) = delete;

  // The source of the "auth:changed" payload for AuthRequired; set once at
  // start-up, after the sign-in service exists.
  void SetAuth(AuthStateFunc auth);

  // Queues the event without waiting. On overflow the oldest queued event is
  // discarded (WARN "event queue full, dropped oldest", key "event"), or, when
  // other producers took the freed place first, this one (WARN "event queue
  // full, dropped event").
  void send(std::string name, nlohmann::ordered_json payload);

  // Starts the one consumer thread, which calls `emit` for each event in
  // queue order until Stop. Fails when a pump was already started.
  base::Status pump(EmitFunc emit);

  // Ends the pump thread after the event it is emitting, if any; events still
  // queued stay unsent. Idempotent. The product never calls it: the pump runs
  // for the life of the process.
  void Stop();

  // Notifier: "auth:changed" with the current sign-in state.
  void AuthRequired() override;
  // Notifier: "mapping:status-changed" with the status.
  void MappingStatusChanged(const syncengine::MappingStatus& status) override;
  // Notifier: "sync:paused-all-changed" with {"pausedAll"}.
  void PausedAllChanged(bool paused) override;

 private:
  base::SignalQueue<outEvent> queue_;
  base::CancelableContext pump_ctx_;

  std::mutex mu_;  // guards auth_, pump_thread_ and stopped_
  AuthStateFunc auth_;
  std::thread pump_thread_;
  bool stopped_ = false;
};

// A bridge whose queue holds `capacity` events (256 in the agent).
std::unique_ptr<eventBridge> newEventBridge(size_t capacity);

}  // namespace tarvel::main

#endif  // TARVEL_MAIN_EVENT_BRIDGE_H_
