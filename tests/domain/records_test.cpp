/*
 * Checks the forms in which the domain records leave and re-enter the program: one-line text, log
 * attributes and JSON. The central rule is that a secret's value can be read through its accessor
 * but appears in none of these forms, so an edit read back from JSON has lost it. Exact strings
 * pin member order, quoting and what is left out when unset, and round trips show what reading
 * restores. A closing set of checks renders the records that hold secrets in many ways and
 * searches the results for the value.
 */
#include "domain/records.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "domain/canonical.h"

namespace plumtide::domain {
namespace {

// Nothing is aborted here: a literal that does not parse records a test failure and yields a null
// value, with which the caller carries on. ASSERT is not an option, as it needs a function
// returning void.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : json::Value();
}

TEST(SecretEdit, TextUnderEveryFormattingRequest) {
  SecretEdit with = NewSecretEdit("TELEGRAM_BOT_TOKEN", "replace", "123456:very-secret");
  SecretEdit without = NewSecretEdit("TELEGRAM_BOT_TOKEN", "keep");
  // The text tells whether an edit holds a value without showing it: the redaction mark is there
  // for the replace edit and missing for the one built without a value.
  const std::string want_with = R"(SecretEdit{name="TELEGRAM_BOT_TOKEN" operation="replace" value=<redacted>})";
  const std::string want_without = R"(SecretEdit{name="TELEGRAM_BOT_TOKEN" operation="keep"})";
  std::ostringstream os;
  os << with;
  // The formatter takes these specs and ignores them, so a width of 80 adds no padding. Handing a
  // spec on to the string formatter would pad the text or reject forms such as {:x}.
  for (const std::string& got : {with.Text(), fmt::format("{}", with), fmt::format("{:>80}", with),
                                 fmt::format("{:x}", with), fmt::format("{:+#08.3}", with), os.str()}) {
    EXPECT_EQ(got, want_with);
  }
  EXPECT_EQ(fmt::format("{:q}", without), want_without);
  EXPECT_EQ(with.Value(), "123456:very-secret");
  EXPECT_EQ(without.Value(), "");

  // The name is quoted with escapes, so a quote or newline inside it cannot break the one-line
  // form.
  EXPECT_EQ(NewSecretEdit("A\"B\n", "clear").Text(), R"(SecretEdit{name="A\"B\n" operation="clear"})");
}

TEST(SecretEdit, LogAndJSONForms) {
  SecretEdit with = NewSecretEdit("MODEL_KEY", "replace", "sk-live");
  EXPECT_EQ(log::FormatAttrs({log::Attr::Group("edit", with.LogValue())}),
            "edit.name=MODEL_KEY edit.operation=replace edit.value=<redacted>");
  EXPECT_EQ(log::FormatAttrs({log::Attr::Group("edit", NewSecretEdit("MODEL_KEY", "clear").LogValue())}),
            "edit.name=MODEL_KEY edit.operation=clear");
  EXPECT_EQ(ToJSON(with).value(), R"({"name":"MODEL_KEY","operation":"replace"})");

  // Starting from stale content shows that reading overwrites the name and operation and also
  // empties the held value. Member names match regardless of case, and a "value" member in the
  // input is ignored, so a secret cannot enter through JSON.
  SecretEdit back = NewSecretEdit("stale", "stale", "stale value");
  ASSERT_TRUE(ReadJSON(ParseOrDie(R"({"NAME":"MODEL_KEY","Operation":"replace","value":"sk-live"})"), back));
  EXPECT_EQ(back.Name, "MODEL_KEY");
  EXPECT_EQ(back.Operation, "replace");
  EXPECT_EQ(back.Value(), "");
}

// A shared sample that leaves TaskModel and CustomProviders unset, so its forms show set and unset
// fields side by side. Several tests compare it with exact strings, which must follow any change
// made here.
Change FullChange() {
  Change c;
  c.BaseFingerprint = "ab12";
  c.Patch.TelegramUserIDs = std::vector<int64_t>{1, 2, 3};
  c.Patch.ButlerModel = R"({"provider":"p","model":"m"})";
  c.Patch.McpServers = "[]";
  c.Secrets = {NewSecretEdit("TELEGRAM_BOT_TOKEN", "replace", "tg-secret-value"), NewSecretEdit("OLD", "clear")};
  c.References = {{"/mcpServers/0/headers/Authorization", "env:MCP_SEARCH_AUTHORIZATION"}};
  c.Vars = {{"b", "2"}, {"ACTIVE_CHANNEL", "telegram"}};
  c.AllowReleaseChange = true;
  return c;
}

