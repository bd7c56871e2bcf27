#ifndef TARVEL_TESTUTIL_TRUSTED_CERTIFICATE_H_
#define TARVEL_TESTUTIL_TRUSTED_CERTIFICATE_H_

// An https peer that the HTTP client trusts, for tests that need TLS to
// succeed. The client always verifies against the system's CA bundle, so the
// test's certificate is put in place of that bundle inside a mount namespace
// of the test's own process: nothing outside it changes.

#include <string>

#include "base/error.h"

namespace tarvel::testutil {

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
struct LoopbackCertificate {
  std::string cert_file;
  std::string key_file;
};

// Writes a fresh certificate and key into the existing folder `dir`.
base::Result<LoopbackCertificate> WriteLoopbackCertificate(const std::string& dir);

// Whether this process may make a mount namespace of its own (tried in a
// short-lived child, so nothing changes here).
bool MountNamespaceAllowed();

// Moves this process into a mount namespace of its own in which the system's
// CA bundle is `cert_file` alone. Only a process with a single thread can
// change its namespace: call it first thing in a child process.
base::Status TrustOnlyCertificate(const std::string& cert_file);

}  // namespace tarvel::testutil

#endif  // TARVEL_TESTUTIL_TRUSTED_CERTIFICATE_H_
