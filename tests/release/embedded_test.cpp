// The release laid into the program by this build.
#include <gtest/gtest.h>

#include "base/filetree.h"
#include "release/manifest.h"
#include "release/package.h"

namespace plumtide::release {
namespace {

// Each file is copied into a string of its own, so a test can Put altered bytes over one path
// while the embedded tree stays as it was.
base::MemoryFileTree CopyOf(const base::FileTree& tree) {
  base::MemoryFileTree copy;
  for (const std::string& path : tree.Paths()) copy.Put(path, std::string(*tree.Read(path)));
  return copy;
}

#if PLUMTIDE_RELEASE_BUNDLED

TEST(EmbeddedRelease, LoadsAndVerifies) {
  Expected<TrustedKeys> keys = TrustedReleaseKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  // The manifest's KeyID is later compared with this same id, so the key it names must be among
  // the trusted ones.
  ASSERT_TRUE(keys->contains(kReleaseKeyID));
  Expected<Package> pkg = LoadEmbedded(*keys);
  ASSERT_TRUE(pkg) << pkg.error().Text();

  const Manifest& m = pkg->Manifest();
  EXPECT_EQ(pkg->Version(), "0.1.8");
  EXPECT_EQ(m.Upgrade.MinFromVersion, "0.1.0");
  EXPECT_EQ(m.KeyID, kReleaseKeyID);
  EXPECT_EQ(m.Entrypoint, "index.js");
  EXPECT_GT(m.CompressedSize, 0);

  // The manifest is stored compact with sorted keys; the signature as Base64 and a line feed.
  EXPECT_EQ(*EncodeManifest(m), pkg->ManifestJSON());
  const base::FileTree& tree = EmbeddedReleaseTree();
  std::string_view sig = *tree.Read("bundle/manifest.sig");
  // A raw signature of 64 bytes takes 22 Base64 groups of 4 characters, 88 in all, and the line
  // feed makes 89.
  EXPECT_EQ(sig.size(), 89u);
  EXPECT_EQ(sig.back(), '\n');
  EXPECT_EQ(tree.Read(kReleaseKeyPath)->size(), 113u);

  // Only the public half of the signing key is laid into the program.
  for (const std::string& path : tree.Paths()) {
    EXPECT_EQ(tree.Read(path)->find("PRIVATE KEY"), std::string_view::npos) << path;
  }

  // A script module and a WebAssembly module (uploaded as application/wasm).
  ModuleMap modules = pkg->Modules();
  ASSERT_EQ(modules.size(), 2u);
  ASSERT_TRUE(modules.contains("index.js"));
  ASSERT_TRUE(modules.contains("image.wasm"));
  // The length is given because the literal starts with a zero byte. Without it the view would end
  // there and be empty, and every string starts with an empty prefix.
  EXPECT_TRUE(modules["image.wasm"].starts_with(std::string_view("\0asm\x01\0\0\0", 8)));
  EXPECT_NE(modules["index.js"].find("export default"), std::string::npos);
  EXPECT_NE(modules["index.js"].find("./image.wasm"), std::string::npos);
  for (const DOBinding& b : m.ResourceTemplate.DurableObjects) {
    // The space after the name keeps a longer class name from matching: "export class TaskDO " is
    // not found in "export class TaskDOX {".
    EXPECT_NE(modules["index.js"].find("export class " + b.ClassName + " "), std::string::npos) << b.ClassName;
  }
}

TEST(EmbeddedRelease, OneChangedByteMakesItUntrusted) {
  Expected<TrustedKeys> keys = TrustedReleaseKeys();
  ASSERT_TRUE(keys);
  const base::FileTree& tree = EmbeddedReleaseTree();
  int checked = 0;
  for (const std::string& path : tree.Paths()) {
    if (!path.starts_with("bundle/")) continue;
    base::MemoryFileTree copy = CopyOf(tree);
    std::string bytes(*tree.Read(path));
    // Flipping the lowest bit of the middle byte keeps the file's length, so only its content
    // differs. In the 89-byte signature file this is index 44, inside the Base64 text and not the
    // final line feed.
    bytes[bytes.size() / 2] ^= 0x01;
    copy.Put(path, bytes);
    Expected<Package> pkg = LoadFrom(copy, *keys);
    ASSERT_FALSE(pkg) << path;
    EXPECT_TRUE(pkg.error().SameAs(kErrReleaseUntrusted)) << path << ": " << pkg.error().Text();
    ++checked;
  }
  EXPECT_EQ(checked, 4);  // manifest.json, manifest.sig and the two modules
  // An unaltered copy still loads, which shows that the refusals above come from the flipped byte
  // and not from the copying.
  ASSERT_TRUE(LoadFrom(CopyOf(tree), *keys));
}

#else

// The trusted keys load even in a build without a bundle. Only loading the package fails, with an
// error of its own.
TEST(EmbeddedRelease, NotBundled) {
  Expected<TrustedKeys> keys = TrustedReleaseKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  Expected<Package> pkg = LoadEmbedded(*keys);
  ASSERT_FALSE(pkg);
  EXPECT_TRUE(pkg.error().SameAs(kErrReleaseNotBundled)) << pkg.error().Text();
  EXPECT_EQ(pkg.error().Text(), "release: no Worker release bundle is embedded (RELEASE_NOT_BUNDLED)");
}

#endif

}  // namespace
}  // namespace plumtide::release
