// Signed release packages made in memory for tests: a manifest shaped like the shipped release,
// modules, a signing key made by the test process, and the bundle/ + keys/ tree the loader reads.
// Each Fixture is an independent value; the shared test key is made once, thread-safely.
#pragma once

#include <string>

#include "base/filetree.h"
#include "release/manifest.h"
#include "release/package.h"

namespace plumtide::release::testing {

// A private key PEM made once per test process, and the trusted key set of its public half.
const std::string& TestPrivateKey();
const TrustedKeys& TestTrustedKeys();
const std::string& TestPublicKeyPEM();

// A manifest that passes every check once its file list is filled in (FillFiles).
Manifest ValidManifest();
// Two small modules: the entrypoint index.js and a WebAssembly image.wasm.
ModuleMap ValidModules();
// Replaces the manifest's file list with one entry per module (sorted, sizes, SHA-256).
void FillFiles(Manifest& manifest, const ModuleMap& modules);

struct Fixture {
  Manifest manifest = ValidManifest();  // files filled by the constructor
  ModuleMap modules = ValidModules();
  std::string manifest_json;            // what Sign() signed
  std::string signature;                // raw 64 bytes

  Fixture();
  // Encodes the manifest into manifest_json (compact, sorted keys) and signs it.
  void Encode();
  // Signs manifest_json as it stands (after a test edited the text).
  void Sign();
  // bundle/manifest.json, bundle/manifest.sig (Base64 + line feed), bundle/modules/..., and the
  // public key under keys/.
  base::MemoryFileTree Tree() const;
};

}  // namespace plumtide::release::testing
