/*
 * Turns the dev server's records into JSON for responses and state snapshots, and maps
 * AuthorizeMode to and from its names. Each ToJson overload builds an ordered_json, so keys come
 * out in the order written here. Timestamps go through FormatTrimmedUTC, and absent optional
 * fields become explicit nulls, so every key is always present. ToJson(Snapshot) builds its output
 * from the other overloads.
 */
#include "devserver/records.h"

#include "base/timefmt.h"

namespace tarvel::devserver {

using nlohmann::ordered_json;

namespace {

ordered_json OptionalTime(const std::optional<base::TimePoint>& t) {
  // Absent times become JSON null instead of a missing key.
  if (!t) return nullptr;
  return base::FormatTrimmedUTC(*t);
}

}  // namespace

std::string_view AuthorizeModeName(AuthorizeMode mode) {
  switch (mode) {
    case AuthorizeMode::kManual:
      return "manual";
    case AuthorizeMode::kApprove:
      return "approve";
    case AuthorizeMode::kDeny:
      return "deny";
  }
  // Reached only for a value outside the three enumerators; such a value is reported as manual.
  return "manual";
}

std::optional<AuthorizeMode> ParseAuthorizeMode(std::string_view name) {
  // Matching is exact and case-sensitive. Every name AuthorizeModeName returns parses back to the
  // same mode.
  if (name == "manual") return AuthorizeMode::kManual;
  if (name == "approve") return AuthorizeMode::kApprove;
  if (name == "deny") return AuthorizeMode::kDeny;
  return std::nullopt;
}

ordered_json ToJson(const Device& d) {
  return {{"id", d.id},
          {"user_id", d.user_id},
          {"name", d.name},
          {"platform", d.platform},
          {"app_version", d.app_version},
          {"revoked_at", OptionalTime(d.revoked_at)},
          {"created_at", base::FormatTrimmedUTC(d.created_at)},
          {"last_seen_at", base::FormatTrimmedUTC(d.last_seen_at)}};
}

ordered_json ToJson(const Folder& f) {
  ordered_json j = {{"id", f.id}, {"name", f.name}};
  // The ternaries write null for an empty optional rather than leaving the key out.
  j["parent_id"] = f.parent_id ? ordered_json(*f.parent_id) : ordered_json(nullptr);
  j["document_type_name"] =
      f.document_type_name ? ordered_json(*f.document_type_name) : ordered_json(nullptr);
  j["can_create_subfolders"] = f.can_create_subfolders;
  j["accepts_documents"] = f.accepts_documents;
  return j;
}

ordered_json ToJson(const Mapping& m) {
  return {{"id", m.id},
          {"device_id", m.device_id},
          {"directory_id", m.directory_id},
          {"name", m.name},
          {"enabled", m.enabled},
          {"created_at", base::FormatTrimmedUTC(m.created_at)}};
}

ordered_json ToJson(const Document& d) {
  return {{"id", d.id},
          {"directory_id", d.directory_id},
          {"mapping_id", d.mapping_id},
          {"device_id", d.device_id},
          {"name", d.name},
          {"relative_path", d.relative_path},
          {"file_id", d.file_id},
          {"size", d.size},
          {"sha256", d.sha256},
          {"source_modified_at", d.source_modified_at},
          {"idempotency_key", d.idempotency_key},
          {"versions", d.versions},
          {"created_at", base::FormatTrimmedUTC(d.created_at)},
          {"updated_at", base::FormatTrimmedUTC(d.updated_at)}};
}

ordered_json ToJson(const StoredFile& f) {
  return {{"id", f.id},
          {"document_id", f.document_id},
          {"size", f.size},
          {"sha256", f.sha256},
          {"filename", f.filename},
          {"idempotency_key", f.idempotency_key},
          {"stored_at", base::FormatTrimmedUTC(f.stored_at)}};
}

ordered_json ToJson(const IdempotencyRecord& r) {
  return {{"key", r.key},
          {"device_id", r.device_id},
          {"mapping_id", r.mapping_id},
          {"relative_path", r.relative_path},
          {"sha256", r.sha256},
          {"size", r.size},
          {"status", r.status},
          {"body", r.body}};
}

// This is the token endpoint's success body. The tests read token_type "Bearer" and expires_in in
// seconds from it.
ordered_json ToJson(const TokenSet& t) {
  return {{"access_token", t.access_token},
          {"token_type", t.token_type},
          {"expires_in", t.expires_in},
          {"refresh_token", t.refresh_token},
          {"scope", t.scope}};
}

ordered_json ToJson(const RequestLogEntry& e) {
  return {{"seq", e.seq},
          {"method", e.method},
          {"path", e.path},
          {"query", e.query},
          {"status", e.status},
          {"device_id", e.device_id},
          {"idempotency_key", e.idempotency_key},
          {"authorized", e.authorized},
          {"fault_id", e.fault_id},
          {"dropped", e.dropped}};
}

ordered_json ToJson(const Counters& c) {
  return {{"requests", c.requests},
          {"token_requests", c.token_requests},
          {"token_errors", c.token_errors},
          {"revocations", c.revocations},
          {"upload_requests", c.upload_requests},
          {"uploads_stored", c.uploads_stored},
          {"uploads_deduplicated", c.uploads_deduplicated},
          {"uploads_replayed", c.uploads_replayed},
          {"uploads_rejected", c.uploads_rejected},
          {"upload_attempts", c.upload_attempts},
          {"faults_fired", c.faults_fired}};
}

ordered_json ToJson(const Settings& s) {
  // The mode is written as its name, so it parses back with ParseAuthorizeMode. The durations are
  // written with count(), so their numbers are in each duration type's own units.
  return {{"authorize_mode", AuthorizeModeName(s.authorize_mode)},
          {"access_token_lifetime_s", s.access_token_lifetime.count()},
          {"refresh_token_lifetime_s", s.refresh_token_lifetime.count()},
          {"code_lifetime_s", s.code_lifetime.count()},
          {"folder_page_size", s.folder_page_size},
          {"blocked_extensions", s.blocked_extensions}};
}

ordered_json ToJson(const Snapshot& s) {
  ordered_json j;
  j["settings"] = ToJson(s.settings);
  // A generic lambda, so each call picks the ToJson overload for the element type. An empty
  // collection gives [] instead of null.
  auto list = [](const auto& items) {
    ordered_json a = ordered_json::array();
    for (const auto& item : items) a.push_back(ToJson(item));
    return a;
  };
  j["devices"] = list(s.devices);
  j["folders"] = list(s.folders);
  j["mappings"] = list(s.mappings);
  j["documents"] = list(s.documents);
  j["files"] = list(s.files);
  j["counters"] = ToJson(s.counters);
  // active_grants is written as given, with no conversion.
  j["active_grants"] = s.active_grants;
  return j;
}

}  // namespace tarvel::devserver
