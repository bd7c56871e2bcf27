#include "uploader/uploader.h"

#include <utility>

#include "applog/applog.h"
#include "uploader/classify.h"
#include "uploader/file_error.h"
#include "uploader/source_file.h"
#include "uploader/verified_body.h"

namespace tarvel::uploader {
namespace {

constexpr char kCodeSourceError[] = "source_error";
constexpr char kCodeDBError[] = "db_error";

void LogIfFailed(const base::Status& status, std::string_view msg) {
  if (!status) applog::Error(msg, {{"error", status.error()}});
}

// Whether the manifest took the outcome (logged when not). The manifest is
// written before the job is closed, and the job is closed only when that
// worked: a process that ends in between leaves an open job whose lease runs
// out and which runs again (a repeated upload is answered from its
// Idempotency-Key), whereas a closed job whose file still reads "queued"
// would never be looked at again.
bool Recorded(const base::Status& status, std::string_view msg) {
  LogIfFailed(status, msg);
  return status.has_value();
}

}  // namespace

Outcome Uploader::Process(const base::Context& ctx, const queue::Job& job,
                          const std::string& source_root) const {
  const std::string path = JoinSourcePath(source_root, job.RelativePath);
  auto file = SourceFile::Open(path);
  if (!file) {
    if (IsNotExist(file.error())) return sourceGone(job);
    return retryable(job, kCodeSourceError, file.error(), source_root);
  }
  auto info = file->Stat();
  if (!info) {
    if (IsNotExist(info.error())) return sourceGone(job);
    return retryable(job, kCodeSourceError, info.error(), source_root);
  }

  auto row = Manifest->GetByPath(job.MappingID, path_key_(job.RelativePath));
  if (!row) return retryable(job, kCodeDBError, row.error(), source_root);
  if (!row->has_value()) {
    LogIfFailed(Jobs->Delete(job.ID), "uploader: delete job for missing manifest row");
    return OutcomeSourceGone;
  }

  if (info->Size != job.ExpectedSize || info->ModifiedNS != (*row)->ModifiedNS) {
    return stale(job, (*row)->ID);
  }

  // The bytes are checked against the job's hash as they stream: the row
  // may describe newer content than the job (a scan records a change but
  // leaves a queued row queued), so only the stream itself can tell that
  // what is sent is the content the job was made for.
  VerifiedBody body(*file, job.ExpectedSize, job.ExpectedSHA256, *info);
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
      base::Result<SourceInfo> now = StatPath(path);
      if (!now && IsNotExist(now.error())) return sourceGone(job);
      return stale(job, job.SyncFileID);
    }
    return fail(job, result.error(), source_root, *info);
  }

  const base::TimePoint now = clock_->Now();
  if (Recorded(
          Manifest->SettleUploaded(job.SyncFileID, info->Size, info->ModifiedNS, job.ExpectedSHA256,
                                   result->DocumentID, result->FileID, now),
          "uploader: mark manifest synced")) {
    LogIfFailed(Jobs->Complete(job.ID, now), "uploader: complete job");
  }
  return OutcomeUploaded;
}

Outcome Uploader::stale(const queue::Job& job, int64_t row_id) const {
  if (Recorded(Manifest->SetStatus(row_id, manifest::kStatusWaitingStable),
               "uploader: reset manifest to waiting_stable")) {
    LogIfFailed(Jobs->Delete(job.ID), "uploader: delete stale job");
  }
  return OutcomeStale;
}

Outcome Uploader::sourceGone(const queue::Job& job) const {
  if (Recorded(Manifest->MarkMissing(job.SyncFileID, clock_->Now()),
               "uploader: mark manifest missing")) {
    LogIfFailed(Jobs->Delete(job.ID), "uploader: delete job for gone source");
  }
  return OutcomeSourceGone;
}

Outcome Uploader::fail(const queue::Job& job, const base::Error& err,
                       const std::string& source_root, const SourceInfo& uploaded) const {
  const Outcome outcome = classify(err);
  const std::string code = errorCode(err);
  switch (outcome) {
    case OutcomeRetry:
      return retryable(job, code, err, source_root);
    case OutcomePermanent:
      if (Recorded(Manifest->SettleFailed(job.SyncFileID, uploaded.Size, uploaded.ModifiedNS),
                   "uploader: mark manifest failed")) {
        LogIfFailed(
            Jobs->FailPermanent(job.ID, code, redactSourceRoot(err, source_root), clock_->Now()),
            "uploader: fail permanent job");
      }
      break;
    case OutcomeAuthRequired:
    case OutcomeTargetGone:
      // The attempt count stays: the failure is the server's state, not the
      // file's, and the worker stops claiming until it clears.
      LogIfFailed(Jobs->Requeue(job.ID), "uploader: requeue job");
      break;
    default:
      break;
  }
  return outcome;
}

Outcome Uploader::retryable(const queue::Job& job, const std::string& code, const base::Error& err,
                            const std::string& source_root) const {
  const int attempt = job.AttemptCount + 1;
  const std::string message = redactSourceRoot(err, source_root);
  const base::TimePoint next = clock_->Now() + jitteredBackoff(attempt, *jitter_);
  LogIfFailed(Jobs->FailRetryable(job.ID, code, message, attempt, next),
              "uploader: fail retryable job");
  return OutcomeRetry;
}

}  // namespace tarvel::uploader
