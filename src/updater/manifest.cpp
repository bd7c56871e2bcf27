#include "updater/manifest.h"

#include <fmt/format.h>
#include <strings.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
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

// Keeps the first kManifestMaxBytes of the body and drops the rest.
class CappedBody : public base::BodySink {
 public:
  base::Status Write(std::string_view chunk) override {
    const size_t room = kManifestMaxBytes - bytes.size();
    bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    return {};
  }
  std::string bytes;
};

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view bytes) {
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
  CappedBody body;
  base::Result<base::HttpResponse> response = http.Do(scope.ctx, {.url = url}, body);
  scope.cancel();
  if (!response) return base::Fail(response.error());
  if (response->status != 200) {
    return base::Fail(fmt::format("manifest: HTTP {}", response->status));
  }
  return ParseManifest(body.bytes);
}

}  // namespace tarvel::updater
