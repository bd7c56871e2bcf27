#ifndef TARVEL_NOTIFY_NOTIFICATIONS_H_
#define TARVEL_NOTIFY_NOTIFICATIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal_queue.h"

namespace tarvel::notify {

// Failures that start a summary are gathered this long, so a burst of them
// (a folder of files the server refuses) becomes one notification.
inline constexpr base::Duration kGatherDelay = std::chrono::seconds(10);
// At most one failure summary per mapping in this time; failures arriving in
// between are held and added to the next one.
inline constexpr base::Duration kFailureInterval = std::chrono::minutes(1);

inline constexpr char kSignInTitle[] = "Sign-in required";

// Where notifications go: the desktop's notification service in the agent,
// a list in tests. Called from the event pump and from the timer, possibly
// at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Show(const std::string& title, const std::string& body) = 0;
};

// A mapping's name by id; nullopt when it is not known (any more).
using MappingNames = std::function<std::optional<std::string>(int64_t mapping_id)>;

// Decides from the events the front end receives ("auth:changed",
// "mapping:status-changed") what the desktop shows while nobody looks at the
// window:
//  - "Sign-in required" once when the sign-in state becomes auth_required,
//    and again only after it was something else in between (a sign-in
//    attempt in progress does not count: the user is at it);
//  - "N files failed to upload in <name>" when a mapping's failed count
//    grows. The first report of a mapping is its starting point. Failures
//    are gathered for kGatherDelay and summarised per mapping, at most once
//    per kFailureInterval; a summary never counts more failures than the
//    mapping still has.
// Summaries fall due with time, not with events: Observe and Tick show what
// is due, and RunTimer calls Tick when the next one falls due. Safe for
// concurrent calls; the sink and the name lookup are called without a lock
// held, from the thread that found the notification due.
class Notifications {
 public:
  Notifications(Sink& sink, base::Clock& clock, MappingNames names);
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // One event as the event bridge emits it. Other events and malformed
  // payloads are ignored.
  void Observe(std::string_view name, const nlohmann::ordered_json& payload);
  // Shows the failure summaries that are due.
  void Tick();
  // The time the next held summary falls due; nullopt when none is held.
  std::optional<base::TimePoint> NextDue() const;
  // Calls Tick whenever a summary falls due, until `ctx` ends.
  void RunTimer(const base::Context& ctx);

 private:
  struct MappingFailures {
    int64_t last_count = 0;  // the failed count last reported
    int64_t held = 0;        // new failures not shown yet
    std::optional<base::TimePoint> first_held_at;
    std::optional<base::TimePoint> last_shown_at;
  };
  struct Notice {
    std::string title;
    std::string body;
  };
  struct Summary {
    int64_t mapping_id;
    int64_t count;
  };

  void observeAuth(const nlohmann::ordered_json& payload, std::vector<Notice>& out);
  void observeMapping(const nlohmann::ordered_json& payload);
  std::optional<base::TimePoint> dueLocked(const MappingFailures& m) const;
  std::optional<base::TimePoint> nextDueLocked() const;
  // Takes the summaries due at the clock's time out of the held counts.
  std::vector<Summary> takeDueLocked();
  void show(const std::vector<Notice>& notices, const std::vector<Summary>& summaries);

  Sink& sink_;
  base::Clock& clock_;
  const MappingNames names_;
  // Wakes RunTimer when the next due time may have moved.
  base::SignalQueue<bool> wake_{1};

  mutable std::mutex mu_;
  std::string auth_state_;                       // guarded by mu_
  std::map<int64_t, MappingFailures> mappings_;  // guarded by mu_
};

// "1 file failed to upload in Documents", "3 files failed to upload" (no
// name).
std::string FailureTitle(int64_t count, const std::optional<std::string>& mapping_name);

}  // namespace tarvel::notify

#endif  // TARVEL_NOTIFY_NOTIFICATIONS_H_
