#include "syncengine/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "applog/applog.h"
#include "platform/regular_file.h"
#include "scanner/glob.h"
#include "scanner/ignorefile.h"
#include "syncengine/runtime_host.h"
#include "uploader/checksum.h"
#include "uploader/classify.h"
#include "uploader/source_file.h"

namespace tarvel::syncengine {

namespace {

// Jobs are enqueued this many to a transaction (two commits per file would
// cost more than the upload of a small file), but never held back longer
// than kMaxStaging, nor while a large file is hashed, so workers start early.
constexpr size_t kEnqueueChunk = 100;
constexpr auto kMaxStaging = std::chrono::milliseconds(50);
constexpr int64_t kHashAloneBytes = 1 << 20;

base::CancelableContext childOf(const base::Context& parent) { return base::WithCancel(parent); }

}  // namespace

mappingRuntime::mappingRuntime(runtimeHost* host, const base::Context& parent, mapping::Mapping m)
    : mappingRuntime(host, childOf(parent), std::move(m)) {}

mappingRuntime::mappingRuntime(runtimeHost* host, base::CancelableContext scope, mapping::Mapping m)
    : host_(host),
      ctx_(scope.ctx),
      cancel_(scope.cancel),
      m_(std::move(m)),
      faults_(m_.ID, clock(),
              [this](const std::optional<std::string>& fault) { showLocalFault(fault); }) {
  for (int i = 0; i < host_->deps().WorkersPerMapping; ++i) {
    slots_.push_back(std::make_unique<workerSlot>());
  }
}

mappingRuntime::~mappingRuntime() {
  // Normally stop() has joined the run task already.
  cancel_();
  if (run_thread_.joinable()) run_thread_.join();
}

void mappingRuntime::start() {
  run_thread_ = std::thread([this] { run(); });
}

void mappingRuntime::stop() {
  cancel_();
  exited_.Wait();
  if (run_thread_.joinable()) run_thread_.join();
}

void mappingRuntime::wakeAllWorkers() { wakeWorkers(host_->deps().WorkersPerMapping); }

void mappingRuntime::poke() {
  {
    std::lock_guard lock(mu_);
    listRequested_ = true;
  }
  requestCycle();
}

// The wake-up is queued and noted under the lock that beginCycle looks at
// the queue with, so from a request until the cycle it wakes has begun, a
// cycle is seen to be pending.
void mappingRuntime::requestCycle() {
  std::lock_guard lock(mu_);
  if (scanNow_.TrySend(true)) cycleWakePending_ = true;
}

void mappingRuntime::beginCycle() {
  std::lock_guard lock(mu_);
  cycleWakePending_ = scanNow_.Size() > 0;
  cyclesStarted_.fetch_add(1);
}

// m_ never changes after construction, so it is read without the lock.
mapping::Mapping mappingRuntime::config() const { return m_; }
int64_t mappingRuntime::id() const { return m_.ID; }
std::string mappingRuntime::sourcePath() const { return m_.SourcePath; }
int64_t mappingRuntime::stableSeconds() const { return m_.StableFileSeconds; }
base::Duration mappingRuntime::cycleWait() const {
  if (m_.ScanIntervalSeconds <= 0) return kDefaultScanInterval;
  return std::chrono::seconds(m_.ScanIntervalSeconds);
}

base::Clock& mappingRuntime::clock() const { return host_->clock(); }
base::TimePoint mappingRuntime::now() const { return clock().Now(); }

void mappingRuntime::run() {
  // Before any worker runs, so that none takes an unmounted source's missing
  // files for deleted ones.
  loadMountMemory();
  startWatching();
  const int n = host_->deps().WorkersPerMapping;
  {
    std::lock_guard lock(mu_);
    workerSleeps_.assign(n, std::nullopt);
  }
  for (int i = 0; i < n; ++i) workers_.emplace_back([this, i] { worker(i); });
  workers_.emplace_back([this] { progressLoop(); });
  if (watcher_) workers_.emplace_back([this] { watchLoop(); });

  beginCycle();
  for (;;) {
    const bool end = cycle();
    cyclesDone_.fetch_add(1);
    if (end || ctx_.Done() || !waitForNextCycle()) break;
  }

  cancel_();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  exited_.Close();
  host_->wg().Done();
}

bool mappingRuntime::waitForNextCycle() {
  base::TimePoint until = now() + cycleWait();
  // While the tree is watched, a waiting file gets no change event when it
  // becomes stable, so its cycle is timed here.
  if (watching_.load() && nextStableAt_) until = std::min(until, *nextStableAt_);
  base::CancelableContext timer = clock().WithDeadlineAt(ctx_, until);
  std::optional<bool> signal = scanNow_.Receive(timer.ctx);
  timer.cancel();
  if (!signal && ctx_.Done()) return false;
  beginCycle();
  return true;
}

bool mappingRuntime::cycle() {
  cycleStoreFailed_ = false;
  nextStableAt_.reset();
  if (listDue()) {
    switch (pollMappingList()) {
      case pollResult::pollStop:
        return true;
      case pollResult::pollSkip:
        return false;
      case pollResult::pollContinue:
      case pollResult::pollOffline:
        break;
    }
  } else if (host_->AuthRequired()) {
    setState(kStateAuthRequired, "sign-in required");
    return false;
  }

  base::Result<int64_t> backlog = host_->deps().Jobs->TotalBacklog();
  if (!backlog) {
    setState(kStateError, "queue unreadable: " + backlog.error().Message());
    return false;
  }
  if (*backlog >= host_->deps().QueueCap) {
    setCycleWorkState("queue cap reached");
    return false;
  }
  // An unmounted source reads as an empty folder: scanning it would mark
  // every file missing and drop its job.
  std::optional<bool> mounted;
  if (!sourceMounted(&mounted)) return false;

  const base::TimePoint scan_start = now();
  const auto started = std::chrono::steady_clock::now();
  setCycleState(kStateScanning, "");
  releaseOrphanedRows();
  const exclusions excluded = excludes();
  // Each batch of the walk is planned as it comes, so the tree is never
  // held whole.
  scanPlan planning = beginPlan(scan_start);
  const base::Status walked = scanner::ScanBatches(
      ctx_, sourcePath(), excluded.patterns, kPlanBatch,
      [&planning](std::span<scanner::Observation> batch) { return planning.Add(batch); });
  const planResult planned = std::move(planning).Finish();
  if (ctx_.Done()) return true;
  if (!walked) {
    if (base::Is(walked.error(), scanner::kErrSourceUnavailable)) {
      setState(kStateSourceUnavailable, walked.error().Message());
    } else {
      setState(kStateError, walked.error().Message());
    }
    return false;
  }
  nextStableAt_ = planned.nextStableAt;

  int64_t missing = 0;
  if (planned.complete) {
    // The file system may have gone while the scan read it.
    if (!sourceMounted(&mounted)) return false;
    base::Result<int64_t> marked =
        host_->deps().Manifest->MarkMissingExcept(id(), planned.seen, now());
    if (!marked) {
      cycleStoreFailed("syncengine: mark missing", marked.error());
    } else if (*marked > 0) {
      missing = *marked;
      noteProgress();
    }
  }
  if (planned.added + planned.changed + planned.queued + missing > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    applog::Info("syncengine: scan finished", {{"mapping", id()},
                                               {"files", planned.files},
                                               {"new", planned.added},
                                               {"changed", planned.changed},
                                               {"queued", int64_t{planned.queued}},
                                               {"missing", missing},
                                               {"ms", static_cast<int64_t>(elapsed.count())}});
  }
  {
    std::lock_guard lock(mu_);
    lastScanAt_ = scan_start;
  }
  if (planned.complete && mounted) rememberMount(*mounted);
  // A cycle whose every database call worked shows that the database works
  // again, even when it had nothing to write.
  if (!cycleStoreFailed_) faults_.WriteSucceeded();
  std::string detail = excluded.note;
  if (!planned.sharedKey.empty()) {
    detail += (detail.empty() ? "" : "; ") + planned.sharedKey;
  }
  setCycleWorkState(detail);
  return false;
}

void mappingRuntime::cycleStoreFailed(std::string_view what, const base::Error& err) {
  cycleStoreFailed_ = true;
  faults_.WriteFailed(what, err);
}

void mappingRuntime::releaseOrphanedRows() {
  base::Result<int64_t> released = host_->deps().Manifest->ReleaseOrphanedQueued(id());
  if (!released) {
    cycleStoreFailed("syncengine: release queued rows without a job", released.error());
  } else if (*released > 0) {
    noteProgress();
  }
}

namespace {

// The exclusion of `data_dir` and everything below it when it lies inside
// `source` (links resolved); nullopt otherwise.
std::optional<std::string> ownDataPattern(const std::string& source, const std::string& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(source, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path own = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path rel = own.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return scanner::LiteralPattern(rel.generic_string()) + "/**";
}

}  // namespace

mappingRuntime::exclusions mappingRuntime::excludes() const {
  exclusions out;
  out.patterns = m_.ExcludePatterns.value_or(std::vector<std::string>{});
  out.patterns.emplace_back(scanner::kIgnoreFileName);
  if (std::optional<std::string> own = ownDataPattern(sourcePath(), host_->deps().OwnDataDir)) {
    out.patterns.push_back(std::move(*own));
  }
  ignoreRules from_file = ignorePatterns();
  out.patterns.insert(out.patterns.end(), std::make_move_iterator(from_file.patterns.begin()),
                      std::make_move_iterator(from_file.patterns.end()));
  out.note = std::move(from_file.note);
  return out;
}

// An ignore file that cannot be used counts as absent, as a missing one
// does; the note tells the user that the rules they wrote do not apply.
mappingRuntime::ignoreRules mappingRuntime::ignorePatterns() const {
  const std::string root = sourcePath();
  base::Result<platform::RegularFile> file = platform::RegularFile::Open(
      uploader::JoinSourcePath(root, std::string(scanner::kIgnoreFileName)));
  if (!file) {
    if (platform::IsNotExist(file.error())) return {};
    applog::Warn("syncengine: open ignore file",
                 {{"mapping", id()}, {"error", uploader::redactSourceRoot(file.error(), root)}});
    if (const auto* other = base::As<platform::NotRegularFile>(file.error())) {
      return {.note = fmt::format("{} is not a regular file ({}); ignored",
                                  scanner::kIgnoreFileName, other->what)};
    }
    return {.note = fmt::format("{} cannot be opened; ignored", scanner::kIgnoreFileName)};
  }
  std::string content(scanner::kMaxIgnoreFileBytes, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    base::Result<size_t> n =
        file->Read(std::span<char>(content.data() + filled, content.size() - filled));
    if (!n) {
      applog::Warn("syncengine: read ignore file",
                   {{"mapping", id()}, {"error", uploader::redactSourceRoot(n.error(), root)}});
      return {.note = fmt::format("{} cannot be read; ignored", scanner::kIgnoreFileName)};
    }
    if (*n == 0) break;
    filled += *n;
  }
  content.resize(filled);
  scanner::IgnorePatterns parsed = scanner::ParseIgnore(content);
  if (parsed.unsupported > 0) {
    applog::Warn("syncengine: ignore file has unsupported lines",
                 {{"mapping", id()}, {"count", parsed.unsupported}});
  }
  ignoreRules rules{.patterns = std::move(parsed.patterns)};
  // A rule the matcher cannot use excludes nothing, so files the user meant
  // to keep back would be uploaded: the status names it.
  if (!parsed.too_complex_lines.empty()) {
    rules.note =
        fmt::format("ignore rule on line {} is too complex", parsed.too_complex_lines.front());
  }
  return rules;
}

scanPlan mappingRuntime::beginPlan(base::TimePoint scan_start) {
  return scanPlan(*this, ctx_, *host_->deps().Manifest, host_->deps().PathKey, scan_start);
}

int mappingRuntime::hashAndQueue(const manifest::File& row, const std::string& rel_path,
                                 const std::string& key) {
  int queued = 0;
  if (!staged_.empty() && (row.Size >= kHashAloneBytes ||
                           std::chrono::steady_clock::now() - stagedSince_ >= kMaxStaging)) {
    queued = flushStagedJobs();
  }
  const std::string root = sourcePath();
  base::Result<uploader::FileDigest> digest =
      uploader::HashFile(uploader::JoinSourcePath(root, rel_path), ctx_);
  if (!digest) {
    if (ctx_.Done()) return queued;  // stopping: the file is hashed at the next start
    if (!platform::IsNotExist(digest.error())) {
      applog::Warn("syncengine: hash source file",
                   {{"mapping", id()},
                    {"path", key},
                    {"error", uploader::redactSourceRoot(digest.error(), root)}});
    }
    return queued;
  }
  // Written to since this scan observed it: the hash may mix two versions.
  // The next scan sees the change and the file waits to be stable again.
  if (digest->Size != row.Size || digest->ModifiedNS != row.ModifiedNS) return queued;

  const manifest::Repository& files = *host_->deps().Manifest;
  if (!row.Checksum.empty() && row.Checksum == digest->SHA256) {
    if (row.Status == manifest::kStatusSynced) return queued;
    if (base::Status st = files.SetStatus(row.ID, manifest::kStatusSynced); !st) {
      cycleStoreFailed("syncengine: mark unchanged file synced", st.error());
    }
    return queued;
  }

  queue::Job job;
  job.MappingID = id();
  job.SyncFileID = row.ID;
  job.RelativePath = rel_path;
  job.Operation = "upload";
  job.IdempotencyKey = uploader::IdempotencyKey(host_->deps().DeviceID, id(), key, digest->SHA256);
  job.ExpectedSize = digest->Size;
  job.ExpectedSHA256 = digest->SHA256;

  if (staged_.empty()) stagedSince_ = std::chrono::steady_clock::now();
  staged_.push_back(std::move(job));
  if (staged_.size() >= kEnqueueChunk ||
      std::chrono::steady_clock::now() - stagedSince_ >= kMaxStaging) {
    queued += flushStagedJobs();
  }
  return queued;
}

int mappingRuntime::flushStagedJobs() {
  if (staged_.empty()) return 0;
  std::vector<base::Status> results = host_->deps().Jobs->EnqueueBatch(staged_);
  std::vector<int64_t> rows;
  rows.reserve(staged_.size());
  for (size_t i = 0; i < staged_.size(); ++i) {
    base::Status st = results[i];
    if (!st && base::Is(st.error(), queue::kErrJobAlreadyExists)) {
      st = resolveDuplicateJob(staged_[i]);
    }
    if (!st) {
      cycleStoreFailed("syncengine: enqueue upload", st.error());
      continue;
    }
    rows.push_back(staged_[i].SyncFileID);
  }
  staged_.clear();
  if (base::Status marked = host_->deps().Manifest->MarkQueuedBatch(rows); !marked) {
    cycleStoreFailed("syncengine: mark queued", marked.error());
  }
  wakeWorkers(static_cast<int>(rows.size()));
  return static_cast<int>(rows.size());
}

base::Status mappingRuntime::resolveDuplicateJob(queue::Job& job) {
  queue::Repository& jobs = *host_->deps().Jobs;
  TARVEL_ASSIGN_OR_RETURN(std::optional<queue::Job> existing,
                          jobs.GetByIdempotencyKey(job.IdempotencyKey));
  if (existing) {
    if (!existing->IsTerminal()) return {};
    TARVEL_RETURN_IF_ERROR(jobs.Delete(existing->ID));
  }
  return jobs.Enqueue(job);
}

void mappingRuntime::wakeWorkers(int count) {
  for (int i = 0; i < count; ++i) {
    if (!wake_.TrySend(true)) break;
  }
}

}  // namespace tarvel::syncengine
