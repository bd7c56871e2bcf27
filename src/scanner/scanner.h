#ifndef TARVEL_SCANNER_SCANNER_H_
#define TARVEL_SCANNER_SCANNER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scanner/dir_reader.h"

namespace tarvel::scanner {

// Wrapped by every scan failure that concerns the source folder (missing, not
// a folder, unreadable), so callers can tell it from their own cancellation.
inline constexpr base::Sentinel kErrSourceUnavailable{"scanner: source unavailable"};

// One scanned file.
struct Observation {
  // Relative to the source root, elements joined with "/", letter case and
  // Unicode form exactly as the file system reports them.
  std::string RelPath;
  int64_t Size = 0;        // bytes
  int64_t ModifiedNS = 0;  // nanoseconds since the Unix epoch

  bool operator==(const Observation&) const = default;
};

// Walks `root` depth-first, entries of each directory in ascending byte order
// of their names and a directory's contents right after it, and reports every
// regular file whose base name or relative path matches none of `patterns`.
// Symbolic links are never followed, not even the root. A directory that
// matches is not descended. Errors below the root skip the entry or subtree
// silently; failures of the root itself wrap kErrSourceUnavailable. A
// cancelled or expired `ctx` stops the walk before the next entry and its
// error is returned unchanged. Runs on the calling thread and keeps no state.
base::Result<std::vector<Observation>> Scan(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& patterns);

// The same over the given directory reader.
base::Result<std::vector<Observation>> Scan(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& patterns,
                                            DirReader& reader);

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_SCANNER_H_
