/*
 * Checks reading of the trusted release key and loading of a signed bundle, from an in-memory file
 * tree to a Package. Each load case starts from a fresh Fixture, edits its manifest, text,
 * signature or modules, lays the result out as files, edits those if needed, and passes the tree
 * to LoadFrom. Failed loads carry one of two fixed errors, so many cases also call VerifyPackage
 * on the fixture to check the precise reason. A struct edit reaches the text through Encode, and a
 * text edit needs Sign afterwards unless the case is about a bad signature.
 */
#include "release/package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>

#include "base/encoding.h"
#include "base/text.h"
#include "release/fixture.h"
#include "release/signing.h"

namespace plumtide::release {
namespace {

using testing::Fixture;

// The caller keeps ownership of the key. The memory BIO owns the bytes that data points to, so
// they are copied into the string before BIO_free releases them.
std::string PublicPEMOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// A file passes three steps, and the expected text names the one that stops it: find a PEM PUBLIC
// KEY block, parse its DER as PKIX, check the key type. Plain text before the block is skipped,
// but a private key block before it is an error, so the public key must be the first block. A
// missing file is no error and gives an empty key map.
TEST(TrustedReleaseKeys, ReadsOnlyAnEd25519PublicKey) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  const std::string ec_pem = PublicPEMOf(ec);
  EVP_PKEY_free(ec);
  const std::string ed_pem = testing::TestPublicKeyPEM();
  const std::string junk_der = "-----BEGIN PUBLIC KEY-----\n" + encoding::Base64Encode("not DER") +
                               "\n-----END PUBLIC KEY-----\n";

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no key file at all
    std::string want;
  };
  const Case cases[] = {
      {"no key file", std::nullopt, ""},
      {"Ed25519 key", ed_pem, ""},
      {"text before the block", "release key\n" + ed_pem, ""},
      {"not PEM", "plumtide", "release: production public key is not a PEM PUBLIC KEY"},
      {"private key block", testing::TestPrivateKey(), "release: production public key is not a PEM PUBLIC KEY"},
      {"first block is not the key", testing::TestPrivateKey() + ed_pem,
       "release: production public key is not a PEM PUBLIC KEY"},
      {"not DER", junk_der, "release: production public key is not valid PKIX"},
      {"EC key", ec_pem, "release: production public key is not Ed25519"},
  };
  for (const Case& c : cases) {
    base::MemoryFileTree tree;
    if (c.file) tree.Put(std::string(kReleaseKeyPath), *c.file);
    Expected<TrustedKeys> keys = TrustedReleaseKeysFrom(tree);
    EXPECT_EQ(keys ? "" : keys.error().Text(), c.want) << c.name;
    if (keys && c.file) {
      ASSERT_EQ(keys->size(), 1u) << c.name;
      EXPECT_EQ(keys->at(std::string(kReleaseKeyID)), testing::TestTrustedKeys().at(std::string(kReleaseKeyID)));
    }
    if (keys && !c.file) {
      EXPECT_TRUE(keys->empty());
    }
  }
  // 113 is 27 for the BEGIN line, 61 for the 60 Base64 characters of the 44-byte key, and 25 for
  // the END line, line feeds included.
  EXPECT_EQ(ed_pem.size(), 113u);  // one Base64 line, as the embedded key is written
}

// The bundle tree of a fixture, as a map that a case may edit before it becomes a tree.
using Files = std::map<std::string, std::string>;

Files FilesOf(const Fixture& f) {
  Files files;
  base::MemoryFileTree tree = f.Tree();
  for (const std::string& path : tree.Paths()) files[path] = std::string(*tree.Read(path));
  return files;
}

base::MemoryFileTree TreeOf(const Files& files) {
  base::MemoryFileTree tree;
  for (const auto& [path, bytes] : files) tree.Put(path, bytes);
  return tree;
}

// Fails the test when from does not occur, since an edit that changes nothing would leave the case
// testing an unchanged manifest. Every occurrence is replaced.
std::string Replace(const std::string& s, std::string_view from, std::string_view to) {
  EXPECT_NE(s.find(from), std::string::npos) << from;
  return text::ReplaceAll(s, from, to);
}

