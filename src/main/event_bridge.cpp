/*
 * Every Notifier hook turns into a named event handed to send, which queues it without waiting.
 * One pump thread, started by pump, drains the queue into the emit function until Stop cancels its
 * context. The mutex guards only the auth source, the thread handle and the stopped flag; the
 * queue is used outside it.
 */
#include "main/event_bridge.h"

#include "applog/applog.h"

namespace tarvel::main {

eventBridge::eventBridge(size_t capacity)
    : queue_(capacity), pump_ctx_(base::WithCancel(base::Context::Background())) {}

eventBridge::~eventBridge() { Stop(); }

void eventBridge::SetAuth(AuthStateFunc auth) {
  std::lock_guard lock(mu_);
  auth_ = std::move(auth);
}

void eventBridge::send(std::string name, nlohmann::ordered_json payload) {
  outEvent event{std::move(name), std::move(payload)};
  // A copy, because TrySend consumes what it refuses and the event may have
  // to be offered again once a place is freed.
  if (queue_.TrySend(event)) return;
  // Evicting the oldest frees a place, but another producer may take it before the retry below, so
  // this event can still be dropped.
  if (std::optional<outEvent> oldest = queue_.TryReceive()) {
    applog::Warn("event queue full, dropped oldest", {{"event", oldest->name}});
  }
  if (queue_.TrySend(std::move(event))) return;
  applog::Warn("event queue full, dropped event", {{"event", event.name}});
}

base::Status eventBridge::pump(EmitFunc emit) {
  std::lock_guard lock(mu_);
  // The stopped flag keeps a pump from starting after Stop; a joinable handle refuses a second
  // pump.
  if (pump_thread_.joinable() || stopped_) return base::Fail("event bridge: pump already started");
  pump_thread_ = std::thread([this, emit = std::move(emit)] {
    const base::Context& ctx = pump_ctx_.ctx;
    while (!ctx.Done()) {
      std::optional<outEvent> event = queue_.Receive(ctx);
      // Checked again after Receive, so an event taken just as Stop cancels is not emitted.
      if (!event || ctx.Done()) return;
      emit(event->name, event->data);
    }
  });
  return {};
}

void eventBridge::Stop() {
  // The handle is moved out under the lock and joined outside it, so SetAuth and AuthRequired
  // callers are not held up while the current emit finishes; a second Stop finds an empty handle.
  std::thread pump_thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    pump_thread = std::move(pump_thread_);
  }
  pump_ctx_.cancel();
  if (pump_thread.joinable()) pump_thread.join();
}

void eventBridge::AuthRequired() {
  AuthStateFunc auth;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so building the auth state never holds the
    // mutex.
    auth = auth_;
  }
  if (!auth) {
    // Only before start-up attached the sign-in service; nothing to report.
    applog::Warn("event bridge: no sign-in service for auth state", {{"event", kEventAuthChanged}});
    return;
  }
  send(kEventAuthChanged, auth());
}

void eventBridge::MappingStatusChanged(const syncengine::MappingStatus& status) {
  send(kEventMappingStatusChanged, syncengine::ToJson(status));
}

void eventBridge::PausedAllChanged(bool paused) {
  send(kEventPausedAllChanged, {{"pausedAll", paused}});
}

std::unique_ptr<eventBridge> newEventBridge(size_t capacity) {
  return std::make_unique<eventBridge>(capacity);
}

}  // namespace tarvel::main
