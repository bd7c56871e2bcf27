// Uploads through remoteapi::Client::Upload against the development server,
// each next to a baseline measured in the same run against the same server:
//   1. one 1 GiB file vs the curl tool posting the same form (`curl -F`);
//   2. 1,000 files of 4 KiB over a reused connection vs a plain libcurl loop
//      (one reused easy handle, curl_mime form) doing the same requests.
// Usage: bench_upload [big-file-MiB] [small-file-count]
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/ulid.h"
#include "bench/plain_upload.h"
#include "bench/run_command.h"
#include "devserver/server.h"
#include "remoteapi/client.h"
#include "remoteapi/file_body.h"
#include "remoteapi/fixed_token.h"
#include "testutil/temp_dir.h"

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_upload: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) used so far by this thread, or by the waited-for
// child processes.
double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Wall time and the client's CPU time of one run. The server shares the
// machine (and, in-process, this process), so wall time includes its work;
// the client's CPU time shows the client's own cost.
struct Timing {
  double wall = 0;
  double client_cpu = 0;
};

template <typename F>
Timing Measure(int cpu_of, F&& run) {
  double c0 = CpuSeconds(cpu_of);
  auto t0 = Clock::now();
  run();
  return {Seconds(Clock::now() - t0), CpuSeconds(cpu_of) - c0};
}

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string Sha256Hex(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Die("open " + path.string());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(md, buf.data(), n);
  std::fclose(f);
  unsigned char digest[32];
  EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Writes `size` bytes of varied content (xorshift), so nothing is sparse.
void WriteGenerated(const std::filesystem::path& path, int64_t size, uint64_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die("create " + path.string());
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = seed | 1;
  for (int64_t left = size; left > 0;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(left, buf.size() * sizeof(uint64_t)));
    if (std::fwrite(buf.data(), 1, n, f) != n) Die("write " + path.string());
    left -= static_cast<int64_t>(n);
  }
  std::fclose(f);
}

struct Setup {
  std::unique_ptr<devserver::Server> server;
  std::string device_id = base::NewUlid();
  std::string token;
  remoteapi::Client client;
  int64_t mapping_id = 0;
  std::string upload_url;
};

struct FileToSend {
  std::filesystem::path path;
  std::string sha256;
  int64_t size = 0;
};

remoteapi::UploadRequest RequestFor(const Setup& s, const FileToSend& f, std::string relative) {
  return remoteapi::UploadRequest{
      .MappingID = s.mapping_id,
      .RelativePath = std::move(relative),
      .SHA256 = f.sha256,
      .Size = f.size,
      .SourceModifiedAt = base::TimePoint{} + std::chrono::hours(480000),
      .IdempotencyKey = base::NewUlid(),
      .Body = nullptr};
}

// One upload through the client under test.
void UploadWithClient(const Setup& s, const FileToSend& f, const std::string& relative) {
  auto body = remoteapi::FileBody::Open(f.path);
  if (!body) Die(body.error().Message());
  remoteapi::UploadRequest req = RequestFor(s, f, relative);
  req.Body = body->get();
  auto res = s.client.Upload(base::Context::Background(), req);
  if (!res) Die("Upload: " + res.error().Message());
  if (res->Size != f.size) Die("Upload: size mismatch");
}

// The curl tool posting the same form to the same server.
void UploadWithCurlTool(const Setup& s, const FileToSend& f, const std::string& relative) {
  remoteapi::UploadRequest req = RequestFor(s, f, relative);
  auto [rc, out] = bench::RunCommand(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
       "Authorization: Bearer " + s.token, "-H", "X-Device-ID: " + s.device_id, "-H",
       "Idempotency-Key: " + req.IdempotencyKey, "--form-string",
       "payload=" + remoteapi::UploadPayload(req), "-F",
       "file=@" + f.path.string() + ";type=application/octet-stream", s.upload_url});
  if (rc != 0 || !out.starts_with("20")) Die(fmt::format("curl -F: exit {} status {}", rc, out));
}

// The baseline loop, sending the same form as UploadWithClient.
class PlainLibcurl {
 public:
  explicit PlainLibcurl(const Setup& s) : s_(s), loop_(s.upload_url, s.token, s.device_id) {}

  void Upload(const FileToSend& f, const std::string& relative) {
    remoteapi::UploadRequest req = RequestFor(s_, f, relative);
    base::Status st =
        loop_.Upload(f.path.string(), remoteapi::UploadPayload(req), req.IdempotencyKey);
    if (!st) Die(st.error().Message());
  }

 private:
  const Setup& s_;
  bench::PlainLibcurl loop_;
};

Setup Start(const std::filesystem::path& data_dir) {
  Setup s;
  devserver::Config cfg;
  cfg.data_dir = data_dir;
  cfg.persist = false;
  cfg.access_token_lifetime = std::chrono::hours(24);
  auto server = devserver::Server::Start(cfg);
  if (!server) Die(server.error().Message());
  s.server = std::move(*server);
  s.token = s.server->MintTokens(s.device_id).access_token;
  s.upload_url = s.server->BaseURL() + "/api/v1/sync/uploads";
  s.client = remoteapi::Client{.BaseURL = s.server->BaseURL(),
                               .HC = base::HttpClient::Create(),
                               .Tokens = std::make_shared<remoteapi::FixedToken>(
                                   s.token, base::Error("bench: token rejected")),
                               .DeviceID = s.device_id};
  auto ctx = base::Context::Background();
  if (auto d = s.client.RegisterDevice(ctx, "bench", "linux", "0.1.2"); !d) {
    Die(d.error().Message());
  }
  auto m = s.client.CreateMapping(ctx, 2, "bench");  // seeded folder "Finance"
  if (!m) Die(m.error().Message());
  s.mapping_id = m->ID;
  return s;
}

