/*
 * Holds the dev server's whole in-memory model behind one mutex, mu_: OAuth requests, codes,
 * grants and tokens; devices, folders, mappings, documents, stored files and upload idempotency
 * records; plus counters and a request log. Every public method takes mu_, and the *Locked helpers
 * expect the caller to hold it already. Methods that change persisted data set dirty_.
 * SerializeIfDirty turns that data into JSON and clears the flag, and LoadOrSeed reads the same
 * JSON back or seeds a folder tree. Access tokens, codes, pending authorizations, counters and the
 * log are never written out, so after a reload only refresh tokens and grants carry sign-ins over.
 */
#include "devserver/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/timefmt.h"
#include "devserver/crypto.h"

namespace tarvel::devserver {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Upper bound on log_; once a 2001st entry arrives, LogRequest drops the oldest.
constexpr size_t kRequestLogSize = 2000;
// PruneLocked only sweeps a map once it holds at least this many entries, so small maps keep
// expired records until they grow.
constexpr size_t kPruneThreshold = 4096;
// Written as "version" by SerializeIfDirty; LoadOrSeed refuses any file whose version differs.
constexpr int kStateVersion = 1;

// Tokens and codes are kept only under their SHA-256 hex, so every lookup hashes the presented
// value first and the maps never hold the raw secret.
std::string Hash(std::string_view token) { return Sha256Hex(token); }

// HTTP 400 with "invalid_grant", the shape every code and refresh-token rejection below uses.
OAuthFailure InvalidGrant(std::string description) {
  return {400, "invalid_grant", std::move(description)};
}

ApiFailure Fail(int status, const char* code, std::string message) {
  return {status, code, std::move(message)};
}

// Compares from the end, byte by byte, ignoring ASCII case; e.g. "Scan.PDF" ends with ".pdf". A
// suffix longer than the text gives false, and an empty suffix matches anything, which is why
// CompleteUpload skips empty entries.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// Keeps what follows the last '/': "a/b/c.txt" gives "c.txt", "c.txt" stays as is, and a trailing
// slash gives an empty name.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Format used for every persisted time; ParseTime reads it back.
std::string TimeText(base::TimePoint t) { return base::FormatFixedUTC(t); }

// Throws on a non-string or unparseable value; LoadOrSeed catches it and reports the whole load as
// failed.
base::TimePoint ParseTime(const json& j) {
  auto t = base::ParseRFC3339(j.get<std::string>());
  if (!t) throw std::runtime_error("bad time " + j.get<std::string>());
  return *t;
}

}  // namespace

// Uploaded files are moved under data_dir/files. settings_ is a copy of the Settings part of
// config, so later SetSettings calls leave config unchanged.
State::State(const Config& config, base::Clock& clock)
    : files_dir_(config.data_dir / "files"),
      user_full_name_(config.user_full_name),
      user_email_(config.user_email),
      clock_(clock),
      settings_(static_cast<const Settings&>(config)) {}

// ---------------------------------------------------------------------------
// Persistence

std::pair<ordered_json, bool> State::SerializeIfDirty() {
  std::lock_guard lock(mu_);
  // The flag is cleared under the same lock that reads the data, so any change made after this
  // call marks the state dirty again and the next call picks it up.
  if (!dirty_) return {ordered_json(), false};
  dirty_ = false;
  ordered_json j;
  j["version"] = kStateVersion;
  // Id counters are saved so that ids handed out after a restart don't collide with restored ones.
  j["next_ids"] = {{"grant", next_grant_id_},
                   {"folder", next_folder_id_},
                   {"mapping", next_mapping_id_},
                   {"document", next_document_id_},
                   {"file", next_file_id_}};
  // ToJson's trimmed UTC times carry every digit, so they restore exactly.
  auto list = [](const auto& map) {
    // Uses each record type's ToJson overload; LoadOrSeed parses the same field names field by
    // field.
    ordered_json a = ordered_json::array();
    for (const auto& [id, v] : map) a.push_back(ToJson(v));
    return a;
  };
  j["devices"] = list(devices_);
  j["folders"] = list(folders_);
  j["mappings"] = list(mappings_);
  j["documents"] = list(documents_);
  j["files"] = list(files_);
  j["idempotency"] = list(idempotency_);
  // Grants and refresh tokens are written inline. Refresh tokens go out keyed by hash, so only
  // hashes reach the file.
  ordered_json grants = ordered_json::array();
  for (const auto& [id, g] : grants_) {
    grants.push_back({{"id", g.id},
                      {"client_id", g.client_id},
                      {"device_id", g.device_id},
                      {"scope", g.scope},
                      {"auth_time", TimeText(g.auth_time)},
                      {"revoked", g.revoked}});
  }
  j["grants"] = grants;
  ordered_json refresh = ordered_json::array();
  for (const auto& [hash, r] : refresh_) {
    refresh.push_back({{"hash", hash},
                       {"grant_id", r.grant_id},
                       {"expires", TimeText(r.expires)},
                       {"rotated", r.rotated}});
  }
  j["refresh_tokens"] = refresh;
  return {std::move(j), true};
}

