// The release build step. Run by the build, never by the program:
//
//   plumtide_release_tool keygen KEY.pem
//       makes a throw-away Ed25519 private key (mode 0600) unless KEY.pem already holds one.
//   plumtide_release_tool build --template RELEASE.json --key KEY.pem --out TREE --stamp FILE
//                               --module PATH=FILE...
//       writes TREE/bundle/manifest.json (the template's values, the key id, the sorted file
//       list with sizes and SHA-256, the gzip size of the modules), TREE/bundle/manifest.sig,
//       TREE/bundle/modules/PATH for every module and TREE/keys/plumtide-release-1.pub.pem, checks
//       the result the way the program will, then touches FILE.
#include <fmt/format.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/filetree.h"
#include "release/manifest.h"
#include "release/package.h"
#include "release/signing.h"
#include "release/validate.h"

namespace fs = std::filesystem;
using namespace plumtide;

namespace {

// The length is given because the literal holds NUL bytes: measured as a C string it would be
// empty, and each file would then seem to start with it.
constexpr std::string_view kWasmMagic{"\0asm\x01\0\0\0", 8};

int Die(std::string_view what) {
  fmt::print(stderr, "plumtide_release_tool: {}\n", what);
  return 1;
}

// Compresses in memory only to learn the size; the output is dropped.
Expected<uint64_t> GzipSize(std::string_view data) {
  z_stream z{};
  // Window bits of 15 are the largest window, and adding 16 asks zlib for a gzip header and
  // trailer instead of the zlib ones, which the size therefore includes.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start");
  }
  // deflateBound is the worst case for a single pass, so one deflate call with Z_FINISH can take
  // all the input and end the stream. A result other than Z_STREAM_END means that the size would
  // not be that of a complete file.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  uint64_t size = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: cannot compress");
  return size;
}

int KeyGen(const fs::path& path) {
  if (auto existing = files::ReadFile(path)) {
    // Deriving the public half doubles as the check of the old key: it fails unless the file
    // parses as an Ed25519 private key. A good key is kept, not replaced.
    if (!release::PublicKeyPEM(*existing)) return Die(fmt::format("{} is not an Ed25519 private key", path.string()));
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);  // up to date for the build
    return 0;
  }
  Expected<std::string> pem = release::GenerateSigningKeyPEM();
  if (!pem) return Die(pem.error().Text());
  if (auto st = files::MakeDirs(path.parent_path()); !st) return Die(st.error().Text());
  if (auto st = files::WriteFileAtomic(path, *pem); !st) return Die(st.error().Text());
  return 0;
}

struct BuildArgs {
  fs::path template_path, key_path, out, stamp;
  std::map<std::string, fs::path> modules;  // module path -> source file
};

