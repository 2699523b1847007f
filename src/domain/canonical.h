// Canonical JSON: the one text of a JSON value that configurations and settings are compared and
// fingerprinted by. Members of every object sorted by the bytes of their names (a repeated name
// keeps its last value), no whitespace, every number exactly as written (a literal beyond the
// range of a double fails with "invalid JSON number %q"). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace plumtide::domain {

// Reads exactly one JSON value. Whitespace may follow it; a second value fails ("trailing JSON
// value" for an object or null, the reader's error otherwise). Invalid UTF-8 in a string becomes
// U+FFFD; a lone surrogate escape is a reading error.
Expected<json::Value> DecodeJSON(std::string_view bytes);

// DecodeJSON, then the canonical text.
Expected<std::string> CanonicalizeJSON(std::string_view bytes);

// The canonical text of an in-memory value.
Expected<std::string> CanonicalJSON(const json::Value& value);

// The canonical text of a record: its JSON form through CanonicalizeJSON (the writer's error,
// such as an invalid raw member, is returned unchanged).
template <class T>
  requires requires(const T& record, json::Writer& w) { record.WriteJSON(w); }
Expected<std::string> CanonicalJSON(const T& record) {
  json::Writer w;
  record.WriteJSON(w);
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return CanonicalizeJSON(*text);
}

}  // namespace plumtide::domain
