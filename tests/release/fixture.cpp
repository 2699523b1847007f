/*
 * Builds a complete signed release from fixed values and a key pair generated on first use. A
 * Fixture starts from the valid manifest and modules, and its constructor lists the modules in the
 * manifest, encodes it and signs the text. Each step works on the result of the one before, so
 * after an edit the later steps must be run again: FillFiles for changed modules, Encode for a
 * changed manifest, Sign for changed text. Leaving one out gives a package that contradicts
 * itself, since Tree only lays out what the members hold at that moment.
 */
#include "release/fixture.h"

#include <cstdlib>

#include "base/encoding.h"
#include "release/signing.h"

namespace plumtide::release::testing {
namespace {

template <class T>
T MustHave(Expected<T> v, const char* what) {
  // Callers include static initializers and a constructor, which have no error result to return,
  // so a failed step prints its name and ends the process.
  if (!v) {
    std::fprintf(stderr, "release fixture: %s: %s\n", what, v.error().Text().c_str());
    std::abort();
  }
  return std::move(*v);
}

}  // namespace

const std::string& TestPrivateKey() {
  // One key serves the whole process, so a signature made by any fixture verifies under
  // TestTrustedKeys. The public key and the trusted set are derived from it on first use, so the
  // three functions may be called in any order.
  static const std::string key = MustHave(GenerateSigningKeyPEM(), "generate key");
  return key;
}

const std::string& TestPublicKeyPEM() {
  static const std::string pem = MustHave(PublicKeyPEM(TestPrivateKey()), "public key");
  return pem;
}

const TrustedKeys& TestTrustedKeys() {
  static const TrustedKeys keys{
      {std::string(kReleaseKeyID), MustHave(ParseReleasePublicKey(TestPublicKeyPEM()), "parse key")}};
  return keys;
}

Manifest ValidManifest() {
  std::vector<Migration> migrations{
      {"v1", std::vector<std::string>{"ButlerDO", "TaskDO"}},
      {"v2", std::vector<std::string>{"ChannelDO"}},
  };
  Compatibility compat{"2026-11-01", std::vector<std::string>{"nodejs_compat"}};
  Manifest m;
  m.ManifestVersion = 1;
  m.KeyID = std::string(kReleaseKeyID);
  m.Version = "0.1.8";
  m.Entrypoint = "index.js";
  // A fixed number, not measured from the modules. The decoding tests search for it in the encoded
  // text.
  m.CompressedSize = 1000;
  m.ConfigSchemaVersion = 1;
  m.Compatibility = compat;
  m.Migrations = migrations;
  m.Upgrade = {"0.1.0", std::vector<std::string>{}};

  ResourceTemplate& t = m.ResourceTemplate;
  t.SchemaVersion = 1;
  t.Entrypoint = "index.js";
  t.Compatibility = compat;
  t.DurableObjects = {{"BUTLER", "ButlerDO"}, {"TASK", "TaskDO"}, {"CHANNELS", "ChannelDO"}};
  t.R2Buckets = {{"ARTIFACTS", "r2BucketName"}};
  t.AIBindings = {{"AI"}};
  t.VersionMetadata = {"CF_VERSION_METADATA"};
  t.Observability = Observability{true, 1, {false}};
  t.ConfigBinding = {"PLUMTIDE_CONFIG", "json", 1};
  t.SecretNamePatterns = {"^MODEL_KEY_[A-Z0-9_]{1,64}$"};
  t.SecretNames = {"ADMIN_TOKEN", "TELEGRAM_BOT_TOKEN"};
  t.PlainVars = {"ACTIVE_CHANNEL", "PUBLIC_BASE_URL"};
  t.Crons = {"*/5 * * * *"};
  t.Vars = {{"PUBLIC_BASE_URL", "PUBLIC_BASE_URL"}};
  // The template repeats the entrypoint, compatibility and migrations of the manifest, so a test
  // that changes one copy makes the two disagree.
  t.Migrations = migrations;
  t.InstallParams = {{"workerName", "user"},
                     {"r2BucketName", "user"},
                     {"PUBLIC_BASE_URL", "user"},
                     {"owner", "PLUMTIDE_CONFIG"}};
  return m;
}

ModuleMap ValidModules() {
  return {
      {"index.js", "export default { fetch() { return new Response(null, { status: 404 }); } };\n"},
      {"image.wasm", std::string("\0asm\x01\0\0\0", 8)},
  };
}

void FillFiles(Manifest& manifest, const ModuleMap& modules) {
  // Clearing first lets a test call this again after changing modules without leaving stale or
  // double entries.
  manifest.Files.clear();
  for (const auto& [path, bytes] : modules) {
    manifest.Files.push_back({path, encoding::Sha256Hex(bytes), static_cast<int64_t>(bytes.size())});
  }
}

Fixture::Fixture() {
  FillFiles(manifest, modules);
  Encode();
}

void Fixture::Encode() {
  manifest_json = MustHave(EncodeManifest(manifest), "encode manifest");
  Sign();
}

// The qualified name is needed because the member Sign hides the free function. Only the JSON text
// is signed; the modules are tied to it through their hashes in the file list.
void Fixture::Sign() { signature = MustHave(release::Sign(TestPrivateKey(), manifest_json), "sign"); }

base::MemoryFileTree Fixture::Tree() const {
  base::MemoryFileTree tree;
  tree.Put("bundle/manifest.json", manifest_json);
  tree.Put("bundle/manifest.sig", encoding::Base64Encode(signature) + "\n");
  for (const auto& [path, bytes] : modules) tree.Put("bundle/modules/" + path, bytes);
  tree.Put(std::string(kReleaseKeyPath), TestPublicKeyPEM());
  return tree;
}

}  // namespace plumtide::release::testing
