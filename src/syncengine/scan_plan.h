#ifndef TARVEL_SYNCENGINE_SCAN_PLAN_H_
#define TARVEL_SYNCENGINE_SCAN_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "manifest/file.h"
#include "manifest/id_set.h"
#include "manifest/repository.h"
#include "platform/path_key.h"
#include "scanner/scanner.h"

namespace tarvel::syncengine {

class mappingRuntime;

// Observations planned per batch: one manifest read transaction each, and
// what the scan holds in memory besides the ids seen.
inline constexpr size_t kPlanBatch = 500;

// What planning one scan's observations did.
struct planResult {
  int queued = 0;        // jobs queued
  bool complete = true;  // every row was read: unseen rows may be marked missing
  manifest::IdSet seen;  // ids of the rows the scan saw, new ones included
  int64_t files = 0;     // files observed
  int64_t added = 0;     // files seen for the first time
  int64_t changed = 0;   // files whose size or time changed
  // For the status detail when two observed files share one key; empty
  // when none do.
  std::string sharedKey;
  // The earliest time a file this scan left waiting can become stable.
  std::optional<base::TimePoint> nextStableAt;
};

// The planning of one scan against the manifest, fed the walk's
// observations a batch at a time in walk order, so that only one batch and
// the ids seen are ever held. Run task only; made by the runtime
// (mappingRuntime::beginPlan).
//
// Each batch reads its rows in one transaction and inserts its new rows
// before it returns, so a later batch finds them. A file whose key an
// earlier file of this scan already took (possible only where the platform
// folds names) is skipped and reported: planning both would let each
// overwrite the other's size and time on the one row, which then never
// becomes stable. Within a batch such files are told by their keys; across
// batches by their row, which the earlier file read or inserted.
class scanPlan {
 public:
  scanPlan(mappingRuntime& rt, const base::Context& ctx, const manifest::Repository& files,
           platform::PathKeyFunc key_of, base::TimePoint scan_start);

  // Plans the next observations of the walk. Fails only with the context's
  // error once the runtime is cancelled; the plan is then incomplete.
  base::Status Add(std::span<const scanner::Observation> batch);
  // The outcome, once the jobs still staged are enqueued; complete only when
  // no read failed and no batch was cut short.
  planResult Finish() &&;

 private:
  // Plans one observation whose row is `row`. `reread` when that was read
  // with the batch: it is read again before anything is written for it,
  // since a worker may have changed it meanwhile.
  void plan(const scanner::Observation& obs, const std::string& key,
            base::Result<std::optional<manifest::File>> row, bool reread);
  void insertFresh();
  void sharedKey(const std::string& other, const std::string& path);
  // Notes a file left waiting to become stable. A file found ready is not
  // one: if it cannot be hashed now, timing a cycle for it would only fail
  // again at once.
  void waitsUntil(base::TimePoint stable_since);

  mappingRuntime& rt_;
  const base::Context& ctx_;
  const manifest::Repository& files_;
  const platform::PathKeyFunc key_of_;
  const int64_t mapping_id_;
  const base::TimePoint scan_start_;
  const base::Duration stable_;
  planResult result_;
  // Per batch, reused: the keys, the first observation of each key, and the
  // new rows to insert.
  std::vector<std::string> keys_;
  std::unordered_map<std::string_view, size_t> key_owner_;
  std::vector<manifest::File> fresh_;
};

}  // namespace tarvel::syncengine

#endif  // TARVEL_SYNCENGINE_SCAN_PLAN_H_
