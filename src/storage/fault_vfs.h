#ifndef TARVEL_STORAGE_FAULT_VFS_H_
#define TARVEL_STORAGE_FAULT_VFS_H_

#include <cstdint>

namespace tarvel::storage::testing {

// For tests of a failing database: a SQLite VFS over the platform's own
// whose file writes can be made to fail with a chosen result code
// (SQLITE_FULL: "database or disk is full"), as a full disk or a failing
// device would. Installed as the default VFS, it serves every database
// opened afterwards in the process; with no failure set it only passes
// calls through.
class FaultVfs {
 public:
  // Registers the VFS once per process and returns it.
  static FaultVfs& Install();

  // Every write fails with `rc` until Heal.
  void FailWrites(int rc);
  // Every `n`th write fails with `rc` until Heal; the others pass.
  void FailEveryNth(int n, int rc);
  void Heal();
  // Writes failed so far.
  int64_t FailedWrites() const;

 private:
  FaultVfs() = default;
};

}  // namespace tarvel::storage::testing

#endif  // TARVEL_STORAGE_FAULT_VFS_H_
