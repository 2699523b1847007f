// The plain-text variables of a Worker, read from its settings as a live snapshot holds them
// (Snapshot::SettingsJSON). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace plumtide::cloudflare {

// The "text" of the first "plain_text" binding named `name` in a Worker settings document, or ""
// (empty document or name, a document that does not decode, no such binding). A null entry of
// "bindings" counts as an empty binding; an entry of any other wrong shape makes the document
// undecodable.
std::string ReadPlainVar(std::string_view settings_json, std::string_view name);

// The text of the plain-text binding PUBLIC_BASE_URL in the settings, without trailing "/";
// empty when there is none or the settings do not decode.
std::string PublicBaseURL(std::string_view settings_json);

}  // namespace plumtide::cloudflare
