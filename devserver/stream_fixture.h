// Uploads far larger than any buffer: the body arrives chunked, the server
// writes it through to disk, and the process's resident memory stays flat.
#ifndef TARVEL_DEVSERVER_STREAM_FIXTURE_H_
#define TARVEL_DEVSERVER_STREAM_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "devserver/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEL_SANITIZED 1
#else
#define TARVEL_SANITIZED 0
#endif

namespace tarvel::devserver::testing {

using nlohmann::json;

constexpr size_t kBlock = 1 << 20;

// Resident set size of this process in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Pseudo-random content, generated block by block: block i is a fixed random
// block with i written into its first bytes.
class Content {
 public:
  explicit Content(int64_t size) : size_(size), block_(kBlock, '\0') {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : block_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  std::string_view Block(int64_t index) {
    std::memcpy(block_.data(), &index, sizeof(index));
    int64_t left = size_ - index * static_cast<int64_t>(kBlock);
    return std::string_view(block_).substr(0, std::min<int64_t>(left, kBlock));
  }
  int64_t blocks() const { return (size_ + kBlock - 1) / kBlock; }
  std::string Sha256() {
    devserver::Sha256 h;
    for (int64_t i = 0; i < blocks(); ++i) h.Update(Block(i));
    return h.FinishHex();
  }

 private:
  int64_t size_;
  std::string block_;
};

class StreamTest : public DevServerTest {
 protected:
  // Streams `size` bytes as one upload and checks the stored file; returns
  // the growth of resident memory seen while it ran.
  int64_t UploadLarge(int64_t size) {
    std::string token = SignedInDevice();
    int64_t mapping = CreateMapping(token, 3);
    Content content(size);
    std::string sha = content.Sha256();
    json payload = {{"mapping_id", mapping},
                    {"relative_path", "big/disk.img"},
                    {"sha256", sha},
                    {"size", size},
                    {"source_modified_at", "2024-05-01T10:30:00Z"}};
    std::string b = kBoundary;
    std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n" +
                       payload.dump() + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"disk.img\""
                       "\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + b + "--\r\n";

    int64_t baseline = ResidentBytes();
    std::atomic<int64_t> peak = baseline;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max<int64_t>(peak, ResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });

    int64_t next = -1;  // -1: head, blocks, then the tail
    httplib::Headers h = Auth(token);
    h.emplace("Idempotency-Key", "big-1");
    auto res = client_->Post(
        "/api/v1/sync/uploads", h,
        [&](size_t, httplib::DataSink& sink) {
          if (next == -1) {
            sink.write(head.data(), head.size());
          } else if (next < content.blocks()) {
            std::string_view block = content.Block(next);
            sink.write(block.data(), block.size());
          } else {
            sink.write(tail.data(), tail.size());
            sink.done();
          }
          ++next;
          return true;
        },
        "multipart/form-data; boundary=" + b);
    done = true;
    sampler.join();

    EXPECT_TRUE(res);
    if (!res) return 0;
    EXPECT_EQ(res->status, 201) << res->body;
    json r = Json(res);
    EXPECT_EQ(r["size"], size);
    EXPECT_EQ(r["sha256"], sha);
    std::filesystem::path stored = server_->FilePath(r["file_id"]);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(stored)), size);
    std::filesystem::remove(stored);
    return peak - baseline;
  }

  // Fails when resident memory grew by `limit` or more; sanitizer builds
  // only report it, their allocator quarantine keeps freed memory resident.
  static void ExpectFlat(int64_t growth, int64_t limit) {
    GTEST_LOG_(INFO) << "resident memory grew by " << (growth >> 20) << " MiB";
    if (!TARVEL_SANITIZED) {
      EXPECT_LT(growth, limit) << "resident memory grew by " << (growth >> 20) << " MiB";
    }
  }
};

}  // namespace tarvel::devserver::testing

#endif  // TARVEL_DEVSERVER_STREAM_FIXTURE_H_
