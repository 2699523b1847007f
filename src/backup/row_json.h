// Rows in the archive's text form: compact JSON (no whitespace, members in their order, of a
// repeated name the last, as the JSON reader keeps it). Read through the flat-tape reader, which
// makes nothing per value; a text that reader leaves to the full one (invalid UTF-8, lone
// surrogates, ...) takes the full reader's way, so both give the same text. A RowText belongs to
// one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_view.h"

namespace plumtide::backup {

// Appends the compact text of v.
void AppendCompact(std::string& out, const json::View& v);
// The same of v read from `text` (the root of a document read from it): `text` itself where it is
// compact already, as the rows a bot writes are.
void AppendCompact(std::string& out, std::string_view text, const json::View& v);

class RowText {
 public:
  // The compact text of one row, which must be an object or null (a row without members).
  Expected<std::string> Row(std::string_view text);
  // A row already in that text (as AdminClient::DecodePage gives each one), which is not read
  // again: refused when it is not an object or null. Row's own refusal is this one.
  static Status CompactRow(std::string_view compact);

 private:
  json::Document doc_;
};

}  // namespace plumtide::backup
