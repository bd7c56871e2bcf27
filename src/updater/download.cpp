#include "updater/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/free_space.h"
#include "platform/make_dirs.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace tarvel::updater {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

std::string Errno() { return std::strerror(errno); }

// Cancels a transfer that has received nothing for `limit`. Restart is
// called for every chunk and costs a lock, no wake-up: the timer thread only
// looks at the deadline when the old one comes due.
class StallTimer {
 public:
  StallTimer(base::Duration limit, base::CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)), deadline_(Steady::now() + limit) {
    thread_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }
  ~StallTimer() {
    thread_.request_stop();
    thread_.join();
  }
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

  void Restart() {
    std::lock_guard lock(mu_);
    deadline_ = Steady::now() + limit_;
  }

 private:
  void Watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      const Steady::time_point due = deadline_;
      if (Steady::now() >= due) {
        lock.unlock();
        // An expiry that races with the end only cancels a context that is
        // about to be dropped.
        cancel_();
        return;
      }
      cv_.wait_until(lock, stop, due, [] { return false; });
    }
  }

  const base::Duration limit_;
  const base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Steady::time_point deadline_;  // guarded by mu_
  std::jthread thread_;
};

// Counts the body into the destination file: creates the file once the
// answer is known to be 200, takes at most `limit` bytes, restarts the stall
// timer and reports progress for every chunk that arrives.
class progressReader : public base::BodySink {
 public:
  progressReader(std::string path, int64_t total, int64_t limit, const Progress& progress,
                 StallTimer& stall)
      : path_(std::move(path)), limit_(limit), total_(total), progress_(progress), stall_(stall) {}
  ~progressReader() override {
    if (fd_ >= 0) close(fd_);
  }

  base::Status Begin(int status) override {
    if (status != 200) {
      failure_ = base::Error(fmt::format("HTTP {}", status));
      return base::Fail(*failure_);
    }
    return Open();
  }

  base::Status Write(std::string_view chunk) override {
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), limit_ - done_));
    for (size_t written = 0; written < take;) {
      const ssize_t n = write(fd_, chunk.data() + written, take - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = base::Error(fmt::format("write {}: {}", path_, Errno()));
        return base::Fail(*failure_);
      }
      written += static_cast<size_t>(n);
    }
    if (take > 0) {
      done_ += static_cast<int64_t>(take);
      stall_.Restart();
      if (progress_) progress_(done_, total_);
    }
    // One byte past the declared size is enough to tell.
    if (done_ > total_) {
      failure_ = base::Error(fmt::format("body is larger than the declared {} bytes", total_));
      return base::Fail(*failure_);
    }
    return {};
  }

  // Creates (or truncates) the destination; once.
  base::Status Open() {
    if (fd_ >= 0) return {};
    // Owner only, like every file in the data folder.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      failure_ = base::Error(fmt::format("open {}: {}", path_, Errno()));
      return base::Fail(*failure_);
    }
    return {};
  }

  // Flushes to disk and closes.
  base::Status Finish() {
    const int fd = std::exchange(fd_, -1);
    if (fsync(fd) != 0) {
      const std::string cause = Errno();
      close(fd);
      return base::Fail(fmt::format("sync {}: {}", path_, cause));
    }
    if (close(fd) != 0) return base::Fail(fmt::format("close {}: {}", path_, Errno()));
    return {};
  }

  // Why this sink stopped the transfer, if it did: the transfer's own error
  // would only say that the sink refused.
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  const std::string path_;
  const int64_t limit_;  // the declared size + 1
  const int64_t total_;
  int64_t done_ = 0;
  const Progress& progress_;
  StallTimer& stall_;
  int fd_ = -1;
  std::optional<base::Error> failure_;
};

// Only an update to a newer version is ever fetched, whoever asks.
base::Status CheckNewer(const std::string& version, const std::string& running) {
  TARVEL_ASSIGN_OR_RETURN(int newer, CompareVersions(version, running));
  if (newer <= 0) {
    return base::Fail(fmt::format("version {} is not newer than the running {}", version, running));
  }
  return {};
}

