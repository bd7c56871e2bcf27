/*
 * Maps upload errors to job outcomes, pulls out the server's error code, and strips the source
 * folder from error text. classify tests the login sentinel, then the presence of an APIError
 * payload, then status 401, then exact codes.
 */
#include "uploader/classify.h"

#include "auth/session.h"
#include "remoteapi/errors.h"

namespace tarvel::uploader {

Outcome classify(const base::Error& err) {
  if (base::Is(err, auth::kErrLoginRequired)) return OutcomeAuthRequired;
  const remoteapi::APIError* api = base::As<remoteapi::APIError>(err);
  // Any error without an APIError payload, such as a reset connection, a cancel or a source read
  // failure, retries.
  if (api == nullptr) return OutcomeRetry;
  // Status comes before codes, so 401 with ERR_INVALID_INPUT still means sign-in.
  if (api->Status == 401) return OutcomeAuthRequired;
  const std::string& code = api->Code;
  if (code == remoteapi::kCodeInvalidInput) return OutcomePermanent;
  if (code == remoteapi::kCodeDeviceRevoked) return OutcomeAuthRequired;
  if (code == remoteapi::kCodeItemNotFound || code == remoteapi::kCodeMappingDisabled ||
      code == remoteapi::kCodeDirectoryNotFound) {
    return OutcomeTargetGone;
  }
  if (code == remoteapi::kCodeFileTypeNotSupported) return OutcomePermanent;
  return OutcomeRetry;
}

std::string errorCode(const base::Error& err) {
  const remoteapi::APIError* api = base::As<remoteapi::APIError>(err);
  return api != nullptr ? api->Code : std::string();
}

std::string redactSourceRoot(const base::Error& err, std::string_view source_root) {
  std::string text = err.Message();
  // Needed as well as documented: find of an empty string matches at pos every time, so pos would
  // never advance.
  if (source_root.empty()) return text;
  static constexpr std::string_view kPlaceholder = "<source>";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(source_root, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(kPlaceholder);
    // Matches never overlap: with root "/r", "/r/r" hits at 0 and 2, giving "<source><source>".
    pos = hit + source_root.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace tarvel::uploader
