#include "scanner/scanner.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "scanner/matcher.h"
#include "scanner/normalize.h"

namespace tarvel::scanner {

namespace {

base::Error SourceError(std::string text) {
  return base::Error::WrapAs(kErrSourceUnavailable, base::Error(std::move(text)));
}

// "<op> <path>: <system text>"
base::Error SystemError(std::string_view op, const std::string& path, int err) {
  const char* text = strerrordesc_np(err);
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += text != nullptr ? text : "unknown error";
  return SourceError(std::move(msg));
}

class Walker {
 public:
  Walker(const base::Context& ctx, DirReader& reader, const matcher& m, size_t batch_size,
         const ObservationSink& sink)
      : ctx_(ctx), reader_(reader), matcher_(m), batch_size_(batch_size), sink_(sink) {
    batch_.reserve(std::min<size_t>(batch_size_, 4096));
  }

  // Visits the entries of the open directory `dir`, whose sorted listing is
  // `listing` and whose paths are rel_ and norm_ (empty for the root, else
  // ending in "/"). Only the context and the sink can fail it.
  base::Status Walk(int dir, const DirListing& listing, size_t depth) {
    for (size_t i = 0; i < listing.size(); ++i) {
      if (ctx_.Done()) return ctx_.Err();
      const size_t rel_len = rel_.size(), norm_len = norm_.size();
      std::string_view name = listing.Name(i);
      rel_ += name;
      NormalizeAppend(name, &norm_);
      base::Status st = Visit(dir, listing.CName(i), listing.Type(i), norm_len, depth);
      rel_.resize(rel_len);
      norm_.resize(norm_len);
      if (!st) return st;
    }
    return {};
  }

  // Hands over the observations not handed over yet.
  base::Status Flush() {
    if (batch_.empty()) return {};
    base::Status st = sink_(std::span<Observation>(batch_));
    batch_.clear();
    return st;
  }

 private:
  base::Status Visit(int dir, const char* name, EntryType type, size_t norm_name_start,
                     size_t depth) {
    // The key of a path is the keys of its names joined by "/", so the
    // entry's normalised base name is the tail of its normalised path.
    std::string_view norm_name = std::string_view(norm_).substr(norm_name_start);
    EntryStat info;
    bool have_info = false;
    if (type == EntryType::kUnknown) {
      if (reader_.StatAt(dir, name, &info) != 0) return {};  // unreadable: skip
      type = info.type;
      have_info = true;
    }

    if (type == EntryType::kDirectory) {
      if (matcher_.MatchesNormalized(norm_name, norm_)) return {};
      int sub;
      if (reader_.OpenDir(dir, name, &sub) != 0) return {};  // skip the subtree
      DirListing& listing = ListingAt(depth + 1);
      listing.Clear();
      int err = reader_.ReadDir(sub, &listing);
      base::Status st;
      if (err == 0) {
        listing.SortByName();
        rel_ += '/';
        norm_ += '/';
        st = Walk(sub, listing, depth + 1);
      }
      reader_.CloseDir(sub);
      return st;
    }

    // Links are never followed; other special files (pipes, sockets,
    // devices) have no content to upload and reading a pipe would block.
    if (type != EntryType::kRegular) return {};
    if (matcher_.MatchesNormalized(norm_name, norm_)) return {};
    if (!have_info && reader_.StatAt(dir, name, &info) != 0) return {};
    if (info.type != EntryType::kRegular) return {};  // replaced since the listing
    batch_.push_back(Observation{rel_, info.size, info.modified_ns});
    if (batch_.size() >= batch_size_) return Flush();
    return {};
  }

  DirListing& ListingAt(size_t depth) {
    while (listings_.size() <= depth) listings_.push_back(std::make_unique<DirListing>());
    return *listings_[depth];
  }

  const base::Context& ctx_;
  DirReader& reader_;
  const matcher& matcher_;
  const size_t batch_size_;
  const ObservationSink& sink_;
  std::vector<Observation> batch_;
  std::string rel_, norm_;
  // One listing per depth, reused across sibling directories.
  std::vector<std::unique_ptr<DirListing>> listings_;
};

}  // namespace

base::Status ScanBatches(const base::Context& ctx, const std::string& root,
                         const std::vector<std::string>& patterns, size_t batch_size,
                         const ObservationSink& sink) {
  return ScanBatches(ctx, root, patterns, batch_size, sink, SystemDirReader());
}

base::Status ScanBatches(const base::Context& ctx, const std::string& root,
                         const std::vector<std::string>& patterns, size_t batch_size,
                         const ObservationSink& sink, DirReader& reader) {
  EntryStat info;
  if (int err = reader.Stat(root.c_str(), /*follow=*/true, &info); err != 0) {
    return base::Fail(SystemError("stat", root, err));
  }
  if (info.type != EntryType::kDirectory) {
    return base::Fail(SourceError(root + " is not a directory"));
  }
  const matcher m = newMatcher(patterns);

  // The walk itself starts at the root entry without following it.
  if (ctx.Done()) return ctx.Err();
  if (int err = reader.Stat(root.c_str(), /*follow=*/false, &info); err != 0) {
    return base::Fail(SystemError("lstat", root, err));
  }
  if (info.type == EntryType::kSymlink) return {};  // a linked root yields nothing
  if (info.type != EntryType::kDirectory) {
    return base::Fail(SourceError(root + " is not a directory"));
  }
  int dir;
  if (int err = reader.OpenDir(AT_FDCWD, root.c_str(), &dir); err != 0) {
    return base::Fail(SystemError("open", root, err));
  }
  Walker walker(ctx, reader, m, std::max<size_t>(batch_size, 1), sink);
  DirListing listing;
  int err = reader.ReadDir(dir, &listing);
  base::Status st;
  if (err == 0) {
    listing.SortByName();
    st = walker.Walk(dir, listing, 0);
  }
  reader.CloseDir(dir);
  if (err != 0) return base::Fail(SystemError("readdirent", root, err));
  if (!st) return st;
  return walker.Flush();
}

base::Result<std::vector<Observation>> Scan(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& patterns) {
  return Scan(ctx, root, patterns, SystemDirReader());
}

base::Result<std::vector<Observation>> Scan(const base::Context& ctx, const std::string& root,
                                            const std::vector<std::string>& patterns,
                                            DirReader& reader) {
  std::vector<Observation> out;
  const ObservationSink append = [&out](std::span<Observation> batch) -> base::Status {
    for (Observation& o : batch) out.push_back(std::move(o));
    return {};
  };
  // The batch size only sets how often `append` runs.
  TARVEL_RETURN_IF_ERROR(ScanBatches(ctx, root, patterns, 1024, append, reader));
  return out;
}

}  // namespace tarvel::scanner
