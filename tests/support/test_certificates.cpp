/*
 * Makes a test certificate authority and server certificates with OpenSSL, each an X.509 v3
 * certificate with a P-256 key, signed with SHA-256 and written as PEM files. create makes the
 * authority's own self-signed certificate and writes it to ca.pem in the given directory. issue
 * then makes a new key for each request and a certificate signed by the authority, or by the new
 * key itself when asked, with serial numbers taken from serial_, and writes "<name>.pem" and
 * "<name>.key". Failures report the first error in OpenSSL's queue.
 */
#include "support/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

namespace ferolt::support {
namespace {

constexpr long kDay = 24 * 60 * 60;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Takes the oldest queued error and clears the rest, so a later failure does not report a stale
// one.
Error opensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(what + ": " + text);
}

EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

// Giving the context the issuer lets values such as the authority key identifier be derived from
// it; X509_add_ext takes a copy, so the extension is freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

struct CertSpec {
  std::string commonName;
  long serial = 1;
  // Validity bounds are seconds relative to the moment of signing; negative values lie in the
  // past.
  long notBefore = -60 * 60;  // seconds from now
  long notAfter = kDay;
  std::vector<std::pair<int, std::string>> extensions;
};

// A certificate for `key`, signed by `issuerKey` in the name of `issuer` (itself when null).
X509* makeCertificate(const CertSpec& shape, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // Version 2 is X.509 v3, the field counting from zero. The chain of && stops at the first
  // failing step.
  bool ok = cert && X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), shape.serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), shape.notBefore) &&
            X509_gmtime_adj(X509_getm_notAfter(cert), shape.notAfter) &&
            X509_set_pubkey(cert, key) == 1 &&
            // Set as a UTF8String directly: OpenSSL's conversion would refuse a name
            // longer than the 64 characters the standard allows, and tests need some.
            X509_NAME_add_entry_by_txt(
                X509_get_subject_name(cert), "CN", V_ASN1_UTF8STRING,
                reinterpret_cast<const unsigned char*>(shape.commonName.c_str()), -1, -1, 0) == 1;
  // A self-signed certificate names itself as issuer, and its extensions are derived from itself.
  X509* signer = issuer ? issuer : cert;
  ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1;
  for (const auto& [nid, value] : shape.extensions) {
    ok = ok && addExtension(cert, signer, nid, value);
  }
  // X509_sign returns the signature's length, 0 on failure.
  ok = ok && X509_sign(cert, issuerKey, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

Status writePem(const std::string& file, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> out(BIO_new_file(file.c_str(), "w"));
  // Writes the certificate when one is given, otherwise the private key without encryption.
  const bool ok = out && (cert ? PEM_write_bio_X509(out.get(), cert)
                               : PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0,
                                                          nullptr, nullptr)) == 1;
  if (!ok) return opensslError("writing " + file);
  // An empty Status means success.
  return std::nullopt;
}

}  // namespace

TestAuthority::TestAuthority(std::filesystem::path dir, Key key, Cert cert, std::string certFile)
    : dir_(std::move(dir)),
      key_(std::move(key)),
      cert_(std::move(cert)),
      certFile_(std::move(certFile)) {}

Result<TestAuthority> TestAuthority::create(const std::filesystem::path& dir) {
  Key key(newKey());
  if (!key) return opensslError("making the authority's key");
  // Valid from an hour ago for one day; a CA certificate allowed to sign certificates and
  // revocation lists.
  const CertSpec shape{"ferolt test authority",
                       1,
                       -60 * 60,
                       kDay,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}}};
  Cert cert(makeCertificate(shape, key.get(), nullptr, key.get()));
  if (!cert) return opensslError("making the authority's certificate");
  std::string certFile = (dir / "ca.pem").string();
  if (Status s = writePem(certFile, cert.get(), nullptr)) return *s;
  return TestAuthority(dir, std::move(key), std::move(cert), std::move(certFile));
}

Result<TlsIdentity> TestAuthority::issue(const CertificateRequest& request) {
  Key key(newKey());
  if (!key) return opensslError("making a key");
  in_addr ip{};
  // Whether the host parses as an IPv4 address decides between an IP and a DNS subject alternative
  // name.
  const bool isIp = inet_pton(AF_INET, request.host.c_str(), &ip) == 1;
  // serial_ is post-incremented, so each issued certificate gets the next number. An expired
  // certificate runs from two days ago to one day ago.
  CertSpec shape{request.commonName.empty() ? request.host : request.commonName,
                 serial_++,
                 request.expired ? -2 * kDay : -60 * 60,
                 request.expired ? -kDay : kDay,
                 {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "serverAuth"}}};
  // With a common name given, the certificate carries that name and no subject alternative name.
  if (request.commonName.empty()) {
    shape.extensions.emplace_back(NID_subject_alt_name, (isIp ? "IP:" : "DNS:") + request.host);
  }
  if (!request.selfSigned) shape.extensions.emplace_back(NID_authority_key_identifier, "keyid");
  // Self-signed: no issuer certificate, signed with its own new key, and without an authority key
  // identifier.
  X509* issuer = request.selfSigned ? nullptr : cert_.get();
  EVP_PKEY* issuerKey = request.selfSigned ? key.get() : key_.get();
  Cert cert(makeCertificate(shape, key.get(), issuer, issuerKey));
  if (!cert) return opensslError("making the certificate of " + request.name);

  TlsIdentity identity{(dir_ / (request.name + ".pem")).string(),
                       (dir_ / (request.name + ".key")).string()};
  if (Status s = writePem(identity.certFile, cert.get(), nullptr)) return *s;
  if (Status s = writePem(identity.keyFile, nullptr, key.get())) return *s;
  return identity;
}

}  // namespace ferolt::support
