#include "auth/tokenclient.h"

#include <fmt/format.h>

#include "auth/json_decode.h"
#include "base/url.h"

namespace tarvel::auth {
namespace {

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

base::Result<base::HttpResponse> PostForm(const base::Context& ctx, base::HttpClient& hc,
                                          const std::string& url, const base::FormValues& form) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", std::string(kFormContentType)});
  request.body = base::FormEncode(form);
  return hc.Do(ctx, request);
}

// Redirects are not followed: the form carries a grant or a token, which goes
// to the endpoint discovery vetted and nowhere else. Nor is a redirect an
// OAuth refusal, which would end the sign-in: it is an error of its own.
base::Status RefuseRedirect(const base::HttpResponse& response, std::string_view endpoint) {
  if (response.status < 300 || response.status > 399) return {};
  return base::Fail(fmt::format("oauth: the {} endpoint answered {}: redirects are not followed",
                                endpoint, response.status_text));
}

base::Result<TokenSet> DecodeTokenSet(std::string_view body) {
  TARVEL_ASSIGN_OR_RETURN(nlohmann::json doc, DecodeObject(body));
  TokenSet ts;
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "access_token", ts.AccessToken));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "token_type", ts.TokenType));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "refresh_token", ts.RefreshToken));
  TARVEL_RETURN_IF_ERROR(ReadInt64(doc, "expires_in", ts.ExpiresIn));
  TARVEL_RETURN_IF_ERROR(ReadString(doc, "scope", ts.Scope));
  return ts;
}

// The "error" member of a failure body, or the reason phrase when the body is
// not a JSON object with a non-empty string "error".
base::Error ErrorFromAnswer(const base::HttpResponse& response) {
  std::string code;
  if (auto doc = DecodeObject(response.body); doc) {
    if (!ReadString(*doc, "error", code)) code.clear();
  }
  if (code.empty()) code = base::ReasonPhrase(response.status);
  return MakeOAuthError(std::move(code), response.status);
}

base::Result<TokenSet> postToken(const base::Context& ctx, const TokenClient& tc,
                                 const base::FormValues& form) {
  TARVEL_ASSIGN_OR_RETURN(base::HttpResponse response, PostForm(ctx, *tc.HC, tc.TokenURL, form));
  TARVEL_RETURN_IF_ERROR(RefuseRedirect(response, "token"));
  if (response.status != 200) return base::Fail(ErrorFromAnswer(response));
  return DecodeTokenSet(response.body);
}

}  // namespace

base::Error MakeOAuthError(std::string code, int status) {
  std::string message = "oauth error: " + code;
  return base::Error::WithPayload(OAuthError{std::move(code), status}, std::move(message));
}

base::Result<TokenSet> TokenClient::ExchangeCode(const base::Context& ctx, std::string_view code,
                                                 std::string_view verifier,
                                                 std::string_view redirect_uri,
                                                 std::string_view device_id) const {
  return postToken(ctx, *this,
                   {{"grant_type", {"authorization_code"}},
                    {"client_id", {ClientID}},
                    {"code", {std::string(code)}},
                    {"code_verifier", {std::string(verifier)}},
                    {"redirect_uri", {std::string(redirect_uri)}},
                    {"device_id", {std::string(device_id)}}});
}

base::Result<TokenSet> TokenClient::Refresh(const base::Context& ctx,
                                            std::string_view refresh_token) const {
  return postToken(ctx, *this,
                   {{"grant_type", {"refresh_token"}},
                    {"client_id", {ClientID}},
                    {"refresh_token", {std::string(refresh_token)}}});
}

base::Status TokenClient::Revoke(const base::Context& ctx, std::string_view token) const {
  // A public client names itself beside the token (RFC 7009 section 2.1), so
  // the server can check the token was issued to it.
  TARVEL_ASSIGN_OR_RETURN(
      base::HttpResponse response,
      PostForm(ctx, *HC, RevokeURL, {{"client_id", {ClientID}}, {"token", {std::string(token)}}}));
  TARVEL_RETURN_IF_ERROR(RefuseRedirect(response, "revocation"));
  if (response.status != 200) {
    return base::Fail(
        MakeOAuthError(std::string(base::ReasonPhrase(response.status)), response.status));
  }
  return {};
}

}  // namespace tarvel::auth
