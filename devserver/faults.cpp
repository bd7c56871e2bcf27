/*
 * Turns JSON fault descriptions into FaultRule values, renders stored entries back to JSON, and
 * keeps the active rules in FaultInjector. Add, Remove, Clear, Reseed, List and Match each take
 * the one mutex, so admin calls and request handlers can reach the injector from any thread. Match
 * walks the entries in the order they were added, charges the first one that applies, and hands
 * back a copy taken after that firing was counted.
 */
#include "devserver/faults.h"

namespace tarvel::devserver {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string_view ActionName(FaultRule::Action a) {
  switch (a) {
    case FaultRule::Action::kStatus:
      return "status";
    case FaultRule::Action::kDrop:
      return "drop";
    case FaultRule::Action::kDelay:
      return "delay";
  }
  // Reached only for a value outside the three enumerators; it falls back to the name of the
  // default action.
  return "status";
}

}  // namespace

std::expected<FaultRule, std::string> FaultRuleFromJson(const json& j) {
  if (!j.is_object()) return std::unexpected("fault must be a JSON object");
  FaultRule r;
  try {
    // Absent keys take the defaults written here, which match FaultRule's own defaults; keys not
    // read here are ignored.
    r.method = j.value("method", "");
    r.path_prefix = j.value("path_prefix", "");
    std::string action = j.value("action", "status");
    if (action == "status") {
      r.action = FaultRule::Action::kStatus;
    } else if (action == "drop") {
      r.action = FaultRule::Action::kDrop;
    } else if (action == "delay") {
      r.action = FaultRule::Action::kDelay;
    } else {
      return std::unexpected("action must be status, drop or delay");
    }
    r.status = j.value("status", 503);
    r.code = j.value("code", "");
    r.message = j.value("message", "");
    r.body = j.value("body", "");
    r.content_type = j.value("content_type", "application/json");
    // delay_ms is read as a 64-bit integer; negative values survive parsing and are rejected
    // below.
    r.delay = std::chrono::milliseconds(j.value("delay_ms", int64_t{0}));
    std::string phase = j.value("phase", "before");
    if (phase != "before" && phase != "after")
      return std::unexpected("phase must be before or after");
    r.after = phase == "after";
    // A negative count means without limit; a count of 0 gives a rule that Match skips from the
    // start.
    r.count = j.value("count", -1);
    r.probability = j.value("probability", 1.0);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("malformed fault: ") + e.what());
  }
  if (r.status < 100 || r.status > 599) return std::unexpected("status must be 100..599");
  if (r.probability < 0 || r.probability > 1) return std::unexpected("probability must be 0..1");
  if (r.delay.count() < 0) return std::unexpected("delay_ms must not be negative");
  if (r.after && r.action == FaultRule::Action::kDelay) {
    return std::unexpected("a delay acts before the request; phase after needs status or drop");
  }
  return r;
}

// Key names follow what FaultRuleFromJson reads, so a listed entry can be posted back as a new
// rule; id, fired and remaining are extra keys that the parser does not read.
ordered_json ToJson(const FaultEntry& e) {
  const FaultRule& r = e.rule;
  return {{"id", e.id},
          {"method", r.method},
          {"path_prefix", r.path_prefix},
          {"action", ActionName(r.action)},
          {"status", r.status},
          {"code", r.code},
          {"message", r.message},
          {"body", r.body},
          {"content_type", r.content_type},
          {"delay_ms", r.delay.count()},
          {"phase", r.after ? "after" : "before"},
          {"count", r.count},
          {"probability", r.probability},
          {"fired", e.fired},
          {"remaining", e.remaining}};
}

int64_t FaultInjector::Add(FaultRule rule) {
  std::lock_guard lock(mu_);
  FaultEntry e;
  e.id = next_id_++;
  // remaining starts at count and is the only one of the two that Match decrements, so count keeps
  // the configured limit.
  e.remaining = rule.count;
  e.rule = std::move(rule);
  entries_.push_back(std::move(e));
  return entries_.back().id;
}

bool FaultInjector::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  // Returns false when no entry has that id, for example one that was already removed.
  return std::erase_if(entries_, [&](const FaultEntry& e) { return e.id == id; }) > 0;
}

void FaultInjector::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void FaultInjector::Reseed(uint64_t seed) {
  std::lock_guard lock(mu_);
  // Restarts the draw sequence, so the same seed and the same requests give the same firings.
  rng_.seed(seed);
}

std::vector<FaultEntry> FaultInjector::List() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<FaultEntry> FaultInjector::Match(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (FaultEntry& e : entries_) {
    // Exhausted rules stay in the list with remaining 0 but never fire again.
    if (e.remaining == 0) continue;
    if (!e.rule.method.empty() && e.rule.method != method) continue;
    // An empty prefix matches every path.
    if (!path.starts_with(e.rule.path_prefix)) continue;
    // A draw is taken only for rules below certainty, so rules with probability 1 do not shift the
    // random sequence that later draws see.
    if (e.rule.probability < 1.0) {
      double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
      // The draw lies in [0, 1): a probability of 0.5 fires for draws below 0.5, and a probability
      // of 0 never fires.
      if (draw >= e.rule.probability) continue;
    }
    ++e.fired;
    // A negative remaining means without limit and is left alone.
    if (e.remaining > 0) --e.remaining;
    // Returns a copy taken after the counters changed.
    return e;
  }
  return std::nullopt;
}

}  // namespace tarvel::devserver