TEST(Change, TextForm) {
  struct Case {
    Change change;
    std::string want;
  };
  // A change to McpServers alone renders exactly like the default change: the text names only the
  // user IDs and the two models. Two different changes can therefore have the same text, and it
  // must not be used to compare them.
  Change mcp_only;
  mcp_only.Patch.McpServers = R"([{"id":"x"}])";
  // Set but empty differs from unset: an empty vector prints as [], an absent one as unchanged. In
  // the same way the JSON text null counts as a value here.
  Change empty_ids;
  empty_ids.Patch.TelegramUserIDs = std::vector<int64_t>{};
  empty_ids.Patch.TaskModel = "null";
  const Case cases[] = {
      {Change{},
       R"(Change{base="" patch=EditablePatch{telegramUserIDs=unchanged butlerModel=unchanged taskModel=unchanged} )"
       R"(secrets=[] references=[] vars=map[] allowReleaseChange=false})"},
      {mcp_only,
       R"(Change{base="" patch=EditablePatch{telegramUserIDs=unchanged butlerModel=unchanged taskModel=unchanged} )"
       R"(secrets=[] references=[] vars=map[] allowReleaseChange=false})"},
      {empty_ids,
       R"(Change{base="" patch=EditablePatch{telegramUserIDs=[] butlerModel=unchanged taskModel=null} )"
       R"(secrets=[] references=[] vars=map[] allowReleaseChange=false})"},
      {FullChange(),
       R"(Change{base="ab12" patch=EditablePatch{telegramUserIDs=[1 2 3] butlerModel={"provider":"p","model":"m"} )"
       R"(taskModel=unchanged} secrets=[SecretEdit{name="TELEGRAM_BOT_TOKEN" operation="replace" value=<redacted>} )"
       R"(SecretEdit{name="OLD" operation="clear"}] )"
       R"(references=[{/mcpServers/0/headers/Authorization env:MCP_SEARCH_AUTHORIZATION}] )"
       R"(vars=map[ACTIVE_CHANNEL:telegram b:2] allowReleaseChange=true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.change.Text(), c.want);
    EXPECT_EQ(fmt::format("{:10}", c.change), c.want);
    const Change& ref = c.change;  // the same through a reference
    EXPECT_EQ(fmt::format("{}", ref), c.want);
  }
}

// Attribute values with spaces or quotes are quoted and escaped as a whole: the two-entry vars map
// is quoted here, while the one-entry map in the PublishPlan test stands bare.
TEST(Change, LogForm) {
  EXPECT_EQ(log::FormatAttrs({log::Attr::Group("change", FullChange().LogValue())}),
            R"(change.baseFingerprint=ab12 change.patch="EditablePatch{telegramUserIDs=[1 2 3] )"
            R"(butlerModel={\"provider\":\"p\",\"model\":\"m\"} taskModel=unchanged}" )"
            R"(change.secrets="[SecretEdit{name=\"TELEGRAM_BOT_TOKEN\" operation=\"replace\" value=<redacted>} )"
            R"(SecretEdit{name=\"OLD\" operation=\"clear\"}]" )"
            R"(change.references="[{/mcpServers/0/headers/Authorization env:MCP_SEARCH_AUTHORIZATION}]" )"
            R"(change.vars="map[ACTIVE_CHANNEL:telegram b:2]" change.allowReleaseChange=true)");
}

// Here members keep the record's own order, unlike the sorted canonical form. Model and server
// fields hold JSON text and are inserted as JSON, not as quoted strings. References, vars and
// allowReleaseChange disappear when empty or false, but secrets stays as [].
TEST(Change, JSONForm) {
  EXPECT_EQ(ToJSON(FullChange()).value(),
            R"({"baseFingerprint":"ab12","patch":{"telegramUserIds":[1,2,3],)"
            R"("butlerModel":{"provider":"p","model":"m"},"taskModel":null,"customProviders":null,"mcpServers":[]},)"
            R"("secrets":[{"name":"TELEGRAM_BOT_TOKEN","operation":"replace"},{"name":"OLD","operation":"clear"}],)"
            R"("references":[{"path":"/mcpServers/0/headers/Authorization","reference":"env:MCP_SEARCH_AUTHORIZATION"}],)"
            R"("vars":{"ACTIVE_CHANNEL":"telegram","b":"2"},"allowReleaseChange":true})");
  Change minimal;
  minimal.BaseFingerprint = "<fp&>";
  minimal.Patch.TelegramUserIDs = std::vector<int64_t>{};
  EXPECT_EQ(ToJSON(minimal).value(),
            R"({"baseFingerprint":"\u003cfp\u0026\u003e","patch":{"telegramUserIds":[],"butlerModel":null,)"
            R"("taskModel":null,"customProviders":null,"mcpServers":null},"secrets":[]})");

  // The JSON text in a patch field is checked on writing, not on assignment, so a truncated array
  // surfaces only now. An empty string is no substitute for unset: it is set, is not JSON, and
  // makes the writer fail.
  Change bad;
  bad.Patch.CustomProviders = "[1,";
  EXPECT_FALSE(ToJSON(bad));
  EXPECT_FALSE(CanonicalJSON(bad));
  bad.Patch.CustomProviders = "";
  EXPECT_FALSE(ToJSON(bad));
}

TEST(Change, JSONRoundTrip) {
  Change c = FullChange();
  c.Patch.TaskModel = R"({"provider":"q"})";
  Change back;
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(c).value()), back));
  EXPECT_EQ(back.BaseFingerprint, c.BaseFingerprint);
  EXPECT_EQ(back.Patch, c.Patch);
  EXPECT_EQ(back.References, c.References);
  EXPECT_EQ(back.Vars, c.Vars);
  EXPECT_TRUE(back.AllowReleaseChange);
  ASSERT_EQ(back.Secrets.size(), 2u);
  EXPECT_EQ(back.Secrets[0].Name, "TELEGRAM_BOT_TOKEN");
  EXPECT_EQ(back.Secrets[0].Operation, "replace");
  EXPECT_EQ(back.Secrets[0].Value(), "");  // journals never carry the value

  // Unset patch fields are written as null, and null is read back as unset, so the default change
  // survives the trip.
  Change empty;
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(Change{}).value()), empty));
  EXPECT_EQ(empty, Change{});
}

