// The JSON reader on arbitrary bytes: it never crashes, the canonical text is its own canonical
// text, and it decodes to a value equal to the one it was written from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "domain/canonical.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_json: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = domain::DecodeJSON(input);
  auto canonical = domain::CanonicalizeJSON(input);
  if (!value) {
    if (canonical) Die("CanonicalizeJSON accepted what DecodeJSON refused", input);
    return 0;
  }
  // Only an out-of-range number literal stops the canonical writer of a decoded value.
  if (!canonical) return 0;
  auto from_value = domain::CanonicalJSON(*value);
  if (!from_value || *from_value != *canonical) Die("CanonicalJSON differs from CanonicalizeJSON", input);

  auto again = domain::CanonicalizeJSON(*canonical);
  if (!again) Die("canonical text does not canonicalize", *canonical);
  if (*again != *canonical) Die("canonical text is not idempotent", *canonical);

  auto decoded = domain::DecodeJSON(*canonical);
  if (!decoded) Die("canonical text does not decode", *canonical);
  if (!json::Equal(*decoded, *value)) Die("canonical text decodes to another value", *canonical);

  // The program's other writers give texts that read back as the same value.
  for (const std::string& text : {json::WriteCompact(*value), json::WriteIndented(*value)}) {
    auto back = json::Parse(text);
    if (!back || !json::Equal(*back, *value)) Die("a writer's text reads back differently", text);
  }
  return 0;
}
