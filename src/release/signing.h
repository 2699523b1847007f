// Ed25519 signing for the release build and for tests that make their own signed packages. The
// program itself only verifies; no private key is ever laid into it. Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::release {

// A new Ed25519 private key as a PKCS#8 PEM block ("PRIVATE KEY").
Expected<std::string> GenerateSigningKeyPEM();
// The public half of a private key PEM, as a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo).
Expected<std::string> PublicKeyPEM(std::string_view private_pem);
// The 64-byte pure Ed25519 signature of `message`.
Expected<std::string> Sign(std::string_view private_pem, std::string_view message);

}  // namespace plumtide::release
