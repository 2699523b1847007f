// Outside bytes through the strict manifest decoder, the checks and the verifier. A manifest
// that decodes must write back and decode to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/manifest.h"
#include "release/package.h"
#include "release/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide::release;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)ValidateJSONKeys(input);
  plumtide::Expected<Manifest> m = DecodeManifestStrict(input);
  if (m) {
    (void)ValidateManifest(*m, ModuleMap{{"index.js", "x"}});
    plumtide::Expected<std::string> text = EncodeManifest(*m);
    if (!text) std::abort();
    plumtide::Expected<Manifest> back = DecodeManifestStrict(*text);
    if (!back) std::abort();
    plumtide::Expected<std::string> again = EncodeManifest(*back);
    if (!again || *again != *text) std::abort();
  }
  static const TrustedKeys keys{{std::string(kReleaseKeyID), std::string(32, '\x01')}};
  (void)VerifyPackage(keys, input, std::string(64, '\x02'), ModuleMap{});
  return 0;
}
