/*
 * Provides a gtest fixture that, before each test, starts a non-persistent development server in a
 * temporary directory, points a Client at it and registers the device. The fixture also supplies
 * helpers for the upload tests. ServerTokens takes access tokens straight from the server and
 * mints a new one on refresh only when the rejected token is still current. Sha256Hex hashes files
 * and PeakRssKiB reads the process's peak memory. Two BodySource wrappers pass a real file through
 * while cancelling the upload's context, or failing a read, at a set byte count.
 */
#ifndef TARVEL_REMOTEAPI_DEVSERVER_FIXTURE_H_
#define TARVEL_REMOTEAPI_DEVSERVER_FIXTURE_H_

// A development server started in-process for each test, with this device
// registered and tokens minted from the server's own grants.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <mutex>

#include "base/timefmt.h"
#include "base/ulid.h"
#include "devserver/server.h"
#include "remoteapi/client.h"
#include "remoteapi/file_body.h"
#include "testutil/temp_dir.h"

namespace tarvel::remoteapi::testing {

// Tokens from the server's own grants: a refresh is a new grant, as if the
// user had signed in again.
class ServerTokens : public TokenSource {
 public:
  ServerTokens(devserver::Server& server, std::string device_id)
      : server_(server), device_id_(std::move(device_id)) {
    // The first grant is minted here, so Token never fails.
    access_ = server_.MintTokens(device_id_).access_token;
  }
  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu_);
    return access_;
  }
  base::Result<std::string> ForceRefresh(const base::Context&, std::string_view rejected) override {
    std::lock_guard lock(mu_);
    ++refreshes_;
    // Concurrent callers rejected with the same stale token cause only one new grant; later ones
    // get the token already minted. refreshes_ counts every call, including those that mint
    // nothing.
    if (rejected == access_) access_ = server_.MintTokens(device_id_).access_token;
    return access_;
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  devserver::Server& server_;
  std::string device_id_;
  std::mutex mu_;
  std::string access_;  // guarded by mu_
  int refreshes_ = 0;   // guarded by mu_
};

// Feeds the file in 1 MiB reads into an OpenSSL SHA-256 digest and returns 64 lowercase hex
// characters, the form UploadRequest::SHA256 expects.
inline std::string Sha256Hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The last read may stop short at end of file. gcount still reports the bytes it got, so they
  // are hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[32];
  EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Peak resident set size of this process in KiB (VmHWM).
inline long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the spaces after the field name and stops at the unit. A result of -1 means no
    // VmHWM line was found.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Passes the file through and, after `cancel_after` bytes, cancels the
// upload's context; counts what was read.
class CancellingBody : public base::BodySource {
 public:
  CancellingBody(base::BodySource& inner, size_t cancel_after, base::CancelFunc cancel)
      : inner_(inner), cancel_after_(cancel_after), cancel_(std::move(cancel)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    TARVEL_ASSIGN_OR_RETURN(size_t n, inner_.Read(buf));
    read_ += n;
    // The read that reaches cancel_after still returns its bytes. Every later read calls cancel
    // again.
    if (read_ >= cancel_after_) cancel_();
    return n;
  }
  size_t read() const { return read_; }

 private:
  base::BodySource& inner_;
  size_t cancel_after_;
  base::CancelFunc cancel_;
  size_t read_ = 0;
};

// Reads the file but fails once `fail_at` bytes have been handed out.
class FailingBody : public base::BodySource {
 public:
  FailingBody(base::BodySource& inner, size_t fail_at) : inner_(inner), fail_at_(fail_at) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once fail_at_ bytes have gone out, every further read fails.
    if (read_ >= fail_at_) return base::Fail("read big.bin: input/output error");
    TARVEL_ASSIGN_OR_RETURN(size_t n,
                            inner_.Read(buf.first(std::min(buf.size(), fail_at_ - read_))));
    read_ += n;
    return n;
  }

 private:
  base::BodySource& inner_;
  size_t fail_at_;
  size_t read_ = 0;
};

class DevserverTest : public ::testing::Test {
 protected:
  static constexpr int64_t kFinance = 2;  // a seeded folder that accepts documents

  void SetUp() override {
    devserver::Config cfg;
    cfg.data_dir = dir_.path() / "server";
    cfg.persist = false;
    // Ten folders per page lets a few dozen seeded folders span several pages.
    cfg.folder_page_size = 10;
    auto server = devserver::Server::Start(cfg);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The server must exist before ServerTokens, which mints from it in its constructor.
    tokens_ = std::make_shared<ServerTokens>(*server_, device_id_);
    client_ = Client{.BaseURL = server_->BaseURL(),
                     .HC = base::HttpClient::Create(),
                     .Tokens = tokens_,
                     .DeviceID = device_id_};
    // Registering through the client itself means every test starts with the device known to the
    // server.
    auto dev = client_.RegisterDevice(ctx_, "bench-host", "linux", "0.1.2");
    ASSERT_TRUE(dev) << dev.error().Message();
  }

  Mapping MakeMapping(const std::string& name) {
    auto m = client_.CreateMapping(ctx_, kFinance, name);
    EXPECT_TRUE(m) << m.error().Message();
    // On failure the test is marked failed but carries on with an empty Mapping.
    return m ? *m : Mapping{};
  }

  std::filesystem::path WriteFile(const std::string& name, const std::string& content) {
    auto path = dir_.path() / name;
    testutil::WriteFile(path, content);
    return path;
  }

  UploadRequest RequestFor(const Mapping& m, const std::string& relative,
                           const std::filesystem::path& path, base::BodySource* body) {
    return UploadRequest{.MappingID = m.ID,
                         .RelativePath = relative,
                         .SHA256 = Sha256Hex(path),
                         .Size = static_cast<int64_t>(std::filesystem::file_size(path)),
                         .SourceModifiedAt = *base::ParseRFC3339("2024-05-01T08:30:15.25Z"),
                         .IdempotencyKey = base::NewUlid(),
                         .Body = body};
  }

  std::string StoredContent(int64_t file_id) {
    std::ifstream in(server_->FilePath(file_id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir dir_;
  std::string device_id_ = base::NewUlid();
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<ServerTokens> tokens_;
  Client client_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace tarvel::remoteapi::testing

#endif  // TARVEL_REMOTEAPI_DEVSERVER_FIXTURE_H_
