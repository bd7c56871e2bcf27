// Shared pieces of the development server's own tests.
#ifndef TARVEL_DEVSERVER_TEST_SUPPORT_H_
#define TARVEL_DEVSERVER_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "devserver/crypto.h"
#include "devserver/server.h"

namespace tarvel::devserver::testing {

// A fresh directory under the system temp path, removed with all its contents when the object
// dies.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devserver-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so the template must be a
    // writable string, not a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr char kDevice[] = "01HZX5R7N3Q4W8Y2B6C9D0E1F2";
inline constexpr char kBoundary[] = "devserver-test-boundary-3f9a";

// A server on a free port in a fresh data directory, and a client for it.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(MakeConfig()); }

  // Virtual so a fixture can start the server with other settings; the data directory sits inside
  // dir_, so each test starts empty.
  virtual Config MakeConfig() {
    Config c;
    c.data_dir = dir_.path() / "data";
    return c;
  }

  void StartServer(Config config) {
    // The old server is released before a new one starts, so a test that restarts the server never
    // has two running at once.
    server_.reset();
    auto started = Server::Start(std::move(config));
    // ASSERT returns from this void method on failure, leaving server_ null and client_ unchanged.
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Long timeouts let multi-hundred-MiB streamed uploads finish without the client giving up.
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(60, 0);
  }

  // Every sync call carries both the bearer token and the X-Device-ID header the server checks.
  httplib::Headers Auth(const std::string& token, const std::string& device = kDevice) {
    return {{"Authorization", "Bearer " + token}, {"X-Device-ID", device}};
  }

  // Tokens bound to `device`, and the device registered with them.
  std::string SignedInDevice(const std::string& device = kDevice) {
    // The tokens come straight from the server, skipping the browser authorization flow.
    std::string token = server_->MintTokens(device).access_token;
    nlohmann::json body = {{"device_id", device},
                           {"name", "test-host"},
                           {"platform", "linux"},
                           {"app_version", "0.1.2"}};
    auto res =
        client_->Post("/api/v1/sync/devices", Auth(token, device), body.dump(), "application/json");
    // Either status passes: 201 for a new device, 200 when the device is already registered.
    EXPECT_TRUE(res && (res->status == 201 || res->status == 200));
    return token;
  }

  int64_t CreateMapping(const std::string& token, int64_t directory_id,
                        const std::string& device = kDevice) {
    nlohmann::json body = {{"directory_id", directory_id}, {"name", "Docs"}};
    auto res = client_->Post("/api/v1/sync/mappings", Auth(token, device), body.dump(),
                             "application/json");
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no answer");
    // Returns 0 when the mapping could not be made, so later calls fail visibly instead of
    // crashing here.
    return res && res->status == 201 ? nlohmann::json::parse(res->body)["id"].get<int64_t>() : 0;
  }

  static nlohmann::json Payload(int64_t mapping_id, const std::string& path,
                                const std::string& content) {
    // sha256 and size are computed from the content, so the payload matches the file part unless a
    // test edits it.
    return {{"mapping_id", mapping_id},
            {"relative_path", path},
            {"sha256", Sha256Hex(content)},
            {"size", content.size()},
            {"source_modified_at", "2024-05-01T10:30:00+07:00"}};
  }

  static std::string MultipartBody(const nlohmann::json& payload, const std::string& filename,
                                   const std::string& content) {
    std::string b = kBoundary;
    // The body is built by hand, so content may contain boundary-like lines; only the exact
    // boundary string must not appear in it.
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n" +
           payload.dump() + "\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b +
           "--\r\n";
  }

  httplib::Result Upload(const std::string& token, const std::string& key,
                         const nlohmann::json& payload, const std::string& filename,
                         const std::string& content, const std::string& device = kDevice) {
    httplib::Headers h = Auth(token, device);
    h.emplace("Idempotency-Key", key);
    return client_->Post("/api/v1/sync/uploads", h, MultipartBody(payload, filename, content),
                         std::string("multipart/form-data; boundary=") + kBoundary);
  }

  static nlohmann::json Json(const httplib::Result& res) {
    // Parses without throwing: a body that is not JSON gives a discarded value. res must hold a
    // response.
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Declared first, so it is destroyed after server_ and client_, and the data directory is
  // removed only once the server is gone.
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace tarvel::devserver::testing

#endif  // TARVEL_DEVSERVER_TEST_SUPPORT_H_
