/*
 * Turns event-bridge events into notices through a Sink: a change into auth_required gives one
 * sign-in notice at once, while rises in a mapping's failed-file count are held and later
 * summarised per mapping. A held count falls due kGatherDelay after its first rise, but no sooner
 * than kFailureInterval after that mapping's last summary. Observe and Tick both take due
 * summaries under mu_ and show them after the lock is released; RunTimer sleeps until NextDue or
 * until Observe wakes it, then calls Tick.
 */
#include "notify/notifications.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarvel::notify {
namespace {

// Event names as the event bridge sends them.
constexpr std::string_view kAuthChanged = "auth:changed";
constexpr std::string_view kMappingStatusChanged = "mapping:status-changed";
constexpr std::string_view kAuthRequired = "auth_required";
// A sign-in in progress: neither leaves nor enters auth_required.
constexpr std::string_view kLoggingIn = "logging_in";

constexpr char kSignInAdvice[] = "Sign in again to resume syncing.";

// A missing or non-string member gives nullopt instead of throwing.
std::optional<std::string> StringMember(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> IntMember(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON library keeps integers above INT64_MAX as unsigned; they are rejected so the
  // conversion below never runs on them.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) return std::nullopt;
  return it->get<int64_t>();
}

// "The saved session has expired. Sign in again to resume syncing."
std::string SignInBody(std::string detail) {
  // Example: detail "the saved session has expired" gets a capital first letter and a closing
  // period; a detail already ending in . ! or ? keeps its ending, and an empty one gives the
  // advice alone.
  if (detail.empty()) return kSignInAdvice;
  if (detail.front() >= 'a' && detail.front() <= 'z') detail.front() += 'A' - 'a';
  if (detail.back() != '.' && detail.back() != '!' && detail.back() != '?') detail += '.';
  return detail + " " + kSignInAdvice;
}

}  // namespace

std::string FailureTitle(int64_t count, const std::optional<std::string>& mapping_name) {
  // Example: count 3 with name Reports gives "3 files failed to upload in Reports"; an empty or
  // missing name is left off.
  std::string title = fmt::format("{} {} failed to upload", count, count == 1 ? "file" : "files");
  if (mapping_name && !mapping_name->empty()) title += " in " + *mapping_name;
  return title;
}

Notifications::Notifications(Sink& sink, base::Clock& clock, MappingNames names)
    : sink_(sink), clock_(clock), names_(std::move(names)) {}

void Notifications::Observe(std::string_view name, const nlohmann::ordered_json& payload) {
  // Payloads that are not objects are ignored, so the member lookups never see arrays or scalars.
  if (!payload.is_object()) return;
  std::vector<Notice> notices;
  std::vector<Summary> summaries;
  bool holding = false;
  {
    std::lock_guard lock(mu_);
    if (name == kAuthChanged) {
      observeAuth(payload, notices);
    } else if (name == kMappingStatusChanged) {
      observeMapping(payload);
    }
    // Every event also releases summaries already due, so one can go out before Tick runs.
    summaries = takeDueLocked();
    holding = nextDueLocked().has_value();
  }
  // The timer may have to wake earlier than it planned.
  if (holding) wake_.TrySend(true);
  // The sink is called only after mu_ is released.
  show(notices, summaries);
}

void Notifications::Tick() {
  std::vector<Summary> summaries;
  {
    std::lock_guard lock(mu_);
    summaries = takeDueLocked();
  }
  show({}, summaries);
}

std::optional<base::TimePoint> Notifications::NextDue() const {
  std::lock_guard lock(mu_);
  return nextDueLocked();
}

void Notifications::RunTimer(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::optional<base::TimePoint> due = NextDue();
    // With nothing due, the wait lasts until a wake or the end of ctx.
    base::CancelableContext wait = due ? clock_.WithDeadlineAt(ctx, *due) : base::WithCancel(ctx);
    // Returns on a new hold (the plan may change), at the due time, or at
    // the end.
    wake_.Receive(wait.ctx);
    wait.cancel();
    if (ctx.Done()) return;
    Tick();
  }
}

void Notifications::observeAuth(const nlohmann::ordered_json& payload, std::vector<Notice>& out) {
  std::optional<std::string> state = StringMember(payload, "state");
  // logging_in leaves auth_state_ unchanged, so auth_required, then logging_in, then auth_required
  // again gives only one sign-in notice.
  if (!state || *state == kLoggingIn) return;
  if (*state == kAuthRequired && auth_state_ != kAuthRequired) {
    out.push_back({kSignInTitle, SignInBody(StringMember(payload, "detail").value_or(""))});
  }
  auth_state_ = *state;
}

void Notifications::observeMapping(const nlohmann::ordered_json& payload) {
  std::optional<int64_t> id = IntMember(payload, "mappingId");
  std::optional<int64_t> failed = IntMember(payload, "failedFiles");
  // Reports without both integers, or with a negative count, are dropped.
  if (!id || !failed || *failed < 0) return;
  auto [it, first] = mappings_.try_emplace(*id);
  MappingFailures& m = it->second;
  if (first) {
    // Failures left from before are not news.
    m.last_count = *failed;
    return;
  }
  // Example: counts 2 then 5 hold 3 and start the gather; a later 4 keeps 3 held, a 1 cuts it to
  // 1, and a 0 clears it with its start time.
  if (*failed > m.last_count) {
    m.held += *failed - m.last_count;
    if (!m.first_held_at) m.first_held_at = clock_.Now();
  } else if (*failed < m.last_count) {
    // Files retried successfully meanwhile are no longer failures to report.
    m.held = std::min(m.held, *failed);
    if (m.held == 0) m.first_held_at.reset();
  }
  m.last_count = *failed;
}

std::optional<base::TimePoint> Notifications::dueLocked(const MappingFailures& m) const {
  if (m.held <= 0 || !m.first_held_at) return std::nullopt;
  base::TimePoint due = *m.first_held_at + kGatherDelay;
  // The later of the two bounds wins, spacing one mapping's summaries at least kFailureInterval
  // apart.
  if (m.last_shown_at) due = std::max(due, *m.last_shown_at + kFailureInterval);
  return due;
}

std::optional<base::TimePoint> Notifications::nextDueLocked() const {
  std::optional<base::TimePoint> next;
  for (const auto& [id, m] : mappings_) {
    std::optional<base::TimePoint> due = dueLocked(m);
    // Earliest due time over all mappings, or none when nothing is held.
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

std::vector<Notifications::Summary> Notifications::takeDueLocked() {
  const base::TimePoint now = clock_.Now();
  std::vector<Summary> out;
  for (auto& [id, m] : mappings_) {
    std::optional<base::TimePoint> due = dueLocked(m);
    // Counts not yet due stay held and keep gathering.
    if (!due || *due > now) continue;
    out.push_back({id, m.held});
    m.held = 0;
    m.first_held_at.reset();
    // Resets the hold so later rises start a new gather, and records now for the interval bound.
    m.last_shown_at = now;
  }
  return out;
}

void Notifications::show(const std::vector<Notice>& notices,
                         const std::vector<Summary>& summaries) {
  for (const Notice& n : notices) sink_.Show(n.title, n.body);
  for (const Summary& s : summaries) {
    // Without a names callback, or when it gives nothing, the title carries the count alone, as in
    // "1 file failed to upload".
    std::optional<std::string> name = names_ ? names_(s.mapping_id) : std::nullopt;
    sink_.Show(FailureTitle(s.count, name), "Open Tarvel Sync Agent for details.");
  }
}

}  // namespace tarvel::notify