// Removes what the server stored so a GiB-sized run leaves no GiBs behind.
void DropStoredFiles(const Setup& s) {
  for (const auto& f : s.server->State().files) {
    std::error_code ec;
    std::filesystem::remove(s.server->FilePath(f.id), ec);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine is shared, so each figure is taken in alternating rounds and
// the ratios are reported per round as well as over the best rounds.
void BigUpload(const Setup& s, const std::filesystem::path& dir, int64_t mib) {
  FileToSend f{dir / "big.bin", "", mib << 20};
  WriteGenerated(f.path, f.size, 0x9e3779b97f4a7c15ULL);
  f.sha256 = Sha256Hex(f.path);
  constexpr int kRounds = 3;
  std::vector<Timing> ours, curl;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto run_ours = [&] {
      Timing t = Measure(RUSAGE_THREAD, [&] {
        UploadWithClient(s, f, fmt::format("big/ours-{}/big.bin", round));
      });
      DropStoredFiles(s);
      return t;
    };
    auto run_curl = [&] {
      Timing t = Measure(RUSAGE_CHILDREN, [&] {
        UploadWithCurlTool(s, f, fmt::format("big/curl-{}/big.bin", round));
      });
      DropStoredFiles(s);
      return t;
    };
    Timing o, c;
    if (round % 2 == 0) {
      c = run_curl();
      o = run_ours();
    } else {
      o = run_ours();
      c = run_curl();
    }
    ours.push_back(o);
    curl.push_back(c);
    ratios.push_back(c.wall / o.wall);
  }
  std::filesystem::remove(f.path);
  auto best = [](const std::vector<Timing>& v) {
    return *std::min_element(v.begin(), v.end(),
                             [](const Timing& a, const Timing& b) { return a.wall < b.wall; });
  };
  Timing bo = best(ours), bc = best(curl);
  double mb = static_cast<double>(f.size) / (1 << 20);
  std::printf(
      "upload of one %lld MiB file (%d alternating rounds; best round shown):\n"
      "  Client::Upload  %7.3f s  %7.1f MiB/s  client CPU %.2f s\n"
      "  curl -F         %7.3f s  %7.1f MiB/s  client CPU %.2f s\n"
      "  ratio (Upload throughput / curl throughput): best rounds %.2f, median round %.2f"
      "  (target >= 0.90)\n",
      static_cast<long long>(mib), kRounds, bo.wall, mb / bo.wall, bo.client_cpu, bc.wall,
      mb / bc.wall, bc.client_cpu, bc.wall / bo.wall, Median(ratios));
}

void SmallUploads(const Setup& s, const std::filesystem::path& dir, int count) {
  std::vector<FileToSend> files;
  std::filesystem::create_directories(dir / "small");
  for (int i = 0; i < count; ++i) {
    FileToSend f{dir / "small" / fmt::format("f{:04d}.bin", i), "", 4096};
    WriteGenerated(f.path, f.size, static_cast<uint64_t>(i) * 7919 + 1);
    f.sha256 = Sha256Hex(f.path);
    files.push_back(std::move(f));
  }
  // Both sides send every file once, in batches of a tenth, alternating
  // which side goes first; each keeps its connection across batches.
  constexpr int kBatches = 10;
  PlainLibcurl plain(s);
  Timing ours, base;
  std::vector<double> ratios;
  for (int b = 0; b < kBatches; ++b) {
    int lo = count * b / kBatches, hi = count * (b + 1) / kBatches;
    auto run_plain = [&] {
      return Measure(RUSAGE_THREAD, [&] {
        for (int i = lo; i < hi; ++i) {
          plain.Upload(files[i], "small/plain/" + files[i].path.filename().string());
        }
      });
    };
    auto run_ours = [&] {
      return Measure(RUSAGE_THREAD, [&] {
        for (int i = lo; i < hi; ++i) {
          UploadWithClient(s, files[i], "small/ours/" + files[i].path.filename().string());
        }
      });
    };
    Timing p, o;
    if (b % 2 == 0) {
      p = run_plain();
      o = run_ours();
    } else {
      o = run_ours();
      p = run_plain();
    }
    base.wall += p.wall;
    base.client_cpu += p.client_cpu;
    ours.wall += o.wall;
    ours.client_cpu += o.client_cpu;
    ratios.push_back(p.wall / o.wall);
  }
  std::printf(
      "%d uploads of 4 KiB files over a reused connection (%d alternating batches):\n"
      "  Client::Upload     %7.3f s  %7.0f uploads/s  client CPU %.3f s\n"
      "  plain libcurl loop %7.3f s  %7.0f uploads/s  client CPU %.3f s\n"
      "  ratio (Upload rate / libcurl rate): overall %.2f, median batch %.2f  (target >= 0.80)\n",
      count, kBatches, ours.wall, count / ours.wall, ours.client_cpu, base.wall, count / base.wall,
      base.client_cpu, base.wall / ours.wall, Median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t big_mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int small_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testutil::TempDir dir;
  Setup s = Start(dir.path() / "server");
  SmallUploads(s, dir.path(), small_count);
  BigUpload(s, dir.path(), big_mib);
  std::printf("peak RSS of this process (client and in-process server): %ld KiB\n", PeakRssKiB());
  return 0;
}
