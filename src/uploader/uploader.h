#ifndef TARVEL_UPLOADER_UPLOADER_H_
#define TARVEL_UPLOADER_UPLOADER_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "manifest/repository.h"
#include "platform/path_key.h"
#include "queue/repository.h"
#include "remoteapi/client.h"
#include "uploader/backoff.h"
#include "uploader/outcome.h"
#include "uploader/record_batch.h"
#include "uploader/source_file.h"
#include "uploader/verified_body.h"
#include "uploader/write_observer.h"

namespace tarvel::uploader {

// Turns one claimed upload job into one upload request and records what came
// of it in the job queue and the file manifest. One instance serves every
// worker of a supervisor at once: it holds only references to shared,
// thread-safe components and no state of its own, so it takes no lock. The
// queue and the manifest must live in one database: an upload's outcome is
// written to both in one transaction.
class Uploader {
 public:
  // Whether the source folder is there as the caller last knew it; asked
  // before a file that cannot be found is recorded as gone.
  using SourceCheck = std::function<bool()>;
  // Told how many bytes of the file an upload has read so far, as it
  // streams (0 again when a retried request starts over).
  using SentFunc = VerifiedBody::ReadFunc;

  Uploader(remoteapi::Client& api, queue::Repository& jobs, manifest::Repository& manifest,
           base::Clock& clock = base::SystemClock(), JitterSource& jitter = ProcessJitter(),
           platform::PathKeyFunc path_key = &platform::PathKey)
      : API(&api),
        Jobs(&jobs),
        Manifest(&manifest),
        clock_(&clock),
        jitter_(&jitter),
        path_key_(path_key) {}

  // Re-checks the job's file against the job and its manifest row, uploads
  // it and writes the job and manifest changes of the outcome. An upload
  // only ever settles the content the job was made for: a file that changes
  // while it streams ends the request torn (OutcomeStale), and a row that
  // changed meanwhile is not marked synced or failed. Never fails:
  // every failure is recorded and expressed as the outcome; each write that
  // records it is reported to `observer`, and one that meets a failing
  // database is tried again until it is recorded or `ctx` ends. `job` is a
  // claimed ("uploading") job; `source_root` is its mapping's source folder,
  // which never appears in stored error texts. When `source_present` says
  // the folder itself is gone, a missing file is not the file's doing: the
  // outcome is OutcomeSourceUnavailable and nothing is written.
  //
  // With `held`, the record of a successful upload joins `held` instead of
  // being written at once, and the job stays leased until FlushRecords
  // writes it; any other write of the call first writes what `held` holds,
  // so every write still happens in the order of the uploads. `sent` follows
  // the request's body.
  Outcome Process(const base::Context& ctx, const queue::Job& job, const std::string& source_root,
                  WriteObserver& observer = LoggingWriteObserver(),
                  const SourceCheck& source_present = {}, RecordBatch* held = nullptr,
                  const SentFunc& sent = {}) const;

  // Writes the records `held` holds in one transaction and empties it; the
  // write is tried again like every outcome write. Safe beside a Process
  // call of the worker that owns `held`. When the database refuses
  // the transaction, each record is written on its own, so that a refused
  // record keeps only its own job open until its lease runs out.
  void FlushRecords(const base::Context& ctx, RecordBatch& held, WriteObserver& observer) const;

  // Shared components, fixed at construction; each is safe for concurrent use.
  remoteapi::Client* const API;
  queue::Repository* const Jobs;
  manifest::Repository* const Manifest;

 private:
  // What one Process call passes down to the writes that record its outcome.
  struct Call {
    const base::Context* ctx;
    WriteObserver* observer;
    const SourceCheck* source_present;
    RecordBatch* held;  // may be null
  };
  // Writes what the call holds, then runs `write` as writeUntilDone does;
  // whether it succeeded.
  bool record(const Call& call, std::string_view what,
              const std::function<base::Status()>& write) const;
  // Runs `write` until it succeeds, a failure other than a failing database
  // ends it, or `ctx` ends; the last try's result.
  base::Status writeUntilDone(const base::Context& ctx, WriteObserver& observer,
                              std::string_view what,
                              const std::function<base::Status()>& write) const;
  // The writes of finished uploads, in one transaction.
  base::Status writeUploaded(std::span<const UploadRecord> records) const;
  Outcome sourceGone(const Call& call, const queue::Job& job) const;
  // The file is no longer the content the job was made for: the job goes,
  // and the row waits until the file is stable again.
  Outcome stale(const Call& call, const queue::Job& job, int64_t row_id) const;
  // `uploaded` is the file as it was when the failed upload began.
  Outcome fail(const Call& call, const queue::Job& job, const base::Error& err,
               const std::string& source_root, const platform::FileInfo& uploaded) const;
  Outcome retryable(const Call& call, const queue::Job& job, const std::string& code,
                    const base::Error& err, const std::string& source_root) const;

  base::Clock* const clock_;
  JitterSource* const jitter_;
  const platform::PathKeyFunc path_key_;  // the manifest key of a relative path
};

}  // namespace tarvel::uploader

#endif  // TARVEL_UPLOADER_UPLOADER_H_
