// Times Scan over a generated tree against `find <dir> -printf '%P %s %T@\n'`
// over the same tree in the same run, and the exclusion matcher against
// glibc's fnmatch(3) on the same names.
//
//   scan_bench [files]        (default 100000; the tree goes under $TMPDIR)
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "scanner/matcher.h"
#include "scanner/normalize.h"
#include "scanner/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPatterns = {"*.tmp",     "*.part",    "~$*",
                                            ".DS_Store", "Thumbs.db", ".syncignore"};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 top folders x 10 subfolders x N files, names of mixed case and length,
// every 50th file one that the default patterns exclude.
std::vector<std::string> MakeTree(const std::string& root, int files) {
  std::vector<std::string> names;
  int per_leaf = std::max(1, files / 1000);
  int made = 0;
  for (int top = 0; top < 100 && made < files; ++top) {
    std::string top_dir = root + "/Project-" + std::to_string(top);
    mkdir(top_dir.c_str(), 0755);
    for (int sub = 0; sub < 10 && made < files; ++sub) {
      std::string dir = top_dir + "/src_" + std::to_string(sub);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < per_leaf && made < files; ++f, ++made) {
        std::string name = (made % 50 == 0) ? "scratch_" + std::to_string(f) + ".tmp"
                                            : "Document " + std::to_string(f) + "_final.txt";
        int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) {
          perror("create");
          exit(1);
        }
        if (f % 7 == 0 && write(fd, "some content\n", 13) != 13) exit(1);
        close(fd);
        names.push_back(name);
      }
    }
  }
  return names;
}

double TimeFind(const std::string& root) {
  std::string cmd = "find '" + root + "' -printf '%P %s %T@\\n' > /dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "find failed\n");
    exit(1);
  }
  return Millis(Clock::now() - start);
}

double TimeScan(const std::string& root, size_t* count) {
  auto start = Clock::now();
  auto got = tarvel::scanner::Scan(tarvel::base::Context::Background(), root, kPatterns);
  double ms = Millis(Clock::now() - start);
  if (!got) {
    std::fprintf(stderr, "scan failed: %s\n", got.error().Message().c_str());
    exit(1);
  }
  *count = got->size();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/scan_bench.XXXXXX";
  std::string root = mkdtemp(tmpl.data());
  std::printf("tree: %s, %d files\n", root.c_str(), files);
  std::vector<std::string> names = MakeTree(root, files);

  // Warm the caches for both, then alternate so neither gets a colder cache.
  size_t observed = 0;
  TimeFind(root);
  TimeScan(root, &observed);
  std::vector<double> find_ms, scan_ms;
  for (int i = 0; i < 7; ++i) {
    find_ms.push_back(TimeFind(root));
    scan_ms.push_back(TimeScan(root, &observed));
  }
  double f = Median(find_ms), s = Median(scan_ms);
  std::printf("observations: %zu of %d files (the rest excluded)\n", observed, files);
  std::printf("find -printf : %8.1f ms (median of 7)\n", f);
  std::printf("Scan         : %8.1f ms (median of 7)\n", s);
  std::printf("ratio        : %8.2f  (target <= 1.50)\n", s / f);

  // The matcher on its own: every name against the default patterns, as
  // base name and as a path, against fnmatch(3) with the same patterns on
  // the raw names (fnmatch neither folds case nor normalises).
  std::vector<std::string> paths, keys, key_paths;
  for (size_t i = 0; i < names.size(); ++i) {
    paths.push_back("Project-" + std::to_string(i % 100) + "/" + names[i]);
    keys.push_back(tarvel::scanner::Normalize(names[i]));
    key_paths.push_back(tarvel::scanner::Normalize(paths.back()));
  }
  tarvel::scanner::matcher m = tarvel::scanner::newMatcher(kPatterns);
  std::vector<double> ours, glibc;
  size_t hits_ours = 0, hits_glibc = 0;
  for (int round = 0; round < 5; ++round) {
    hits_ours = hits_glibc = 0;
    auto start = Clock::now();
    for (size_t i = 0; i < keys.size(); ++i)
      hits_ours += m.MatchesNormalized(keys[i], key_paths[i]);
    ours.push_back(Millis(Clock::now() - start));
    start = Clock::now();
    for (size_t i = 0; i < names.size(); ++i) {
      for (const auto& p : kPatterns) {
        if (fnmatch(p.c_str(), names[i].c_str(), 0) == 0 ||
            fnmatch(p.c_str(), paths[i].c_str(), FNM_PATHNAME) == 0) {
          ++hits_glibc;
          break;
        }
      }
    }
    glibc.push_back(Millis(Clock::now() - start));
  }
  double per_ours = Median(ours) * 1e6 / double(keys.size());
  double per_glibc = Median(glibc) * 1e6 / double(names.size());
  std::printf("matcher      : %8.1f ns/entry (%zu excluded)\n", per_ours, hits_ours);
  std::printf("fnmatch(3)   : %8.1f ns/entry (%zu excluded)\n", per_glibc, hits_glibc);
  std::printf("ratio        : %8.2f\n", per_ours / per_glibc);

  std::filesystem::remove_all(root);
  return 0;
}
