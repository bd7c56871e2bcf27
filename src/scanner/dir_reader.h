#ifndef TARVEL_SCANNER_DIR_READER_H_
#define TARVEL_SCANNER_DIR_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::scanner {

enum class EntryType : uint8_t { kUnknown, kRegular, kDirectory, kSymlink, kOther };

struct EntryStat {
  EntryType type = EntryType::kUnknown;
  int64_t size = 0;
  int64_t modified_ns = 0;  // since the Unix epoch
};

// The entries of one directory, names kept NUL-terminated in one buffer so a
// listing costs no allocation per entry once its buffers have grown.
class DirListing {
 public:
  void Clear() {
    names_.clear();
    entries_.clear();
  }
  void Add(std::string_view name, EntryType type);
  // Puts the entries in ascending byte order of their names.
  void SortByName();

  size_t size() const { return entries_.size(); }
  std::string_view Name(size_t i) const {
    return std::string_view(names_.data() + entries_[i].offset, entries_[i].length);
  }
  const char* CName(size_t i) const { return names_.data() + entries_[i].offset; }
  EntryType Type(size_t i) const { return entries_[i].type; }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
    EntryType type;
  };
  std::string names_;
  std::vector<Entry> entries_;
};

// The directory-listing system calls of a walk, as a seam so tests can make
// a chosen directory or entry fail. Every call returns 0 or an errno value.
// The system implementation keeps no state and serves concurrent walks.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // Information of `path`; a final symbolic link is followed when `follow`.
  virtual int Stat(const char* path, bool follow, EntryStat* out) = 0;
  // Opens directory `name` relative to the open directory `dir` (or to the
  // working directory when `dir` is AT_FDCWD); a final symbolic link is never
  // followed.
  virtual int OpenDir(int dir, const char* name, int* fd) = 0;
  // Appends every entry of the open directory `dir` except "." and "..",
  // with the type the listing reports (kUnknown when it reports none).
  virtual int ReadDir(int dir, DirListing* out) = 0;
  // Information of entry `name` of the open directory `dir`, not following
  // a symbolic link.
  virtual int StatAt(int dir, const char* name, EntryStat* out) = 0;
  virtual void CloseDir(int dir) = 0;
};

// The real file system (openat, getdents64, fstatat).
DirReader& SystemDirReader();

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_DIR_READER_H_
