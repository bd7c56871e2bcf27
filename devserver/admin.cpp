// The /_dev/ admin API: fault injection, server-side changes a test needs
// (revoked devices, disabled or deleted mappings, folders, token lifetimes)
// and the state for assertions. Loopback only, like everything else here.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "devserver/http_util.h"
#include "devserver/request_input.h"
#include "devserver/routes.h"

namespace tarvel::devserver {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Serves the loopback-only test-control routes under /_dev/, where each handler reads or changes
// the Service's State, Settings or fault list and answers with JSON built by the ToJson overloads.
// Request bodies go through JsonObjectBody with an empty body read as {}. nlohmann type errors are
// caught and answered as 400 ERR_INVALID_INPUT, while State failures keep their own status and
// code. RegisterAdminRoutes binds the handlers to paths, and every lambda holds references to the
// Service or its State, so both must outlive the httplib server. Stored files are streamed
// straight from data_dir/files/<id>.
ordered_json FaultList(Service& svc) {
  ordered_json list = ordered_json::array();
  for (const FaultEntry& e : svc.faults().List()) list.push_back(ToJson(e));
  return list;
}

// The fault list is set after the snapshot is serialized, so it overwrites any "faults" key from
// Snap(); /_dev/faults returns the same array on its own.
void HandleState(Service& svc, Call& call) {
  ordered_json j = ToJson(svc.state().Snap());
  j["faults"] = FaultList(svc);
  WriteJson(call.res, 200, j);
}

void HandleRequests(Service& svc, Call& call) {
  ordered_json list = ordered_json::array();
  // Entries keep the order RecentRequests gives them; the admin test treats the last element as
  // the most recent request.
  for (const RequestLogEntry& e : svc.state().RecentRequests()) list.push_back(ToJson(e));
  WriteJson(call.res, 200, list);
}

void HandleAddFault(Service& svc, Call& call) {
  // kEmptyObject makes a bodiless POST act as {}; when JsonObjectBody yields nothing the handler
  // just returns.
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kEmptyObject);
  if (!body) return;
  // FaultRuleFromJson does all rule validation; the admin test expects an unknown action, status
  // 42, probability 2 and a delay with phase "after" to end here as 400, with no rule added.
  std::expected<FaultRule, std::string> rule = FaultRuleFromJson(*body);
  if (!rule) return WriteError(call.res, 400, kErrInvalidInput, rule.error());
  // Add returns the new rule's id, which DELETE /_dev/faults/<id> takes.
  int64_t id = svc.faults().Add(*rule);
  WriteJson(call.res, 201, {{"id", id}});
}

void HandleSetSettings(Service& svc, Call& call) {
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kEmptyObject);
  if (!body) return;
  // Edits a copy of the current settings, so keys absent from the body keep their values and
  // nothing is stored until the range checks below pass.
  Settings s = svc.state().GetSettings();
  try {
    if (body->contains("authorize_mode")) {
      // get<std::string>() throws json::exception for a non-string value, which the catch below
      // turns into 400.
      auto mode = ParseAuthorizeMode(body->at("authorize_mode").get<std::string>());
      if (!mode) {
        return WriteError(call.res, 400, kErrInvalidInput,
                          "authorize_mode must be manual, approve or deny");
      }
      s.authorize_mode = *mode;
    }
    // Sets a whole-second lifetime only when its key is present; e.g. {"access_token_lifetime_s":
    // 7} sets 7s, which the admin test then sees as expires_in 7 on a minted token.
    auto seconds = [&](const char* key, std::chrono::seconds& field) {
      if (body->contains(key)) field = std::chrono::seconds(body->at(key).get<int64_t>());
    };
    seconds("access_token_lifetime_s", s.access_token_lifetime);
    seconds("refresh_token_lifetime_s", s.refresh_token_lifetime);
    seconds("code_lifetime_s", s.code_lifetime);
    if (body->contains("folder_page_size")) s.folder_page_size = body->at("folder_page_size");
    if (body->contains("blocked_extensions")) {
      s.blocked_extensions = body->at("blocked_extensions").get<std::vector<std::string>>();
    }
    // The seed goes straight to the fault list rather than into Settings.
    if (body->contains("seed")) svc.faults().Reseed(body->at("seed").get<uint64_t>());
  } catch (const json::exception& e) {
    return WriteError(call.res, 400, kErrInvalidInput, e.what());
  }
  // Checked after parsing, so a zero or negative value from any key, e.g. folder_page_size 0,
  // rejects the request and leaves the stored settings as they were.
  if (s.folder_page_size < 1 || s.access_token_lifetime.count() < 1 ||
      s.refresh_token_lifetime.count() < 1 || s.code_lifetime.count() < 1) {
    return WriteError(call.res, 400, kErrInvalidInput, "lifetimes and page size must be positive");
  }
  svc.state().SetSettings(s);
  // The reply is the merged settings, so a partial update still shows every field.
  WriteJson(call.res, 200, ToJson(s));
}

