/*
 * Sends one file to the sync uploads endpoint as a streamed multipart form. UploadPayload turns
 * the request's metadata into JSON text. uploadOnce wraps that text and the request's body in an
 * UploadForm, then maps a non-2xx status to the decoded API error and a 2xx body to an
 * UploadResult. Upload gets a token and tries once; after a token rejection it retries exactly
 * once with a forced refresh, and only if the body can be rewound.
 */
#include "base/timefmt.h"
#include "remoteapi/client.h"
#include "remoteapi/json_decode.h"
#include "remoteapi/upload_form.h"

namespace tarvel::remoteapi {

std::string UploadPayload(const UploadRequest& request) {
  // ordered_json keeps members in insertion order, so mapping_id always comes first and
  // source_modified_at last.
  nlohmann::ordered_json payload{
      {"mapping_id", request.MappingID},
      {"relative_path", request.RelativePath},
      {"sha256", request.SHA256},
      {"size", request.Size},
      {"source_modified_at", base::FormatLocalSeconds(request.SourceModifiedAt)}};
  return EncodeJSON(payload);
}

// Each call draws a new boundary, so a retry never repeats the first attempt's. request.Body must
// be non-null and positioned at its first byte.
base::Result<UploadResult> Client::uploadOnce(const base::Context& ctx, std::string_view token,
                                              const UploadRequest& request) const {
  // The form is produced as the transport reads it, so the file streams
  // straight from disk into the connection.
  UploadForm form(NewBoundary(), UploadPayload(request), UploadFileName(request.RelativePath),
                  *request.Body);
  base::HttpRequest req{.method = "POST",
                        .url = BaseURL + "/api/v1/sync/uploads",
                        .headers = {{"Content-Type", form.ContentType()},
                                    {"Authorization", "Bearer " + std::string(token)},
                                    {"X-Device-ID", DeviceID},
                                    {"Idempotency-Key", request.IdempotencyKey}},
                        .body_stream = &form};
  TARVEL_ASSIGN_OR_RETURN(base::HttpResponse res, HC->Do(ctx, req));
  // Any status outside 200..299, including 3xx, becomes the server's decoded error.
  if (res.status < 200 || res.status > 299) return base::Fail(decodeAPIError(res).ToError());
  TARVEL_ASSIGN_OR_RETURN(nlohmann::json out, DecodeFirstValue(res.body));
  return DecodeUploadResult(out);
}

base::Result<UploadResult> Client::Upload(const base::Context& ctx,
                                          const UploadRequest& request) const {
  TARVEL_ASSIGN_OR_RETURN(std::string token, Tokens->Token(ctx));
  auto result = uploadOnce(ctx, token, request);
  // Success, and any failure other than a rejected token, is returned unchanged.
  if (result || !IsTokenRejected(result.error())) return result;
  // A body that cannot rewind was already consumed by the first attempt, so the 401 is returned as
  // is.
  if (!request.Body->CanRewind()) return result;
  // Rewinding before refreshing means a failed rewind spends no refresh, and the retry restarts at
  // the file's first byte.
  TARVEL_RETURN_IF_ERROR(request.Body->Rewind());
  TARVEL_ASSIGN_OR_RETURN(std::string fresh, Tokens->ForceRefresh(ctx, token));
  // Whatever this second attempt returns is final, even another rejection.
  return uploadOnce(ctx, fresh, request);
}

}  // namespace tarvel::remoteapi
