#ifndef TARVEL_TESTUTIL_BIND_MOUNT_H_
#define TARVEL_TESTUTIL_BIND_MOUNT_H_

#include <memory>
#include <string>

#include "base/error.h"

namespace tarvel::testutil {

// Mounting needs privileges a test may not have (no root, or a container
// without them); tests skip then.
inline constexpr base::Sentinel kErrMountNotPermitted{"bind mount: not permitted"};

// A folder bind-mounted onto another, as `mount --bind` does, for a test that
// needs a real mount point. Unmounted (lazily, should a file still be open)
// when the object goes away.
class BindMount {
 public:
  // Mounts `source` onto the existing folder `target`. kErrMountNotPermitted
  // when this process may not mount.
  static base::Result<std::unique_ptr<BindMount>> Create(const std::string& source,
                                                         const std::string& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  // Takes the mount away, leaving the empty folder `target` (waiting a few
  // seconds at most while it is busy); and back again.
  base::Status Unmount();
  base::Status Mount();

 private:
  BindMount(std::string source, std::string target)
      : source_(std::move(source)), target_(std::move(target)) {}

  const std::string source_;
  const std::string target_;
  bool mounted_ = false;
};

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_BIND_MOUNT_H_
