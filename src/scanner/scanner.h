#ifndef TARVEL_SCANNER_SCANNER_H_
#define TARVEL_SCANNER_SCANNER_H_

#include <cstdint>
#include <functional>
#include <span>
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

// Receives the observations of a walk in walk order, a batch at a time; the
// batch may be changed (its strings moved from). An error stops the walk and
// is what the walk returns.
using ObservationSink = std::function<base::Status(std::span<Observation> batch)>;

// Walks `root` depth-first, entries of each directory in ascending byte order
// of their names and a directory's contents right after it, and hands every
// regular file whose base name or relative path matches none of `patterns`
// to `sink`, in batches of `batch_size` (the last may be smaller; an empty
// tree hands over none), so no list of the whole tree is ever held.
// Symbolic links are never followed, not even the root. A directory that
// matches is not descended. Errors below the root skip the entry or subtree
// silently; failures of the root itself wrap kErrSourceUnavailable. A
// cancelled or expired `ctx` stops the walk before the next entry and its
// error is returned unchanged; the observations of an unfinished batch are
// then dropped. Runs on the calling thread and keeps no state.
base::Status ScanBatches(const base::Context& ctx, const std::string& root,
                         const std::vector<std::string>& patterns, size_t batch_size,
                         const ObservationSink& sink);

// The same over the given directory reader.
base::Status ScanBatches(const base::Context& ctx, const std::string& root,
                         const std::vector<std::string>& patterns, size_t batch_size,
                         const ObservationSink& sink, DirReader& reader);

// The whole walk of ScanBatches as one list, for callers that want it all.
base::Result<std::vector<Observation>> Scan(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& patterns);

// The same over the given directory reader.
base::Result<std::vector<Observation>> Scan(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& patterns,
                                            DirReader& reader);

}  // namespace tarvel::scanner

#endif  // TARVEL_SCANNER_SCANNER_H_
