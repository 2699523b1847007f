// Text helpers shared by every module: Go-compatible %q quoting and the list and map text forms
// used in record texts. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace plumtide::text {

// Double-quoted, escaped like Go's strconv.Quote: \a \b \f \n \r \t \v \\ \", other control
// characters and invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN / \UNNNNNNNN,
// printable Unicode kept as UTF-8.
std::string Quote(std::string_view s);
// An input echoed into an error text: at most its first `max_bytes` bytes (cut on a UTF-8
// character boundary), followed by "…" when something was left off.
inline constexpr size_t kMaxEchoedBytes = 256;
std::string Capped(std::string_view s, size_t max_bytes = kMaxEchoedBytes);

// "[a b c]": the elements' texts separated by single blanks.
std::string ListForm(const std::vector<std::string>& items);
// "map[k1:v1 k2:v2]" in ascending key order.
std::string MapForm(const std::map<std::string, std::string>& m);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Replaces every occurrence of `from` (non-empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// The width of the well-formed UTF-8 sequence at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and values past U+10FFFF included). i must be < s.size().
size_t RuneWidth(std::string_view s, size_t i);

}  // namespace plumtide::text