// A missing file, an empty path, or a failed existence check all lead to seeding instead of an
// error.
base::Status State::LoadOrSeed(const std::filesystem::path& state_file) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (state_file.empty() || !std::filesystem::exists(state_file, ec)) {
    SeedFoldersLocked();
    // A freshly seeded tree is marked dirty so the first SerializeIfDirty writes it out.
    dirty_ = true;
    return {};
  }
  // Reads the whole file into memory before parsing it.
  std::ifstream in(state_file, std::ios::binary);
  if (!in) return base::Fail(fmt::format("load state: cannot open {}", state_file.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  // Any missing key, wrong JSON type or bad time throws inside this block and comes back as a
  // failure naming the file.
  try {
    json j = json::parse(buf.str());
    if (j.at("version").get<int>() != kStateVersion) {
      return base::Fail(fmt::format("load state: unknown version {}", j.at("version").dump()));
    }
    const json& ids = j.at("next_ids");
    // at() throws for a missing counter, so a file without all five counters is rejected.
    next_grant_id_ = ids.at("grant");
    next_folder_id_ = ids.at("folder");
    next_mapping_id_ = ids.at("mapping");
    next_document_id_ = ids.at("document");
    next_file_id_ = ids.at("file");
    for (const json& dj : j.at("devices")) {
      Device d;
      d.id = dj.at("id");
      d.user_id = dj.at("user_id");
      d.name = dj.at("name");
      d.platform = dj.at("platform");
      d.app_version = dj.at("app_version");
      // A null revoked_at means the device is active.
      if (!dj.at("revoked_at").is_null()) d.revoked_at = ParseTime(dj.at("revoked_at"));
      d.created_at = ParseTime(dj.at("created_at"));
      d.last_seen_at = ParseTime(dj.at("last_seen_at"));
      devices_[d.id] = d;
    }
    for (const json& fj : j.at("folders")) {
      Folder f;
      f.id = fj.at("id");
      f.name = fj.at("name");
      // A null parent_id makes the folder top-level, which ListFolders lists when asked for no
      // parent.
      if (!fj.at("parent_id").is_null()) f.parent_id = fj.at("parent_id").get<int64_t>();
      if (!fj.at("document_type_name").is_null()) {
        f.document_type_name = fj.at("document_type_name").get<std::string>();
      }
      f.can_create_subfolders = fj.at("can_create_subfolders");
      f.accepts_documents = fj.at("accepts_documents");
      folders_[f.id] = f;
    }
    for (const json& mj : j.at("mappings")) {
      Mapping m;
      m.id = mj.at("id");
      m.device_id = mj.at("device_id");
      m.directory_id = mj.at("directory_id");
      m.name = mj.at("name");
      m.enabled = mj.at("enabled");
      m.created_at = ParseTime(mj.at("created_at"));
      mappings_[m.id] = m;
    }
    for (const json& dj : j.at("documents")) {
      Document d;
      d.id = dj.at("id");
      d.directory_id = dj.at("directory_id");
      d.mapping_id = dj.at("mapping_id");
      d.device_id = dj.at("device_id");
      d.name = dj.at("name");
      d.relative_path = dj.at("relative_path");
      d.file_id = dj.at("file_id");
      d.size = dj.at("size");
      d.sha256 = dj.at("sha256");
      d.source_modified_at = dj.at("source_modified_at");
      d.idempotency_key = dj.at("idempotency_key");
      d.versions = dj.at("versions");
      d.created_at = ParseTime(dj.at("created_at"));
      d.updated_at = ParseTime(dj.at("updated_at"));
      documents_[d.id] = d;
      // The path index isn't saved; it is rebuilt from each document's directory_id and
      // relative_path so CompleteUpload can find existing documents.
      document_by_path_[{d.directory_id, d.relative_path}] = d.id;
    }
    for (const json& fj : j.at("files")) {
      StoredFile f;
      f.id = fj.at("id");
      f.document_id = fj.at("document_id");
      f.size = fj.at("size");
      f.sha256 = fj.at("sha256");
      f.filename = fj.at("filename");
      f.idempotency_key = fj.at("idempotency_key");
      f.stored_at = ParseTime(fj.at("stored_at"));
      files_[f.id] = f;
    }
    for (const json& rj : j.at("idempotency")) {
      IdempotencyRecord r;
      r.key = rj.at("key");
      r.device_id = rj.at("device_id");
      r.mapping_id = rj.at("mapping_id");
      r.relative_path = rj.at("relative_path");
      r.sha256 = rj.at("sha256");
      r.size = rj.at("size");
      r.status = rj.at("status");
      r.body = rj.at("body");
      idempotency_[r.key] = r;
    }
    for (const json& gj : j.at("grants")) {
      Grant g;
      g.id = gj.at("id");
      g.client_id = gj.at("client_id");
      g.device_id = gj.at("device_id");
      g.scope = gj.at("scope");
      g.auth_time = ParseTime(gj.at("auth_time"));
      g.revoked = gj.at("revoked");
      grants_[g.id] = g;
    }
    for (const json& rj : j.at("refresh_tokens")) {
      RefreshRecord r;
      r.grant_id = rj.at("grant_id");
      r.expires = ParseTime(rj.at("expires"));
      r.rotated = rj.at("rotated");
      // The saved hash becomes the key again, so the raw refresh token presented later matches
      // after Hash().
      refresh_[rj.at("hash").get<std::string>()] = r;
    }
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("load state: {}: {}", state_file.string(), e.what()));
  }
  return {};
}

