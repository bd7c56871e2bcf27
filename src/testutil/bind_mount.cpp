/*
 * Implements BindMount with mount and umount2. Create mounts at once and returns no object on
 * failure. Mount and Unmount may then alternate, and mounted_ tracks which state holds, so the
 * destructor detaches only a live mount.
 */
#include "testutil/bind_mount.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

namespace tarvel::testutil {

base::Result<std::unique_ptr<BindMount>> BindMount::Create(const std::string& source,
                                                           const std::string& target) {
  std::unique_ptr<BindMount> m(new BindMount(source, target));
  TARVEL_RETURN_IF_ERROR(m->Mount());
  return m;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

base::Status BindMount::Mount() {
  if (::mount(source_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    const int err = errno;
    // Privilege errors become kErrMountNotPermitted, so a caller can tell them from other failures
    // and skip.
    if (err == EPERM || err == EACCES) {
      return base::Fail(base::Error::WrapAs(kErrMountNotPermitted, base::Error(strerror(err))));
    }
    return base::Fail(std::string("bind mount ") + source_ + " on " + target_ + ": " +
                      strerror(err));
  }
  mounted_ = true;
  return {};
}

base::Status BindMount::Unmount() {
  // A file that another thread is just closing keeps the mount busy for a
  // moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::umount2(target_.c_str(), 0) != 0) {
    const int err = errno;
    // Only EBUSY is retried, every 10 ms until the 5-second deadline. Any other error, or the
    // deadline passing, fails.
    if (err != EBUSY || std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(std::string("unmount ") + target_ + ": " + strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mounted_ = false;
  return {};
}

}  // namespace tarvel::testutil
