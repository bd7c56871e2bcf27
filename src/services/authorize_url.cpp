/*
 * Builds the browser sign-in address: it parses the authorization endpoint, merges the code-flow
 * parameters into the endpoint's own query, and re-encodes the query.
 */
#include "services/authorize_url.h"

#include "auth/tokenclient.h"
#include "base/url.h"

namespace tarvel::services {

base::Result<std::string> authorizeURL(std::string_view authorize_endpoint,
                                       std::string_view redirect_uri, std::string_view state,
                                       std::string_view code_challenge) {
  TARVEL_ASSIGN_OR_RETURN(base::Url url, base::ParseUrl(authorize_endpoint),
                          "authorization endpoint");
  // The endpoint's parameters are kept, and each assignment below replaces any value of the same
  // name, so state=old becomes state=ST.
  base::FormValues query = base::ParseQuery(url.raw_query);
  query["response_type"] = {"code"};
  query["client_id"] = {std::string(auth::kClientID)};
  query["redirect_uri"] = {std::string(redirect_uri)};
  query["scope"] = {"sync profile"};
  query["state"] = {std::string(state)};
  query["code_challenge"] = {std::string(code_challenge)};
  query["code_challenge_method"] = {"S256"};
  url.raw_query = base::FormEncode(query);
  return url.String();
}

}  // namespace tarvel::services
