// The server's OAuth endpoints kept in app_state, so that a start without the
// server can still build a connection.
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/app.h"
#include "applog/applog.h"

namespace tarvel::app {
namespace {

// The JSON member of each field.
std::array<std::pair<const char*, std::string*>, 4> Members(auth::Endpoints& e) {
  return {{{"Issuer", &e.Issuer},
           {"AuthorizeURL", &e.AuthorizeURL},
           {"TokenURL", &e.TokenURL},
           {"RevokeURL", &e.RevokeURL}}};
}

// A missing member reads as empty and unknown members are ignored; a member
// that is not a string spoils the whole.
std::optional<auth::Endpoints> Decode(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auth::Endpoints endpoints;
  for (auto [name, field] : Members(endpoints)) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return endpoints;
}

}  // namespace

base::Status App::saveEndpoints(const auth::Endpoints& endpoints) {
  nlohmann::ordered_json doc = {{"Issuer", endpoints.Issuer},
                                {"AuthorizeURL", endpoints.AuthorizeURL},
                                {"TokenURL", endpoints.TokenURL},
                                {"RevokeURL", endpoints.RevokeURL}};
  return appState_->Set(storage::kKeyOAuthEndpoints, doc.dump());
}

std::optional<auth::Endpoints> App::loadEndpoints(const std::string& server_url) const {
  base::Result<std::string> text = appState_->Get(storage::kKeyOAuthEndpoints);
  if (!text) return std::nullopt;
  std::optional<auth::Endpoints> endpoints = Decode(*text);
  if (!endpoints) return std::nullopt;
  // Saved for another address of the server, say: kept as it is, not used.
  if (base::Status valid =
          auth::ValidateEndpoints(server_url, endpoints->Issuer, endpoints->AuthorizeURL,
                                  endpoints->TokenURL, endpoints->RevokeURL);
      !valid) {
    applog::Warn("bootstrap: discarding saved endpoints", {{"error", valid.error()}});
    return std::nullopt;
  }
  return endpoints;
}

}  // namespace tarvel::app
