/*
 * Packs a directory's entries into one shared name buffer and implements the directory calls over
 * Linux system calls. OpenDir opens a child directory without following links, ReadDir fills a
 * DirListing from getdents64 batches, and Stat/StatAt turn stat results into EntryStat.
 * SystemDirReader returns one shared instance with no state.
 */
#include "scanner/dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvel::scanner {

void DirListing::Add(std::string_view name, EntryType type) {
  // The offset is taken before appending. Adding "ab" then "c" gives offsets 0 and 3, because each
  // name is followed by the NUL that CName relies on.
  entries_.push_back({uint32_t(names_.size()), uint32_t(name.size()), type});
  names_.append(name);
  names_.push_back('\0');
}

void DirListing::SortByName() {
  // char_traits<char>::compare orders bytes as unsigned, like memcmp.
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return std::string_view(names_.data() + a.offset, a.length) <
           std::string_view(names_.data() + b.offset, b.length);
  });
}

namespace {

EntryType TypeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

EntryType TypeFromDirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::kRegular;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    case DT_UNKNOWN:
      return EntryType::kUnknown;
    default:
      return EntryType::kOther;
  }
}

void FillStat(const struct stat& st, EntryStat* out) {
  out->type = TypeFromMode(st.st_mode);
  out->size = int64_t(st.st_size);
  // Whole seconds and the nanosecond part combine into one count: 2 s plus 5 ns gives 2000000005.
  out->modified_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + int64_t(st.st_mtim.tv_nsec);
}

class SystemReader final : public DirReader {
 public:
  int Stat(const char* path, bool follow, EntryStat* out) override {
    struct stat st;
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return errno;
    FillStat(st, out);
    return 0;
  }

  int OpenDir(int dir, const char* name, int* fd) override {
    // O_NOFOLLOW makes the call fail on a symbolic link, and O_DIRECTORY makes it fail on anything
    // that is not a directory.
    int f = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return errno;
    *fd = f;
    return 0;
  }

  int ReadDir(int dir, DirListing* out) override {
    alignas(struct dirent64) char buffer[32768];
    for (;;) {
      ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
      if (n < 0) {
        // An interrupted call is retried; a return of 0 below marks the end of the directory.
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer + off);
        // The offset advances before the "." and ".." skip, so skipping never stalls the loop.
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        out->Add(name, TypeFromDirent(d->d_type));
      }
    }
  }

  int StatAt(int dir, const char* name, EntryStat* out) override {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    FillStat(st, out);
    return 0;
  }

  void CloseDir(int dir) override { ::close(dir); }
};

}  // namespace

DirReader& SystemDirReader() {
  // This function-local static is built once, on first call.
  static SystemReader reader;
  return reader;
}

}  // namespace tarvel::scanner
