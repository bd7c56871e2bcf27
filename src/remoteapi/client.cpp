/*
 * Implements the sync API client's JSON calls. Each public operation builds its path, query and
 * optional JSON body and passes them to doRequest. doRequest gets a token from Tokens and calls
 * once, which sends the request through HC with the bearer token and device ID headers, turns a
 * non-2xx answer into an error carrying the decoded APIError, and decodes the first JSON value of
 * other answers into out. If the first attempt fails because the token was rejected, doRequest
 * forces a refresh that names the rejected token and repeats the request exactly once. Records are
 * decoded only after doRequest succeeds.
 */
#include "remoteapi/client.h"

#include <fmt/format.h>

#include "remoteapi/json_decode.h"

namespace tarvel::remoteapi {

using nlohmann::json;
using nlohmann::ordered_json;

base::Status Client::once(const base::Context& ctx, std::string_view method, std::string_view path,
                          const Query& query, const std::optional<ordered_json>& body, json* out,
                          std::string_view token) const {
  base::HttpRequest req{.method = std::string(method), .url = BaseURL + std::string(path)};
  // The path is appended to BaseURL as plain text, so a BaseURL with a path prefix keeps it. An
  // empty Query adds no '?'.
  if (!query.empty()) {
    req.url += '?';
    req.url += base::FormEncode(query);
  }
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.headers.push_back({"X-Device-ID", DeviceID});
  // Content-Type is set only together with a body, so GET and DELETE carry neither.
  if (body) {
    req.body = EncodeJSON(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  // Transport errors from HC, such as a cancelled or expired context, return here unchanged,
  // before any status check.
  TARVEL_ASSIGN_OR_RETURN(base::HttpResponse res, HC->Do(ctx, req));
  // Any status outside 200..299 becomes an APIError-carrying error, whether or not its body is
  // JSON; out is left untouched.
  if (res.status < 200 || res.status > 299) return base::Fail(decodeAPIError(res).ToError());
  // A 204 leaves out as it was. An empty or non-JSON body on any other 2xx fails in
  // DecodeFirstValue.
  if (out != nullptr && res.status != 204) {
    TARVEL_ASSIGN_OR_RETURN(*out, DecodeFirstValue(res.body));
  }
  return {};
}

base::Status Client::doRequest(const base::Context& ctx, std::string_view method,
                               std::string_view path, const Query& query,
                               const std::optional<ordered_json>& body, json* out) const {
  // If the token source fails, the call ends before anything is sent.
  TARVEL_ASSIGN_OR_RETURN(std::string token, Tokens->Token(ctx));
  auto st = once(ctx, method, path, query, body, out, token);
  // Success, and any error other than a token rejection, is returned as is.
  if (st || !IsTokenRejected(st.error())) return st;
  // Passing the rejected token lets the source tell whether it was already replaced. A refresh
  // failure is returned in place of the 401.
  TARVEL_ASSIGN_OR_RETURN(std::string fresh, Tokens->ForceRefresh(ctx, token));
  // The second attempt's result is final, so a second rejection ends the call without a third try.
  return once(ctx, method, path, query, body, out, fresh);
}

base::Result<Device> Client::RegisterDevice(const base::Context& ctx, std::string_view name,
                                            std::string_view platform,
                                            std::string_view appVersion) const {
  // ordered_json keeps insertion order, so the encoded body lists device_id, name, platform and
  // app_version in that order.
  ordered_json body{
      {"device_id", DeviceID}, {"name", name}, {"platform", platform}, {"app_version", appVersion}};
  json out;
  TARVEL_RETURN_IF_ERROR(doRequest(ctx, "POST", "/api/v1/sync/devices", {}, body, &out));
  return DecodeDevice(out);
}

base::Result<Device> Client::GetDeviceMe(const base::Context& ctx) const {
  json out;
  TARVEL_RETURN_IF_ERROR(doRequest(ctx, "GET", "/api/v1/sync/devices/me", {}, std::nullopt, &out));
  return DecodeDevice(out);
}

base::Result<Identity> Client::GetMe(const base::Context& ctx) const {
  json out;
  TARVEL_RETURN_IF_ERROR(doRequest(ctx, "GET", "/api/v1/me", {}, std::nullopt, &out));
  return DecodeIdentityAnswer(out);
}

base::Result<FolderPage> Client::ListFolders(const base::Context& ctx,
                                             std::optional<int64_t> parentID, int page) const {
  Query query;
  // parent_id is added only when a parent is given, and page only above 1. For example, parent 42
  // with page 3 gives page=3&parent_id=42, because parameters are sent sorted by name.
  if (parentID) query["parent_id"] = {std::to_string(*parentID)};
  if (page > 1) query["page"] = {std::to_string(page)};
  json out;
  TARVEL_RETURN_IF_ERROR(doRequest(ctx, "GET", "/api/v1/sync/folders", query, std::nullopt, &out));
  return DecodeFolderPage(out);
}

base::Result<std::vector<Mapping>> Client::ListMappings(const base::Context& ctx) const {
  json out;
  TARVEL_RETURN_IF_ERROR(doRequest(ctx, "GET", "/api/v1/sync/mappings", {}, std::nullopt, &out));
  return DecodeMappings(out);
}

base::Result<Mapping> Client::CreateMapping(const base::Context& ctx, int64_t directoryID,
                                            std::string_view name) const {
  ordered_json body{{"directory_id", directoryID}, {"name", name}};
  json out;
  TARVEL_RETURN_IF_ERROR(doRequest(ctx, "POST", "/api/v1/sync/mappings", {}, body, &out));
  return DecodeMapping(out);
}

base::Status Client::SetMappingEnabled(const base::Context& ctx, int64_t id, bool enabled) const {
  ordered_json body{{"enabled", enabled}};
  // A null out makes once skip decoding the answer body.
  return doRequest(ctx, "PATCH", fmt::format("/api/v1/sync/mappings/{}", id), {}, body, nullptr);
}

base::Status Client::DeleteMapping(const base::Context& ctx, int64_t id) const {
  return doRequest(ctx, "DELETE", fmt::format("/api/v1/sync/mappings/{}", id), {}, std::nullopt,
                   nullptr);
}

}  // namespace tarvel::remoteapi
