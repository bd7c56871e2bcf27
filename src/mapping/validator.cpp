/*
 * Decides whether a folder may become a mapping's source: CleanPath normalises the path lexically,
 * a DirectoryProbe answers whether it is a readable directory, and overlaps compares it element by
 * element with the normalised source of each existing mapping. The system probe answers through
 * std::filesystem and turns error codes into messages of the form op path: reason.
 */
#include "mapping/validator.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/quote.h"
#include "platform/path_key.h"

namespace tarvel::mapping {

namespace {

// Path elements of a cleaned absolute path; "/" has none.
std::vector<std::string_view> Elements(std::string_view cleaned) {
  // Empty pieces from a leading or doubled separator are skipped, so "/a/b" gives {a, b} and "/"
  // gives nothing.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t end = cleaned.find('/', i);
    if (end == std::string_view::npos) end = cleaned.size();
    if (end > i) out.push_back(cleaned.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The cleaned path as this platform compares folder names: on Linux byte
// for byte, since /data/Docs and /data/docs are two folders there.
std::string normalizePath(std::string_view path) { return platform::PathKey(CleanPath(path)); }

// True when the two normalised folders are the same or one lies inside the
// other, comparing whole elements ("/docs" and "/docs2" do not overlap).
bool overlaps(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ea = Elements(a);
  std::vector<std::string_view> eb = Elements(b);
  // Only the shorter path's elements are compared: "/docs" against "/docs/sub" matches on its one
  // element and overlaps, "/docs" against "/docs2" differs at once, and "/" with no elements
  // overlaps every path.
  size_t common = std::min(ea.size(), eb.size());
  for (size_t i = 0; i < common; ++i) {
    if (ea[i] != eb[i]) return false;
  }
  return true;
}

base::Error SystemError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", op, path, ec.message()));
}

class SystemProbe : public DirectoryProbe {
 public:
  base::Result<bool> IsDirectory(const std::string& path) const override {
    std::error_code ec;
    // status follows symlinks, so a link to a folder counts as a directory.
    std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec) return base::Fail(SystemError("stat", path, ec));
    return std::filesystem::is_directory(st);
  }

  base::Status ReadListing(const std::string& path) const override {
    std::error_code ec;
    // Walks every entry, so an error partway through the listing fails as well as one at open.
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return base::Fail(SystemError("open", path, ec));
    while (it != std::filesystem::directory_iterator()) {
      it.increment(ec);
      if (ec) return base::Fail(SystemError("readdir", path, ec));
    }
    return {};
  }
};

}  // namespace

const DirectoryProbe& SystemDirectoryProbe() {
  // One stateless instance, built on first use and shared by every caller.
  static const SystemProbe probe;
  return probe;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The <= lets the text after the last separator be handled; a trailing separator gives an empty
  // element, which is skipped.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    // Example "a/../../b": the first .. pops a, the second finds nothing to pop in a relative path
    // and is kept, giving "../b"; in a rooted path it would be dropped.
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  // Only a relative path that cancels out entirely, such as "a/..", reaches this.
  if (out.empty()) out = ".";
  return out;
}

base::Status ValidateSource(const std::string& path, const std::vector<Mapping>& existing,
                            const DirectoryProbe& probe) {
  // Checked on the raw text, so a relative path fails even when it exists under the working
  // directory.
  if (path.empty() || path.front() != '/') {
    return base::Fail(fmt::format("source path must be absolute: {}", path));
  }
  std::string cleaned = CleanPath(path);

  // The probe and its messages see the cleaned path; only the overlap message repeats the caller's
  // original text.
  base::Result<bool> is_dir = probe.IsDirectory(cleaned);
  if (!is_dir) return base::Fail(base::Wrap(is_dir.error(), "source path"));
  if (!*is_dir) return base::Fail(fmt::format("source path is not a directory: {}", cleaned));

  base::Status readable = probe.ReadListing(cleaned);
  if (!readable) return base::Fail(base::Wrap(readable.error(), "source path is not readable"));

  // Existing sources are normalised too, since they may be stored uncleaned; the first overlapping
  // mapping in vector order is the one reported.
  std::string wanted = normalizePath(cleaned);
  for (const Mapping& m : existing) {
    if (overlaps(wanted, normalizePath(m.SourcePath))) {
      return base::Fail(fmt::format("source path overlaps existing mapping {}: {}",
                                    base::Quote(m.SourcePath), path));
    }
  }
  return {};
}

}  // namespace tarvel::mapping
