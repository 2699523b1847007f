// One table of server-element texts and the secrets they read, for both readers of references:
// the desktop's (mcpcatalog::SecretReferences) and the bot's resolver, run in workerd by the
// contract test of the bot label. "{origin}" stands for the address of the test's MCP stand-in.
#pragma once

#include <string>
#include <vector>

namespace plumtide::mcpcatalog::testing {

struct SecretReferenceCase {
  std::string text;
  bool url;                        // the text is the element's URL, else a header value
  std::vector<std::string> names;  // what the desktop counts, in order
  // Whether the bot resolves the text (and then reads exactly `names`); a text it refuses is
  // sent nowhere, and the desktop still counts the well-formed names in it.
  bool resolved;
};

// The secrets the texts may name, each with a value that marks it where it arrives; MCP_URL is a
// whole URL at the stand-in.
inline const std::vector<std::pair<std::string, std::string>> kReferencedSecrets = {
    {"MCP_A", "sv-a-marker"}, {"MCP_B", "sv-b-marker"}, {"MCP_URL", "{origin}/sv-url-marker"}};

inline const std::vector<SecretReferenceCase> kSecretReferenceCases = {
    {"env:MCP_A", false, {"MCP_A"}, true},
    {"Bearer {env:MCP_A}", false, {"MCP_A"}, true},
    {"{env:MCP_A}-{env:MCP_B}{env:MCP_A}", false, {"MCP_A", "MCP_B", "MCP_A"}, true},
    {"{env:{env:MCP_B}}", false, {"MCP_B"}, true},
    {"plain value", false, {}, true},
    {"x env:MCP_A", false, {}, true},
    {"ENV:MCP_A", false, {}, true},
    {"{ env:MCP_A}", false, {}, true},
    {"{env:MCP_A", false, {}, true},
    {"env:MCP_A ", false, {}, false},
    {"env:mcp_a", false, {}, false},
    {"env:", false, {}, false},
    {"env:MCP_A{env:MCP_B}", false, {}, false},
    {"{env:MCP_a}", false, {}, false},
    {"{env:MCP_" + std::string(65, 'A') + "}", false, {}, false},
    {"{env:MCP_A}{env:lower}", false, {"MCP_A"}, false},
    {"env:MCP_URL", true, {"MCP_URL"}, true},
    {"{origin}/u?k={env:MCP_A}&j={env:MCP_B}", true, {"MCP_A", "MCP_B"}, true},
    {"{origin}/u?k=env:MCP_A", true, {}, true},
    {"{origin}/u?k={env:MCP_x}", true, {}, false},
};

}  // namespace plumtide::mcpcatalog::testing
