/*
 * Posts a file and a payload as a multipart form with libcurl, reusing one easy handle across
 * calls so that libcurl can keep its connection. The constructor sets the URL once, while each
 * Upload builds and frees its own form and header list.
 */
#include "bench/plain_upload.h"

#include <fmt/format.h>

namespace tarvel::bench {

PlainLibcurl::PlainLibcurl(std::string upload_url, std::string token, std::string device_id)
    : url_(std::move(upload_url)),
      token_(std::move(token)),
      device_id_(std::move(device_id)),
      easy_(curl_easy_init()) {
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  // The response body is dropped: the callback reports every byte as handled, so libcurl does not
  // fail the transfer.
  curl_easy_setopt(
      easy_, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
}

PlainLibcurl::~PlainLibcurl() { curl_easy_cleanup(easy_); }

base::Status PlainLibcurl::Upload(const std::string& path, const std::string& payload,
                                  const std::string& idempotency_key) {
  curl_mime* mime = curl_mime_init(easy_);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "payload");
  curl_mime_data(part, payload.c_str(), payload.size());
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, path.c_str());
  curl_mime_type(part, "application/octet-stream");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
  headers = curl_slist_append(headers, ("X-Device-ID: " + device_id_).c_str());
  headers = curl_slist_append(headers, ("Idempotency-Key: " + idempotency_key).c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime);
  CURLcode rc = curl_easy_perform(easy_);
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  // The header list and form are freed only after perform and the status read, since the handle
  // points to them during the transfer.
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  if (rc != CURLE_OK || status / 100 != 2) {
    return base::Fail(fmt::format("libcurl loop: {} status {}", curl_easy_strerror(rc), status));
  }
  return {};
}

}  // namespace tarvel::bench