TEST(Change, ReadingErrorsAndLeniency) {
  Change c;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; reading through one would give
  // ...992. The refused 9223372036854775808 below is one above the largest int64_t.
  ASSERT_TRUE(ReadJSON(ParseOrDie(R"({"BASEFINGERPRINT":"x","unknown":[1],"patch":{"TelegramUserIDs":[9007199254740993]}})"), c));
  EXPECT_EQ(c.BaseFingerprint, "x");
  EXPECT_EQ(c.Patch.TelegramUserIDs, (std::vector<int64_t>{9007199254740993}));
  const char* bad[] = {
      R"([])",
      R"({"patch":{"telegramUserIds":[1.5]}})",
      R"({"patch":{"telegramUserIds":[9223372036854775808]}})",
      R"({"patch":{"telegramUserIds":["1"]}})",
      R"({"patch":{"telegramUserIds":{}}})",
      R"({"patch":[]})",
      R"({"secrets":{}})",
      R"({"secrets":["x"]})",
      R"({"vars":{"a":1}})",
      R"({"allowReleaseChange":"yes"})",
  };
  for (const char* text : bad) {
    Change out;
    EXPECT_FALSE(ReadJSON(ParseOrDie(text), out)) << text;
  }
}

// The text shows only the size of the configuration and the log adds its SHA-256, so a literal
// header value inside it appears in neither. The JSON form does carry the whole configuration, and
// only the secrets' values are missing there.
TEST(PublishPlan, Forms) {
  PublishPlan empty;
  empty.BaseVersionID = "install";
  EXPECT_EQ(empty.Text(), R"(PublishPlan{baseVersionId="install" configBytes=0 secrets=[] vars=map[]})");
  EXPECT_EQ(ToJSON(empty).value(), R"({"baseVersionId":"install","configJson":null,"secrets":[]})");

  PublishPlan plan;
  plan.BaseVersionID = "v-1";
  plan.ConfigJSON = R"({"mcpServers":[{"headers":{"X-Api-Key":"literal-header-value"}}],"schemaVersion":1})";
  plan.Secrets = {NewSecretEdit("ADMIN_TOKEN", "replace", "0123456789abcdef")};
  plan.Vars = {{"ACTIVE_CHANNEL", "wechat"}};
  EXPECT_EQ(fmt::format("{:d}", plan),
            fmt::format(R"(PublishPlan{{baseVersionId="v-1" configBytes={} secrets=[SecretEdit{{name="ADMIN_TOKEN" )"
                        R"(operation="replace" value=<redacted>}}] vars=map[ACTIVE_CHANNEL:wechat]}})",
                        plan.ConfigJSON.size()));
  EXPECT_EQ(log::FormatAttrs(plan.LogValue()),
            fmt::format(R"(baseVersionId=v-1 configBytes={} configSha256={} secrets="[SecretEdit{{name=\"ADMIN_TOKEN\" )"
                        R"(operation=\"replace\" value=<redacted>}}]" vars=map[ACTIVE_CHANNEL:wechat])",
                        plan.ConfigJSON.size(), encoding::Sha256Hex(plan.ConfigJSON)));
  EXPECT_EQ(ToJSON(plan).value(),
            R"({"baseVersionId":"v-1","configJson":{"mcpServers":[{"headers":{"X-Api-Key":"literal-header-value"}}],)"
            R"("schemaVersion":1},"secrets":[{"name":"ADMIN_TOKEN","operation":"replace"}],"vars":{"ACTIVE_CHANNEL":"wechat"}})");

  PublishPlan back;
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(plan).value()), back));
  EXPECT_EQ(back.ConfigJSON, plan.ConfigJSON);
  EXPECT_EQ(back.Vars, plan.Vars);
  ASSERT_EQ(back.Secrets.size(), 1u);
  EXPECT_EQ(back.Secrets[0].Value(), "");
  // An empty configuration is written as null, and reading null must clear what the record held
  // before, hence the stale text.
  PublishPlan back_empty;
  back_empty.ConfigJSON = "stale";
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(empty).value()), back_empty));
  EXPECT_EQ(back_empty.ConfigJSON, "");

  plan.ConfigJSON = "{not json";
  EXPECT_FALSE(ToJSON(plan));
}

