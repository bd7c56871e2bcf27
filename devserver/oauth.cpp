// The OAuth 2.0 authorization server: RFC 8414 discovery, the authorization
// code flow with PKCE S256 (RFC 7636) for a native client with a loopback
// redirect (RFC 8252), rotating refresh tokens and RFC 7009 revocation.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "base/html.h"
#include "devserver/http_util.h"
#include "devserver/routes.h"

namespace tarvel::devserver {

namespace {

using nlohmann::ordered_json;

// Lifetime of a consent-page request, set on the pending authorization only in manual mode; after
// it, the POST no longer finds the request.
constexpr auto kPendingLifetime = std::chrono::minutes(10);
// Returned by NormalizeScope when the request names no scope words, so a missing or blank scope
// grants both known scopes.
constexpr char kDefaultScope[] = "sync profile";

// Accepts only ASCII letters, digits and the four marks - . _ ~, with a length between min and max
// inclusive. The handlers use it with 43..128 for code_verifier and 1..64 for device_id.
bool IsUnreservedText(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values,
    // which would be undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

// Checks the alphabet only: an empty string passes, so callers must check length themselves. The
// authorize handler requires 43 characters, the unpadded base64url length of a 32-byte digest
// (ceil(256 / 6) = 43).
bool IsBase64Url(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// Known scopes only; an empty request means the default.
std::optional<std::string> NormalizeScope(const std::string& requested) {
  static const std::set<std::string> kKnown = {"sync", "profile"};
  // Splitting with >> treats any run of whitespace as one separator and skips leading and trailing
  // blanks.
  std::istringstream in(requested);
  std::string word;
  std::vector<std::string> words;
  while (in >> word) {
    // Any unknown word rejects the whole request; "sync admin" yields nullopt and becomes
    // invalid_scope.
    if (!kKnown.contains(word)) return std::nullopt;
    // Duplicates are dropped, and the order of first appearance is kept: "profile sync profile"
    // becomes {"profile", "sync"}.
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  if (words.empty()) return kDefaultScope;
  std::string out;
  // Joins with single spaces, so the example above returns "profile sync".
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The title is escaped here but body_html is inserted as is, so every caller must escape whatever
// goes into it.
void WritePage(httplib::Response& res, int status, const std::string& title,
               const std::string& body_html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  // No form-action: browsers apply it to the redirect that follows the form,
  // and that goes to the client's own loopback port.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  // The {0} placeholder is used twice, so the escaped title fills both the <title> and the <h1>.
  res.set_content(
      fmt::format("<!doctype html><html><head><meta charset=\"utf-8\">"
                  "<title>{0}</title></head>"
                  "<body style=\"font:16px system-ui;margin:4rem auto;max-width:32rem\">"
                  "<h1 style=\"font-size:1.25rem\">{0}</h1>{1}</body></html>",
                  base::HTMLEscape(title), body_html),
      "text/html; charset=utf-8");
}

void WriteErrorPage(httplib::Response& res, int status, const std::string& message) {
  WritePage(res, status, "Sign-in request refused", "<p>" + base::HTMLEscape(message) + "</p>");
}

// 303 after a form POST makes the browser follow with a GET; a GET is answered with 302.
void RedirectTo(httplib::Response& res, const std::string& location, bool after_post) {
  res.status = after_post ? 303 : 302;
  res.set_header("Location", location);
  res.set_header("Cache-Control", "no-store");
}

void RedirectWithCode(State& state, httplib::Response& res, const PendingAuthorization& p,
                      bool after_post) {
  // The code is issued at redirect time, so only an approval produces a code; the client's state
  // value is appended unchanged next to it.
  std::string code = state.IssueCode(p);
  RedirectTo(res, AppendQuery(p.redirect_uri, {{"code", code}, {"state", p.state}}), after_post);
}

void RedirectWithError(httplib::Response& res, const std::string& redirect_uri,
                       const std::string& state, const std::string& error,
                       const std::string& description, bool after_post) {
  // error_description and state are added only when non-empty. access_denied with no description
  // and state "st-123" gives error=access_denied&state=st-123.
  std::vector<std::pair<std::string, std::string>> params = {{"error", error}};
  if (!description.empty()) params.emplace_back("error_description", description);
  if (!state.empty()) params.emplace_back("state", state);
  RedirectTo(res, AppendQuery(redirect_uri, params), after_post);
}

void WriteOAuthError(State& state, httplib::Response& res, const OAuthFailure& f) {
  // Counted under the OAuth error code, which is the key the tests read back from
  // counters.token_errors.
  state.CountTokenError(f.error);
  res.set_header("Cache-Control", "no-store");
  // The JSON body always carries both error and error_description, even when the description is
  // empty.
  WriteJson(res, f.status, {{"error", f.error}, {"error_description", f.description}});
}

// Every value is escaped because WritePage inserts this HTML unchanged. The form posts request_id
// and decision back to the POST handler. The action is built from svc.Prefix(), so it also works
// when the routes have a base path.
std::string ConsentPage(const Service& svc, const std::string& request_id,
                        const PendingAuthorization& p) {
  std::string action = svc.Prefix() + "/oauth/authorize";
  return fmt::format(
      "<p><b>{client}</b> asks to access your Tarvel account as <b>{user}</b> ({email}).</p>"
      "<p>Scope: {scope}<br>Answer goes to: {redirect}</p>"
      "<form method=\"post\" action=\"{action}\">"
      "<input type=\"hidden\" name=\"request_id\" value=\"{id}\">"
      "<button type=\"submit\" name=\"decision\" value=\"approve\" id=\"approve\">Approve</button> "
      "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Deny</button>"
      "</form>",
      fmt::arg("client", base::HTMLEscape(p.client_id)),
      fmt::arg("user", base::HTMLEscape(svc.config().user_full_name)),
      fmt::arg("email", base::HTMLEscape(svc.config().user_email)),
      fmt::arg("scope", base::HTMLEscape(p.scope)),
      fmt::arg("redirect", base::HTMLEscape(p.redirect_uri)),
      fmt::arg("action", base::HTMLEscape(action)), fmt::arg("id", base::HTMLEscape(request_id)));
}

void HandleDiscovery(Service& svc, Call& call) {
  // As the prefix test shows, the origin includes the route prefix, so every endpoint listed below
  // follows it.
  std::string origin = svc.Origin(call.req);
  WriteJson(call.res, 200,
            {{"issuer", origin},
             {"authorization_endpoint", origin + "/oauth/authorize"},
             {"token_endpoint", origin + "/oauth/token"},
             {"revocation_endpoint", origin + "/oauth/revoke"},
             {"response_types_supported", {"code"}},
             {"grant_types_supported", {"authorization_code", "refresh_token"}},
             {"code_challenge_methods_supported", {"S256"}},
             {"token_endpoint_auth_methods_supported", {"none"}},
             {"revocation_endpoint_auth_methods_supported", {"none"}},
             {"scopes_supported", {"sync", "profile"}}});
}

void HandleAuthorizeGet(Service& svc, Call& call) {
  const httplib::Request& req = call.req;
  bool duplicate = false;
  // Every read shares the duplicate flag. All seven parameters are read before any check, so a
  // repeat of any of them is detected. Missing parameters read as "".
  auto param = [&](const char* name) {
    return SingleParam(req.params, name, &duplicate).value_or("");
  };
  std::string client_id = param("client_id");
  std::string redirect_uri = param("redirect_uri");
  std::string response_type = param("response_type");
  std::string state = param("state");
  std::string challenge = param("code_challenge");
  std::string method = param("code_challenge_method");
  std::string scope_param = param("scope");

  // Without a trustworthy client and redirect target, the error is shown
  // here instead of being sent anywhere.
  if (client_id != kClientId) {
    WriteErrorPage(call.res, 400, "Unknown client_id.");
    return;
  }
  if (!IsLoopbackRedirectUri(redirect_uri)) {
    WriteErrorPage(call.res, 400,
                   "redirect_uri must be an http address on the loopback interface.");
    return;
  }
  auto refuse = [&](const std::string& error, const std::string& description) {
    RedirectWithError(call.res, redirect_uri, state, error, description, false);
  };
  // From here on the client and redirect target are known, so errors go back to redirect_uri with
  // the client's state instead of onto a page.
  if (duplicate) return refuse("invalid_request", "a parameter was given more than once");
  if (response_type != "code") {
    return refuse("unsupported_response_type", "response_type must be code");
  }
  if (method != "S256") return refuse("invalid_request", "code_challenge_method must be S256");
  // 43 characters is the unpadded base64url length of a SHA-256 digest. "short" fails here.
  if (challenge.size() != 43 || !IsBase64Url(challenge)) {
    return refuse("invalid_request", "code_challenge must be a base64url SHA-256 digest");
  }
  std::optional<std::string> scope = NormalizeScope(scope_param);
  if (!scope) return refuse("invalid_scope", "unknown scope");

  State& st = svc.state();
  // expires stays empty unless the manual branch below sets it, because the automatic modes never
  // store the request.
  PendingAuthorization p{client_id, redirect_uri, state, challenge, *scope, {}};
  // The mode is checked only after all validation, so even in approve or deny mode a malformed
  // request gets its specific error, not a code or access_denied.
  switch (st.GetSettings().authorize_mode) {
    case AuthorizeMode::kApprove:
      RedirectWithCode(st, call.res, p, false);
      return;
    case AuthorizeMode::kDeny:
      // access_denied is sent with no description, so RedirectWithError leaves out
      // error_description.
      return refuse("access_denied", "");
    case AuthorizeMode::kManual:
      break;
  }
  p.expires = svc.clock().Now() + kPendingLifetime;
  // The returned id is embedded in the consent form and is the only link between this GET and the
  // later POST.
  std::string id = st.BeginAuthorization(p);
  WritePage(call.res, 200, "Sign in to Tarvel", ConsentPage(svc, id, p));
}

void HandleAuthorizePost(Service& svc, Call& call) {
  // Duplicates are not tracked here: SingleParam is given nullptr for the flag.
  httplib::Params form = ParseForm(call.req.body);
  std::string id = SingleParam(form, "request_id", nullptr).value_or("");
  std::string decision = SingleParam(form, "decision", nullptr).value_or("");
  // The decision is checked before TakeAuthorization, so a bad decision leaves the pending request
  // in place for another try.
  if (decision != "approve" && decision != "deny") {
    WriteErrorPage(call.res, 400, "Choose Approve or Deny.");
    return;
  }
  // TakeAuthorization consumes the request, so a second POST with the same id, or one after
  // kPendingLifetime, gets the error page. Without a request there is no trusted redirect target,
  // so a page is shown instead.
  std::optional<PendingAuthorization> p = svc.state().TakeAuthorization(id);
  if (!p) {
    WriteErrorPage(call.res, 400, "This sign-in request has expired or was already answered.");
    return;
  }
  if (decision == "approve") {
    // after_post is true, so both outcomes answer with 303.
    RedirectWithCode(svc.state(), call.res, *p, true);
  } else {
    RedirectWithError(call.res, p->redirect_uri, p->state, "access_denied", "", true);
  }
}

void HandleToken(Service& svc, Call& call) {
  State& st = svc.state();
  // A prefix match also allows parameters such as "; charset=utf-8". A JSON body stops here,
  // before grant_type is read, so it is counted under the empty grant type.
  if (!call.req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    st.CountTokenRequest("");
    return WriteOAuthError(
        st, call.res,
        {400, "invalid_request", "the body must be application/x-www-form-urlencoded"});
  }
  httplib::Params form = ParseForm(call.req.body);
  bool duplicate = false;
  // client_id and grant_type are read through the same lambda, so a repeat of either also sets the
  // duplicate flag checked in the grant branches.
  auto param = [&](const char* name) { return SingleParam(form, name, &duplicate); };
  std::string grant_type = param("grant_type").value_or("");
  // Counted before dispatch, so every form request is counted once under its grant_type, including
  // unknown or empty ones.
  st.CountTokenRequest(grant_type);
  std::optional<std::string> client_id = param("client_id");

  std::expected<TokenSet, OAuthFailure> result;
  if (grant_type == "authorization_code") {
    CodeExchange x;
    std::optional<std::string> code = param("code");
    std::optional<std::string> redirect_uri = param("redirect_uri");
    std::optional<std::string> verifier = param("code_verifier");
    std::optional<std::string> device_id = param("device_id");
    if (duplicate) {
      result = std::unexpected(OAuthFailure{400, "invalid_request", "duplicate parameter"});
    } else if (!client_id || !code || !redirect_uri || !verifier) {
      result = std::unexpected(OAuthFailure{
          400, "invalid_request", "client_id, code, redirect_uri and code_verifier are required"});
    } else if (!IsUnreservedText(*verifier, 43, 128)) {
      result = std::unexpected(
          OAuthFailure{400, "invalid_request", "code_verifier must be 43 to 128 characters"});
    } else if (device_id && !IsUnreservedText(*device_id, 1, 64)) {
      result = std::unexpected(OAuthFailure{400, "invalid_request", "device_id is malformed"});
    } else {
      x.client_id = *client_id;
      x.code = *code;
      x.redirect_uri = *redirect_uri;
      x.code_verifier = *verifier;
      x.device_id = device_id.value_or("");
      // Client, redirect and verifier-to-challenge matching happen in ExchangeCode. The tests show
      // it answering invalid_grant or invalid_client, and withdrawing the tokens when a code is
      // used twice.
      result = st.ExchangeCode(x);
    }
  } else if (grant_type == "refresh_token") {
    std::optional<std::string> refresh_token = param("refresh_token");
    if (duplicate) {
      result = std::unexpected(OAuthFailure{400, "invalid_request", "duplicate parameter"});
    } else if (!client_id || !refresh_token) {
      result = std::unexpected(
          OAuthFailure{400, "invalid_request", "client_id and refresh_token are required"});
    } else {
      // The tests show this rotates both tokens and ends the whole chain when an old refresh token
      // is reused.
      result = st.RefreshTokens(*client_id, *refresh_token);
    }
  } else if (grant_type.empty()) {
    result = std::unexpected(OAuthFailure{400, "invalid_request", "grant_type is required"});
  } else {
    result = std::unexpected(OAuthFailure{
        400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token"});
  }

  if (!result) return WriteOAuthError(st, call.res, result.error());
  call.res.set_header("Cache-Control", "no-store");
  call.res.set_header("Pragma", "no-cache");
  WriteJson(call.res, 200, ToJson(*result));
}

void HandleRevoke(Service& svc, Call& call) {
  State& st = svc.state();
  // Counted first, so refused calls add to counters.revocations as well.
  st.CountRevocation();
  httplib::Params form = ParseForm(call.req.body);
  std::optional<std::string> client_id = SingleParam(form, "client_id", nullptr);
  std::optional<std::string> token = SingleParam(form, "token", nullptr);
  // A public client identifies itself (RFC 7009 section 2.1); without that
  // nobody could tell whose token is being revoked.
  if (!client_id || client_id->empty()) {
    return WriteOAuthError(st, call.res, {400, "invalid_request", "client_id is required"});
  }
  if (*client_id != kClientId) {
    return WriteOAuthError(st, call.res, {401, "invalid_client", "unknown client_id"});
  }
  if (!token || token->empty()) {
    return WriteOAuthError(st, call.res, {400, "invalid_request", "token is required"});
  }
  // RevokeToken runs with no check that the token exists, so revoking an unknown token still
  // returns 200.
  st.RevokeToken(*token);
  call.res.status = 200;  // also for unknown tokens (RFC 7009 section 2.2)
}

}  // namespace

// Each lambda captures svc by reference, so svc must outlive the server. The paths are given
// without a prefix, and the prefix test shows svc.Get and svc.Post mount them under the configured
// base path.
void RegisterOAuthRoutes(Service& svc, httplib::Server& http) {
  svc.Get(http, "/.well-known/oauth-authorization-server",
          [&svc](Call& c) { HandleDiscovery(svc, c); });
  svc.Get(http, "/oauth/authorize", [&svc](Call& c) { HandleAuthorizeGet(svc, c); });
  svc.Post(http, "/oauth/authorize", [&svc](Call& c) { HandleAuthorizePost(svc, c); });
  svc.Post(http, "/oauth/token", [&svc](Call& c) { HandleToken(svc, c); });
  svc.Post(http, "/oauth/revoke", [&svc](Call& c) { HandleRevoke(svc, c); });
}

}  // namespace tarvel::devserver
