// The plain-text variables of a Worker's settings: the first plain-text binding of a name, and
// the public base URL it gives the bot's administration interface.
#include "cloudflare/plain_vars.h"

#include <gtest/gtest.h>

namespace plumtide::cloudflare {
namespace {

// Pins how a settings document, passed as raw JSON text, is reduced to one string. ReadPlainVar is
// tested for which binding it picks, PublicBaseURL for the same choice with the name fixed to
// PUBLIC_BASE_URL and trailing slashes removed. Both answer with an empty string when the document
// cannot be read or has no matching binding, so the result does not tell these apart.
TEST(ReadPlainVar, FirstPlainTextBindingOfTheName) {
  struct Case {
    const char* settings;
    const char* name;
    const char* want;
  };
  // The secret comes first and shares the name, so picking by name alone would go wrong; of the
  // two plain-text entries the earlier one, wechat, wins.
  const char* kShadowed =
      R"({"bindings":[{"name":"ACTIVE_CHANNEL","type":"secret_text"},{"name":"ACTIVE_CHANNEL","type":"plain_text","text":"wechat"},{"name":"ACTIVE_CHANNEL","type":"plain_text","text":"telegram"}]})";
  // Keys match regardless of letter case, as the row with Bindings, Name and TYPE shows.
  const Case cases[] = {
      {kShadowed, "ACTIVE_CHANNEL", "wechat"},
      {kShadowed, "OTHER", ""},
      {kShadowed, "", ""},
      {"", "ACTIVE_CHANNEL", ""},
      {"{not json", "ACTIVE_CHANNEL", ""},
      {R"({"bindings":"x"})", "ACTIVE_CHANNEL", ""},
      {R"({"bindings":null})", "A", ""},
      {R"({"Bindings":[{"Name":"A","TYPE":"plain_text","text":"v"}]})", "A", "v"},
      // A null entry is an empty binding; the entries after it still count.
      {R"({"bindings":[null,{"name":"A","type":"plain_text","text":"v"}]})", "A", "v"},
      // Any other wrong entry makes the whole document unreadable.
      {R"({"bindings":[7,{"name":"A","type":"plain_text","text":"v"}]})", "A", ""},
      {R"({"bindings":[{"name":"A","type":"plain_text","text":7}]})", "A", ""},
      {R"({"bindings":[{"name":"A","type":"plain_text","text":"https://a.example/"}]})", "A", "https://a.example/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPlainVar(c.settings, c.name), c.want) << c.settings << " " << c.name;
}

TEST(PublicBaseURLTest, Table) {
  struct Case {
    const char* settings;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"{", ""},
      {R"({"bindings":[]})", ""},
      {R"({"bindings":[{"name":"PUBLIC_BASE_URL","type":"plain_text","text":"https://bot.example/"}]})",
       "https://bot.example"},
      {R"({"bindings":[{"name":"PUBLIC_BASE_URL","type":"plain_text","text":"https://a.example//"},
          {"name":"PUBLIC_BASE_URL","type":"plain_text","text":"https://b.example"}]})",
       "https://a.example"},
      {R"({"bindings":[{"name":"PUBLIC_BASE_URL","type":"secret_text"},
          {"name":"OTHER","type":"plain_text","text":"x"}]})",
       ""},
      {R"({"bindings":[{"name":"PLUMTIDE_CONFIG","type":"json","json":{"a":1}},
          {"Name":"PUBLIC_BASE_URL","Type":"plain_text","Text":"https://c.example"}]})",
       "https://c.example"},
      {R"({"bindings":[{"name":"PUBLIC_BASE_URL","type":"plain_text","text":7}]})", ""},
      {R"({"bindings":[null,{"name":"PUBLIC_BASE_URL","type":"plain_text","text":"https://d.example/"}]})",
       "https://d.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicBaseURL(c.settings), c.want) << c.settings;
}

}  // namespace
}  // namespace plumtide::cloudflare
