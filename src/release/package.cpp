/*
 * Turns raw bytes into a verified Package, or refuses them. LoadFrom picks the manifest, the
 * base64 signature and the modules out of a file tree and hands them to VerifyPackage, which
 * selects a key by the manifest's keyId, checks the signature over the exact bytes, and only then
 * decodes strictly and compares the modules with the manifest. The trusted keys come separately,
 * from TrustedReleaseKeysFrom, and are needed before LoadFrom is called. A Package with data is
 * built in one place, the end of VerifyPackage, so holding one means that each check passed.
 */
#include "release/package.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace plumtide::release {
namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr std::string_view kBundleDir = "bundle/";
constexpr std::string_view kModulesDir = "bundle/modules/";

// One deleter with an overload per OpenSSL type, so that Owned releases on each return path. The
// char overloads are for the buffers PEM_read_bio allocates, which must go back through
// OPENSSL_free.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Gives Package::Manifest something to refer to when there is no data; a temporary would dangle.
const ::plumtide::release::Manifest& EmptyManifest() {
  static const ::plumtide::release::Manifest empty;
  return empty;
}

Status VerifySignature(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != kPublicKeySize) {
    return Fail(fmt::format("release: public key has length {}, want {}", key.size(), kPublicKeySize));
  }
  if (signature.size() != kSignatureSize) {
    return Fail(WithCause(fmt::format("{}: signature has length {}, want {}", kErrManifestSignatureInvalid.Text(),
                                      signature.size(), kSignatureSize),
                          kErrManifestSignatureInvalid));
  }
  Owned<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null and the whole message goes
  // in with one call. Errors may come back as 0 or as a negative number, hence the test against
  // exactly 1.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();  // leave no failure behind for this thread's next OpenSSL caller
    return Fail(kErrManifestSignatureInvalid);
  }
  return Ok();
}

// Clean relative form: no empty, "." or ".." segment, so no doubled, leading or trailing "/".
bool IsCleanModulePath(std::string_view path) {
  if (path.empty()) return false;
  for (const std::string& segment : text::Split(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

// Copies the files below bundle/modules/ and keys them by the rest of the path:
// bundle/modules/lib/a.js becomes lib/a.js. The path test is looser than CheckRelativePath; the
// stricter rules reach these paths in ValidateFiles, which demands a manifest entry for each
// module.
Expected<ModuleMap> ReadModules(const base::FileTree& tree) {
  ModuleMap modules;
  for (const std::string& path : tree.Paths()) {
    if (!text::HasPrefix(path, kModulesDir)) continue;
    std::string_view module_path = std::string_view(path).substr(kModulesDir.size());
    if (!IsCleanModulePath(module_path)) {
      return Fail("release: embedded bundle contains an invalid module path");
    }
    std::optional<std::string_view> bytes = tree.Read(path);
    if (!bytes) return Fail(fmt::format("release: read module {}", text::Quote(module_path)));
    modules.emplace(std::string(module_path), std::string(*bytes));
  }
  return modules;
}

// Reads keyId alone, ahead of the strict decoder, because the key must be known before the
// signature can be checked. The bytes are still unverified here, so the id may serve only to look
// up a key.
Expected<std::string> ReadKeyID(std::string_view manifest) {
  Expected<json::Value> doc = json::Parse(manifest);
  if (!doc) return Fail(doc.error());
  if (auto st = json::RequireObject(*doc, "manifest"); !st) return Fail(st.error());
  std::string id;
  if (auto st = json::ReadField(*doc, "keyId", id); !st) return Fail(st.error());
  return id;
}

Expected<std::string> ParsePublicKey(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure a C
  // string, so the size has to fit before the cast.
  if (pem.size() > static_cast<size_t>(INT_MAX)) return Fail("release: production public key is not a PEM PUBLIC KEY");
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name_raw = nullptr;
  char* header_raw = nullptr;
  unsigned char* der_raw = nullptr;
  long der_len = 0;
  bool read = bio && PEM_read_bio(bio.get(), &name_raw, &header_raw, &der_raw, &der_len) == 1;
  // Ownership is taken before the result is tested, so the buffers are freed on failure too.
  Owned<char> name(name_raw), header(header_raw);
  Owned<unsigned char> der(der_raw);
  if (!read || std::string_view(name.get()) != "PUBLIC KEY") {
    return Fail("release: production public key is not a PEM PUBLIC KEY");
  }
  // d2i_PUBKEY moves p past what it consumed, so it gets a copy of the pointer and der keeps the
  // start. A p short of the end means extra bytes: if 44 of 46 bytes are parsed, p stops 2 early
  // and the key is refused.
  const unsigned char* p = der.get();
  Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, der_len));
  if (!key || p != der.get() + der_len) return Fail("release: production public key is not valid PKIX");
  size_t len = 0;
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1 ||
      len != kPublicKeySize) {
    return Fail("release: production public key is not Ed25519");
  }
  std::string raw(len, '\0');
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1) {
    return Fail("release: production public key is not Ed25519");
  }
  return raw;
}

}  // namespace

