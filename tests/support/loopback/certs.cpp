/*
 * Makes X.509 certificates in memory with OpenSSL: a self-signed authority when a TestCA is
 * constructed, and server certificates signed with its key on each Issue. Both go through Make,
 * which generates a key, fills in the fields and extensions, signs, and then writes the PEM texts.
 * Signing has to follow the fields and extensions because the signature covers them.
 */
#include "support/loopback/certs.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstdio>

namespace plumtide::testsupport {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
  }
}

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  Check(k != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The text form is parsed against ctx: "hash" for the subject key identifier is computed from
  // the public key of cert, so Make must set that key before adding extensions.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

KeyPair Make(const std::string& cn, const KeyPair* issuer, const std::string& san, bool ca) {
  static long serial = 1;
  KeyPair kp;
  kp.key = NewKey();
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starts an hour in the past, so a clock slightly behind this one still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, kp.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and is signed with its own key below.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (ca) {
    AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) AddExt(cert, issuer_cert, NID_subject_alt_name, san);
  }
  AddExt(cert, issuer_cert, NID_subject_key_identifier, "hash");
  EVP_PKEY* sign_key = issuer ? issuer->key.get() : kp.key.get();
  Check(X509_sign(cert, sign_key, EVP_sha256()) > 0, "signing");
  kp.cert = std::shared_ptr<X509>(cert, X509_free);
  kp.cert_pem = ToPem(cert);
  kp.key_pem = KeyToPem(kp.key.get());
  return kp;
}

}  // namespace

TestCA::TestCA() : self_(Make("PlumTide Test CA", nullptr, "", true)) {}

KeyPair TestCA::Issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ips) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return Make(dns_names.empty() ? "server" : dns_names.front(), &self_, san, false);
}

}  // namespace plumtide::testsupport
