#ifndef TARVEL_DEVSERVER_FAULTS_H_
#define TARVEL_DEVSERVER_FAULTS_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::devserver {

// One injected fault: which requests it hits and what it does to them.
struct FaultRule {
  enum class Action {
    kStatus,  // answer with `status` and the body below
    kDrop,    // close the connection without answering
    kDelay,   // only wait `delay`, then handle the request normally
  };

  std::string method;       // empty: any method
  std::string path_prefix;  // matched against the path without the route prefix; empty: any
  Action action = Action::kStatus;
  int status = 503;
  // The answer body: `body` when set, else {"code","message"} when `code` is
  // set, else empty.
  std::string code;
  std::string message;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before handling, whatever the action
  // Act after the request took effect (an upload is stored, a token rotated)
  // instead of before handling it.
  bool after = false;
  int count = -1;            // how often it fires; negative: without limit
  double probability = 1.0;  // chance of firing on each matching request
};

struct FaultEntry {
  int64_t id = 0;
  FaultRule rule;
  int64_t fired = 0;
  int remaining = -1;  // negative: without limit
};

std::expected<FaultRule, std::string> FaultRuleFromJson(const nlohmann::json& j);
nlohmann::ordered_json ToJson(const FaultEntry& e);

// The active faults, consulted once per request. Thread-safe.
class FaultInjector {
 public:
  explicit FaultInjector(uint64_t seed) : rng_(seed) {}

  int64_t Add(FaultRule rule);
  bool Remove(int64_t id);
  void Clear();
  void Reseed(uint64_t seed);
  std::vector<FaultEntry> List() const;

  // The first rule, in the order added, that matches the request, has firings
  // left and wins its probability draw; it is counted as fired.
  std::optional<FaultEntry> Match(std::string_view method, std::string_view path);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<FaultEntry> entries_;
  int64_t next_id_ = 1;
  std::mt19937_64 rng_;
};

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_FAULTS_H_
