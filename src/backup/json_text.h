// JSON texts checked against RFC 8259's grammar alone, and split into the parts of their top-level
// object or array as written, without building any value: for texts too large, or too hostile,
// to be read whole into values (a page of rows from the bot), whose parts are then read one at a
// time. Pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace plumtide::backup {

// Whether the text is one JSON value nested no deeper than max_depth; escapes of lone surrogates
// pass, as the grammar admits them.
bool IsJSONGrammar(std::string_view text, size_t max_depth);

// The top-level members of a text that is one JSON object by the grammar: f(name, value) in the
// order written (a repeated name each time; the name as its quoted text, escapes and all), until f
// gives false. False, calling nothing, when the text is not such an object; then *failed_at is
// where the grammar failed, or the text's length for JSON of another kind.
bool ForEachMemberText(std::string_view text, size_t max_depth,
                       const std::function<bool(std::string_view name, std::string_view value)>& f,
                       size_t* failed_at = nullptr);
// The elements of a JSON array text that passed the grammar (a part given above), in order,
// until f gives false.
void ForEachElementText(std::string_view array, const std::function<bool(std::string_view element)>& f);

}  // namespace plumtide::backup
