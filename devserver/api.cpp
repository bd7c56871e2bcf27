// The JSON routes of the sync API. Every route needs a valid bearer token and
// the X-Device-ID header; errors are {"code", "message"}.
#include <fmt/format.h>

#include "devserver/http_util.h"
#include "devserver/request_input.h"
#include "devserver/routes.h"

namespace tarvel::devserver {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Serves the sync API routes under /api/v1 for a device holding a bearer token. Each handler first
// calls Service::Authorize, then State::CheckDevice with the X-Device-ID header (through Admit, or
// directly in the device routes), then checks the query or JSON body and hands the request to
// State. Any ApiFailure from State is written through WriteFailure with its own status, code and
// message. Mapping routes demand a registered device, while /me and the folder listing also accept
// one that never registered.
void WriteFailure(Call& call, const ApiFailure& f) {
  WriteError(call.res, f.status, f.code, f.message);
}

// Token and device checks shared by the routes. `require_registered`: the
// device must have registered before.
std::optional<AuthInfo> Admit(Service& svc, Call& call, bool require_registered) {
  // When Authorize yields nothing, Admit returns without writing anything itself.
  std::optional<AuthInfo> auth = svc.Authorize(call);
  if (!auth) return std::nullopt;
  // Per the API tests, a header that differs from the token's device gives 403
  // ERR_DEVICE_MISMATCH, and an unregistered device with require_registered gives 403
  // ERR_DEVICE_NOT_REGISTERED; that error is written here.
  auto device =
      svc.state().CheckDevice(*auth, call.req.get_header_value("X-Device-ID"), require_registered);
  if (!device) {
    WriteFailure(call, device.error());
    return std::nullopt;
  }
  // The device found is dropped; handlers that need it call CheckDevice themselves.
  return auth;
}

void HandleMe(Service& svc, Call& call) {
  if (!Admit(svc, call, false)) return;
  State& st = svc.state();
  WriteJson(
      call.res, 200,
      {{"user",
        {{"id", State::kUserId}, {"full_name", st.UserFullName()}, {"email", st.UserEmail()}}}});
}

void HandleRegisterDevice(Service& svc, Call& call) {
  // Uses Authorize alone, without Admit, because registration must work before the device exists.
  std::optional<AuthInfo> auth = svc.Authorize(call);
  if (!auth) return;
  // kRefused: registration needs a body.
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kRefused);
  if (!body) return;
  Device request;
  // Each present field must be a JSON string, while absent fields keep Device's defaults; e.g.
  // {"name": 5} is answered with 400 "name must be a string".
  for (auto [key, field] : {std::pair{"device_id", &request.id},
                            {"name", &request.name},
                            {"platform", &request.platform},
                            {"app_version", &request.app_version}}) {
    auto it = body->find(key);
    if (it != body->end() && !it->is_string()) {
      return WriteError(call.res, 400, kErrInvalidInput, fmt::format("{} must be a string", key));
    }
    if (it != body->end()) *field = it->get<std::string>();
  }
  // The result pairs the device with a flag for a new registration: a first registration is 201,
  // and a repeat (which can change the name) is 200.
  auto result =
      svc.state().RegisterDevice(*auth, call.req.get_header_value("X-Device-ID"), request);
  if (!result) return WriteFailure(call, result.error());
  WriteJson(call.res, result->second ? 201 : 200, ToJson(result->first));
}

void HandleDeviceMe(Service& svc, Call& call) {
  std::optional<AuthInfo> auth = svc.Authorize(call);
  if (!auth) return;
  // require_registered is false so that an unregistered device reaches the 404 below instead of a
  // 403.
  auto device = svc.state().CheckDevice(*auth, call.req.get_header_value("X-Device-ID"), false);
  if (!device) return WriteFailure(call, device.error());
  if (!*device) return WriteError(call.res, 404, kErrItemNotFound, "device is not registered");
  WriteJson(call.res, 200, ToJson(**device));
}

void HandleListFolders(Service& svc, Call& call) {
  if (!Admit(svc, call, false)) return;
  std::optional<int64_t> parent;
  int page = 1;
  bool duplicate = false;
  // Both SingleParam calls share one duplicate flag, checked only after both values, so an invalid
  // value is reported before a repeated parameter.
  if (auto p = SingleParam(call.req.params, "parent_id", &duplicate)) {
    parent = ParseId(*p);
    // parent_id 0 is refused; an absent parent_id lists the top level.
    if (!parent || *parent == 0) {
      return WriteError(call.res, 400, kErrInvalidInput, "parent_id must be a positive integer");
    }
  }
  if (auto p = SingleParam(call.req.params, "page", &duplicate)) {
    std::optional<int64_t> n = ParseId(*p);
    // The 1,000,000 cap keeps the cast to int in range; an absent page means 1.
    if (!n || *n < 1 || *n > 1'000'000) {
      return WriteError(call.res, 400, kErrInvalidInput, "page must be a positive integer");
    }
    page = static_cast<int>(*n);
  }
  if (duplicate) return WriteError(call.res, 400, kErrInvalidInput, "duplicate query parameter");
  auto result = svc.state().ListFolders(parent, page);
  if (!result) return WriteFailure(call, result.error());
  ordered_json items = ordered_json::array();
  for (const Folder& f : result->items) items.push_back(ToJson(f));
  // The page number is echoed with has_more, so a client asks for page+1 while has_more is true.
  WriteJson(call.res, 200, {{"items", items}, {"has_more", result->has_more}, {"page", page}});
}

