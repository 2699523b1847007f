/*
 * Makes Ed25519 private keys, derives their public halves and signs messages, with PEM text as the
 * only form in which keys pass between calls. PublicKeyPEM and Sign parse the private key afresh
 * through ReadPrivateKey, so nothing is kept from one call to the next. The public block is in the
 * form ParseReleasePublicKey reads, and the raw signature has the length VerifyPackage expects.
 */
#include "release/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace plumtide::release {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The data pointer leads into the BIO's own buffer, so the text is copied out while the caller
// still owns the BIO.
std::string DrainBIO(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Expected<Owned<EVP_PKEY>> ReadPrivateKey(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("release: out of memory");
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("release: signing key is not a PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail("release: signing key is not Ed25519");
  return key;
}

}  // namespace

Expected<std::string> GenerateSigningKeyPEM() {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail("release: cannot generate an Ed25519 key");
  }
  Owned<EVP_PKEY> key(raw);
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("release: cannot write the private key");
  }
  return DrainBIO(bio.get());
}

Expected<std::string> PublicKeyPEM(std::string_view private_pem) {
  auto key = ReadPrivateKey(private_pem);
  if (!key) return Fail(key.error());
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key->get()) != 1) return Fail("release: cannot write the public key");
  return DrainBIO(bio.get());
}

Expected<std::string> Sign(std::string_view private_pem, std::string_view message) {
  auto key = ReadPrivateKey(private_pem);
  if (!key) return Fail(key.error());
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  // On input len is the room in sig, on output the bytes written. As in verification, the digest
  // is null because Ed25519 hashes the message itself.
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return Fail("release: cannot sign the manifest");
  }
  return sig;
}

}  // namespace plumtide::release