// No rendering of a record holding a secret shows the value: texts under any format spec,
// streams, log lines and every JSON writer.
TEST(Secrets, NoRenderingContainsTheValue) {
  // The value contains characters that the writers escape, so a search for the whole of it could
  // miss an escaped copy. The loop at the end looks for "s3cret", which no escaping here alters.
  const std::string secret = "s3cret<&>\"value\u00e9";
  SecretEdit edit = NewSecretEdit("MODEL_KEY", "replace", secret);
  Change change = FullChange();
  change.Secrets.push_back(edit);
  PublishPlan plan;
  plan.ConfigJSON = R"({"a":1})";
  plan.Secrets = {edit};

  log::MemorySink sink;
  log::Logger logger(sink.sink(), log::Level::kDebug);
  logger.Info("edit", {log::Attr::Group("edit", edit.LogValue())});
  logger.Info("change", {log::Attr::Group("change", change.LogValue())});
  logger.Info("plan", {log::Attr::Group("plan", plan.LogValue())});

  std::ostringstream os;
  os << edit << change << plan;
  std::vector<std::string> renderings = {
      edit.Text(), change.Text(), plan.Text(), fmt::format("{} {:s} {:>200}", edit, change, plan), os.str(),
      sink.Dump(), log::FormatAttrs(change.LogValue()), log::FormatAttrs(plan.LogValue()),
      ToJSON(edit).value(), ToJSON(change).value(), ToJSON(plan).value(),
      CanonicalJSON(change).value(), CanonicalJSON(plan).value(),
  };
  for (const auto& r : sink.records()) renderings.push_back(log::FormatRecord(r));
  json::Writer indented(true);
  change.WriteJSON(indented);
  renderings.push_back(indented.Finish().value());

  for (const std::string& r : renderings) {
    EXPECT_EQ(r.find("s3cret"), std::string::npos) << r;
  }
}

// These records write their member names with capitals, such as "AccountID", and keep empty
// strings in the output instead of leaving the member out.
TEST(PlainRecords, JSONFormsAndReading) {
  Target t{"0123456789abcdef0123456789abcdef", "plumtide-bot"};
  EXPECT_EQ(ToJSON(t).value(), R"({"AccountID":"0123456789abcdef0123456789abcdef","ScriptName":"plumtide-bot"})");
  Step s{"stage", "planned", "准备上传 <新版本>", ""};
  EXPECT_EQ(ToJSON(s).value(), R"({"ID":"stage","State":"planned","Message":"准备上传 \u003c新版本\u003e","Evidence":""})");
  Result r{"op-1", "dep-1", "ver-1", "active"};
  EXPECT_EQ(ToJSON(r).value(), R"({"OperationID":"op-1","DeploymentID":"dep-1","VersionID":"ver-1","State":"active"})");
  Evidence e{"model", "local", "2026-03-14T09:26:53Z", "probe_ok", ""};
  EXPECT_EQ(ToJSON(e).value(),
            R"({"Kind":"model","Source":"local","ObservedAt":"2026-03-14T09:26:53Z","Detail":"probe_ok","VersionID":""})");

  // Since case is ignored, scriptName and SCRIPTNAME count as repeats of one member.
  Target t2;
  ASSERT_TRUE(ReadJSON(ParseOrDie(R"({"accountid":"a","scriptName":"old","SCRIPTNAME":"b","extra":true})"), t2));
  EXPECT_EQ(t2, (Target{"a", "b"}));  // last repeat wins, unknown members ignored
  Step s2;
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(s).value()), s2));
  EXPECT_EQ(s2, s);
  Result r2;
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(r).value()), r2));
  EXPECT_EQ(r2, r);
  Evidence e2;
  ASSERT_TRUE(ReadJSON(ParseOrDie(ToJSON(e).value()), e2));
  EXPECT_EQ(e2, e);
  EXPECT_FALSE(ReadJSON(ParseOrDie(R"("a")"), t2));
  EXPECT_FALSE(ReadJSON(ParseOrDie(R"({"ID":7})"), s2));
}

}  // namespace
}  // namespace plumtide::domain
