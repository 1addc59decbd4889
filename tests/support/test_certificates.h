// Certificates for TLS tests, made on the spot with OpenSSL: a certificate authority of
// the test's own and server certificates that it signed, or that sign themselves, written
// as PEM files. Keys are P-256, so making one takes a millisecond.
//
// Not thread-safe: one test thread makes its certificates, then hands out the file names.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "support/http_server.h"

namespace ferolt::support {

// An OpenSSL configuration (for OPENSSL_CONF) that lets every client and server of a
// process speak TLS 1.0 and 1.1, as some systems are set up.
inline constexpr std::string_view kPermissiveOpenSslConfig = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
)";

struct CertificateRequest {
  std::string name;                // the files: <name>.pem and <name>.key
  std::string host = "127.0.0.1";  // the only subject name: an IPv4 address or a DNS name
  bool selfSigned = false;         // signed by its own key instead of the authority's
  bool expired = false;            // valid from two days ago until yesterday
  // Set: the subject's common name, as written (any length), and no alternative name in
  // place of `host`.
  std::string commonName{};
};

class TestAuthority {
 public:
  // Makes the authority and writes its certificate to `dir`/ca.pem.
  static Result<TestAuthority> create(const std::filesystem::path& dir);

  // The authority's certificate, for a client to trust.
  const std::string& certFile() const { return certFile_; }

  // Makes a server certificate and key in the authority's directory.
  Result<TlsIdentity> issue(const CertificateRequest& request);

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  TestAuthority(std::filesystem::path dir, Key key, Cert cert, std::string certFile);

  std::filesystem::path dir_;
  Key key_;
  Cert cert_;
  std::string certFile_;
  long serial_ = 2;  // 1 is the authority's own
};

}  // namespace ferolt::support
