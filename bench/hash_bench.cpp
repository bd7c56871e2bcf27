// Hashing throughput of uploader::HashFile against `openssl dgst -sha256` on
// the same file in the same run.
//
//   bench_hash [--size-mib N] [--rounds R] [--file PATH]
//
// Without --file a file of N MiB (default 1024) of pseudo-random bytes is
// written to the temporary folder and removed afterwards. Each round hashes
// the file once with each tool; the best time of each is reported, so both
// read from the page cache after the first round.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/run_command.h"
#include "uploader/checksum.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool WriteRandomFile(const std::string& path, int64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::mt19937_64 rng(20240501);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  int64_t left = size;
  while (left > 0) {
    for (auto& word : block) word = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size() * sizeof(uint64_t)));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  return std::fclose(f) == 0;
}

// Runs `openssl dgst -sha256 -r <path>` and returns its hexadecimal digest.
bool OpensslDigest(const std::string& path, std::string* hex) {
  tarvel::bench::CommandResult r =
      tarvel::bench::RunCommand({"openssl", "dgst", "-sha256", "-r", path});
  if (r.status != 0 || r.out.size() < 64) return false;
  *hex = r.out.substr(0, 64);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int rounds = 3;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      size_mib = std::atoll(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--rounds R] [--file PATH]\n", argv[0]);
      return 2;
    }
  }

  bool remove_file = false;
  if (file.empty()) {
    file = (std::filesystem::temp_directory_path() /
            ("tarvel-hash-bench-" + std::to_string(getpid()) + ".bin"))
               .string();
    std::printf("writing %lld MiB to %s\n", static_cast<long long>(size_mib), file.c_str());
    if (!WriteRandomFile(file, size_mib << 20)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    remove_file = true;
  }
  const double mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);

  double best_ours = 1e300, best_openssl = 1e300;
  int status = 0;
  for (int r = 0; r < rounds && status == 0; ++r) {
    auto t0 = Clock::now();
    auto digest = tarvel::uploader::HashFile(file);
    auto t1 = Clock::now();
    std::string reference;
    bool ok = OpensslDigest(file, &reference);
    auto t2 = Clock::now();
    if (!digest) {
      std::fprintf(stderr, "HashFile: %s\n", digest.error().Message().c_str());
      status = 1;
    } else if (!ok) {
      std::fprintf(stderr, "openssl dgst failed\n");
      status = 1;
    } else if (digest->SHA256 != reference) {
      std::fprintf(stderr, "digests differ: %s vs %s\n", digest->SHA256.c_str(), reference.c_str());
      status = 1;
    } else {
      best_ours = std::min(best_ours, Seconds(t1 - t0));
      best_openssl = std::min(best_openssl, Seconds(t2 - t1));
      std::printf("round %d: HashFile %.3f s, openssl dgst %.3f s\n", r + 1, Seconds(t1 - t0),
                  Seconds(t2 - t1));
    }
  }
  if (remove_file) std::filesystem::remove(file);
  if (status != 0) return status;

  std::printf("file size:            %.0f MiB\n", mib);
  std::printf("HashFile:             %.3f s  %.0f MiB/s\n", best_ours, mib / best_ours);
  std::printf("openssl dgst -sha256: %.3f s  %.0f MiB/s\n", best_openssl, mib / best_openssl);
  std::printf("throughput ratio HashFile / openssl: %.3f (target >= 0.9)\n",
              best_openssl / best_ours);
  return 0;
}
