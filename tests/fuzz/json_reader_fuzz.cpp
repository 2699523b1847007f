// The fast JSON readers on arbitrary bytes against the reference reader they fall back on: the
// same value in the same member order, or the same error; and the same canonical text or error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_detail.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_json_reader: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string Outcome(const plumtide::Expected<std::string>& s) {
  return s ? *s : "ERR " + s.error().Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reference = json::detail::ParseReference(input, {});
  auto fast = json::Parse(input);
  if (bool(fast) != bool(reference)) Die("the readers disagree on accepting the text", input);
  if (!fast) {
    if (fast.error().Text() != reference.error().Text()) Die("the readers' errors differ", input);
  } else if (json::WriteCompact(*fast) != json::WriteCompact(*reference)) {
    Die("the readers give different values", input);
  }
  Expected<std::string> want = reference ? json::WriteCanonical(*reference)
                                         : Expected<std::string>(Fail(reference.error()));
  if (Outcome(json::Canonicalize(input)) != Outcome(want)) Die("the canonical texts differ", input);
  return 0;
}
