#include "updater/manifest.h"

#include <fmt/format.h>
#include <strings.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_nesting.h"
#include "base/timefmt.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace tarvel::updater {
namespace {

using nlohmann::json;

// The member named `key` regardless of case; an exact match wins over the
// others. nullptr when absent or null (which leaves the field at its zero).
const json* Member(const json& object, std::string_view key) {
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return it->is_null() ? nullptr : &*it;
    if (found == nullptr && it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      found = &*it;
    }
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

base::Status ReadString(const json& object, std::string_view key, std::string& out) {
  const json* value = Member(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return base::Fail(fmt::format("{}: expected a string", key));
  out = value->get<std::string>();
  return {};
}

base::Status ReadInt(const json& object, std::string_view key, int64_t& out) {
  const json* value = Member(object, key);
  if (value == nullptr) return {};
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}) {
      return base::Fail(fmt::format("{}: number out of range", key));
    }
    out = value->get<int64_t>();
    return {};
  }
  return base::Fail(fmt::format("{}: expected an integer", key));
}

base::Result<Manifest> Decode(std::string_view bytes) {
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  if (!doc.is_object()) return base::Fail("expected an object");
  Manifest m;
  TARVEL_RETURN_IF_ERROR(ReadInt(doc, "schema", m.Schema));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "version", m.Version));
  std::string released_at;
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "released_at", released_at));
  if (Member(doc, "released_at") != nullptr) {
    TARVEL_ASSIGN_OR_RETURN(m.ReleasedAt, base::ParseRFC3339(released_at), "released_at");
  }
  if (const json* asset = Member(doc, kAssetKey); asset != nullptr) {
    if (!asset->is_object()) return base::Fail(fmt::format("{}: expected an object", kAssetKey));
    TARVEL_RETURN_IF_ERROR(ReadString(*asset, "url", m.LinuxAMD64.URL));
    TARVEL_RETURN_IF_ERROR(ReadString(*asset, "sig_url", m.LinuxAMD64.SigURL));
    TARVEL_RETURN_IF_ERROR(ReadString(*asset, "sha256", m.LinuxAMD64.SHA256));
    TARVEL_RETURN_IF_ERROR(ReadInt(*asset, "size_bytes", m.LinuxAMD64.SizeBytes));
  }
  return m;
}

// Keeps a 200 answer's body in memory, up to `limit` bytes; one byte more
// ends the transfer. Any other status ends it before the body is read.
class CappedBody : public base::BodySink {
 public:
  explicit CappedBody(size_t limit) : limit_(limit) {}

  base::Status Begin(int status) override {
    status_ = status;
    if (status != 200) return base::Fail(fmt::format("HTTP {}", status));
    return {};
  }
  base::Status Write(std::string_view chunk) override {
    if (chunk.size() > limit_ - bytes_.size()) {
      too_large_ = true;
      return base::Fail(fmt::format("answer too large (over {} bytes)", limit_));
    }
    bytes_.append(chunk);
    return {};
  }

  // The body of a 200 answer, or why there is none: "<what>: HTTP <code>",
  // "<what>: answer too large (over <limit> bytes)", or the transfer's own
  // error unchanged (it names the address).
  base::Result<std::string> Take(const base::Result<base::HttpResponse>& response,
                                 std::string_view what) {
    const int status = response ? response->status : status_;
    if (status != 0 && status != 200) return base::Fail(fmt::format("{}: HTTP {}", what, status));
    if (too_large_) {
      return base::Fail(fmt::format("{}: answer too large (over {} bytes)", what, limit_));
    }
    if (!response) return base::Fail(response.error());
    return std::move(bytes_);
  }

 private:
  const size_t limit_;
  int status_ = 0;
  bool too_large_ = false;
  std::string bytes_;
};

base::Result<std::string> Get(const base::Context& ctx, base::HttpClient& http,
                              const std::string& url, size_t limit, std::string_view what) {
  CappedBody body(limit);
  // A release host may redirect (CDNs do); nothing secret is sent, and the
  // signature decides what the answer is worth.
  base::Result<base::HttpResponse> response =
      http.Do(ctx, {.url = url, .follow_redirects = true}, body);
  return body.Take(response, what);
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  TARVEL_RETURN_IF_ERROR(base::CheckJsonNesting(bytes), "decode manifest");
  TARVEL_ASSIGN_OR_RETURN(Manifest m, Decode(bytes), "decode manifest");
  if (m.Schema != 1) return base::Fail(fmt::format("unsupported manifest schema {}", m.Schema));
  TARVEL_RETURN_IF_ERROR(parseVersion(m.Version), "manifest version");
  const Asset& asset = m.LinuxAMD64;
  if (asset.URL.empty()) return base::Fail(fmt::format("manifest: {}.url is empty", kAssetKey));
  if (asset.SigURL.empty()) {
    return base::Fail(fmt::format("manifest: {}.sig_url is empty", kAssetKey));
  }
  if (asset.SHA256.empty()) {
    return base::Fail(fmt::format("manifest: {}.sha256 is empty", kAssetKey));
  }
  if (asset.SizeBytes <= 0) {
    return base::Fail(fmt::format("manifest: {}.size_bytes is {}", kAssetKey, asset.SizeBytes));
  }
  return m;
}

base::Result<Manifest> FetchManifest(const base::Context& ctx, base::HttpClient& http,
                                     const std::string& url) {
  base::CancelableContext scope = base::WithTimeout(ctx, kManifestTimeout);
  TARVEL_ASSIGN_OR_RETURN(std::string manifest,
                          Get(scope.ctx, http, url, kManifestMaxBytes, "manifest"));
  base::Result<std::string> signature = Get(scope.ctx, http, url + kManifestSignatureSuffix,
                                            kMaxSignatureBytes, "manifest signature");
  scope.cancel();
  if (!signature) return base::Fail(signature.error());
  // Nothing of an unsigned manifest is looked at, not even its JSON.
  if (!SignedByPinnedKey(manifest, *signature)) {
    return base::Fail("manifest signature does not verify against any pinned key");
  }
  return ParseManifest(manifest);
}

}  // namespace tarvel::updater
