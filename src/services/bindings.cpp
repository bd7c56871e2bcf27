/*
 * Exposes each service to the front end as a named BoundService table of methods. Each entry is
 * built by Method, which checks the JSON argument array against a fixed count through
 * CallArgs::Expect. It then runs a body that reads arguments by position, calls the shared service
 * and converts the answer to ordered JSON. Done turns a bare Status into JSON null or an error.
 * JsonList maps vectors through the ToJson overloads. Each lambda captures the service shared_ptr,
 * so every service lives as long as its table.
 */
#include "services/bindings.h"

#include <limits>

#include "services/folder_json.h"

namespace tarvel::services {
namespace {

using nlohmann::ordered_json;
using Body = std::function<base::Result<ordered_json>(const CallArgs& in, const base::Context&)>;

// A method taking `count` arguments, named once for its table entry and its
// argument errors.
BoundMethod Method(std::string name, size_t count, Body body) {
  // The capture copies name before the return below moves it, so both the handler and the table
  // entry hold it.
  MethodHandler call = [name, count, body = std::move(body)](
                           const nlohmann::json& args,
                           const base::Context& ctx) -> base::Result<ordered_json> {
    // A wrong count or malformed argument list fails here, naming the method, and the body never
    // runs.
    TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect(name, args, count));
    return body(in, ctx);
  };
  return {std::move(name), std::move(call)};
}

// Sets only the WaitsForUser flag. In this file that flag is used only for ChooseSourceDirectory.
BoundMethod WaitingForUser(BoundMethod method) {
  method.WaitsForUser = true;
  return method;
}

// The JSON answer of a method without a result.
base::Result<ordered_json> Done(const base::Status& status) {
  // A failed status becomes an error result. A success answers a default ordered_json, which is
  // JSON null.
  if (!status) return base::Fail(status.error());
  return ordered_json();
}

// Needs a ToJson overload for T. An empty vector gives an empty JSON array, not null.
template <typename T>
ordered_json JsonList(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

BoundService Bind(std::shared_ptr<AuthService> service) {
  return {
      "AuthService",
      {Method(
           "BeginLogin", 1,
           [service](const CallArgs& in, const base::Context& ctx) -> base::Result<ordered_json> {
             // The label "server address" appears in the error when argument 0 is not a string.
             TARVEL_ASSIGN_OR_RETURN(std::string address, in.String(0, "server address"));
             return Done(service->BeginLogin(ctx, address));
           }),
       Method("GetAuthState", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                return ToJson(service->GetAuthState());
              }),
       Method("Logout", 0,
              [service](const CallArgs&, const base::Context& ctx) -> base::Result<ordered_json> {
                return Done(service->Logout(ctx));
              }),
       Method("CancelLogin", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                // CancelLogin returns nothing, so this call always answers null.
                service->CancelLogin();
                return ordered_json();
              })}};
}

