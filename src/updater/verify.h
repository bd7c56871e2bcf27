#ifndef TARVEL_UPDATER_VERIFY_H_
#define TARVEL_UPDATER_VERIFY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::updater {

// The largest signature file accepted.
inline constexpr int64_t kMaxSignatureBytes = 1024;

// Proves a downloaded installer genuine, stopping at the first failure: its
// size must be `size` exactly ("artifact is N bytes, manifest says M"), its
// SHA-256 must equal `sha256_hex` (either letter case; compared in constant
// time: "artifact sha256 is <hex>, manifest says <text>"), and the signature
// file must hold an RSASSA-PKCS1-v1_5 SHA-256 signature of it by one of the
// pinned keys ("artifact signature does not verify against any pinned
// key"). The installer is hashed from disk, never held in memory.
base::Status VerifyArtifact(const std::string& artifact, const std::string& signature,
                            const std::string& sha256_hex, int64_t size);

// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of exactly
// the bytes of `content` by one of the pinned keys.
bool SignedByPinnedKey(std::string_view content, std::string_view signature);

// The signature file's bytes as they are, at most kMaxSignatureBytes; an
// empty file fails with "signature file is empty".
base::Result<std::string> readSignature(const std::string& path);

}  // namespace tarvel::updater

#endif  // TARVEL_UPDATER_VERIFY_H_
