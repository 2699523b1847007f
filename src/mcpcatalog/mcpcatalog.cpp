/*
 * Parses a JSON catalogue embedded in the program into entries, and turns an entry plus the user's
 * field values into a server element and its secret edits. The public lookups go through Loaded,
 * which parses on first use and keeps the list in a static, so references and pointers into it
 * last until the program exits. Build writes secret names into the element as references, and
 * ReferencedSecrets reads the same two forms back out, so the patterns here and the strings Build
 * composes must change together. Orphaned compares those names between a removed element and the
 * remaining ones.
 */
#include "mcpcatalog/mcpcatalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/filetree.h"
#include "base/text.h"

namespace plumtide::embedded {
const base::FileTree& mcpcatalog_data();
}

namespace plumtide::mcpcatalog {
namespace {

constexpr std::string_view kCatalogFile = "catalog.json";

// Matches a text that is one reference from start to end. The 1 to 64 characters are counted after
// "MCP_", so the longest name has 68. The static is compiled once, on the first call.
const RE2& HeaderReference() {
  static const RE2 re("^env:(MCP_[A-Z0-9_]{1,64})$");
  return re;
}

// Has no anchors, so it finds references anywhere inside a longer text; the braces mark where each
// name ends.
const RE2& URLReference() {
  static const RE2 re(R"(\{env:(MCP_[A-Z0-9_]{1,64})\})");
  return re;
}

// Changes ASCII letters alone, whatever the locale; digits, underscores and the bytes of non-ASCII
// characters pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Status ReadFieldRecord(const json::Value& v, Field& f) {
  if (auto st = json::RequireObject(v, "field"); !st) return st;
  // Pairs each JSON name with the member it fills. The first failing read ends the loop, leaving
  // the members already read set in f.
  for (auto [name, member] :
       {std::pair{"key", &f.Key}, {"label", &f.Label}, {"help", &f.Help}, {"helpUrl", &f.HelpURL},
        {"placement", &f.Placement}, {"headerName", &f.HeaderName}, {"prefix", &f.Prefix}}) {
    if (auto st = json::ReadField(v, name, *member); !st) return st;
  }
  return Ok();
}

Status ReadEntry(const json::Value& v, Entry& e) {
  if (auto st = json::RequireObject(v, "entry"); !st) return st;
  for (auto [name, member] :
       {std::pair{"id", &e.ID}, {"name", &e.Name}, {"category", &e.Category},
        {"description", &e.Description}, {"url", &e.URL}}) {
    if (auto st = json::ReadField(v, name, *member); !st) return st;
  }
  if (auto st = json::ReadField(v, "oauth", e.OAuth); !st) return st;
  if (auto st = json::ReadField(v, "autoApprove", e.AutoApprove); !st) return st;
  if (auto st = json::ReadField(v, "requireApproval", e.RequireApproval); !st) return st;
  const json::Value* fields = v.FindFold("fields");
  // A missing or null list means an entry without fields, which Build accepts with no values at
  // all.
  if (!fields || fields->is_null()) return Ok();
  if (!fields->is_array()) {
    return Fail(fmt::format("json: cannot read {} into the list \"fields\"",
                            json::KindName(fields->kind())));
  }
  for (const json::Member& m : fields->members()) {
    Field f;
    // A null element skips the reader but is still pushed as a default Field, so list positions
    // match the document's.
    if (!m.value.is_null()) {
      if (auto st = ReadFieldRecord(m.value, f); !st) return st;
    }
    e.Fields.push_back(std::move(f));
  }
  return Ok();
}

json::Value StringArray(const std::vector<std::string>& list) {
  json::Value out = json::Value::Array();
  for (const std::string& s : list) out.Push(json::Value::String(s));
  return out;
}

const std::vector<Entry>& Loaded() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for it. Afterwards the list is const and is read without a lock.
  static const std::vector<Entry> entries = [] {
    std::optional<std::string_view> data = embedded::mcpcatalog_data().Read(kCatalogFile);
    Expected<std::vector<Entry>> parsed =
        data ? ParseCatalog(*data)
             : Expected<std::vector<Entry>>(Fail(fmt::format("no file {}", text::Quote(kCatalogFile))));
    if (!parsed) {
      // The document is fixed at build time: failing to read it is a build fault.
      std::fprintf(stderr, "mcpcatalog: parse embedded catalog: %s\n", parsed.error().Text().c_str());
      // Callers get a plain reference and have no way to receive an error, so a failure ends the
      // process here.
      std::abort();
    }
    return std::move(*parsed);
  }();
  return entries;
}

}  // namespace