BoundService Bind(std::shared_ptr<MappingService> service) {
  return {
      "MappingService",
      {WaitingForUser(Method(
           "ChooseSourceDirectory", 0,
           [service](const CallArgs&, const base::Context& ctx) -> base::Result<ordered_json> {
             TARVEL_ASSIGN_OR_RETURN(std::string path, service->ChooseSourceDirectory(ctx));
             return ordered_json(path);
           })),
       Method("ValidateSource", 1,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(std::string path, in.String(0, "path"));
                return Done(service->ValidateSource(path));
              }),
       Method(
           "ListRemoteFolders", 2,
           [service](const CallArgs& in, const base::Context& ctx) -> base::Result<ordered_json> {
             // Argument 0 may be absent or empty, and is then passed on as nullopt.
             TARVEL_ASSIGN_OR_RETURN(std::optional<int64_t> parent, in.OptionalInt(0, "parent id"));
             // Limits the page to the int range so the static_cast below cannot truncate. For
             // example, 3000000000 is refused here instead of wrapping.
             TARVEL_ASSIGN_OR_RETURN(int64_t page,
                                     in.IntIn(1, "page", std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
             TARVEL_ASSIGN_OR_RETURN(
                 remoteapi::FolderPage folders,
                 service->ListRemoteFolders(ctx, parent, static_cast<int>(page)));
             return ToJson(folders);
           }),
       Method("ListMappings", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(std::vector<MappingView> views, service->ListMappings());
                // Maps each MappingView through its ToJson, giving an empty array when there are
                // none.
                return JsonList(views);
              }),
       Method(
           "CreateMapping", 4,
           [service](const CallArgs& in, const base::Context& ctx) -> base::Result<ordered_json> {
             TARVEL_ASSIGN_OR_RETURN(std::string name, in.String(0, "name"));
             TARVEL_ASSIGN_OR_RETURN(std::string source, in.String(1, "source path"));
             TARVEL_ASSIGN_OR_RETURN(int64_t directory, in.Int(2, "directory id"));
             TARVEL_ASSIGN_OR_RETURN(std::string folder_name, in.String(3, "remote folder name"));
             // Arguments are read in the order name, source, directory id, folder name, and the
             // new mapping's id is answered as a JSON number.
             TARVEL_ASSIGN_OR_RETURN(
                 int64_t id, service->CreateMapping(ctx, name, source, directory, folder_name));
             return ordered_json(id);
           }),
       Method("SetPaused", 2,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
                TARVEL_ASSIGN_OR_RETURN(bool paused, in.Bool(1, "paused"));
                return Done(service->SetPaused(id, paused));
              }),
       Method(
           "DeleteMapping", 1,
           [service](const CallArgs& in, const base::Context& ctx) -> base::Result<ordered_json> {
             TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
             return Done(service->DeleteMapping(ctx, id));
           }),
       Method("ScanNow", 1,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
                return Done(service->ScanNow(id));
              }),
       Method("ListProblems", 1,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
                TARVEL_ASSIGN_OR_RETURN(std::vector<queue::Problem> problems,
                                        service->ListProblems(id));
                return JsonList(problems);
              }),
       Method("RetryFile", 2,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
                TARVEL_ASSIGN_OR_RETURN(int64_t file, in.Int(1, "file id"));
                // RetryFile and RetryAll share RetryFailed. This one passes a single file id,
                // while RetryAll passes nullopt.
                return Done(service->RetryFailed(id, file));
              }),
       Method("RetryAll", 1,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
                return Done(service->RetryFailed(id, std::nullopt));
              })}};
}

// Three methods that read or change sync status and the global pause flag.
BoundService Bind(std::shared_ptr<SyncService> service) {
  return {
      "SyncService",
      {Method("GetStatuses", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                return JsonList(service->GetStatuses());
              }),
       Method("GetPausedAll", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                // Answers the flag as a JSON boolean.
                return ordered_json(service->GetPausedAll());
              }),
       Method("SetPausedAll", 1,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(bool paused, in.Bool(0, "paused"));
                return Done(service->SetPausedAll(paused));
              })}};
}

// These methods cover app info, identity and start-at-login. Only GetIdentity passes the call
// context on to the service.
BoundService Bind(std::shared_ptr<SystemService> service) {
  return {
      "SystemService",
      {Method("GetAppInfo", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                return ToJson(service->GetAppInfo());
              }),
       Method("GetIdentity", 0,
              [service](const CallArgs&, const base::Context& ctx) -> base::Result<ordered_json> {
                return ToJson(service->GetIdentity(ctx));
              }),
       Method("ClearIdentity", 0,
              [service](const CallArgs&, const base::Context&) -> base::Result<ordered_json> {
                // ClearIdentity returns nothing, so this call always answers null.
                service->ClearIdentity();
                return ordered_json();
              }),
       Method("SetStartAtLogin", 1,
              [service](const CallArgs& in, const base::Context&) -> base::Result<ordered_json> {
                TARVEL_ASSIGN_OR_RETURN(bool enabled, in.Bool(0, "enabled"));
                // The label "enabled" names argument 0 in a type error. A failed status becomes an
                // error result through Done.
                return Done(service->SetStartAtLogin(enabled));
              })}};
}

}  // namespace tarvel::services