void HandleAddFolder(Service& svc, Call& call) {
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kEmptyObject);
  if (!body) return;
  Folder f;
  try {
    // value() supplies defaults for absent keys but throws on a present key of the wrong type,
    // which lands in the catch below.
    f.name = body->value("name", "");
    // A missing or JSON null parent_id leaves f.parent_id at its default.
    if (body->contains("parent_id") && !body->at("parent_id").is_null()) {
      f.parent_id = body->at("parent_id").get<int64_t>();
    }
    if (body->contains("document_type_name") && !body->at("document_type_name").is_null()) {
      f.document_type_name = body->at("document_type_name").get<std::string>();
    }
    // Absent flags default to true, so a folder from {"name": ...} alone takes documents and
    // subfolders.
    f.accepts_documents = body->value("accepts_documents", true);
    f.can_create_subfolders = body->value("can_create_subfolders", true);
  } catch (const json::exception& e) {
    return WriteError(call.res, 400, kErrInvalidInput, e.what());
  }
  // AddFolder's error carries its own HTTP status, code and message, passed through unchanged.
  auto result = svc.state().AddFolder(f);
  if (!result) {
    return WriteError(call.res, result.error().status, result.error().code, result.error().message);
  }
  WriteJson(call.res, 201, ToJson(*result));
}

void HandleMintTokens(Service& svc, Call& call) {
  std::optional<json> body = JsonObjectBody(call, EmptyBody::kEmptyObject);
  if (!body) return;
  std::string device_id, scope;
  try {
    // An absent device_id mints tokens bound to the empty device id; scope defaults to "sync
    // profile".
    device_id = body->value("device_id", "");
    scope = body->value("scope", "sync profile");
  } catch (const json::exception& e) {
    return WriteError(call.res, 400, kErrInvalidInput, e.what());
  }
  WriteJson(call.res, 200, ToJson(svc.state().MintTokens(device_id, scope)));
}

void HandleFileContent(Service& svc, Call& call) {
  std::optional<int64_t> id = PathId(call);
  if (!id) return;
  // The id comes from the \d+ path match, so the file name is digits only; a missing or unopenable
  // file gives 404.
  std::filesystem::path path = svc.config().data_dir / "files" / std::to_string(*id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WriteError(call.res, 404, kErrItemNotFound, "no such file");
  // The descriptor is owned by a shared_ptr held by the provider lambda, so it is closed when the
  // last copy of that lambda is destroyed, whether or not the body finished.
  auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  call.res.set_chunked_content_provider("application/octet-stream",
                                        [shared_fd](size_t, httplib::DataSink& sink) {
                                          // The offset argument is ignored: each call reads the
                                          // next 64 KiB from the descriptor's own position, so the
                                          // body is the file in order. A read error returns false
                                          // to stop the response, and end of file calls
                                          // sink.done().
                                          char buf[64 * 1024];
                                          ssize_t n = ::read(*shared_fd, buf, sizeof(buf));
                                          if (n < 0) return false;
                                          if (n == 0) {
                                            sink.done();
                                            return true;
                                          }
                                          // Returning sink.write's result stops further calls once
                                          // a write to the client fails.
                                          return sink.write(buf, static_cast<size_t>(n));
                                        });
}

void NotFound(Call& call, const std::string& what) {
  WriteError(call.res, 404, kErrItemNotFound, what + " not found");
}

}  // namespace

