// The signed release package: the trusted signer keys, the verification of a package (detached
// Ed25519 signature over the exact manifest bytes, strict decoding, value and module checks) and
// the verified Package. A Package is immutable and cheap to copy (its data is shared read-only);
// every accessor gives a copy or a read-only view, so any number of threads may use one package.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filetree.h"
#include "release/manifest.h"
#include "release/validate.h"

namespace plumtide::release {

inline const Error kErrReleaseNotBundled =
    NewError("release: no Worker release bundle is embedded (RELEASE_NOT_BUNDLED)");
inline const Error kErrReleaseUntrusted =
    NewError("release: the embedded Worker release is not signed by a trusted key (RELEASE_UNTRUSTED)");
inline const Error kErrManifestSignatureInvalid = NewError("release: manifest signature is invalid");

// The id of the one release signer the program trusts, and where its public key is embedded.
inline constexpr std::string_view kReleaseKeyID = "plumtide-release-1";
inline constexpr std::string_view kReleaseKeyPath = "keys/plumtide-release-1.pub.pem";

// Key id -> raw Ed25519 public key (32 bytes).
using TrustedKeys = std::map<std::string, std::string, std::less<>>;

class Package {
 public:
  Package() = default;  // the empty package: no release

  bool empty() const { return data_ == nullptr; }
  // The manifest exactly as signed; empty for the empty package.
  std::string ManifestJSON() const;
  // The decoded manifest (a default record for the empty package).
  const ::plumtide::release::Manifest& Manifest() const;
  std::string Version() const;
  // A copy of every module, by module path; empty for the empty package.
  ModuleMap Modules() const;
  // One module's bytes, read-only and valid while any copy of this package lives.
  std::optional<std::string_view> Module(std::string_view path) const;

 private:
  friend Expected<Package> VerifyPackage(const TrustedKeys&, std::string_view, std::string_view, ModuleMap);
  struct Data {
    std::string manifest_json;
    ::plumtide::release::Manifest manifest;
    ModuleMap modules;
  };
  std::shared_ptr<const Data> data_;
};

// Parses a PEM "PUBLIC KEY" block holding an Ed25519 SubjectPublicKeyInfo; the raw 32 bytes.
// Errors name the production key, as this is how the embedded key is read.
Expected<std::string> ParseReleasePublicKey(std::string_view pem);

// The trusted keys from a tree holding keys/plumtide-release-1.pub.pem; no file: an empty set.
Expected<TrustedKeys> TrustedReleaseKeysFrom(const base::FileTree& tree);

// Verifies one package; detailed errors (LoadFrom hides them behind kErrReleaseUntrusted). The
// package keeps `modules` (pass a copy to keep yours).
Expected<Package> VerifyPackage(const TrustedKeys& keys, std::string_view manifest,
                                std::string_view signature, ModuleMap modules);

// Loads the package under bundle/ of a tree: kErrReleaseNotBundled or kErrReleaseUntrusted.
Expected<Package> LoadFrom(const base::FileTree& tree, const TrustedKeys& keys);

// The same over the trees built into the program (embedded.cpp).
Expected<TrustedKeys> TrustedReleaseKeys();
Expected<Package> LoadEmbedded(const TrustedKeys& keys);
// The embedded tree itself (bundle/ and keys/), for checks of the built program.
const base::FileTree& EmbeddedReleaseTree();

}  // namespace plumtide::release