void HandleListMappings(Service& svc, Call& call) {
  if (!Admit(svc, call, true)) return;
  ordered_json list = ordered_json::array();
  // Scoped to the header's device, which Admit has already checked against the token.
  for (const Mapping& m : svc.state().ListMappings(call.req.get_header_value("X-Device-ID"))) {
    list.push_back(ToJson(m));
  }
  WriteJson(call.res, 200, list);
}

void HandleCreateMapping(Service& svc, Call& call) {
  if (!Admit(svc, call, true)) return;
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kRefused);
  if (!body) return;
  auto dir = body->find("directory_id");
  auto name = body->find("name");
  // The id must be a JSON integer, so the string "3" is refused; a string name that is empty is
  // left to CreateMapping, which the tests expect to refuse with 400.
  if (dir == body->end() || !dir->is_number_integer() || dir->get<int64_t>() <= 0) {
    return WriteError(call.res, 400, kErrInvalidInput, "directory_id must be a positive integer");
  }
  if (name == body->end() || !name->is_string()) {
    return WriteError(call.res, 400, kErrInvalidInput, "name must be a string");
  }
  auto result = svc.state().CreateMapping(call.req.get_header_value("X-Device-ID"),
                                          dir->get<int64_t>(), name->get<std::string>());
  if (!result) return WriteFailure(call, result.error());
  WriteJson(call.res, 201, ToJson(*result));
}

void HandlePatchMapping(Service& svc, Call& call) {
  if (!Admit(svc, call, true)) return;
  std::optional<int64_t> id = PathId(call);
  if (!id) return;
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kRefused);
  if (!body) return;
  auto enabled = body->find("enabled");
  if (enabled == body->end() || !enabled->is_boolean()) {
    return WriteError(call.res, 400, kErrInvalidInput, "enabled must be true or false");
  }
  // The header is copied into a local so the string_view handed to State stays valid; passing the
  // device limits the change to that device's mappings.
  std::string device = call.req.get_header_value("X-Device-ID");
  auto result = svc.state().SetMappingEnabled(std::string_view(device), *id, enabled->get<bool>());
  if (!result) return WriteFailure(call, result.error());
  WriteJson(call.res, 200, ToJson(*result));
}

void HandleDeleteMapping(Service& svc, Call& call) {
  if (!Admit(svc, call, true)) return;
  std::optional<int64_t> id = PathId(call);
  if (!id) return;
  std::string device = call.req.get_header_value("X-Device-ID");
  // Same device scoping as patching, so another device's id or a second delete of the same id
  // gives an error from State (404 in the tests).
  auto result = svc.state().DeleteMapping(std::string_view(device), *id);
  if (!result) return WriteFailure(call, result.error());
  call.res.status = 204;
}

}  // namespace

void RegisterApiRoutes(Service& svc, httplib::Server& http) {
  svc.Get(http, "/api/v1/me", [&svc](Call& c) { HandleMe(svc, c); });
  svc.Post(http, "/api/v1/sync/devices", [&svc](Call& c) { HandleRegisterDevice(svc, c); });
  svc.Get(http, "/api/v1/sync/devices/me", [&svc](Call& c) { HandleDeviceMe(svc, c); });
  svc.Get(http, "/api/v1/sync/folders", [&svc](Call& c) { HandleListFolders(svc, c); });
  svc.Get(http, "/api/v1/sync/mappings", [&svc](Call& c) { HandleListMappings(svc, c); });
  svc.Post(http, "/api/v1/sync/mappings", [&svc](Call& c) { HandleCreateMapping(svc, c); });
  // Mapping ids come from the \d+ capture read by PathId.
  svc.Patch(http, R"(/api/v1/sync/mappings/(\d+))",
            [&svc](Call& c) { HandlePatchMapping(svc, c); });
  svc.Delete(http, R"(/api/v1/sync/mappings/(\d+))",
             [&svc](Call& c) { HandleDeleteMapping(svc, c); });
}

}  // namespace tarvel::devserver
