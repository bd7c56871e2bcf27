#include "uploader/uploader.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "applog/applog.h"
#include "platform/regular_file.h"
#include "storage/fault.h"
#include "uploader/classify.h"
#include "uploader/source_file.h"
#include "uploader/verified_body.h"

namespace tarvel::uploader {
namespace {

constexpr char kCodeSourceError[] = "source_error";
constexpr char kCodeDBError[] = "db_error";
// A write that records an outcome and meets a failing database is tried
// again after these waits (doubling up to the cap) for as long as the
// worker runs.
constexpr base::Duration kFirstRecordRetry = std::chrono::milliseconds(100);
constexpr base::Duration kMaxRecordRetry = std::chrono::seconds(5);

}  // namespace

// The manifest is written before the job is closed, and the job is closed
// only when that worked: a process that ends in between leaves an open job,
// which runs again (a repeated upload is answered from its Idempotency-Key),
// whereas a closed job whose file still reads "queued" would never be looked
// at again. A failing database is waited out rather than leaving the job
// leased until its lease runs out; a refused write is not retried.
bool Uploader::record(const Call& call, std::string_view what,
                      const std::function<base::Status()>& write) const {
  if (call.held != nullptr) FlushRecords(*call.ctx, *call.held, *call.observer);
  return writeUntilDone(*call.ctx, *call.observer, what, write).has_value();
}

base::Status Uploader::writeUntilDone(const base::Context& ctx, WriteObserver& observer,
                                      std::string_view what,
                                      const std::function<base::Status()>& write) const {
  base::Duration wait = kFirstRecordRetry;
  for (;;) {
    base::Status status = write();
    if (status) {
      observer.WriteSucceeded();
      return status;
    }
    observer.WriteFailed(what, status.error());
    if (!storage::LocalFault(status.error())) return status;
    if (!clock_->SleepUntil(ctx, clock_->Now() + wait)) return status;
    wait = std::min(wait * 2, kMaxRecordRetry);
  }
}

base::Status Uploader::writeUploaded(std::span<const UploadRecord> records) const {
  return storage::InTransaction(Manifest->database(), [&]() -> base::Status {
    for (const UploadRecord& r : records) {
      TARVEL_RETURN_IF_ERROR(Manifest->SettleUploaded(r.SyncFileID, r.Size, r.ModifiedNS, r.SHA256,
                                                      r.DocumentID, r.FileID, r.At),
                             "mark manifest synced");
      TARVEL_RETURN_IF_ERROR(Jobs->Complete(r.JobID, r.At), "complete job");
    }
    return {};
  });
}

void Uploader::FlushRecords(const base::Context& ctx, RecordBatch& held,
                            WriteObserver& observer) const {
  std::lock_guard lock(held.mu_);
  if (held.records_.empty()) return;
  const std::vector<UploadRecord> records = std::exchange(held.records_, {});
  base::Status status = writeUntilDone(ctx, observer, "uploader: record uploads",
                                       [&] { return writeUploaded(records); });
  if (status || storage::LocalFault(status.error()) || records.size() == 1) return;
  for (const UploadRecord& r : records) {
    (void)writeUntilDone(ctx, observer, "uploader: record upload", [&] {
      return writeUploaded({&r, 1});
    });
  }
}

Outcome Uploader::Process(const base::Context& ctx, const queue::Job& job,
                          const std::string& source_root, WriteObserver& observer,
                          const SourceCheck& source_present, RecordBatch* held,
                          const SentFunc& sent) const {
  const Call call{&ctx, &observer, &source_present, held};
  const std::string path = JoinSourcePath(source_root, job.RelativePath);
  auto file = SourceFile::Open(path);
  if (!file) {
    if (platform::IsNotExist(file.error())) return sourceGone(call, job);
    // A FIFO, device or link in the file's place is no file to sync, as the
    // scan also finds: the file the job was made for is gone.
    if (base::Is(file.error(), platform::kErrNotRegularFile)) {
      applog::Warn(
          "uploader: source is not a regular file",
          {{"mapping", job.MappingID}, {"error", redactSourceRoot(file.error(), source_root)}});
      return sourceGone(call, job);
    }
    return retryable(call, job, kCodeSourceError, file.error(), source_root);
  }
  auto info = file->Stat();
  if (!info) {
    if (platform::IsNotExist(info.error())) return sourceGone(call, job);
    return retryable(call, job, kCodeSourceError, info.error(), source_root);
  }

  auto row = Manifest->GetByPath(job.MappingID, path_key_(job.RelativePath));
  if (!row) return retryable(call, job, kCodeDBError, row.error(), source_root);
  if (!row->has_value()) {
    record(call, "uploader: delete job for missing manifest row",
           [&] { return Jobs->Delete(job.ID); });
    return OutcomeSourceGone;
  }

  if (info->Size != job.ExpectedSize || info->ModifiedNS != (*row)->ModifiedNS) {
    return stale(call, job, (*row)->ID);
  }

  // The bytes are checked against the job's hash as they stream: the row
  // may describe newer content than the job (a scan records a change but
  // leaves a queued row queued), so only the stream itself can tell that
  // what is sent is the content the job was made for.
  VerifiedBody body(*file, job.ExpectedSize, job.ExpectedSHA256, *info, sent);
  remoteapi::UploadRequest request;
  request.MappingID = job.MappingID;
  request.RelativePath = job.RelativePath;
  request.SHA256 = job.ExpectedSHA256;
  request.Size = job.ExpectedSize;
  request.SourceModifiedAt = info->Modified();
  request.IdempotencyKey = job.IdempotencyKey;
  request.Body = &body;
  auto result = API->Upload(ctx, request);
  if (!result) {
    if (ctx.Done()) return OutcomeCanceled;
    if (base::Is(result.error(), kErrChangedDuringUpload)) {
      // Not a failure of the file: its new content gets a job of its own
      // once it is stable again.
      base::Result<platform::FileInfo> now = platform::StatEntry(path);
      if (!now && platform::IsNotExist(now.error())) return sourceGone(call, job);
      return stale(call, job, job.SyncFileID);
    }
    return fail(call, job, result.error(), source_root, *info);
  }

  const UploadRecord uploaded{job.ID,           job.SyncFileID,     info->Size,
                              info->ModifiedNS, job.ExpectedSHA256, result->DocumentID,
                              result->FileID,   clock_->Now()};
  if (held != nullptr) {
    std::lock_guard lock(held->mu_);
    held->records_.push_back(uploaded);
    return OutcomeUploaded;
  }
  // One commit for both: the row and its job can never disagree, and each
  // upload costs a commit less.
  record(call, "uploader: record upload", [&] { return writeUploaded({&uploaded, 1}); });
  return OutcomeUploaded;
}

Outcome Uploader::stale(const Call& call, const queue::Job& job, int64_t row_id) const {
  if (record(call, "uploader: reset manifest to waiting_stable",
             [&] { return Manifest->SetStatus(row_id, manifest::kStatusWaitingStable); })) {
    record(call, "uploader: delete stale job", [&] { return Jobs->Delete(job.ID); });
  }
  return OutcomeStale;
}

Outcome Uploader::sourceGone(const Call& call, const queue::Job& job) const {
  if (*call.source_present && !(*call.source_present)()) return OutcomeSourceUnavailable;
  if (record(call, "uploader: mark manifest missing",
             [&] { return Manifest->MarkMissing(job.SyncFileID, clock_->Now()); })) {
    record(call, "uploader: delete job for gone source", [&] { return Jobs->Delete(job.ID); });
  }
  return OutcomeSourceGone;
}

Outcome Uploader::fail(const Call& call, const queue::Job& job, const base::Error& err,
                       const std::string& source_root, const platform::FileInfo& uploaded) const {
  const Outcome outcome = classify(err);
  const std::string code = errorCode(err);
  switch (outcome) {
    case OutcomeRetry:
      return retryable(call, job, code, err, source_root);
    case OutcomePermanent:
      if (record(call, "uploader: mark manifest failed", [&] {
            return Manifest->SettleFailed(job.SyncFileID, uploaded.Size, uploaded.ModifiedNS);
          })) {
        const std::string message = redactSourceRoot(err, source_root);
        call.observer->UploadFailed(job, code, message, false);
        record(call, "uploader: fail permanent job",
               [&] { return Jobs->FailPermanent(job.ID, code, message, clock_->Now()); });
      }
      break;
    case OutcomeAuthRequired:
    case OutcomeTargetGone:
      // The attempt count stays: the failure is the server's state, not the
      // file's, and the worker stops claiming until it clears.
      record(call, "uploader: requeue job", [&] { return Jobs->Requeue(job.ID); });
      break;
    default:
      break;
  }
  return outcome;
}

Outcome Uploader::retryable(const Call& call, const queue::Job& job, const std::string& code,
                            const base::Error& err, const std::string& source_root) const {
  const int attempt = job.AttemptCount + 1;
  const std::string message = redactSourceRoot(err, source_root);
  const base::TimePoint next = clock_->Now() + jitteredBackoff(attempt, *jitter_);
  call.observer->UploadFailed(job, code, message, true);
  record(call, "uploader: fail retryable job",
         [&] { return Jobs->FailRetryable(job.ID, code, message, attempt, next); });
  return OutcomeRetry;
}

}  // namespace tarvel::uploader
