#ifndef TARVEL_BENCH_PLAIN_UPLOAD_H_
#define TARVEL_BENCH_PLAIN_UPLOAD_H_

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace tarvel::bench {

// The baseline for upload benchmarks: a plain libcurl loop with one reused
// easy handle (so one reused connection), the multipart form built with
// curl_mime, the same headers the agent sends.
class PlainLibcurl {
 public:
  PlainLibcurl(std::string upload_url, std::string token, std::string device_id);
  ~PlainLibcurl();
  PlainLibcurl(const PlainLibcurl&) = delete;
  PlainLibcurl& operator=(const PlainLibcurl&) = delete;

  // Posts `payload` and the file at `path`; fails unless the server answers 2xx.
  base::Status Upload(const std::string& path, const std::string& payload,
                      const std::string& idempotency_key);

 private:
  const std::string url_;
  const std::string token_;
  const std::string device_id_;
  CURL* easy_;
};

}  // namespace tarvel::bench

#endif  // TARVEL_BENCH_PLAIN_UPLOAD_H_