Expected<std::vector<Entry>> ParseCatalog(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (auto st = json::RequireObject(*doc, "catalog"); !st) return Fail(st.error());
  std::vector<Entry> entries;
  const json::Value* list = doc->FindFold("entries");
  // A document without entries is a valid, empty catalogue; a member of another kind, such as a
  // text, is an error.
  if (!list || list->is_null()) return entries;
  if (!list->is_array()) {
    return Fail(fmt::format("json: cannot read {} into the list \"entries\"",
                            json::KindName(list->kind())));
  }
  for (const json::Member& m : list->members()) {
    Entry e;
    // As with fields, a null element becomes a default Entry rather than being dropped.
    if (!m.value.is_null()) {
      if (auto st = ReadEntry(m.value, e); !st) return Fail(st.error());
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Status LoadBuiltin() {
  std::optional<std::string_view> data = embedded::mcpcatalog_data().Read(kCatalogFile);
  if (!data) {
    return Fail(fmt::format("mcpcatalog: parse embedded catalog: no file {}", text::Quote(kCatalogFile)));
  }
  // Parsed here first so that a bad document comes back as an error; calling Loaded straight away
  // would abort instead. On success Loaded parses the document again and keeps its own copy.
  if (auto parsed = ParseCatalog(*data); !parsed) {
    return Fail(Wrap("mcpcatalog: parse embedded catalog", parsed.error()));
  }
  (void)Loaded();
  return Ok();
}

const std::vector<Entry>& All() { return Loaded(); }

// Compares case-sensitively and returns the first match in catalogue order. The pointer leads into
// the static list, so the caller must not free it.
const Entry* Lookup(std::string_view id) {
  for (const Entry& e : All()) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

// Server "docs" with key "token" gives "MCP_DOCS_TOKEN". Build stores the secret under this name
// and refers to it by the same name, so both sides depend on this one rule.
std::string SecretName(std::string_view server_name, std::string_view key) {
  return "MCP_" + Upper(server_name) + "_" + Upper(key);
}

Expected<Built> Build(std::string_view server_name, const std::map<std::string, std::string>& values,
                      const Entry& entry) {
  Built out;
  std::string url = entry.URL;
  json::Value headers = json::Value::Object();
  bool has_headers = false;
  // One pass over the fields fills the URL, the headers and the secret edits. The first problem
  // returns at once, and the partly built result is dropped.
  for (const Field& f : entry.Fields) {
    auto it = values.find(f.Key);
    // A value that is absent or only white space counts as missing, so every field of an entry is
    // required. Keys in values that the entry doesn't declare are ignored.
    std::string_view value = it == values.end() ? std::string_view{} : text::TrimSpace(it->second);
    if (value.empty()) return Fail(fmt::format("{}：请填写{}", entry.Name, f.Label));
    std::string name = SecretName(server_name, f.Key);
    if (f.Placement == "url") {
      // With server "docs" and key "token", "{field:token}" in the URL becomes
      // "{env:MCP_DOCS_TOKEN}"; each occurrence is replaced.
      url = text::ReplaceAll(url, "{field:" + f.Key + "}", "{env:" + name + "}");
    } else if (f.Placement == "header") {
      if (f.HeaderName.empty()) {
        return Fail(fmt::format("mcpcatalog: entry {} field {} has no header name",
                                text::Quote(entry.ID), text::Quote(f.Key)));
      }
      // A header holds the bare form without braces, here "env:MCP_DOCS_TOKEN", because
      // SecretReferences takes a text starting with "env:" as one whole reference.
      headers.Set(f.HeaderName, json::Value::String("env:" + name));
      has_headers = true;
    } else {
      return Fail(fmt::format("mcpcatalog: entry {} field {} has unsupported placement {}",
                              text::Quote(entry.ID), text::Quote(f.Key), text::Quote(f.Placement)));
    }
    // The prefix joins the trimmed value inside the secret, not in the header: prefix "Bearer "
    // and input " abc " store "Bearer abc".
    out.Secrets.push_back(domain::NewSecretEdit(name, "replace", f.Prefix + std::string(value)));
  }
  // Must follow the loop, when each "url" field has been substituted. What is left names a key
  // that no such field declares, and would otherwise reach the configuration as literal text.
  if (url.find("{field:") != std::string::npos) {
    return Fail(fmt::format("mcpcatalog: entry {} has an unresolved field placeholder",
                            text::Quote(entry.ID)));
  }
  json::Value server = json::Value::Object();
  server.Set("name", json::Value::String(std::string(server_name)));
  server.Set("url", json::Value::String(std::move(url)));
  server.Set("description", json::Value::String(entry.Description));
  server.Set("catalogId", json::Value::String(entry.ID));
  server.Set("oauth", json::Value::Bool(entry.OAuth));
  server.Set("approvalPolicy", json::Value::String("writes"));
  server.Set("autoApprove", StringArray(entry.AutoApprove));
  server.Set("requireApproval", StringArray(entry.RequireApproval));
  // Entries without header fields get no "headers" member, rather than an empty object.
  if (has_headers) server.Set("headers", std::move(headers));
  out.Server = std::move(server);
  return out;
}

std::vector<std::string> SecretReferences(std::string_view text) {
  std::vector<std::string> names;
  std::string name;
  // The bot reads everything after "env:" as one name, and refuses it unless it is one.
  if (text.starts_with("env:")) {
    // Returns from this branch either way, so "env:x{env:MCP_A}" yields nothing even though it
    // contains a braced reference.
    if (RE2::FullMatch(text, HeaderReference(), &name)) names.push_back(std::move(name));
    return names;
  }
  // Each match moves rest past the text it consumed, so the loop ends and names come out left to
  // right: "{env:MCP_A}/{env:MCP_B}" gives MCP_A, then MCP_B.
  re2::StringPiece rest(text.data(), text.size());
  while (RE2::FindAndConsume(&rest, URLReference(), &name)) names.push_back(name);
  return names;
}

std::vector<std::string> ReferencedSecrets(const json::Value& server) {
  std::vector<std::string> names;
  if (!server.is_object()) return names;
  // Accepts null and values that are not texts, so the calls below need no checks of their own for
  // a missing URL or an odd header value.
  auto add = [&names](const json::Value* v) {
    if (!v || !v->is_string()) return;
    for (std::string& name : SecretReferences(v->text())) names.push_back(std::move(name));
  };
  add(server.Find("url"));
  if (const json::Value* headers = server.Find("headers"); headers && headers->is_object()) {
    for (const json::Member& m : headers->members()) add(&m.value);
  }
  return names;
}

std::vector<std::string> Orphaned(const json::Value& removed, std::span<const json::Value> remaining) {
  std::vector<std::string> own = ReferencedSecrets(removed);
  // The set removes repeats and gives the sorted order. If the removed server reads MCP_A and
  // MCP_B and another still reads MCP_B, the result is MCP_A alone.
  std::set<std::string> names(own.begin(), own.end());
  for (const json::Value& other : remaining) {
    for (const std::string& name : ReferencedSecrets(other)) names.erase(name);
  }
  return {names.begin(), names.end()};
}

void WriteJSON(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("name").String(e.Name);
  w.Key("category").String(e.Category);
  w.Key("description").String(e.Description);
  w.Key("url").String(e.URL);
  w.Key("oauth").Bool(e.OAuth);
  // Written even when there are no fields, so a reader of this form finds an array here, possibly
  // empty.
  w.Key("fields").BeginArray();
  for (const Field& f : e.Fields) {
    w.BeginObject();
    w.Key("key").String(f.Key);
    w.Key("label").String(f.Label);
    w.Key("help").String(f.Help);
    w.Key("helpUrl").String(f.HelpURL);
    w.Key("placement").String(f.Placement);
    if (!f.HeaderName.empty()) w.Key("headerName").String(f.HeaderName);
    if (!f.Prefix.empty()) w.Key("prefix").String(f.Prefix);
    w.EndObject();
  }
  w.EndArray();
  if (!e.AutoApprove.empty()) w.Key("autoApprove").StringList(e.AutoApprove);
  if (!e.RequireApproval.empty()) w.Key("requireApproval").StringList(e.RequireApproval);
  w.EndObject();
}

}  // namespace plumtide::mcpcatalog