// The lambdas capture svc or st by reference; st is the State reference taken once here.
void RegisterAdminRoutes(Service& svc, httplib::Server& http) {
  State& st = svc.state();
  svc.Get(http, "/_dev/state", [&svc](Call& c) { HandleState(svc, c); });
  svc.Get(http, "/_dev/requests", [&svc](Call& c) { HandleRequests(svc, c); });
  // Reset and the other bodiless actions answer 204 with no body.
  svc.Post(http, "/_dev/counters/reset", [&st](Call& c) {
    st.ResetCounters();
    c.res.status = 204;
  });

  svc.Get(http, "/_dev/faults", [&svc](Call& c) { WriteJson(c.res, 200, FaultList(svc)); });
  svc.Post(http, "/_dev/faults", [&svc](Call& c) { HandleAddFault(svc, c); });
  svc.Delete(http, "/_dev/faults", [&svc](Call& c) {
    svc.faults().Clear();
    c.res.status = 204;
  });
  // Removing an unknown id is 404, so deleting the same fault twice gives 204 then 404.
  svc.Delete(http, R"(/_dev/faults/(\d+))", [&svc](Call& c) {
    std::optional<int64_t> id = PathId(c);
    if (!id) return;
    if (!svc.faults().Remove(*id)) return NotFound(c, "fault");
    c.res.status = 204;
  });

  svc.Get(http, "/_dev/settings",
          [&st](Call& c) { WriteJson(c.res, 200, ToJson(st.GetSettings())); });
  svc.Post(http, "/_dev/settings", [&svc](Call& c) { HandleSetSettings(svc, c); });

  // The device id is any path segment without a slash, passed as a string; a false result from
  // RevokeDevice means no such device.
  svc.Post(http, R"(/_dev/devices/([^/]+)/revoke)", [&st](Call& c) {
    if (!st.RevokeDevice(c.req.matches[1].str())) return NotFound(c, "device");
    c.res.status = 204;
  });

  // Builds the enable and disable handlers. std::nullopt as the device lets this route reach a
  // mapping of any device, where the API routes pass the caller's X-Device-ID.
  auto set_enabled = [&st](bool enabled) {
    return [&st, enabled](Call& c) {
      std::optional<int64_t> id = PathId(c);
      if (!id) return;
      auto m = st.SetMappingEnabled(std::nullopt, *id, enabled);
      if (!m) return NotFound(c, "mapping");
      WriteJson(c.res, 200, ToJson(*m));
    };
  };
  svc.Post(http, R"(/_dev/mappings/(\d+)/disable)", set_enabled(false));
  svc.Post(http, R"(/_dev/mappings/(\d+)/enable)", set_enabled(true));
  // Deletion likewise passes no device, so any device's mapping can be removed.
  svc.Delete(http, R"(/_dev/mappings/(\d+))", [&st](Call& c) {
    std::optional<int64_t> id = PathId(c);
    if (!id) return;
    if (!st.DeleteMapping(std::nullopt, *id)) return NotFound(c, "mapping");
    c.res.status = 204;
  });

  svc.Post(http, "/_dev/folders", [&svc](Call& c) { HandleAddFolder(svc, c); });
  svc.Delete(http, R"(/_dev/folders/(\d+))", [&st](Call& c) {
    std::optional<int64_t> id = PathId(c);
    if (!id) return;
    if (!st.DeleteFolder(*id)) return NotFound(c, "folder");
    c.res.status = 204;
  });

  svc.Post(http, "/_dev/tokens", [&svc](Call& c) { HandleMintTokens(svc, c); });
  // Per the admin test, access tokens then fail with ERR_UNAUTHORIZED while refresh still works;
  // revoke-all below also makes refresh fail with invalid_grant.
  svc.Post(http, "/_dev/tokens/expire-access", [&st](Call& c) {
    st.ExpireAccessTokens();
    c.res.status = 204;
  });
  svc.Post(http, "/_dev/tokens/revoke-all", [&st](Call& c) {
    st.RevokeAllGrants();
    c.res.status = 204;
  });

  svc.Get(http, R"(/_dev/files/(\d+)/content)", [&svc](Call& c) { HandleFileContent(svc, c); });
}

}  // namespace tarvel::devserver