// Builds the default tree of 39 folders. Ids come from next_folder_id_ in call order, so each
// parent exists before its children name it.
void State::SeedFoldersLocked() {
  auto add = [&](std::string name, std::optional<int64_t> parent, std::optional<std::string> type,
                 bool subfolders, bool accepts) {
    // Positional fields: id, name, parent, type name, can_create_subfolders, accepts_documents, in
    // the same order as the lambda's parameters.
    Folder f{next_folder_id_++, std::move(name), parent, std::move(type), subfolders, accepts};
    folders_[f.id] = f;
    return f.id;
  };
  // Archive, Human Resources, Policies and Projects are added with accepts=false, so CreateMapping
  // and CompleteUpload refuse them with 422.
  add("Archive", std::nullopt, std::nullopt, false, false);
  int64_t finance = add("Finance", std::nullopt, "Financial Document", true, true);
  add("Invoices", finance, "Invoice", true, true);
  add("Receipts", finance, "Receipt", false, true);
  int64_t hr = add("Human Resources", std::nullopt, std::nullopt, true, false);
  add("Contracts", hr, "Contract", false, true);
  add("Policies", hr, std::nullopt, false, false);
  int64_t projects = add("Projects", std::nullopt, std::nullopt, true, false);
  for (int i = 1; i <= 30; ++i) {
    // Zero-padded names, "Project 01" to "Project 30", so ListFolders' name sort also puts them in
    // numeric order.
    add(fmt::format("Project {:02d}", i), projects, std::nullopt, true, true);
  }
  add("Shared", std::nullopt, std::nullopt, true, true);
}

Settings State::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Doesn't set dirty_; settings are not part of the serialized state.
void State::SetSettings(const Settings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
}

// ---------------------------------------------------------------------------
// OAuth

std::string State::BeginAuthorization(PendingAuthorization pending) {
  std::lock_guard lock(mu_);
  PruneLocked();
  std::string id = RandomToken(16);
  pending_[id] = std::move(pending);
  return id;
}

// Leaves the entry in place; an expired entry reads as absent but stays until Take or a prune
// removes it.
std::optional<PendingAuthorization> State::PeekAuthorization(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end() || clock_.Now() >= it->second.expires) return std::nullopt;
  return it->second;
}

// Erases before checking expiry, so a request id works at most once, and an expired one is used up
// and reported absent.
std::optional<PendingAuthorization> State::TakeAuthorization(std::string_view request_id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  PendingAuthorization p = std::move(it->second);
  pending_.erase(it);
  if (clock_.Now() >= p.expires) return std::nullopt;
  return p;
}

std::string State::IssueCode(const PendingAuthorization& approved) {
  std::lock_guard lock(mu_);
  std::string code = RandomToken(32);
  CodeRecord rec;
  rec.request = approved;
  // Worked example: with a 60 s lifetime and a code issued at 12:00:00, the code is accepted up to
  // but not including 12:01:00, since ExchangeCode rejects at now >= expires.
  rec.expires = clock_.Now() + settings_.code_lifetime;
  codes_[Hash(code)] = std::move(rec);
  return code;
}

// Caller must hold mu_. Records both new tokens by hash under the grant's id. expires_in is the
// raw count of access_token_lifetime. dirty_ is set because the refresh record is persisted, while
// the access record is not.
TokenSet State::IssueTokensLocked(const Grant& grant) {
  base::TimePoint now = clock_.Now();
  TokenSet t;
  t.access_token = RandomToken(32);
  t.refresh_token = RandomToken(32);
  t.expires_in = settings_.access_token_lifetime.count();
  t.scope = grant.scope;
  access_[Hash(t.access_token)] = {grant.id, now + settings_.access_token_lifetime};
  refresh_[Hash(t.refresh_token)] = {grant.id, now + settings_.refresh_token_lifetime, false};
  dirty_ = true;
  return t;
}