// edit runs first, then the fixture is laid out as files, then tree runs. detail is compared with
// the text of VerifyPackage, which gets the fixture and not the files, so it cannot describe a
// change made by tree; such cases leave it empty.
struct Case {
  const char* name;
  std::function<void(Fixture&)> edit;      // on the manifest, its text, its signature, the modules
  std::function<void(Files&)> tree = {};   // then on the laid-out tree
  const Error* want = nullptr;             // the fixed failure; nullptr: loads
  std::string detail = {};                 // VerifyPackage's text over the fixture (prefix)
  const TrustedKeys* keys = nullptr;       // default: the test key
};

TEST(LoadRelease, OneChangeEach) {
  // Cases hold plain pointers to these objects, so they must live as long as the table.
  const TrustedKeys none;
  const TrustedKeys short_key{{std::string(kReleaseKeyID), "1234567"}};
  const Error* untrusted = &kErrReleaseUntrusted;
  const Error* not_bundled = &kErrReleaseNotBundled;
  auto resigned_text = [](std::string_view from, std::string_view to) {
    // from and to are copied into strings because the returned function outlives the views.
    // Signing the new text again makes the signature match, so the failure comes from reading the
    // manifest. f.manifest itself keeps its old values.
    return [from = std::string(from), to = std::string(to)](Fixture& f) {
      f.manifest_json = Replace(f.manifest_json, from, to);
      f.Sign();
    };
  };
  auto no_change = [](Fixture&) {};

  const Case cases[] = {
      {"valid", no_change},
      {"nested module paths", [](Fixture& f) {
         // FillFiles must come before Encode, so that the encoded list includes the new module.
         // The case calls no Sign and still has to load, so it relies on Encode signing the text
         // too.
         f.modules["lib/util.js"] = "export const x = 1;\n";
         testing::FillFiles(f.manifest, f.modules);
         f.Encode();
       }},
      {"trailing line feed, signed", [](Fixture& f) {
         // The line feed is part of the signed bytes, and ManifestJSON must give it back
         // unchanged.
         f.manifest_json += "\n";
         f.Sign();
       }},
      {"signature with white space around it", no_change,
       [](Files& t) { t["bundle/manifest.sig"] = " \n" + t["bundle/manifest.sig"] + "\r\n"; }},
      {"other files in the bundle are ignored", no_change,
       [](Files& t) { t["bundle/README.txt"] = "x"; }},
      {"case-mismatched key", resigned_text("\"keyId\"", "\"KeyId\""), {}, untrusted,
       R"(release: unknown or case-mismatched manifest key "KeyId")"},
      {"duplicate key", resigned_text("\"version\":\"0.1.8\"", R"("version":"0.1.8","version":"9.9.9")"), {},
       untrusted, R"(release: duplicate manifest key "version")"},
      {"trailing document", [](Fixture& f) {
         f.manifest_json += "{}";
         f.Sign();
       }, {}, untrusted, "release: read manifest keyId: "},
      {"one byte changed after signing",
       [](Fixture& f) { f.manifest_json = Replace(f.manifest_json, "0.1.8", "0.1.9"); }, {}, untrusted,
       "release: manifest signature is invalid"},
      {"trailing line feed added after signing", [](Fixture& f) { f.manifest_json += "\n"; }, {}, untrusted,
       "release: manifest signature is invalid"},
      {"signed by another key", [](Fixture& f) {
         f.signature = *release::Sign(*GenerateSigningKeyPEM(), f.manifest_json);
       }, {}, untrusted, "release: manifest signature is invalid"},
      {"short signature", [](Fixture& f) { f.signature.pop_back(); }, {}, untrusted,
       "release: manifest signature is invalid: signature has length 63, want 64"},
      {"trusted key of the wrong length", no_change, {}, untrusted, "release: public key has length 7, want 32",
       &short_key},
      {"another key id", [](Fixture& f) {
         f.manifest.KeyID = "plumtide-release-2";
         f.Encode();
       }, {}, untrusted, R"(release: untrusted release key "plumtide-release-2")"},
      {"empty key id", [](Fixture& f) {
         f.manifest.KeyID.clear();
         f.Encode();
       }, {}, untrusted, "release: manifest keyId is empty"},
      {"file list and modules disagree", [](Fixture& f) { f.modules["extra.js"] = "x"; }, {}, untrusted,
       "release: file map has 3 entries, manifest lists 2"},
      {"module changed", [](Fixture& f) { f.modules["index.js"][0] ^= 1; }, {}, untrusted,
       R"(release: file "index.js" sha256 does not match)"},
      {"signed manifest that fails a check", [](Fixture& f) {
         f.manifest.CompressedSize = 3000001;
         f.Encode();
       }, {}, untrusted, "release: compressedSize 3000001 exceeds"},
      {"path rule", [](Fixture& f) {
         // The list is refilled to match the modules, which leaves the reserved name as the one
         // rule broken.
         f.modules["Con.js"] = "x";
         testing::FillFiles(f.manifest, f.modules);
         f.Encode();
       }, {}, untrusted, R"(release: file "Con.js": path segment "Con.js" is a reserved Windows device name)"},
      {"no trusted keys", no_change, {}, untrusted, {}, &none},
      {"bad Base64 before the modules are read", no_change,
       [](Files& t) {
         // With the modules gone as well, reading them first would give not_bundled, as in the
         // empty modules folder case. The untrusted result shows that the signature is decoded
         // earlier.
         t["bundle/manifest.sig"] = "not base64!\n";
         std::erase_if(t, [](const auto& kv) { return text::HasPrefix(kv.first, "bundle/modules/"); });
       }, untrusted},
      {"missing signature", no_change, [](Files& t) { t.erase("bundle/manifest.sig"); }, not_bundled},
      {"missing manifest", no_change, [](Files& t) { t.erase("bundle/manifest.json"); }, not_bundled},
      {"white space manifest", no_change, [](Files& t) { t["bundle/manifest.json"] = " \n\t\n"; }, not_bundled},
      {"empty modules folder", no_change,
       [](Files& t) {
         std::erase_if(t, [](const auto& kv) { return text::HasPrefix(kv.first, "bundle/modules/"); });
       }, not_bundled},
      {"unclean module path", no_change, [](Files& t) { t["bundle/modules/lib//x.js"] = "x"; }, not_bundled},
      {"no bundle", no_change,
       [](Files& t) { std::erase_if(t, [](const auto& kv) { return text::HasPrefix(kv.first, "bundle/"); }); },
       not_bundled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.edit(f);
    Files files = FilesOf(f);
    if (c.tree) c.tree(files);
    const TrustedKeys& keys = c.keys ? *c.keys : testing::TestTrustedKeys();

    Expected<Package> loaded = LoadFrom(TreeOf(files), keys);
    if (!c.want) {
      // ASSERT ends the whole test here, so the cases after a failing one do not run.
      ASSERT_TRUE(loaded) << loaded.error().Text();
      EXPECT_EQ(loaded->ManifestJSON(), f.manifest_json);
      EXPECT_EQ(loaded->Version(), "0.1.8");
      EXPECT_EQ(loaded->Modules(), f.modules);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().SameAs(*c.want)) << loaded.error().Text();
    if (!c.detail.empty()) {
      // The load error is the same for every untrusted case, so the reason is read from
      // VerifyPackage. A prefix is enough, as some texts carry more, such as the signature length.
      Expected<Package> verified = VerifyPackage(keys, f.manifest_json, f.signature, f.modules);
      ASSERT_FALSE(verified);
      EXPECT_TRUE(text::HasPrefix(verified.error().Text(), c.detail)) << verified.error().Text();
      if (text::HasPrefix(c.detail, "release: manifest signature is invalid")) {
        EXPECT_TRUE(Is(verified.error(), kErrManifestSignatureInvalid));
      }
    }
  }
}

// Edits to the returned map and text, taken from a copy of the package, must not show in p. Module
// gives no value for an unknown path, which keeps it apart from an empty module. A
// default-constructed Package is empty, and its accessors can still be called.
TEST(Package, AccessorsGiveCopies) {
  Fixture f;
  Expected<Package> p = VerifyPackage(testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  ASSERT_TRUE(p) << p.error().Text();
  Package copy = *p;

  ModuleMap mods = copy.Modules();
  mods["index.js"] = "changed";
  std::string json = copy.ManifestJSON();
  json[0] = 'x';
  EXPECT_EQ(p->Modules(), f.modules);
  EXPECT_EQ(p->ManifestJSON(), f.manifest_json);
  EXPECT_EQ(p->Module("index.js"), std::optional<std::string_view>(f.modules.at("index.js")));
  EXPECT_EQ(p->Module("missing.js"), std::nullopt);
  EXPECT_EQ(p->Manifest().ResourceTemplate.SecretNames, f.manifest.ResourceTemplate.SecretNames);

  Package empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.ManifestJSON(), "");
  EXPECT_EQ(empty.Version(), "");
  EXPECT_TRUE(empty.Modules().empty());
  EXPECT_TRUE(empty.Manifest().Files.empty());
}

}  // namespace
}  // namespace plumtide::release
