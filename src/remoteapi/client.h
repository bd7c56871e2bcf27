#ifndef TARVEL_REMOTEAPI_CLIENT_H_
#define TARVEL_REMOTEAPI_CLIENT_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/url.h"
#include "remoteapi/errors.h"
#include "remoteapi/records.h"
#include "remoteapi/token_source.h"

namespace tarvel::remoteapi {

// One file to upload.
struct UploadRequest {
  int64_t MappingID = 0;
  std::string RelativePath;  // from the source root, '/'-separated, as observed
  std::string SHA256;        // lowercase hexadecimal
  int64_t Size = 0;
  base::TimePoint SourceModifiedAt;  // sent in whole seconds in the local zone
  std::string IdempotencyKey;
  // The content, read to its end; never null. It is no longer read once
  // Upload returns. A repeat after a rejected token needs CanRewind().
  base::BodySource* Body = nullptr;
};

// The client of the server's sync API under /api/v1: bearer token and
// X-Device-ID on every request, one retry after the server rejects the token.
// It is not changed after it is built and may be used from any number of
// threads at once. HTTP error answers come back as errors carrying APIError.
struct Client {
  std::string BaseURL;  // normalised server address, never ending with '/'
  std::shared_ptr<base::HttpClient> HC;
  std::shared_ptr<TokenSource> Tokens;
  std::string DeviceID;

  // Query parameters; sent sorted by name.
  using Query = base::FormValues;

  base::Result<Device> RegisterDevice(const base::Context& ctx, std::string_view name,
                                      std::string_view platform, std::string_view appVersion) const;
  base::Result<Device> GetDeviceMe(const base::Context& ctx) const;
  base::Result<Identity> GetMe(const base::Context& ctx) const;
  // The top level without a parent; page 1 (or less) leaves `page` out.
  base::Result<FolderPage> ListFolders(const base::Context& ctx, std::optional<int64_t> parentID,
                                       int page) const;
  base::Result<std::vector<Mapping>> ListMappings(const base::Context& ctx) const;
  base::Result<Mapping> CreateMapping(const base::Context& ctx, int64_t directoryID,
                                      std::string_view name) const;
  base::Status SetMappingEnabled(const base::Context& ctx, int64_t id, bool enabled) const;
  base::Status DeleteMapping(const base::Context& ctx, int64_t id) const;

  // Streams the file as a multipart form to /api/v1/sync/uploads.
  base::Result<UploadResult> Upload(const base::Context& ctx, const UploadRequest& request) const;

  // One authorised JSON request, repeated once with a refreshed token when
  // the server answers 401 ERR_UNAUTHORIZED. `body` is sent as JSON when
  // given; `out` receives the first JSON value of a success answer other than
  // 204 (it is left alone for a 204).
  base::Status doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                         const Query& query, const std::optional<nlohmann::ordered_json>& body,
                         nlohmann::json* out) const;
  // One request with the given token and no retry.
  base::Status once(const base::Context& ctx, std::string_view method, std::string_view path,
                    const Query& query, const std::optional<nlohmann::ordered_json>& body,
                    nlohmann::json* out, std::string_view token) const;
  // One upload attempt with the given token.
  base::Result<UploadResult> uploadOnce(const base::Context& ctx, std::string_view token,
                                        const UploadRequest& request) const;
};

// The compact JSON text of the upload's `payload` field.
std::string UploadPayload(const UploadRequest& request);

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_CLIENT_H_