// --- Package -----------------------------------------------------------------------------------

std::string Package::ManifestJSON() const { return data_ ? data_->manifest_json : std::string(); }

const ::plumtide::release::Manifest& Package::Manifest() const {
  return data_ ? data_->manifest : EmptyManifest();
}

std::string Package::Version() const { return data_ ? data_->manifest.Version : std::string(); }

ModuleMap Package::Modules() const { return data_ ? data_->modules : ModuleMap(); }

std::optional<std::string_view> Package::Module(std::string_view path) const {
  if (!data_) return std::nullopt;
  auto it = data_->modules.find(path);
  if (it == data_->modules.end()) return std::nullopt;
  return std::string_view(it->second);
}

// --- Keys --------------------------------------------------------------------------------------

Expected<std::string> ParseReleasePublicKey(std::string_view pem) {
  Expected<std::string> key = ParsePublicKey(pem);
  ERR_clear_error();  // leave no failure behind for this thread's next OpenSSL caller
  return key;
}

Expected<TrustedKeys> TrustedReleaseKeysFrom(const base::FileTree& tree) {
  std::optional<std::string_view> pem = tree.Read(kReleaseKeyPath);
  if (!pem) return TrustedKeys{};
  Expected<std::string> key = ParseReleasePublicKey(*pem);
  if (!key) return Fail(key.error());
  return TrustedKeys{{std::string(kReleaseKeyID), std::move(*key)}};
}

// --- Verification ------------------------------------------------------------------------------

Expected<Package> VerifyPackage(const TrustedKeys& keys, std::string_view manifest_json,
                                std::string_view signature, ModuleMap modules) {
  Expected<std::string> id = ReadKeyID(manifest_json);
  if (!id) return Fail(Wrap("release: read manifest keyId", id.error()));
  if (id->empty()) return Fail("release: manifest keyId is empty");
  auto key = keys.find(*id);
  if (key == keys.end()) return Fail(fmt::format("release: untrusted release key {}", text::Quote(*id)));

  if (auto st = VerifySignature(key->second, manifest_json, signature); !st) return Fail(st.error());
  Expected<::plumtide::release::Manifest> manifest = DecodeManifestStrict(manifest_json);
  if (!manifest) return Fail(manifest.error());
  if (auto st = ValidateManifest(*manifest, modules); !st) return Fail(st.error());
  // The id that chose the key came from the earlier read, so it is compared with the strictly
  // decoded one: the manifest must name the key that really verified it.
  if (manifest->KeyID != *id) {
    return Fail(fmt::format("release: manifest keyId {} does not match selected key {}",
                            text::Quote(manifest->KeyID), text::Quote(*id)));
  }
  Package package;
  package.data_ = std::make_shared<const Package::Data>(
      Package::Data{std::string(manifest_json), std::move(*manifest), std::move(modules)});
  return package;
}

Expected<Package> LoadFrom(const base::FileTree& tree, const TrustedKeys& keys) {
  bool has_bundle = false;
  for (const std::string& path : tree.Paths()) {
    if (text::HasPrefix(path, kBundleDir)) {
      has_bundle = true;
      break;
    }
  }
  if (!has_bundle) return Fail(kErrReleaseNotBundled);

  std::optional<std::string_view> manifest = tree.Read("bundle/manifest.json");
  if (!manifest || text::TrimSpace(*manifest).empty()) return Fail(kErrReleaseNotBundled);
  std::optional<std::string_view> sig_text = tree.Read("bundle/manifest.sig");
  if (!sig_text) return Fail(kErrReleaseNotBundled);
  // The build ends the base64 text with a newline, so it is trimmed. The manifest is passed on
  // untrimmed, since the signature covers its exact bytes.
  Expected<std::string> signature = encoding::Base64Decode(text::TrimSpace(*sig_text));
  if (!signature) return Fail(kErrReleaseUntrusted);

  Expected<ModuleMap> modules = ReadModules(tree);
  if (!modules || modules->empty()) return Fail(kErrReleaseNotBundled);
  // The key set is looked at only after the bundle proved complete, so a tree with neither bundle
  // nor keys reports kErrReleaseNotBundled.
  if (keys.empty()) return Fail(kErrReleaseUntrusted);

  Expected<Package> package = VerifyPackage(keys, *manifest, *signature, std::move(*modules));
  if (!package) return Fail(kErrReleaseUntrusted);
  return package;
}

}  // namespace plumtide::release
