#ifndef TARVEL_DEVSERVER_HTTP_UTIL_H_
#define TARVEL_DEVSERVER_HTTP_UTIL_H_

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::devserver {

// True for localhost, *.localhost and loopback IP addresses (127.0.0.0/8,
// ::1 and its IPv4-mapped forms), given a host with or without a port and
// IPv6 brackets.
bool IsLoopbackHost(std::string_view host_port);

// True for an absolute http URL on a loopback host without user information
// or fragment, as a native app's redirect target must be.
bool IsLoopbackRedirectUri(std::string_view uri);

// `uri` with the parameters appended to its query.
std::string AppendQuery(std::string uri,
                        const std::vector<std::pair<std::string, std::string>>& params);

// The parameters of an application/x-www-form-urlencoded body.
httplib::Params ParseForm(const std::string& body);
// The single value of a parameter; nullopt when absent, and `duplicate` set
// when it occurs more than once.
std::optional<std::string> SingleParam(const httplib::Params& params, const std::string& name,
                                       bool* duplicate);

// A strictly decimal, non-negative 64-bit integer.
std::optional<int64_t> ParseId(std::string_view text);

void WriteJson(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void WriteError(httplib::Response& res, int status, std::string_view code,
                std::string_view message);

// The bearer token of the Authorization header, if it has one.
std::optional<std::string> BearerToken(const httplib::Request& req);

// The descriptor of the accepted connection a request arrived on: the socket
// whose local port is `local_port` and whose peer is the request's remote
// address and port. -1 when none is found.
int FindConnectionSocket(int local_port, const httplib::Request& req);

}  // namespace tarvel::devserver

#endif  // TARVEL_DEVSERVER_HTTP_UTIL_H_