std::expected<TokenSet, OAuthFailure> State::ExchangeCode(const CodeExchange& x) {
  std::lock_guard lock(mu_);
  // The client is checked before the code is looked up, so a wrong client gets 401 invalid_client
  // without touching any code.
  if (x.client_id != kClientId) {
    return std::unexpected(OAuthFailure{401, "invalid_client", "unknown client_id"});
  }
  auto it = codes_.find(Hash(x.code));
  if (it == codes_.end()) return std::unexpected(InvalidGrant("unknown authorization code"));
  // A reference into codes_, so setting used and grant_id changes the stored record.
  CodeRecord& rec = it->second;
  if (rec.used) {
    // A second use means the code leaked: whatever it produced is withdrawn.
    if (auto g = grants_.find(rec.grant_id); g != grants_.end()) {
      g->second.revoked = true;
      dirty_ = true;
    }
    return std::unexpected(InvalidGrant("authorization code was already used"));
  }
  rec.used = true;  // spent by this attempt, whatever its outcome
  // Every check from here on runs after the code is marked used, so a failed expiry, client,
  // redirect or verifier check still uses up the code.
  if (clock_.Now() >= rec.expires) {
    return std::unexpected(InvalidGrant("authorization code expired"));
  }
  if (rec.request.client_id != x.client_id) {
    return std::unexpected(InvalidGrant("code was issued to another client"));
  }
  if (rec.request.redirect_uri != x.redirect_uri) {
    return std::unexpected(InvalidGrant("redirect_uri does not match the authorization request"));
  }
  // PKCE S256 only: the base64url of the verifier's raw SHA-256 must equal the stored challenge,
  // compared in constant time.
  Sha256 h;
  h.Update(x.code_verifier);
  if (!ConstantTimeEquals(Base64Url(h.FinishRaw()), rec.request.code_challenge)) {
    return std::unexpected(InvalidGrant("code_verifier does not match the code_challenge"));
  }
  Grant g;
  // The grant is created only after every check passes. rec.grant_id links the code to it, so a
  // later reuse of this code revokes exactly this grant.
  g.id = next_grant_id_++;
  g.client_id = x.client_id;
  g.device_id = x.device_id;
  g.scope = rec.request.scope;
  g.auth_time = clock_.Now();
  grants_[g.id] = g;
  rec.grant_id = g.id;
  return IssueTokensLocked(g);
}

// Rotation: each successful call marks the presented token rotated and issues a new pair. Example:
// A is used and B is issued; presenting A again revokes the grant, after which B fails here and
// its access tokens fail Authenticate.
std::expected<TokenSet, OAuthFailure> State::RefreshTokens(std::string_view client_id,
                                                           std::string_view refresh_token) {
  std::lock_guard lock(mu_);
  if (client_id != kClientId) {
    return std::unexpected(OAuthFailure{401, "invalid_client", "unknown client_id"});
  }
  auto it = refresh_.find(Hash(refresh_token));
  if (it == refresh_.end()) return std::unexpected(InvalidGrant("unknown refresh token"));
  RefreshRecord& rec = it->second;
  auto g = grants_.find(rec.grant_id);
  if (g == grants_.end() || g->second.revoked) {
    return std::unexpected(InvalidGrant("refresh token was revoked"));
  }
  // This check comes before the expiry check, so even an expired rotated token triggers
  // revocation.
  if (rec.rotated) {
    // Reuse of a rotated token: someone else may hold the chain, so the
    // whole grant goes.
    g->second.revoked = true;
    dirty_ = true;
    return std::unexpected(InvalidGrant("refresh token was already used"));
  }
  if (clock_.Now() >= rec.expires) return std::unexpected(InvalidGrant("refresh token expired"));
  if (g->second.client_id != client_id) {
    return std::unexpected(InvalidGrant("refresh token was issued to another client"));
  }
  // The old record stays in refresh_ with rotated set so reuse can be detected; PruneLocked never
  // sweeps refresh_.
  rec.rotated = true;
  PruneLocked();
  return IssueTokensLocked(g->second);
}

// A refresh token revokes its whole grant, which disables every access token of that grant through
// Authenticate. Otherwise only a matching access record is dropped. An unknown token changes
// nothing and reports nothing.
void State::RevokeToken(std::string_view token) {
  std::lock_guard lock(mu_);
  std::string hash = Hash(token);
  if (auto it = refresh_.find(hash); it != refresh_.end()) {
    if (auto g = grants_.find(it->second.grant_id); g != grants_.end()) g->second.revoked = true;
    dirty_ = true;
    return;
  }
  // Access records aren't persisted, so this branch leaves dirty_ alone.
  access_.erase(hash);
}

