#include "uploader/uploader.h"

#include <utility>

#include "applog/applog.h"
#include "scanner/normalize.h"
#include "uploader/classify.h"
#include "uploader/file_error.h"
#include "uploader/source_file.h"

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

  auto row = Manifest->GetByPath(job.MappingID, scanner::Normalize(job.RelativePath));
  if (!row) return retryable(job, kCodeDBError, row.error(), source_root);
  if (!row->has_value()) {
    LogIfFailed(Jobs->Delete(job.ID), "uploader: delete job for missing manifest row");
    return OutcomeSourceGone;
  }

  if (info->Size != job.ExpectedSize || info->ModifiedNS != (*row)->ModifiedNS) {
    if (Recorded(Manifest->SetStatus((*row)->ID, manifest::kStatusWaitingStable),
                 "uploader: reset manifest to waiting_stable")) {
      LogIfFailed(Jobs->Delete(job.ID), "uploader: delete stale job");
    }
    return OutcomeStale;
  }

  remoteapi::UploadRequest request;
  request.MappingID = job.MappingID;
  request.RelativePath = job.RelativePath;
  request.SHA256 = job.ExpectedSHA256;
  request.Size = job.ExpectedSize;
  request.SourceModifiedAt = info->Modified();
  request.IdempotencyKey = job.IdempotencyKey;
  request.Body = &*file;
  auto result = API->Upload(ctx, request);
  if (!result) {
    if (ctx.Done()) return OutcomeCanceled;
    return fail(job, result.error(), source_root);
  }

  const base::TimePoint now = clock_->Now();
  if (Recorded(Manifest->MarkSynced(job.SyncFileID, job.ExpectedSHA256, result->DocumentID,
                                    result->FileID, now),
               "uploader: mark manifest synced")) {
    LogIfFailed(Jobs->Complete(job.ID, now), "uploader: complete job");
  }
  return OutcomeUploaded;
}

Outcome Uploader::sourceGone(const queue::Job& job) const {
  if (Recorded(Manifest->MarkMissing(job.SyncFileID, clock_->Now()),
               "uploader: mark manifest missing")) {
    LogIfFailed(Jobs->Delete(job.ID), "uploader: delete job for gone source");
  }
  return OutcomeSourceGone;
}

Outcome Uploader::fail(const queue::Job& job, const base::Error& err,
                       const std::string& source_root) const {
  const Outcome outcome = classify(err);
  const std::string code = errorCode(err);
  switch (outcome) {
    case OutcomeRetry:
      return retryable(job, code, err, source_root);
    case OutcomePermanent:
      if (Recorded(Manifest->SetStatus(job.SyncFileID, manifest::kStatusFailed),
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
