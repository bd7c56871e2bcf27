#ifndef TARVEL_REMOTEAPI_ERRORS_H_
#define TARVEL_REMOTEAPI_ERRORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::remoteapi {

// Error codes of the server that the agent compares (the server defines them).
inline constexpr std::string_view kCodeUnauthorized = "ERR_UNAUTHORIZED";
// Made here when an error answer carries no JSON body.
inline constexpr std::string_view kCodeUnknown = "ERR_UNKNOWN";
inline constexpr std::string_view kCodeDeviceRevoked = "ERR_DEVICE_REVOKED";
inline constexpr std::string_view kCodeInvalidInput = "ERR_INVALID_INPUT";
inline constexpr std::string_view kCodeFileTypeNotSupported = "ERR_FILE_TYPE_NOT_SUPPORTED";
inline constexpr std::string_view kCodeItemNotFound = "ERR_ITEM_NOT_FOUND";
inline constexpr std::string_view kCodeMappingDisabled = "ERR_MAPPING_DISABLED";
inline constexpr std::string_view kCodeDirectoryNotFound = "ERR_DIRECTORY_NOT_FOUND";

// An HTTP error answer of the sync API. It travels as the typed payload of a
// base::Error: `if (auto* api = base::As<APIError>(err)) ... api->Status`.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;

  // "remoteapi: 404 ERR_ITEM_NOT_FOUND: folder is gone"
  std::string Text() const;
  base::Error ToError() const;
};

// The APIError of an answer whose status is outside 200-299: the members
// `code` and `message` of its JSON body, or ERR_UNKNOWN with an empty message
// when the body is not such a JSON object.
APIError decodeAPIError(const base::HttpResponse& response);

// Whether `err` is the server rejecting the bearer token (401 with exactly
// ERR_UNAUTHORIZED), the one answer that earns a token refresh and a retry.
bool IsTokenRejected(const base::Error& err);

}  // namespace tarvel::remoteapi

#endif  // TARVEL_REMOTEAPI_ERRORS_H_
