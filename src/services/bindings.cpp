#include "services/bindings.h"

#include <limits>

#include "services/folder_json.h"

namespace tarvel::services {
namespace {

using nlohmann::ordered_json;

// The JSON answer of a method without a result.
base::Result<ordered_json> Done(const base::Status& status) {
  if (!status) return base::Fail(status.error());
  return ordered_json();
}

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
      {{"BeginLogin",
        [service](const nlohmann::json& args,
                  const base::Context& ctx) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("BeginLogin", args, 1));
          TARVEL_ASSIGN_OR_RETURN(std::string address, in.String(0, "server address"));
          return Done(service->BeginLogin(ctx, address));
        }},
       {"GetAuthState",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("GetAuthState", args, 0));
          return ToJson(service->GetAuthState());
        }},
       {"Logout",
        [service](const nlohmann::json& args,
                  const base::Context& ctx) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("Logout", args, 0));
          return Done(service->Logout(ctx));
        }}}};
}

BoundService Bind(std::shared_ptr<MappingService> service) {
  return {
      "MappingService",
      {{"ChooseSourceDirectory",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("ChooseSourceDirectory", args, 0));
          TARVEL_ASSIGN_OR_RETURN(std::string path, service->ChooseSourceDirectory());
          return ordered_json(path);
        }},
       {"ValidateSource",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("ValidateSource", args, 1));
          TARVEL_ASSIGN_OR_RETURN(std::string path, in.String(0, "path"));
          return Done(service->ValidateSource(path));
        }},
       {"ListRemoteFolders",
        [service](const nlohmann::json& args,
                  const base::Context& ctx) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("ListRemoteFolders", args, 2));
          TARVEL_ASSIGN_OR_RETURN(std::optional<int64_t> parent, in.OptionalInt(0, "parent id"));
          TARVEL_ASSIGN_OR_RETURN(int64_t page, in.IntIn(1, "page", std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
          TARVEL_ASSIGN_OR_RETURN(remoteapi::FolderPage folders,
                                  service->ListRemoteFolders(ctx, parent, static_cast<int>(page)));
          return ToJson(folders);
        }},
       {"ListMappings",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("ListMappings", args, 0));
          TARVEL_ASSIGN_OR_RETURN(std::vector<MappingView> views, service->ListMappings());
          return JsonList(views);
        }},
       {"CreateMapping",
        [service](const nlohmann::json& args,
                  const base::Context& ctx) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("CreateMapping", args, 4));
          TARVEL_ASSIGN_OR_RETURN(std::string name, in.String(0, "name"));
          TARVEL_ASSIGN_OR_RETURN(std::string source, in.String(1, "source path"));
          TARVEL_ASSIGN_OR_RETURN(int64_t directory, in.Int(2, "directory id"));
          TARVEL_ASSIGN_OR_RETURN(std::string folder_name, in.String(3, "remote folder name"));
          TARVEL_ASSIGN_OR_RETURN(
              int64_t id, service->CreateMapping(ctx, name, source, directory, folder_name));
          return ordered_json(id);
        }},
       {"SetPaused",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("SetPaused", args, 2));
          TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
          TARVEL_ASSIGN_OR_RETURN(bool paused, in.Bool(1, "paused"));
          return Done(service->SetPaused(id, paused));
        }},
       {"DeleteMapping",
        [service](const nlohmann::json& args,
                  const base::Context& ctx) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("DeleteMapping", args, 1));
          TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
          return Done(service->DeleteMapping(ctx, id));
        }},
       {"ScanNow",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_ASSIGN_OR_RETURN(CallArgs in, CallArgs::Expect("ScanNow", args, 1));
          TARVEL_ASSIGN_OR_RETURN(int64_t id, in.Int(0, "id"));
          return Done(service->ScanNow(id));
        }}}};
}

BoundService Bind(std::shared_ptr<SyncService> service) {
  return {
      "SyncService",
      {{"GetStatuses",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("GetStatuses", args, 0));
          return JsonList(service->GetStatuses());
        }}}};
}

BoundService Bind(std::shared_ptr<SystemService> service) {
  return {
      "SystemService",
      {{"GetAppInfo",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("GetAppInfo", args, 0));
          return ToJson(service->GetAppInfo());
        }},
       {"GetIdentity",
        [service](const nlohmann::json& args,
                  const base::Context& ctx) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("GetIdentity", args, 0));
          return ToJson(service->GetIdentity(ctx));
        }},
       {"ClearIdentity",
        [service](const nlohmann::json& args, const base::Context&) -> base::Result<ordered_json> {
          TARVEL_RETURN_IF_ERROR(CallArgs::Expect("ClearIdentity", args, 0));
          service->ClearIdentity();
          return ordered_json();
        }}}};
}

}  // namespace tarvel::services
