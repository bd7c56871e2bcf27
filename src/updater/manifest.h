#ifndef TARVEL_UPDATER_MANIFEST_H_
#define TARVEL_UPDATER_MANIFEST_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tarvel::updater {

// The installer this build installs from, named in the manifest by this key.
inline constexpr std::string_view kAssetKey = "linux_amd64";
// How long fetching the manifest may take, request and body together.
inline constexpr auto kManifestTimeout = std::chrono::seconds(5);
// The largest manifest body accepted; a longer one is refused.
inline constexpr size_t kManifestMaxBytes = 65536;
// The manifest's detached signature is at its address with this appended.
inline constexpr char kManifestSignatureSuffix[] = ".sig";

// One release file.
struct Asset {
  std::string URL;     // the installer
  std::string SigURL;  // its detached signature
  std::string SHA256;  // hexadecimal; its form is checked when verifying
  int64_t SizeBytes = 0;
};

// The release manifest: {"schema": 1, "version": "1.2.3", "released_at":
// "<RFC 3339>", "linux_amd64": {"url", "sig_url", "sha256", "size_bytes"}}.
// Keys match without regard to case; other keys are ignored.
struct Manifest {
  int64_t Schema = 0;
  std::string Version;
  std::optional<base::TimePoint> ReleasedAt;  // decoded, not used
  Asset LinuxAMD64;
};

// Decodes and checks a manifest, stopping at the first fault: "decode
// manifest: ..." (nesting deeper than base::kMaxJsonDepth included), "unsupported manifest schema
// N", "manifest version: ...", "manifest: linux_amd64.url is empty", ".sig_url is empty", ".sha256
// is empty", ".size_bytes is N".
base::Result<Manifest> ParseManifest(std::string_view bytes);

// GETs the manifest and its detached signature (its address +
// kManifestSignatureSuffix: RSASSA-PKCS1-v1_5 with SHA-256 over the
// manifest's exact bytes), following redirects, within kManifestTimeout of
// `ctx`, and parses the
// manifest only once the signature verifies against a pinned key: the
// signed manifest names the version, and its digest and size bind the
// installer to it. Errors: "manifest: HTTP <code>", "manifest: answer too
// large (over 65536 bytes)", "manifest signature: HTTP <code>", "manifest
// signature: answer too large (over 1024 bytes)", "manifest signature does
// not verify against any pinned key", ParseManifest's; transport errors come
// back unchanged.
base::Result<Manifest> FetchManifest(const base::Context& ctx, base::HttpClient& http,
                                     const std::string& url);

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_MANIFEST_H_