// Needs an unexpired access record and an existing, unrevoked grant. Revoking a grant therefore
// cuts its access tokens without deleting them. The user is always kUserId.
std::optional<AuthInfo> State::Authenticate(std::string_view access_token) {
  std::lock_guard lock(mu_);
  auto it = access_.find(Hash(access_token));
  if (it == access_.end() || clock_.Now() >= it->second.expires) return std::nullopt;
  auto g = grants_.find(it->second.grant_id);
  if (g == grants_.end() || g->second.revoked) return std::nullopt;
  return AuthInfo{g->second.id, kUserId, g->second.device_id, g->second.auth_time};
}

// Skips the authorization and code steps entirely, building a grant for kClientId bound to the
// given device, with auth_time set to now.
TokenSet State::MintTokens(const std::string& device_id, const std::string& scope) {
  std::lock_guard lock(mu_);
  Grant g;
  g.id = next_grant_id_++;
  g.client_id = kClientId;
  g.device_id = device_id;
  g.scope = scope;
  g.auth_time = clock_.Now();
  grants_[g.id] = g;
  return IssueTokensLocked(g);
}

// Only access tokens go; grants and refresh tokens stay, so clients can still refresh.
void State::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  access_.clear();
}

void State::RevokeAllGrants() {
  std::lock_guard lock(mu_);
  // Clearing access_ as well makes existing access tokens fail at the lookup step; revocation
  // alone would also reject them at the grant check.
  for (auto& [id, g] : grants_) g.revoked = true;
  access_.clear();
  dirty_ = true;
}

// Caller must hold mu_. Each map is swept on its own, and only when it has reached
// kPruneThreshold. grants_ and refresh_ are never pruned here.
void State::PruneLocked() {
  base::TimePoint now = clock_.Now();
  auto prune = [&](auto& map, auto expired) {
    if (map.size() < kPruneThreshold) return;
    std::erase_if(map, [&](const auto& kv) { return expired(kv.second); });
  };
  prune(access_, [&](const AccessRecord& r) { return now >= r.expires; });
  prune(pending_, [&](const PendingAuthorization& p) { return now >= p.expires; });
  // Spent codes are kept until they expire so that a second use is seen.
  prune(codes_, [&](const CodeRecord& c) { return now >= c.expires; });
}

// ---------------------------------------------------------------------------
// Devices

namespace {

// Accepts 1 to 64 characters, each a letter, digit, '-' or '_'; e.g. "laptop_01" passes and "my
// laptop" fails on the space.
bool ValidDeviceId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

}  // namespace

// Checks run in this order: the header is present, the id is well formed, the id equals the
// header, the token's device binding (an empty binding allows any device), then the name length.
// Registration is an upsert, and the bool reports whether the device was new.
std::expected<std::pair<Device, bool>, ApiFailure> State::RegisterDevice(
    const AuthInfo& auth, std::string_view header_device, const Device& request) {
  std::lock_guard lock(mu_);
  if (header_device.empty()) {
    return std::unexpected(Fail(400, kErrInvalidInput, "X-Device-ID header is required"));
  }
  if (!ValidDeviceId(request.id)) {
    return std::unexpected(Fail(400, kErrInvalidInput, "device_id is missing or malformed"));
  }
  if (request.id != header_device) {
    return std::unexpected(Fail(400, kErrInvalidInput, "device_id does not match X-Device-ID"));
  }
  if (!auth.device_id.empty() && auth.device_id != request.id) {
    return std::unexpected(
        Fail(403, kErrDeviceMismatch, "the access token was issued to another device"));
  }
  if (request.name.empty() || request.name.size() > 255) {
    return std::unexpected(Fail(400, kErrInvalidInput, "name is missing or too long"));
  }
  base::TimePoint now = clock_.Now();
  auto it = devices_.find(request.id);
  bool created = it == devices_.end();
  if (!created) {
    Device& d = it->second;
    if (d.revoked_at) {
      // Only a sign-in made after the revocation brings the device back.
      if (auth.auth_time <= *d.revoked_at) {
        // Example: a device revoked at 10:00 is refused for a token with auth_time 09:30, and also
        // at exactly 10:00 because the test is <=. A sign-in at 10:05 clears revoked_at and
        // re-registers the device.
        return std::unexpected(Fail(403, kErrDeviceRevoked, "device has been revoked"));
      }
      d.revoked_at.reset();
    }
  } else {
    Device d;
    d.id = request.id;
    d.user_id = kUserId;
    d.created_at = now;
    it = devices_.emplace(d.id, d).first;
  }
  Device& d = it->second;
  // New and existing devices alike take the request's name, platform and app_version. created_at
  // is kept for an existing device.
  d.name = request.name;
  d.platform = request.platform;
  d.app_version = request.app_version;
  d.last_seen_at = now;
  dirty_ = true;
  return std::pair{d, created};
}

