/*
 * Drives the upload endpoint end to end over HTTP and then checks the server's records through its
 * snapshot. Each test gets a fresh server, a registered device and one mapping onto a seeded
 * folder, then sends multipart forms built by the shared fixture. The tests cover storing,
 * replaying by idempotency key, new versions and deduplication, mismatched content, the refusal
 * codes, malformed forms, and quoted file names. After refusals they also check that no temporary
 * or stored file is left behind and that the connection still serves requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "devserver/test_support.h"

namespace tarvel::devserver {
namespace {

using nlohmann::json;
using testing::DevServerTest;
using ::testing::HasSubstr;
using testing::kBoundary;

constexpr int64_t kInvoices = 3;  // a seeded folder that accepts documents

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UploadTest : public DevServerTest {
 protected:
  // Each test starts with a signed-in, registered device and one mapping onto kInvoices, whose id
  // is kept in mapping_.
  void SetUp() override {
    DevServerTest::SetUp();
    token_ = SignedInDevice();
    mapping_ = CreateMapping(token_, kInvoices);
  }

  httplib::Result Send(const std::string& key, const std::string& path,
                       const std::string& content) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    return Upload(token_, key, Payload(mapping_, path, content), name, content);
  }

  std::string token_;
  int64_t mapping_ = 0;
};

TEST_F(UploadTest, StoresTheFileAndAnswersWhereItLanded) {
  // The content holds a line that looks like a boundary but is not the form's own, so the parser
  // must not split on it.
  std::string content = "invoice 42\r\n--not-a-boundary\r\n";
  auto res = Send("key-1", "2024/Q1/report.pdf", content);
  ASSERT_EQ(res->status, 201) << res->body;
  json r = Json(res);
  EXPECT_EQ(r["sha256"], Sha256Hex(content));
  EXPECT_EQ(r["size"], content.size());
  EXPECT_EQ(r["created"], true);
  EXPECT_EQ(r["deduplicated"], false);
  // Expected true for this nested path; the top-level "notes.txt" below is expected to answer
  // false.
  EXPECT_EQ(r["flattened"], true);
  EXPECT_EQ(r["directory_id"], kInvoices);

  Snapshot s = server_->State();
  ASSERT_EQ(s.documents.size(), 1u);
  const Document& d = s.documents[0];
  EXPECT_EQ(d.id, r["document_id"]);
  EXPECT_EQ(d.file_id, r["file_id"]);
  EXPECT_EQ(d.name, "report.pdf");
  EXPECT_EQ(d.relative_path, "2024/Q1/report.pdf");
  EXPECT_EQ(d.directory_id, kInvoices);
  EXPECT_EQ(d.idempotency_key, "key-1");
  // The time is kept exactly as sent, offset included, not converted.
  EXPECT_EQ(d.source_modified_at, "2024-05-01T10:30:00+07:00");
  EXPECT_EQ(ReadFile(server_->FilePath(d.file_id)), content);
  EXPECT_EQ(s.counters.uploads_stored, 1);
  EXPECT_EQ(s.counters.upload_attempts["key-1"], 1);
}

TEST_F(UploadTest, TheSameKeyIsAnsweredAgainWithoutASecondDocument) {
  auto first = Send("key-1", "a.txt", "alpha");
  ASSERT_EQ(first->status, 201);
  auto replay = Send("key-1", "a.txt", "alpha");
  EXPECT_EQ(replay->status, 201);
  EXPECT_EQ(replay->body, first->body);
  EXPECT_EQ(replay->get_header_value("Idempotent-Replayed"), "true");

  Snapshot s = server_->State();
  EXPECT_EQ(s.documents.size(), 1u);
  EXPECT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.counters.uploads_replayed, 1);
  // Both sends are counted as attempts, though only one stored anything.
  EXPECT_EQ(s.counters.upload_attempts["key-1"], 2);

  // The same key for other content is a client bug, not a replay.
  auto misuse = Send("key-1", "a.txt", "beta");
  // Same key and path but different bytes must give 422, not a replay of the first answer.
  EXPECT_EQ(misuse->status, 422);
  EXPECT_EQ(Json(misuse)["code"], "ERR_IDEMPOTENCY_KEY_REUSED");
}

TEST_F(UploadTest, NewContentForAPathIsANewVersionAndSameContentIsDeduplicated) {
  json v1 = Json(Send("k1", "notes.txt", "one"));
  auto v2 = Send("k2", "notes.txt", "two");
  // A second upload to an existing path answers 200 with the same document id and a new file id.
  ASSERT_EQ(v2->status, 200);
  EXPECT_EQ(Json(v2)["document_id"], v1["document_id"]);
  EXPECT_NE(Json(v2)["file_id"], v1["file_id"]);
  EXPECT_EQ(Json(v2)["created"], false);

  // Identical content under a new key reuses the current file: two versions and two files in
  // total, not three.
  auto same = Send("k3", "notes.txt", "two");
  ASSERT_EQ(same->status, 200);
  EXPECT_EQ(Json(same)["deduplicated"], true);
  EXPECT_EQ(Json(same)["file_id"], Json(v2)["file_id"]);
  EXPECT_EQ(Json(same)["flattened"], false);

  Snapshot s = server_->State();
  ASSERT_EQ(s.documents.size(), 1u);
  EXPECT_EQ(s.documents[0].versions, 2);
  EXPECT_EQ(s.files.size(), 2u);
}

TEST_F(UploadTest, ContentThatDisagreesWithThePayloadIsRefused) {
  struct Case {
    std::string name;
    json payload;
    std::string message;
  } cases[] = {
      {"size", Payload(mapping_, "a.txt", "abcd"), "size mismatch"},
      {"sha256",
       [&] {
         json p = Payload(mapping_, "a.txt", "abc");
         // Size matches, but the announced hash is of other bytes.
         p["sha256"] = Sha256Hex("abd");
         return p;
       }(),
       "sha256 mismatch"},
  };
  for (const Case& c : cases) {
    auto res = Upload(token_, "key-" + c.name, c.payload, "a.txt", "abc");
    ASSERT_EQ(res->status, 400) << c.name;
    EXPECT_EQ(Json(res)["code"], "ERR_INVALID_INPUT") << c.name;
    EXPECT_THAT(Json(res)["message"].get<std::string>(), HasSubstr(c.message));
  }
  Snapshot s = server_->State();
  EXPECT_TRUE(s.documents.empty());
  // Both refusals are counted, and neither the temp nor the file store keeps a file.
  EXPECT_EQ(s.counters.uploads_rejected, 2);
  EXPECT_TRUE(std::filesystem::is_empty(server_->data_dir() / "tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(server_->data_dir() / "files"));
}

TEST_F(UploadTest, RefusalsCarryTheCodesTheAgentActsOn) {
  int64_t other_device_mapping = [&] {
    // A second device owns this mapping; to this device it must look nonexistent (404), not
    // forbidden.
    std::string other = "01HZX5R7N3Q4W8Y2B6C9D0E1ZZ";
    return CreateMapping(SignedInDevice(other), kInvoices, other);
  }();
  int64_t disabled = CreateMapping(token_, kInvoices);
  server_->SetMappingEnabled(disabled, false);
  // A folder is added, mapped, then deleted, leaving a mapping whose directory is gone.
  auto folder = server_->AddFolder({0, "Temp", std::nullopt, std::nullopt, true, true});
  int64_t orphaned = CreateMapping(token_, folder->id);
  server_->DeleteFolder(folder->id);
  Settings settings = server_->GetSettings();
  // The blocked ".exe" is expected to match "setup.EXE" despite the case difference.
  settings.blocked_extensions = {".exe"};
  server_->SetSettings(settings);

  struct Case {
    int64_t mapping;
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {9999, "a.txt", 404, "ERR_ITEM_NOT_FOUND"},
      {other_device_mapping, "a.txt", 404, "ERR_ITEM_NOT_FOUND"},
      {disabled, "a.txt", 409, "ERR_MAPPING_DISABLED"},
      {orphaned, "a.txt", 404, "ERR_DIRECTORY_NOT_FOUND"},
      {mapping_, "setup.EXE", 415, "ERR_FILE_TYPE_NOT_SUPPORTED"},
      {mapping_, "../a.txt", 400, "ERR_INVALID_INPUT"},
  };
  // A distinct key per case keeps any case from being answered as a replay of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    std::string name = c.path.substr(c.path.rfind('/') + 1);
    auto res =
        Upload(token_, "k" + std::to_string(n++), Payload(c.mapping, c.path, "x"), name, "x");
    EXPECT_EQ(res->status, c.status) << c.code << " " << res->body;
    EXPECT_EQ(Json(res)["code"], c.code) << c.path;
  }
}

TEST_F(UploadTest, RequestsWithoutKeyOrProperFormAreRefused) {
  std::string content = "abc";
  json payload = Payload(mapping_, "a.txt", content);
  httplib::Headers h = Auth(token_);
  std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  // h has no Idempotency-Key yet, so this first request lacks the key.
  auto no_key =
      client_->Post("/api/v1/sync/uploads", h, MultipartBody(payload, "a.txt", content), type);
  EXPECT_EQ(no_key->status, 400);
  EXPECT_THAT(Json(no_key)["message"].get<std::string>(), HasSubstr("Idempotency-Key"));

  // The file part's name differs from the last element of relative_path, and the message quotes
  // it.
  auto wrong_name = Upload(token_, "k1", payload, "b.txt", content);
  EXPECT_EQ(wrong_name->status, 400);
  EXPECT_THAT(Json(wrong_name)["message"].get<std::string>(), HasSubstr("\"b.txt\""));

  h.emplace("Idempotency-Key", "k2");
  // A well-formed form with only the payload part.
  std::string only_payload = "--" + std::string(kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\n" +
                             payload.dump() + "\r\n--" + kBoundary + "--\r\n";
  auto no_file = client_->Post("/api/v1/sync/uploads", h, only_payload, type);
  EXPECT_EQ(no_file->status, 400);
  EXPECT_THAT(Json(no_file)["message"].get<std::string>(), HasSubstr("file part"));

  // The connection still serves requests after each refusal.
  EXPECT_EQ(Send("k3", "a.txt", content)->status, 201);
}

TEST_F(UploadTest, EscapedQuotesInTheFileNameAreUndone) {
  std::string path = "dir/say \"hi\" \\ bye.txt";
  // The multipart header carries the name quoted with backslash escapes; after unescaping it must
  // equal the last element of path.
  auto res = Upload(token_, "k", Payload(mapping_, path, "q"), "say \\\"hi\\\" \\\\ bye.txt", "q");
  ASSERT_EQ(res->status, 201) << res->body;
  Snapshot s = server_->State();
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].filename, "say \"hi\" \\ bye.txt");
}

}  // namespace
}  // namespace tarvel::devserver
