/*
 * Plans one scan against the manifest: Add keys each observation of a batch, reads the batch's
 * rows in one call, skips any file whose key an earlier file already took, and hands the rest to
 * plan. plan decides per file whether to buffer a new row, update the observed row, hash and queue
 * it, or only note its wait. Buffered rows are inserted at the end of each Add, so later batches
 * find them. Finish flushes staged jobs and moves out result_, which accumulates across all
 * batches.
 */
#include "syncengine/scan_plan.h"

#include <utility>

#include "applog/applog.h"
#include "syncengine/planner.h"
#include "syncengine/runtime.h"

namespace tarvel::syncengine {

// The mapping id and the stable window are read from the runtime once, so every batch plans with
// the same values.
scanPlan::scanPlan(mappingRuntime& rt, const base::Context& ctx, const manifest::Repository& files,
                   platform::PathKeyFunc key_of, base::TimePoint scan_start)
    : rt_(rt),
      ctx_(ctx),
      files_(files),
      key_of_(key_of),
      mapping_id_(rt.id()),
      scan_start_(scan_start),
      stable_(std::chrono::seconds(rt.stableSeconds())) {}

base::Status scanPlan::Add(std::span<const scanner::Observation> batch) {
  result_.files += static_cast<int64_t>(batch.size());
  keys_.clear();
  for (const scanner::Observation& obs : batch) keys_.push_back(key_of_(obs.RelPath));
  base::Result<std::vector<std::optional<manifest::File>>> rows =
      files_.GetByPaths(mapping_id_, keys_);
  // key_owner_ holds views into keys_, so it is filled only after keys_ is complete for this
  // batch; growing keys_ afterwards could leave those views dangling.
  key_owner_.clear();
  for (size_t i = 0; i < batch.size(); ++i) {
    // On cancel, the rows already planned in this batch are still inserted, and the plan is marked
    // incomplete so the missing sweep does not treat unreached files as gone.
    if (ctx_.Done()) {
      insertFresh();
      result_.complete = false;
      return ctx_.Err();
    }
    // With folding keys, "Makefile" at index 0 and "makefile" at index 3 share a key; the second
    // finds owner 0 and is reported, not planned.
    const auto [owner, first] = key_owner_.try_emplace(keys_[i], i);
    if (!first) {
      sharedKey(batch[owner->second].RelPath, batch[i].RelPath);
      continue;
    }
    // If the batch read failed, each key is read on its own; that fresh row needs no reread.
    if (rows) {
      plan(batch[i], keys_[i], std::move((*rows)[i]), /*reread=*/true);
    } else {
      plan(batch[i], keys_[i], files_.GetByPath(mapping_id_, keys_[i]), /*reread=*/false);
    }
  }
  // New rows go in a batch at a time: one commit per row would make the
  // first scan of a large tree take many times longer.
  insertFresh();
  return {};
}

planResult scanPlan::Finish() && {
  insertFresh();
  result_.queued += rt_.flushStagedJobs();
  return std::move(result_);
}

void scanPlan::plan(const scanner::Observation& obs, const std::string& key,
                    base::Result<std::optional<manifest::File>> row, bool reread) {
  // A row already seen was claimed by an earlier file of this scan, read or inserted in a previous
  // batch, so the report names the path as stored.
  if (row && *row && result_.seen.Contains((*row)->ID)) {
    sharedKey((*row)->RelativePath, obs.RelPath);
    return;
  }
  Decision decision = Decision::DecisionNone;
  if (row) {
    decision = Decide(*row, obs, scan_start_, stable_);
    // The row is read again only when the decision would write or queue.
    if (reread && (decision == Decision::DecisionChanged || decision == Decision::DecisionReady)) {
      row = files_.GetByPath(mapping_id_, key);
      if (row) decision = Decide(*row, obs, scan_start_, stable_);
    }
  }
  // A failed read leaves the row unseen and the plan incomplete.
  if (!row) {
    rt_.cycleStoreFailed("syncengine: read manifest", row.error());
    result_.complete = false;
    return;
  }
  if (*row) result_.seen.Insert((*row)->ID);

  switch (decision) {
    case Decision::DecisionNew: {
      manifest::File file;
      file.MappingID = mapping_id_;
      file.RelativePath = obs.RelPath;
      file.NormalizedPath = key;
      file.Size = obs.Size;
      file.ModifiedNS = obs.ModifiedNS;
      file.Status = manifest::kStatusWaitingStable;
      file.StableSince = scan_start_;
      fresh_.push_back(std::move(file));
      ++result_.added;
      waitsUntil(scan_start_);
      break;
    }
    case Decision::DecisionChanged: {
      const manifest::File& r = **row;
      std::string status = r.Status;
      // Only synced or failed rows restart their wait; other statuses are kept.
      if (status == manifest::kStatusSynced || status == manifest::kStatusFailed) {
        status = manifest::kStatusWaitingStable;
      }
      if (base::Status st =
              files_.UpdateObserved(r.ID, obs.Size, obs.ModifiedNS, scan_start_, status);
          !st) {
        rt_.cycleStoreFailed("syncengine: update observation", st.error());
      }
      if (status == manifest::kStatusWaitingStable || status == manifest::kStatusMissing) {
        waitsUntil(scan_start_);
      }
      ++result_.changed;
      break;
    }
    case Decision::DecisionReady:
      result_.queued += rt_.hashAndQueue(**row, obs.RelPath, key);
      break;
    case Decision::DecisionNone: {
      const manifest::File& r = **row;
      if ((r.Status == manifest::kStatusWaitingStable || r.Status == manifest::kStatusMissing) &&
          r.StableSince) {
        waitsUntil(*r.StableSince);
      }
      break;
    }
  }
  if (decision != Decision::DecisionNone) rt_.noteProgress();
}

void scanPlan::insertFresh() {
  if (fresh_.empty()) return;
  std::vector<base::Status> results = files_.InsertBatch(fresh_);
  for (size_t i = 0; i < fresh_.size(); ++i) {
    // Each status matches the row at the same index; rows that were inserted join seen so later
    // batches detect shared keys.
    if (results[i]) {
      result_.seen.Insert(fresh_[i].ID);
    } else {
      rt_.cycleStoreFailed("syncengine: insert manifest row", results[i].error());
    }
  }
  fresh_.clear();
}

void scanPlan::sharedKey(const std::string& other, const std::string& path) {
  applog::Warn("syncengine: two files share one key",
               {{"mapping", mapping_id_}, {"path", path}, {"other", other}});
  // Only the first pair found is kept for the status.
  if (result_.sharedKey.empty()) {
    result_.sharedKey = "two files share one key: " + other + " and " + path;
  }
}

void scanPlan::waitsUntil(base::TimePoint stable_since) {
  // With a 30 s window and stable_since at 12:00:00, the file can become stable at 12:00:30; the
  // earliest such time wins.
  const base::TimePoint at = stable_since + stable_;
  if (!result_.nextStableAt || at < *result_.nextStableAt) result_.nextStableAt = at;
}

}  // namespace tarvel::syncengine