base::Status CheckSize(int64_t declared) {
  if (declared > kMaxInstallerBytes) {
    return base::Fail(fmt::format("the installer's declared {} bytes exceed the limit of {} bytes",
                                  declared, kMaxInstallerBytes));
  }
  return {};
}

base::Status CheckRoom(const Config& config, int64_t needed) {
  TARVEL_ASSIGN_OR_RETURN(
      int64_t free,
      config.FreeSpace ? config.FreeSpace(config.DataDir) : platform::FreeSpace(config.DataDir),
      "free space");
  if (needed > free) {
    return base::Fail(
        fmt::format("{} bytes needed, only {} bytes free in {}", needed, free, config.DataDir));
  }
  return {};
}

}  // namespace

std::string DownloadDir(const std::string& data_dir, const std::string& version) {
  return (fs::path(data_dir) / "update" / version).string();
}

base::Status fetchTo(const base::Context& ctx, base::HttpClient& http, const std::string& url,
                     const std::string& destination, int64_t max_bytes, const Progress& progress,
                     base::Duration stall_limit) {
  base::CancelableContext scope = base::WithCancel(ctx);
  StallTimer stall(stall_limit, scope.cancel);
  progressReader body(destination, max_bytes, max_bytes + 1, progress, stall);
  // Release files may sit behind a redirecting CDN; they carry no secret,
  // and the signature check decides what they are worth.
  base::Result<base::HttpResponse> response =
      http.Do(scope.ctx, {.url = url, .follow_redirects = true}, body);
  scope.cancel();
  if (body.failure()) return base::Fail(*body.failure());
  if (!response) return base::Fail(response.error());
  // An empty body never reaches the sink's Begin.
  if (response->status != 200) return base::Fail(fmt::format("HTTP {}", response->status));
  TARVEL_RETURN_IF_ERROR(body.Open());
  return body.Finish();
}

base::Result<std::string> Download(const base::Context& ctx, const Config& config,
                                   const Manifest& manifest, const Progress& progress) {
  base::CancelableContext scope = base::WithTimeout(ctx, kDownloadTimeout);
  std::shared_ptr<base::HttpClient> http =
      config.HTTPClient != nullptr ? config.HTTPClient : base::HttpClient::Create();
  // The version names a folder, so only a well-formed one may.
  TARVEL_RETURN_IF_ERROR(parseVersion(manifest.Version), "download");
  TARVEL_RETURN_IF_ERROR(CheckNewer(manifest.Version, config.CurrentVersion), "download");
  const Asset& asset = manifest.LinuxAMD64;
  TARVEL_RETURN_IF_ERROR(CheckSize(asset.SizeBytes), "download");
  const fs::path dir = DownloadDir(config.DataDir, manifest.Version);

  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::Fail(fmt::format("clear download directory: {}", ec.message()));
  // Measured once an earlier attempt's files are gone.
  TARVEL_RETURN_IF_ERROR(CheckRoom(config, asset.SizeBytes + kMaxSignatureBytes), "download");
  TARVEL_RETURN_IF_ERROR(platform::MakeDirs(dir.string(), 0700), "create download directory");

  auto fail = [&](base::Error error) -> base::Result<std::string> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return base::Fail(std::move(error));
  };
  const std::string installer = (dir / kInstallerName).string();
  const std::string signature = (dir / kSignatureName).string();
  if (base::Status got = fetchTo(scope.ctx, *http, asset.URL, installer, asset.SizeBytes, progress);
      !got) {
    return fail(base::Wrap(got.error(), "download installer"));
  }
  if (base::Status got = fetchTo(scope.ctx, *http, asset.SigURL, signature, kMaxSignatureBytes, {});
      !got) {
    return fail(base::Wrap(got.error(), "download signature"));
  }
  if (base::Status verified = VerifyArtifact(installer, signature, asset.SHA256, asset.SizeBytes);
      !verified) {
    return fail(verified.error());
  }
  return installer;
}

}  // namespace tarvel::updater
