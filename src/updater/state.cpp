/*
 * Keeps the updater's state in a JSON file. LoadState decodes it and falls back to an empty State
 * on any failure. Save prunes expired failures, encodes the state and replaces the file in one
 * step. Decode and Encode mirror each other, and in both directions the zero-time text stands for
 * an absent time, so a nullopt survives a round trip. The query and update methods change only the
 * in-memory value, so callers load, change and save in one sequence.
 */
#include "updater/state.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_nesting.h"
#include "base/timefmt.h"

namespace tarvel::updater {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// Accepts only a string. The zero-time text gives nullopt; anything else must parse as RFC 3339 or
// the whole decode fails.
base::Result<std::optional<base::TimePoint>> ParseTime(const json& value) {
  if (!value.is_string()) return base::Fail("expected a time");
  const std::string& text = value.get_ref<const std::string&>();
  if (text == kZeroTime) return std::optional<base::TimePoint>();
  TARVEL_ASSIGN_OR_RETURN(base::TimePoint t, base::ParseRFC3339(text));
  return std::optional<base::TimePoint>(t);
}

base::Result<State> Decode(const std::string& text) {
  // Anyone who can write the data folder can write this file.
  TARVEL_RETURN_IF_ERROR(base::CheckJsonNesting(text));
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("not a state object");
  State state;
  // A missing key and an explicit null both leave the default, but a present value of the wrong
  // type fails the whole decode.
  if (auto it = doc.find("last_check_at"); it != doc.end() && !it->is_null()) {
    TARVEL_ASSIGN_OR_RETURN(state.LastCheckAt, ParseTime(*it));
  }
  if (auto it = doc.find("pending_version"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("pending_version: expected a string");
    state.PendingVersion = it->get<std::string>();
  }
  if (auto it = doc.find("failures"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("failures: expected an object");
    for (const auto& [version, entry] : it->items()) {
      if (!entry.is_object()) return base::Fail("failure: expected an object");
      Failure failure;
      if (auto count = entry.find("count"); count != entry.end() && !count->is_null()) {
        // A count that is a floating-point number is rejected as well as a string.
        if (!count->is_number_integer()) return base::Fail("count: expected an integer");
        failure.Count = count->get<int64_t>();
      }
      if (auto at = entry.find("last_fail_at"); at != entry.end() && !at->is_null()) {
        TARVEL_ASSIGN_OR_RETURN(failure.LastFailAt, ParseTime(*at));
      }
      state.Failures[version] = failure;
    }
  }
  return state;
}

std::string FormatTime(std::optional<base::TimePoint> t) {
  return t ? base::FormatLocalTrimmed(*t) : kZeroTime;
}

// The std::map yields versions in string order, so "0.1.9" comes before "0.10.0". ordered_json
// keeps that order and the fixed key order, and dump(2) indents by two spaces with no final
// newline.
std::string Encode(const State& state) {
  ordered_json failures = ordered_json::object();
  for (const auto& [version, failure] : state.Failures) {  // std::map: sorted
    failures[version] =
        ordered_json{{"count", failure.Count}, {"last_fail_at", FormatTime(failure.LastFailAt)}};
  }
  ordered_json doc = {{"last_check_at", FormatTime(state.LastCheckAt)},
                      {"pending_version", state.PendingVersion},
                      {"failures", std::move(failures)}};
  return doc.dump(2);
}

}  // namespace

State LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return State();
  std::stringstream text;
  text << in.rdbuf();
  base::Result<State> state = Decode(text.str());
  // Any decode error discards the partly filled State, so nothing from a half-valid file survives.
  return state ? std::move(*state) : State();
}

base::Status State::Save(const std::string& path, base::TimePoint now) {
  // Pruning changes this State itself, not only the written file.
  pruneFailures(now);
  const std::string bytes = Encode(*this);
  const std::filesystem::path target(path);
  // The temporary file is created in the target's own directory, so the final rename stays on one
  // filesystem. For update-state.json the pattern is update-state.json.XXXXXX.tmp, and mkstemps
  // keeps the last 4 characters, ".tmp", fixed while filling in the X's.
  std::string pattern =
      (target.parent_path() / (target.filename().string() + ".XXXXXX.tmp")).string();
  const int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) return base::Fail(fmt::format("create temporary file: {}", std::strerror(errno)));
  const std::string temporary = pattern;
  auto fail = [&](std::string what) -> base::Status {
    unlink(temporary.c_str());
    return base::Fail(std::move(what));
  };
  size_t written = 0;
  while (written < bytes.size()) {
    // write may store fewer bytes than asked, so the loop advances by n; an interrupted call is
    // retried.
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is copied first because close could overwrite it.
      const std::string cause = std::strerror(errno);
      close(fd);
      return fail(fmt::format("write {}: {}", temporary, cause));
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return fail(fmt::format("close {}: {}", temporary, std::strerror(errno)));
  // Up to here the target is untouched; rename swaps in the new content in one step.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(fmt::format("rename {}: {}", temporary, std::strerror(errno)));
  }
  return {};
}

bool State::ShouldSkipCheck(base::TimePoint now) const {
  // A last check in the future gives a negative difference, which is below the interval, so the
  // check is skipped then too.
  return LastCheckAt.has_value() && now - *LastCheckAt < kCheckInterval;
}

bool State::IsBlocked(const std::string& version, base::TimePoint now) const {
  auto it = Failures.find(version);
  // All conditions must hold. A third failure at hour 2 blocks until just before hour 26; at
  // exactly 24 hours the difference is no longer less than kFailureMemory.
  return it != Failures.end() && it->second.Count >= kBlockAfterFailures &&
         it->second.LastFailAt.has_value() && now - *it->second.LastFailAt < kFailureMemory;
}

void State::RecordFailure(const std::string& version, base::TimePoint now) {
  // operator[] creates a zero-count entry for a new version, so its first failure gives Count 1.
  Failure& failure = Failures[version];
  failure.Count += 1;
  failure.LastFailAt = now;
}

void State::Clear(const std::string& version) {
  if (PendingVersion == version) PendingVersion.clear();
  Failures.erase(version);
}

void State::pruneFailures(base::TimePoint now) {
  std::erase_if(Failures, [now](const auto& entry) {
    const std::optional<base::TimePoint>& last = entry.second.LastFailAt;
    // An entry with no failure time counts as long ago and is always dropped; the count plays no
    // part.
    return !last.has_value() || now - *last >= kFailureMemory;
  });
}

}  // namespace tarvel::updater
