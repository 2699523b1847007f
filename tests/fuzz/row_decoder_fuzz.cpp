// The row decoding of archive table entries on arbitrary bytes: line splitting, the row object,
// every cell through the cell rules, and the key-value entry checks; and the same bytes as a page
// of rows. Nothing may crash, a cell that is accepted binds with one of the three placeholders,
// and the cursor guessed from the end of a page's text is the one its decoding names wherever the
// guess is valid UTF-8 (the decoder repairs other bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backup/admin_client.h"
#include "backup/checks.h"
#include "backup/lines.h"
#include "base/text.h"

namespace {

class Memory final : public plumtide::backup::ByteStream {
 public:
  explicit Memory(std::string_view d) : d_(d) {}
  plumtide::Expected<size_t> Read(char* b, size_t n) override {
    // Short reads split lines across refills.
    size_t k = std::min({n, d_.size() - pos_, size_t{7}});
    std::memcpy(b, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  plumtide::Status Close() override { return {}; }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

void CheckCell(const plumtide::Expected<plumtide::backup::BoundValue>& v) {
  if (!v) return;
  if (v->placeholder != "?" && v->placeholder != "CAST(? AS INTEGER)" && v->placeholder != "CAST(? AS REAL)") {
    std::fprintf(stderr, "fuzz_row_decoder: unexpected placeholder %.*s\n", static_cast<int>(v->placeholder.size()),
                 v->placeholder.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plumtide::backup;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCell(archiveValue(input));
  Memory lines_in(input);
  LineReader lines(lines_in);
  for (int n = 0; n < 64; ++n) {
    auto line = lines.Next();
    if (!line || !*line) break;
    auto row = decodeRowLine(**line);
    if (!row) continue;
    for (const auto& m : row->members()) CheckCell(archiveValue(m.value));
  }
  (void)isJSONText(input);  // the key-value value check

  const NextGuess guess = GuessPageNext(input);
  auto page = AdminClient::DecodePage(input);
  if (guess.known && page && (!guess.next || plumtide::text::ValidUTF8(*guess.next))) {
    const std::optional<std::string> named = page->next && !page->next->empty() ? page->next : std::nullopt;
    if (named != guess.next) {
      std::fprintf(stderr, "fuzz_row_decoder: the guessed cursor is not the page's\n");
      std::abort();
    }
  }
  return 0;
}