// An unknown device yields an empty optional unless require_registered is set. Updating
// last_seen_at doesn't set dirty_, so that time reaches disk only along with some other change.
std::expected<std::optional<Device>, ApiFailure> State::CheckDevice(const AuthInfo& auth,
                                                                    std::string_view device_id,
                                                                    bool require_registered) {
  std::lock_guard lock(mu_);
  if (device_id.empty()) {
    return std::unexpected(Fail(400, kErrInvalidInput, "X-Device-ID header is required"));
  }
  if (!auth.device_id.empty() && auth.device_id != device_id) {
    return std::unexpected(
        Fail(403, kErrDeviceMismatch, "the access token was issued to another device"));
  }
  auto it = devices_.find(device_id);
  if (it == devices_.end()) {
    if (require_registered) {
      return std::unexpected(Fail(403, kErrDeviceNotRegistered, "device is not registered"));
    }
    return std::optional<Device>();
  }
  if (it->second.revoked_at) {
    return std::unexpected(Fail(403, kErrDeviceRevoked, "device has been revoked"));
  }
  it->second.last_seen_at = clock_.Now();
  return std::optional<Device>(it->second);
}

// Only stamps revoked_at; the device's grants and tokens stay valid, but CheckDevice refuses it
// from now on and RegisterDevice does so until a newer sign-in.
bool State::RevokeDevice(std::string_view device_id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  it->second.revoked_at = clock_.Now();
  dirty_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// Folders

const Folder* State::FindFolderLocked(int64_t id) const {
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : &it->second;
}

// An empty parent_id lists top-level folders. Children are sorted by name, then id, and pages
// start at 1. Example: with page size 25, the 30 Project folders give items 0–24 and has_more on
// page 1, then items 25–29 without has_more on page 2.
std::expected<FolderPage, ApiFailure> State::ListFolders(std::optional<int64_t> parent_id,
                                                         int page) const {
  std::lock_guard lock(mu_);
  if (parent_id && FindFolderLocked(*parent_id) == nullptr) {
    return std::unexpected(
        Fail(404, kErrDirectoryNotFound, fmt::format("folder {} not found", *parent_id)));
  }
  std::vector<Folder> children;
  for (const auto& [id, f] : folders_) {
    if (f.parent_id == parent_id) children.push_back(f);
  }
  std::sort(children.begin(), children.end(), [](const Folder& a, const Folder& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  // A page size below 1 is treated as 1.
  size_t per_page = static_cast<size_t>(std::max(1, settings_.folder_page_size));
  size_t start = static_cast<size_t>(page - 1) * per_page;
  FolderPage out;
  for (size_t i = start; i < children.size() && i < start + per_page; ++i) {
    out.items.push_back(children[i]);
  }
  out.has_more = children.size() > start + per_page;
  return out;
}

std::expected<Folder, ApiFailure> State::AddFolder(Folder folder) {
  std::lock_guard lock(mu_);
  if (folder.name.empty()) return std::unexpected(Fail(400, kErrInvalidInput, "name is required"));
  if (folder.parent_id && FindFolderLocked(*folder.parent_id) == nullptr) {
    return std::unexpected(Fail(404, kErrDirectoryNotFound, "parent folder not found"));
  }
  // Any id already in the passed folder is overwritten with the next counter value.
  folder.id = next_folder_id_++;
  folders_[folder.id] = folder;
  dirty_ = true;
  return folder;
}

// After removing the folder, repeated passes remove every folder whose parent is gone until a pass
// removes nothing, so a whole subtree goes at any depth. Mappings and documents pointing into
// removed folders stay, and later uploads through such a mapping get 404.
bool State::DeleteFolder(int64_t id) {
  std::lock_guard lock(mu_);
  if (folders_.erase(id) == 0) return false;
  // Orphans go too, repeatedly, until no folder names a missing parent.
  for (bool removed = true; removed;) {
    removed = false;
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second.parent_id && !folders_.contains(*it->second.parent_id)) {
        it = folders_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  dirty_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// Mappings

std::vector<Mapping> State::ListMappings(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  std::vector<Mapping> out;
  for (const auto& [id, m] : mappings_) {
    if (m.device_id == device_id) out.push_back(m);
  }
  return out;
}

std::expected<Mapping, ApiFailure> State::CreateMapping(std::string_view device_id,
                                                        int64_t directory_id, std::string name) {
  std::lock_guard lock(mu_);
  // Validates the name length, that the folder exists, and that it accepts documents, in that
  // order.
  if (name.empty() || name.size() > 255) {
    return std::unexpected(Fail(400, kErrInvalidInput, "name is missing or too long"));
  }
  const Folder* folder = FindFolderLocked(directory_id);
  if (folder == nullptr) {
    return std::unexpected(
        Fail(404, kErrDirectoryNotFound, fmt::format("folder {} not found", directory_id)));
  }
  if (!folder->accepts_documents) {
    return std::unexpected(
        Fail(422, kErrInvalidInput,
             fmt::format("folder \"{}\" does not accept documents", folder->name)));
  }
  Mapping m;
  m.id = next_mapping_id_++;
  m.device_id = std::string(device_id);
  m.directory_id = directory_id;
  m.name = std::move(name);
  m.enabled = true;
  m.created_at = clock_.Now();
  mappings_[m.id] = m;
  dirty_ = true;
  return m;
}

std::expected<Mapping, ApiFailure> State::SetMappingEnabled(
    std::optional<std::string_view> device_id, int64_t id, bool enabled) {
  std::lock_guard lock(mu_);
  auto it = mappings_.find(id);
  // With no device_id the owner isn't checked. Another device's mapping gets the same 404 as a
  // missing one.
  if (it == mappings_.end() || (device_id && it->second.device_id != *device_id)) {
    return std::unexpected(Fail(404, kErrItemNotFound, fmt::format("mapping {} not found", id)));
  }
  it->second.enabled = enabled;
  dirty_ = true;
  return it->second;
}

std::expected<void, ApiFailure> State::DeleteMapping(std::optional<std::string_view> device_id,
                                                     int64_t id) {
  std::lock_guard lock(mu_);
  auto it = mappings_.find(id);
  if (it == mappings_.end() || (device_id && it->second.device_id != *device_id)) {
    return std::unexpected(Fail(404, kErrItemNotFound, fmt::format("mapping {} not found", id)));
  }
  mappings_.erase(it);
  dirty_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// Uploads

UploadAnswer State::CompleteUpload(const UploadSubmission& u) {
  std::lock_guard lock(mu_);
  // Counts the rejection and builds a JSON error body, marked as not replayed.
  auto refuse = [&](int status, const char* code, std::string message) {
    ++counters_.uploads_rejected;
    json body = {{"code", code}, {"message", std::move(message)}};
    return UploadAnswer{status, body.dump(), false};
  };

  if (auto it = idempotency_.find(u.idempotency_key); it != idempotency_.end()) {
    const IdempotencyRecord& r = it->second;
    // A replay is served from the record before any other check, so it returns the stored status
    // and body even if the mapping has since been disabled or deleted. A mismatch in any of the
    // five fields gives 422.
    if (r.device_id != u.device_id || r.mapping_id != u.mapping_id ||
        r.relative_path != u.relative_path || r.sha256 != u.sha256 || r.size != u.size) {
      return refuse(422, kErrIdempotencyKeyReused,
                    "Idempotency-Key was used for a different upload");
    }
    ++counters_.uploads_replayed;
    return UploadAnswer{r.status, r.body, true};
  }

  auto mapping = mappings_.find(u.mapping_id);
  if (mapping == mappings_.end() || mapping->second.device_id != u.device_id) {
    return refuse(404, kErrItemNotFound, fmt::format("mapping {} not found", u.mapping_id));
  }
  if (!mapping->second.enabled) {
    return refuse(409, kErrMappingDisabled, fmt::format("mapping {} is disabled", u.mapping_id));
  }
  const Folder* folder = FindFolderLocked(mapping->second.directory_id);
  if (folder == nullptr) {
    return refuse(404, kErrDirectoryNotFound,
                  fmt::format("folder {} not found", mapping->second.directory_id));
  }
  if (!folder->accepts_documents) {
    return refuse(422, kErrInvalidInput,
                  fmt::format("folder \"{}\" does not accept documents", folder->name));
  }
  for (const std::string& ext : settings_.blocked_extensions) {
    // Matched against the end of relative_path, ignoring case.
    if (!ext.empty() && EndsWithNoCase(u.relative_path, ext)) {
      return refuse(415, kErrFileTypeNotSupported,
                    fmt::format("files ending in {} are not accepted", ext));
    }
  }
  // The declared size and hash are compared with what was actually received, size first.
  if (u.received_size != u.size) {
    return refuse(
        400, kErrInvalidInput,
        fmt::format("size mismatch: payload says {} bytes, received {}", u.size, u.received_size));
  }
  if (u.received_sha256 != u.sha256) {
    return refuse(400, kErrInvalidInput,
                  fmt::format("sha256 mismatch: payload says {}, received content hashes to {}",
                              u.sha256, u.received_sha256));
  }

  base::TimePoint now = clock_.Now();
  int64_t directory_id = mapping->second.directory_id;
  // Documents are identified by folder and relative path, not by mapping, so two mappings into one
  // folder that upload the same path update the same document.
  auto doc_it = document_by_path_.find({directory_id, u.relative_path});
  Document* doc = doc_it == document_by_path_.end() ? nullptr : &documents_[doc_it->second];
  bool created = doc == nullptr;
  // Example: the same path with the same sha256 is deduplicated, with no new file, versions
  // unchanged and status 200. A different hash stores a new file id and bumps versions, still 200.
  // A new path creates the document and returns 201.
  bool deduplicated = doc != nullptr && doc->sha256 == u.sha256;
  int64_t file_id = deduplicated ? doc->file_id : 0;
  if (!deduplicated) {
    file_id = next_file_id_++;
    std::error_code ec;
    // Moves the temp upload to files_dir_/<file_id>. If the move fails the call is refused with
    // 500, and the counter has already advanced past that id.
    std::filesystem::rename(u.temp_path, files_dir_ / std::to_string(file_id), ec);
    if (ec) {
      return refuse(500, kErrInternal, fmt::format("cannot store the file: {}", ec.message()));
    }
    if (created) {
      Document d;
      d.id = next_document_id_++;
      d.directory_id = directory_id;
      d.mapping_id = u.mapping_id;
      d.device_id = u.device_id;
      d.name = BaseName(u.relative_path);
      d.relative_path = u.relative_path;
      d.created_at = now;
      documents_[d.id] = d;
      document_by_path_[{directory_id, u.relative_path}] = d.id;
      // Repoints doc at the newly inserted entry so the updates below land on it.
      doc = &documents_[d.id];
    }
    doc->file_id = file_id;
    doc->size = u.size;
    doc->sha256 = u.sha256;
    doc->source_modified_at = u.source_modified_at;
    doc->idempotency_key = u.idempotency_key;
    doc->versions += 1;
    doc->updated_at = now;
    // Earlier StoredFile entries stay, so each stored version keeps its own record.
    files_[file_id] =
        StoredFile{file_id, doc->id, u.size, u.sha256, u.filename, u.idempotency_key, now};
    ++counters_.uploads_stored;
  } else {
    ++counters_.uploads_deduplicated;
  }

  json body = {{"document_id", doc->id},
               {"file_id", file_id},
               {"sha256", u.sha256},
               {"size", u.size},
               {"created", created},
               {"deduplicated", deduplicated},
               {"flattened", u.relative_path.find('/') != std::string::npos},
               {"directory_id", directory_id}};
  UploadAnswer answer{created ? 201 : 200, body.dump(), false};
  // Recorded for both stored and deduplicated answers; a later call with this key replays this
  // exact status and body.
  idempotency_[u.idempotency_key] =
      IdempotencyRecord{u.idempotency_key, u.device_id, u.mapping_id,  u.relative_path,
                        u.sha256,          u.size,      answer.status, answer.body};
  dirty_ = true;
  return answer;
}

// ---------------------------------------------------------------------------
// Counters

void State::CountRequest(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  // Keyed by method and path joined with a single space.
  ++counters_.requests[method + " " + path];
}

void State::CountTokenRequest(const std::string& grant_type) {
  std::lock_guard lock(mu_);
  ++counters_.token_requests[grant_type];
}

void State::CountTokenError(const std::string& error) {
  std::lock_guard lock(mu_);
  ++counters_.token_errors[error];
}

void State::CountRevocation() {
  std::lock_guard lock(mu_);
  ++counters_.revocations;
}

void State::CountUploadRequest(const std::string& idempotency_key) {
  std::lock_guard lock(mu_);
  ++counters_.upload_requests;
  // An empty key counts only toward the total.
  if (!idempotency_key.empty()) ++counters_.upload_attempts[idempotency_key];
}

void State::CountUploadRejected() {
  std::lock_guard lock(mu_);
  ++counters_.uploads_rejected;
}

void State::CountFault() {
  std::lock_guard lock(mu_);
  ++counters_.faults_fired;
}

void State::LogRequest(RequestLogEntry entry) {
  std::lock_guard lock(mu_);
  // seq is assigned under the lock, so entries number upward in insertion order even after old
  // ones are dropped.
  entry.seq = next_log_seq_++;
  log_.push_back(std::move(entry));
  if (log_.size() > kRequestLogSize) log_.pop_front();
}

std::vector<RequestLogEntry> State::RecentRequests() const {
  std::lock_guard lock(mu_);
  // Copies the retained entries, oldest first.
  return {log_.begin(), log_.end()};
}

void State::ResetCounters() {
  std::lock_guard lock(mu_);
  // The log is emptied too, but next_log_seq_ keeps counting.
  counters_ = Counters{};
  log_.clear();
}

// Copies every collection under one lock. active_grants counts grants not revoked, without regard
// to token expiry.
Snapshot State::Snap() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.settings = settings_;
  for (const auto& [id, d] : devices_) s.devices.push_back(d);
  for (const auto& [id, f] : folders_) s.folders.push_back(f);
  for (const auto& [id, m] : mappings_) s.mappings.push_back(m);
  for (const auto& [id, d] : documents_) s.documents.push_back(d);
  for (const auto& [id, f] : files_) s.files.push_back(f);
  s.counters = counters_;
  for (const auto& [id, g] : grants_) {
    if (!g.revoked) ++s.active_grants;
  }
  return s;
}

}  // namespace tarvel::devserver
