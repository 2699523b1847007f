/*
 * Keeps the current list of built-in model providers, and reads, checks and writes the "models"
 * section of a configuration against it. LoadBuiltin parses the embedded document and hands it to
 * Install, which publishes it through an atomic pointer; lookups read that pointer without a lock.
 * ParseModels and both ReadModels forms end in ReadModelsObject, which checks shape alone, while
 * ValidateModels then checks the references between roles, custom providers and the catalogue.
 * Until something is installed the catalogue is empty, so validation must come after LoadBuiltin
 * or Install for a role to resolve to a built-in provider.
 */
#include "modelcatalog/modelcatalog.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/filetree.h"
#include "base/json_spliced.h"
#include "base/text.h"

namespace plumtide::embedded {
const base::FileTree& modelcatalog_data();
}

namespace plumtide::modelcatalog {
namespace {

constexpr std::string_view kCatalogFile = "catalog.json";

// Every catalogue ever installed is kept, so references handed out stay valid.
std::mutex g_install_mu;
// A std::list because push_back leaves existing elements where they are; a vector could move them
// and break g_current and the references held by callers.
std::list<std::vector<Provider>> g_installed;
// Points at the newest element of g_installed, or is null before the first Install. Readers use
// this pointer and don't touch the list itself.
std::atomic<const std::vector<Provider>*> g_current{nullptr};

// Gives Builtin something to refer to before the first Install, so its callers can loop without a
// null check.
const std::vector<Provider>& Empty() {
  static const std::vector<Provider> empty;
  return empty;
}

// Reads a list member element by element with `read`; null (or absent) leaves `out` unchanged.
template <class V, class T, class F>
Status ReadList(const V& obj, std::string_view name, std::vector<T>& out, F read) {
  // For both document forms the result is tested and dereferenced like a pointer, which lets one
  // body serve them all.
  auto v = obj.FindFold(name);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) {
    return Fail(fmt::format("json: cannot read {} into the list {}", json::KindName(v->kind()),
                            text::Quote(name)));
  }
  // Elements collect in a local list and reach out only after the last one succeeds, so a failure
  // halfway leaves out as it was.
  std::vector<T> list;
  list.reserve(v->size());
  Status st = Ok();
  json::ForEachElement(*v, [&](const auto& e) {
    // The callback has no way to stop the walk. After a failure it returns at once for each later
    // element, which keeps the first error.
    if (!st) return;
    // A fresh item for each element; a null element is kept as this default value, so positions
    // match the document's.
    T item{};
    if (!e.is_null()) st = read(e, item);
    if (st) list.push_back(std::move(item));
  });
  if (!st) return st;
  out = std::move(list);
  return Ok();
}

template <class V>
Status ReadObject(const V& v, std::string_view what) {
  return json::RequireObject(v, what);
}

// Built-in models come from the parsed catalogue alone, so unlike the custom readers below this
// takes a plain json::Value.
Status ReadModel(const json::Value& v, Model& m) {
  if (auto st = ReadObject(v, "model"); !st) return st;
  for (auto [name, field] : {std::pair{"id", &m.ID}, {"name", &m.Name}, {"api", &m.API},
                             {"baseUrl", &m.BaseURL}}) {
    if (auto st = json::ReadField(v, name, *field); !st) return st;
  }
  return json::ReadField(v, "input", m.Input);
}

// The nested models go through ReadList, so a provider with a missing or null "models" has none,
// and one bad model fails the whole provider.
Status ReadProvider(const json::Value& v, Provider& p) {
  if (auto st = ReadObject(v, "provider"); !st) return st;
  if (auto st = json::ReadField(v, "id", p.ID); !st) return st;
  if (auto st = json::ReadField(v, "name", p.Name); !st) return st;
  if (auto st = json::ReadField(v, "keyless", p.Keyless); !st) return st;
  return ReadList(v, "models", p.Models, ReadModel);
}

// The configuration's "models" section is read from a json::Value, from a json::Spliced (the
// merge's document) and from the json::Views in it by these same functions.
template <class V>
Status ReadRole(const V& obj, std::string_view name, RoleRef& role) {
  auto v = obj.FindFold(name);
  // An absent or null role isn't an error at this stage; role keeps what it held, and
  // ValidateModels judges the reference later.
  if (!v || v->is_null()) return Ok();
  if (auto st = ReadObject(*v, name); !st) return st;
  if (auto st = json::ReadField(*v, "provider", role.Provider); !st) return st;
  return json::ReadField(*v, "id", role.ID);
}

// The two limits keep their defaults when the reads find nothing to store; WriteJSON treats 0 as
// not set.
template <class V>
Status ReadCustomModel(const V& v, CustomModel& m) {
  if (auto st = ReadObject(v, "custom model"); !st) return st;
  if (auto st = json::ReadField(v, "id", m.ID); !st) return st;
  // The schema counts integers by value, so 1e3 and 1000.0 are whole numbers here too.
  if (auto st = json::ReadIntegerValue(v, "contextWindow", m.ContextWindow); !st) return st;
  return json::ReadIntegerValue(v, "maxTokens", m.MaxTokens);
}

template <class V>
Status ReadCustomProvider(const V& v, CustomProvider& p) {
  if (auto st = ReadObject(v, "custom provider"); !st) return st;
  for (auto [name, field] : {std::pair{"id", &p.ID}, {"name", &p.Name}, {"api", &p.API},
                             {"baseUrl", &p.BaseURL}}) {
    if (auto st = json::ReadField(v, name, *field); !st) return st;
  }
  // ReadCustomModel is a template, so its bare name can't be passed to ReadList. The generic
  // lambda picks the right instance for the element type of the document being read.
  auto read = [](const auto& e, CustomModel& m) { return ReadCustomModel(e, m); };
  return ReadList(v, "models", p.Models, read);
}

// Step 1 of ParseModels: the document as an object with an optional "models" member.
template <class V>
Expected<ModelsDoc> ReadModelsObject(const V& doc) {
  ModelsDoc out;
  // A null document, like an object without "models", gives an empty ModelsDoc instead of an
  // error. Any other kind that is not an object fails in the next step.
  if (doc.is_null()) return out;
  if (auto st = ReadObject(doc, "configuration"); !st) return Fail(st.error());
  auto models = doc.FindFold("models");
  if (!models || models->is_null()) return out;
  if (auto st = ReadObject(*models, "models"); !st) return Fail(st.error());
  if (auto st = ReadRole(*models, "butler", out.Butler); !st) return Fail(st.error());
  if (auto st = ReadRole(*models, "task", out.Task); !st) return Fail(st.error());
  auto read = [](const auto& e, CustomProvider& p) { return ReadCustomProvider(e, p); };
  if (auto st = ReadList(*models, "customProviders", out.CustomProviders, read); !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace

// Returns the list without installing it, so a caller can check a document while the current
// catalogue stays in use.
Expected<std::vector<Provider>> ParseCatalog(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (auto st = ReadObject(*doc, "catalog"); !st) return Fail(st.error());
  std::vector<Provider> providers;
  if (auto st = ReadList(*doc, "providers", providers, ReadProvider); !st) return Fail(st.error());
  return providers;
}

// Installs only after a successful parse; on either error the catalogue that was current before
// stays current.
Status LoadBuiltin() {
  std::optional<std::string_view> data = embedded::modelcatalog_data().Read(kCatalogFile);
  if (!data) {
    return Fail(fmt::format("modelcatalog: parse embedded catalog: no file {}",
                            text::Quote(kCatalogFile)));
  }
  auto providers = ParseCatalog(*data);
  if (!providers) return Fail(Wrap("modelcatalog: parse embedded catalog", providers.error()));
  Install(std::move(*providers));
  return Ok();
}

void Install(std::vector<Provider> providers) {
  // Orders concurrent installs: the list isn't safe for two writers, and the pointer must be set
  // to the element this call added.
  std::lock_guard lock(g_install_mu);
  g_installed.push_back(std::move(providers));
  // Stored after the list is complete. The release here pairs with the acquire in Builtin, so a
  // thread that sees the new pointer also sees the whole vector behind it.
  g_current.store(&g_installed.back(), std::memory_order_release);
}

// Two calls may return different lists if an Install falls between them. Code that needs one
// consistent view should keep a single reference, which stays valid.
const std::vector<Provider>& Builtin() {
  const std::vector<Provider>* p = g_current.load(std::memory_order_acquire);
  return p ? *p : Empty();
}

// An exact, case-sensitive search of the list current at the call. The pointer survives a later
// Install but then still shows the older catalogue's data.
const Provider* LookupBuiltin(std::string_view id) {
  for (const Provider& p : Builtin()) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// An id the catalogue doesn't know counts as needing a key, which covers custom providers.
bool IsKeyless(std::string_view id) {
  const Provider* p = LookupBuiltin(id);
  return p && p->Keyless;
}

// "my-llm2" gives "MODEL_KEY_MY_LLM2": a hyphen becomes an underscore, a to z become capitals, and
// other bytes are copied as they are.
std::string SecretNameFor(std::string_view provider_id) {
  std::string out = "MODEL_KEY_";
  for (char c : provider_id) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

Expected<ModelsDoc> ParseModels(std::string_view document) {
  auto doc = json::Parse(document);
  if (!doc) return Fail(doc.error());
  return ReadModels(*doc);
}

Expected<ModelsDoc> ReadModels(const json::Value& document) {
  // A configuration kept as a JSON string holding the document: read what the string holds.
  const json::Value* v = &document;
  json::Value inner;
  // Unwraps as many layers of string as there are. Each pass parses a text shorter than the one
  // that contained it, so the loop ends. The parse finishes before inner is overwritten, which
  // matters from the second pass on, when v points at inner itself.
  while (v->is_string()) {
    auto next = json::Parse(v->text());
    if (!next) return Fail(next.error());
    inner = std::move(*next);
    v = &inner;
  }
  return ReadModelsObject(*v);
}

Expected<ModelsDoc> ReadModels(const json::Spliced& document) {
  // With a plain value and nothing spliced in, the ordinary reader does the work, including any
  // unwrapping of strings.
  if (const json::Value* value = document.value(); value && !document.spliced()) return ReadModels(*value);
  // A string must be unwrapped before it can be read as an object, so its text is copied into a
  // plain value and takes the path above. Other kinds are read in place by the templates.
  if (document.is_string()) return ReadModels(json::Value::String(std::string(document.text())));
  return ReadModelsObject(document);
}

Status ValidateModels(const ModelsDoc& models, bool strict) {
  // Holds the providers that have passed so far, as pointers into models, which outlives the call.
  // The role checks below search this list.
  std::vector<const CustomProvider*> custom;
  for (const CustomProvider& p : models.CustomProviders) {
    // Custom ids must not overlap built-in ones, since a role names its provider by id alone and
    // could otherwise mean either.
    if (LookupBuiltin(p.ID)) {
      return Fail(fmt::format("custom provider {} conflicts with a built-in provider",
                              text::Quote(p.ID)));
    }
    for (const CustomProvider* earlier : custom) {
      if (earlier->ID == p.ID) {
        return Fail(fmt::format("custom provider {} is declared more than once",
                                text::Quote(p.ID)));
      }
    }
    // Model ids need to be unique within one provider only, so the set starts anew for each; two
    // providers may both declare "small". The views point at strings owned by models.
    std::unordered_set<std::string_view> ids;
    ids.reserve(p.Models.size());
    for (const CustomModel& m : p.Models) {
      if (!ids.insert(m.ID).second) {
        return Fail(fmt::format("custom provider {} declares model {} more than once",
                                text::Quote(p.ID), text::Quote(m.ID)));
      }
    }
    custom.push_back(&p);
  }
  // Runs after the custom providers are checked, so each provider id found here has a single
  // meaning. Butler is checked first, and its error is the one returned when both roles are wrong.
  for (auto [role, ref] : {std::pair{"butler", &models.Butler}, {"task", &models.Task}}) {
    auto c = std::find_if(custom.begin(), custom.end(),
                          [&](const CustomProvider* p) { return p->ID == ref->Provider; });
    if (c != custom.end()) {
      const auto& ms = (*c)->Models;
      // Applies whatever strict says: a custom provider's model list is part of the same document,
      // so a reference outside it is an error.
      if (std::none_of(ms.begin(), ms.end(), [&](const CustomModel& m) { return m.ID == ref->ID; })) {
        return Fail(fmt::format("models.{} references model {} that custom provider {} does not declare",
                                role, text::Quote(ref->ID), text::Quote(ref->Provider)));
      }
      continue;
    }
    const Provider* builtin = LookupBuiltin(ref->Provider);
    if (!builtin) {
      return Fail(fmt::format("models.{} references unknown provider {}", role,
                              text::Quote(ref->Provider)));
    }
    // Without strict, a known built-in provider is enough and the model id isn't looked up, so a
    // model absent from the current catalogue passes.
    if (!strict) continue;
    const auto& ms = builtin->Models;
    if (std::none_of(ms.begin(), ms.end(), [&](const Model& m) { return m.ID == ref->ID; })) {
      return Fail(fmt::format("模型 {}/{} 不可用，请在桌面端模型页重新选择", ref->Provider, ref->ID));
    }
  }
  return Ok();
}

std::vector<std::string> RequiredSecretNames(const ModelsDoc& models) {
  // The set merges and sorts: if both roles use "my-llm2", which is not keyless, the result is the
  // single name "MODEL_KEY_MY_LLM2".
  std::set<std::string> names;
  for (const RoleRef* ref : {&models.Butler, &models.Task}) {
    // Skips a role with no provider chosen and providers marked keyless. Custom providers that no
    // role uses add no name either.
    if (ref->Provider.empty() || IsKeyless(ref->Provider)) continue;
    names.insert(SecretNameFor(ref->Provider));
  }
  return {names.begin(), names.end()};
}

void WriteJSON(json::Writer& w, const Provider& provider) {
  w.BeginObject().Key("id").String(provider.ID).Key("name").String(provider.Name);
  // Written only when true; a reader takes its absence as false.
  if (provider.Keyless) w.Key("keyless").Bool(true);
  w.Key("models").BeginArray();
  for (const Model& m : provider.Models) {
    w.BeginObject().Key("id").String(m.ID).Key("name").String(m.Name);
    w.Key("api").String(m.API).Key("baseUrl").String(m.BaseURL);
    if (!m.Input.empty()) w.Key("input").StringList(m.Input);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

void WriteJSON(json::Writer& w, const ModelsDoc& models) {
  w.BeginObject();
  // Both roles are written even when unset, with empty texts, so the output has a fixed outline.
  for (auto [name, ref] : {std::pair{"butler", &models.Butler}, {"task", &models.Task}}) {
    w.Key(name).BeginObject().Key("provider").String(ref->Provider).Key("id").String(ref->ID);
    w.EndObject();
  }
  // Optional parts are left out when empty: this list, a custom provider's name, and limits of 0.
  // A provider's "models" array is written even when it has no elements.
  if (!models.CustomProviders.empty()) {
    w.Key("customProviders").BeginArray();
    for (const CustomProvider& p : models.CustomProviders) {
      w.BeginObject().Key("id").String(p.ID);
      if (!p.Name.empty()) w.Key("name").String(p.Name);
      w.Key("api").String(p.API).Key("baseUrl").String(p.BaseURL).Key("models").BeginArray();
      for (const CustomModel& m : p.Models) {
        w.BeginObject().Key("id").String(m.ID);
        if (m.ContextWindow != 0) w.Key("contextWindow").Int(m.ContextWindow);
        if (m.MaxTokens != 0) w.Key("maxTokens").Int(m.MaxTokens);
        w.EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace plumtide::modelcatalog
