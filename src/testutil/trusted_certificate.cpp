#include "testutil/trusted_certificate.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tarvel::testutil {
namespace {

// Where Debian's libcurl looks for the CA certificates it trusts.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

base::Status Errno(const std::string& what) { return base::Fail(what + ": " + strerror(errno)); }

// The calls that need the privilege, in the order TrustOnlyCertificate makes
// them; a mount made here would stay inside this process.
base::Status EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
  // Without this the bind mount below would propagate to the parent's tree.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("make / private");
  }
  return {};
}

base::Status WritePem(const std::string& path, auto write) {
  // fclose runs on every return path; a failed fopen leaves the pointer null and is reported with
  // errno.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!file) return Errno("open " + path);
  // The PEM writers return 1 on success, so any other value is a failure.
  if (write(file.get()) != 1) return base::Fail("write " + path);
  return {};
}

}  // namespace

base::Result<LoopbackCertificate> WriteLoopbackCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), &X509_free);
  if (!key || !cert) return base::Fail("cannot make a key and a certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity runs from one hour before now to 24 hours after; the offsets are in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, and the same key signs below, which makes the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert.get(), ext, -1) != 1) {
      // Freed on the failure path as well; OpenSSL's free functions accept a null pointer.
      X509_EXTENSION_free(ext);
      return base::Fail("cannot add a certificate extension");
    }
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return base::Fail("cannot sign");

  LoopbackCertificate out{.cert_file = dir + "/cert.pem", .key_file = dir + "/key.pem"};
  TARVEL_RETURN_IF_ERROR(
      WritePem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }));
  TARVEL_RETURN_IF_ERROR(WritePem(out.key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
  return out;
}

bool MountNamespaceAllowed() {
  pid_t pid = ::fork();
  // The child exits at once with the outcome, so its namespace goes with it; _exit skips the
  // parent's atexit handlers and stdio buffers.
  if (pid == 0) _exit(EnterPrivateMountNamespace() ? 0 : 1);
  int status = 0;
  // A failed fork or wait counts as not allowed.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

base::Status TrustOnlyCertificate(const std::string& cert_file) {
  TARVEL_RETURN_IF_ERROR(EnterPrivateMountNamespace());
  // The bind mount makes reads of the bundle path return cert_file's contents, but only inside
  // this namespace.
  if (::mount(cert_file.c_str(), kSystemCaBundle, nullptr, MS_BIND, nullptr) != 0) {
    return Errno(std::string("bind ") + cert_file + " onto " + kSystemCaBundle);
  }
  return {};
}

}  // namespace tarvel::testutil
