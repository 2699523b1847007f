// A certificate authority made at test time, and server certificates issued by it for loopback
// TLS servers. Nothing is written to disk. Objects are immutable after construction; reading them
// from several threads is safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace plumtide::testsupport {

struct KeyPair {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem;
  std::string key_pem;  // the private key, unencrypted PKCS #8
};

class TestCA {
 public:
  TestCA();
  // The CA certificate, to trust in a client.
  const std::string& pem() const { return self_.cert_pem; }
  // A server certificate for the given DNS names and IP addresses.
  KeyPair Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;

 private:
  KeyPair self_;
};

}  // namespace plumtide::testsupport
