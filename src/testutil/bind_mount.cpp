#include "testutil/bind_mount.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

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
  if (::umount2(target_.c_str(), 0) != 0) {
    return base::Fail(std::string("unmount ") + target_ + ": " + strerror(errno));
  }
  mounted_ = false;
  return {};
}

}  // namespace tarvel::testutil
