#ifndef TARVEL_UPDATER_DOWNLOAD_H_
#define TARVEL_UPDATER_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace tarvel::updater {

// The installer's and its signature's file names in the download folder.
inline constexpr char kInstallerName[] = "setup.run";
inline constexpr char kSignatureName[] = "setup.run.sig";
// The largest installer accepted, whatever a manifest declares: far above
// any real release, far below what would fill a disk.
inline constexpr int64_t kMaxInstallerBytes = int64_t{512} * 1024 * 1024;
// Both downloads together may take this long ...
inline constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// ... and a transfer that receives nothing for this long is abandoned.
inline constexpr auto kStallLimit = std::chrono::seconds(30);

// Bytes received so far and the declared total; called on the downloading
// thread after every read, so it must be quick.
using Progress = std::function<void(int64_t done, int64_t total)>;

// <data dir>/update/<version>: where a version's installer is downloaded.
std::string DownloadDir(const std::string& data_dir, const std::string& version);

// Fetches the manifest's installer and signature into a fresh DownloadDir
// (0700) within kDownloadTimeout of `ctx`, and verifies them
// (VerifyArtifact). Returns the verified installer's path; after any failure
// the folder is gone, so nothing unverified stays on disk. Refused before
// anything is fetched: a version that is not newer than the running one
// ("download: version X is not newer than the running Y"), an installer
// declared larger than kMaxInstallerBytes ("download: the installer's
// declared N bytes exceed the limit of M bytes"), and one that would not fit
// in the data folder ("download: N bytes needed, only M bytes free in
// <folder>"). Other errors: "clear download directory: ...", "create
// download directory: ...", "download installer: ...", "download signature:
// ...", or VerifyArtifact's. A cancelled `ctx` ends the transfer at once,
// with its error wrapped the same way.
base::Result<std::string> Download(const base::Context& ctx, const Config& config,
                                   const Manifest& manifest, const Progress& progress);

// One GET into `destination` (created 0600, or truncated), following
// redirects: a status other than 200 fails with "HTTP <code>", a body longer
// than `max_bytes` with "body is larger than the declared <max> bytes"; a
// transfer silent for `stall_limit` is cancelled. The file is flushed to
// disk before returning.
base::Status fetchTo(const base::Context& ctx, base::HttpClient& http, const std::string& url,
                     const std::string& destination, int64_t max_bytes, const Progress& progress,
                     base::Duration stall_limit = kStallLimit);

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_DOWNLOAD_H_
