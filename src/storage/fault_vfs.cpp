/*
 * Wraps the process's default SQLite VFS so that file writes can be made to fail on demand while
 * every other file operation passes straight through. Install registers the wrapper once as the
 * new default; databases opened afterwards without naming a VFS use it. Each file SQLite opens is
 * one allocation: a small header SQLite sees, followed by the base VFS's own file, to which every
 * method forwards. The controls only set process-wide atomics that the write path reads, so they
 * reach all open databases at once.
 */
#include "storage/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tarvel::storage::testing {
namespace {

std::atomic<int> g_fail_rc{0};
// g_fail_rc of 0 turns injection off; g_writes counts only writes seen while it is set.
std::atomic<int> g_every{0};  // 0: every write fails while g_fail_rc is set
std::atomic<int64_t> g_writes{0};
std::atomic<int64_t> g_failed{0};

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_io;

// Our file: the header SQLite sees, followed in the same allocation by the
// base VFS's own file.
struct FaultFile {
  sqlite3_file header;
};

sqlite3_file* Real(sqlite3_file* f) {
  // Adding 1 to the FaultFile pointer steps past the header to the base file.
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<FaultFile*>(f) + 1);
}

int WriteFailure() {
  const int rc = g_fail_rc.load();
  if (rc == 0) return 0;
  const int every = g_every.load();
  // With every = 3: writes 1 and 2 pass, 3 fails, 4 and 5 pass, 6 fails.
  const int64_t n = ++g_writes;
  if (every > 0 && n % every != 0) return 0;
  ++g_failed;
  return rc;
}

// Each of these forwards unchanged to the base file's own methods; only Write can differ.
int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}
int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (int rc = WriteFailure(); rc != 0) return rc;
  return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_file* real = Real(f);
  // Cleared first so that after a failed open the code can tell whether the base set methods.
  real->pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, real, flags, out_flags);
  // Without methods SQLite calls nothing on the file, not even xClose.
  f->pMethods = real->pMethods != nullptr ? &g_io : nullptr;
  return rc;
}

void Register() {
  // The default is looked up before this VFS becomes the default, so g_base is always the base and
  // never this wrapper.
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) std::abort();
  g_vfs = *g_base;
  g_vfs.zName = "tarvel-fault";
  g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_base->szOsFile;
  g_vfs.xOpen = &Open;
  // Registration links the VFS into SQLite's list; the copy's link from the base must not carry
  // over.
  g_vfs.pNext = nullptr;
  // The base VFS's file methods are all of one version; ours match it.
  g_io = sqlite3_io_methods{.iVersion = 3,
                            .xClose = &Close,
                            .xRead = &Read,
                            .xWrite = &Write,
                            .xTruncate = &Truncate,
                            .xSync = &Sync,
                            .xFileSize = &FileSize,
                            .xLock = &Lock,
                            .xUnlock = &Unlock,
                            .xCheckReservedLock = &CheckReservedLock,
                            .xFileControl = &FileControl,
                            .xSectorSize = &SectorSize,
                            .xDeviceCharacteristics = &DeviceCharacteristics,
                            .xShmMap = &ShmMap,
                            .xShmLock = &ShmLock,
                            .xShmBarrier = &ShmBarrier,
                            .xShmUnmap = &ShmUnmap,
                            .xFetch = &Fetch,
                            .xUnfetch = &Unfetch};
  // makeDflt=1 makes connections that name no VFS use this one.
  if (sqlite3_vfs_register(&g_vfs, /*makeDflt=*/1) != SQLITE_OK) std::abort();
}

}  // namespace

FaultVfs& FaultVfs::Install() {
  static std::once_flag once;
  // A second registration would find this VFS as the default and take it for its own base.
  std::call_once(once, Register);
  // The object holds nothing; every control works on the shared globals.
  static FaultVfs vfs;
  return vfs;
}

void FaultVfs::FailWrites(int rc) {
  g_every.store(0);
  g_fail_rc.store(rc);
}

void FaultVfs::FailEveryNth(int n, int rc) {
  // The counter restarts so the first failure is the nth write after this call; the code is stored
  // last so a write that sees it also sees the new period.
  g_writes.store(0);
  g_every.store(n);
  g_fail_rc.store(rc);
}

// Period and counters stay as they are; the next FailWrites or FailEveryNth sets them afresh.
void FaultVfs::Heal() { g_fail_rc.store(0); }

int64_t FaultVfs::FailedWrites() const { return g_failed.load(); }

}  // namespace tarvel::storage::testing