// Works in three stages: complete the manifest from the modules, sign its encoded text, then lay
// out and verify the tree in memory. The disk is touched only after the last stage, so a release
// that fails verification leaves the earlier output in place.
int Build(const BuildArgs& args) {
  Expected<std::string> template_json = files::ReadFile(args.template_path);
  if (!template_json) return Die(template_json.error().Text());
  // The template is read with the program's own strict reader, so a mistyped key fails here.
  Expected<release::Manifest> manifest = release::DecodeManifestStrict(*template_json);
  if (!manifest) return Die(fmt::format("{}: {}", args.template_path.string(), manifest.error().Text()));
  if (!manifest->Files.empty() || manifest->CompressedSize != 0 || !manifest->KeyID.empty()) {
    return Die("the template must not set files, compressedSize or keyId: the build fills them in");
  }

  release::ModuleMap modules;
  uint64_t compressed = 0;
  manifest->KeyID = std::string(release::kReleaseKeyID);
  // This order is also the one ValidateFiles demands of the file list, so Files needs no sorting
  // of its own. Each module is compressed separately and the sizes are added: modules of 1000 and
  // 300 gzip bytes give a compressedSize of 1300.
  for (const auto& [path, source] : args.modules) {  // std::map: sorted by bytes
    if (auto st = release::CheckRelativePath(path); !st) return Die(fmt::format("module {}: {}", path, st.error().Text()));
    Expected<std::string> bytes = files::ReadFile(source);
    if (!bytes) return Die(bytes.error().Text());
    if (path.ends_with(".wasm") && !bytes->starts_with(kWasmMagic)) {
      return Die(fmt::format("module {} is not a WebAssembly binary", path));
    }
    Expected<uint64_t> gz = GzipSize(*bytes);
    if (!gz) return Die(gz.error().Text());
    compressed += *gz;
    // The digest and the size must be taken before the next line moves the bytes away.
    manifest->Files.push_back({path, encoding::Sha256Hex(*bytes), static_cast<int64_t>(bytes->size())});
    modules.emplace(path, std::move(*bytes));
  }
  manifest->CompressedSize = static_cast<int64_t>(compressed);

  Expected<std::string> key = files::ReadFile(args.key_path);
  if (!key) return Die(key.error().Text());
  Expected<std::string> public_pem = release::PublicKeyPEM(*key);
  if (!public_pem) return Die(public_pem.error().Text());
  // The manifest must be final here, with files, compressedSize and keyId filled in: the signature
  // covers this exact text, and the same string goes into the tree.
  Expected<std::string> manifest_json = release::EncodeManifest(*manifest);
  if (!manifest_json) return Die(manifest_json.error().Text());
  Expected<std::string> signature = release::Sign(*key, *manifest_json);
  if (!signature) return Die(signature.error().Text());

  // The tree is laid out from scratch so that no module of an earlier build lingers.
  base::MemoryFileTree tree;
  tree.Put("bundle/manifest.json", *manifest_json);
  tree.Put("bundle/manifest.sig", encoding::Base64Encode(*signature) + "\n");
  for (const auto& [path, bytes] : modules) tree.Put("bundle/modules/" + path, bytes);
  tree.Put(std::string(release::kReleaseKeyPath), *public_pem);

  // Check it the way the program will before anything is written.
  Expected<release::TrustedKeys> keys = release::TrustedReleaseKeysFrom(tree);
  if (!keys) return Die(keys.error().Text());
  // VerifyPackage runs first because its errors say what is wrong, while LoadFrom reduces them to
  // one. The LoadFrom call then tests the tree itself: its paths and the base64 form of the
  // signature. The modules are passed as a copy, as their count is printed at the end.
  if (auto verified = release::VerifyPackage(*keys, *manifest_json, *signature, modules); !verified) {
    return Die(fmt::format("the built release does not verify: {}", verified.error().Text()));
  }
  if (!release::LoadFrom(tree, *keys)) return Die("the built release tree does not load");

  std::error_code ec;
  // An output folder that does not exist yet is no error for remove_all.
  fs::remove_all(args.out, ec);
  if (ec) return Die(fmt::format("remove {}: {}", args.out.string(), ec.message()));
  for (const std::string& path : tree.Paths()) {
    fs::path target = args.out / path;
    if (auto st = files::MakeDirs(target.parent_path()); !st) return Die(st.error().Text());
    if (auto st = files::WriteFileAtomic(target, *tree.Read(path)); !st) return Die(st.error().Text());
  }
  // Written last, so a build that failed on the way does not renew the stamp.
  if (auto st = files::WriteFileAtomic(args.stamp, fmt::format("{}\n", release::kReleaseKeyID)); !st) {
    return Die(st.error().Text());
  }
  fmt::print("release {}: {} modules, compressed size {} bytes\n", manifest->Version, modules.size(), compressed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "keygen") return KeyGen(a[1]);
  if (a.empty() || a[0] != "build") {
    return Die("usage: keygen KEY.pem | build --template F --key F --out DIR --stamp F --module PATH=FILE...");
  }
  BuildArgs args;
  // Flags and values are taken in pairs after the word build. A lone flag at the end is not
  // visited: with build --out DIR --stamp there are 4 words, the loop stops at index 3, and the
  // even count is reported below.
  for (size_t i = 1; i + 1 < a.size(); i += 2) {
    const std::string& flag = a[i];
    const std::string& value = a[i + 1];
    if (flag == "--template") {
      args.template_path = value;
    } else if (flag == "--key") {
      args.key_path = value;
    } else if (flag == "--out") {
      args.out = value;
    } else if (flag == "--stamp") {
      args.stamp = value;
    } else if (flag == "--module") {
      // Only the first equals sign divides, so a source file name may hold more of them:
      // a.js=dir/x=1.js gives a.js and dir/x=1.js. An empty module path gets through here and is
      // refused by CheckRelativePath in Build.
      size_t eq = value.find('=');
      if (eq == std::string::npos) return Die(fmt::format("--module {}: want PATH=FILE", value));
      if (!args.modules.emplace(value.substr(0, eq), value.substr(eq + 1)).second) {
        return Die(fmt::format("module {} given twice", value.substr(0, eq)));
      }
    } else {
      return Die(fmt::format("unknown flag {}", flag));
    }
  }
  if (a.size() % 2 == 0) return Die("every flag needs a value");
  if (args.template_path.empty() || args.key_path.empty() || args.out.empty() || args.stamp.empty() ||
      args.modules.empty()) {
    return Die("build needs --template, --key, --out, --stamp and at least one --module");
  }
  return Build(args);
}
