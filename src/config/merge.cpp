#include "config/merge.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_pointer.h"
#include "base/json_spliced.h"
#include "base/json_view.h"
#include "base/text.h"
#include "config/checks.h"
#include "config/coded.h"
#include "config/schema.h"
#include "domain/canonical.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {
namespace {

constexpr std::string_view kUnsupported = "UNSUPPORTED_SCHEMA";

std::unexpected<Error> Unsupported(std::string message) {
  return Fail(CodedFailure(kUnsupported, std::move(message)));
}

// The member `name` of the document as an object to change: created empty when missing or null.
Expected<json::Value*> ChildObject(json::Value& doc, std::string_view name) {
  json::Value* v = doc.Find(name);
  if (!v || v->is_null()) return &doc.Set(std::string(name), json::Value::Object());
  if (!v->is_object()) {
    return Unsupported(
        fmt::format("the current configuration has a non-object {} field", text::Quote(name)));
  }
  return v;
}

// A raw patch member: exactly one JSON value of the wanted kind.
Expected<json::Value> PatchValue(std::string_view raw, json::Kind want, std::string_view not_json,
                                 std::string_view wrong_kind) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return Unsupported(std::string(wrong_kind));
  auto v = json::Parse(trimmed);
  if (!v) return Unsupported(std::string(not_json));
  if (v->kind() != want) return Unsupported(std::string(wrong_kind));
  return std::move(*v);
}

// The members that the desktop edits in a custom provider and in a custom model. "models"
// counts among a provider's edited members: absent from the patch element, it goes.
constexpr std::array<std::string_view, 5> kProviderKeys = {"id", "name", "api", "baseUrl", "models"};
constexpr std::array<std::string_view, 3> kModelKeys = {"id", "contextWindow", "maxTokens"};

// Compared byte by byte: the names are short, and a call to compare them costs more.
bool Listed(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k.size() != key.size()) continue;
    size_t i = 0;
    while (i < k.size() && k[i] == key[i]) ++i;
    if (i == k.size()) return true;
  }
  return false;
}

// The text "id" of a list element that is an object, if it has one.
std::optional<std::string_view> ElementID(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  const json::Value* id = e.Find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string_view(id->text());
}

std::optional<std::string_view> ElementID(const json::View& e) {
  std::optional<json::View> id = e.Find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->text();
}

// A stored element is read where it stands: in the live text's view, or among the values of a
// stored list kept aside for the call (when the live text was read into values). Nothing of it is
// copied until a patch element edits it.
using StoredValue = const json::Value*;

template <class F>
void ForEachStored(StoredValue list, F f) {
  if (!list || !list->is_array()) return;
  for (const json::Member& e : list->members()) f(StoredValue(&e.value));
}

template <class F>
void ForEachStored(const std::optional<json::View>& list, F f) {
  if (list) list->ForEachElement(f);
}

size_t StoredCount(StoredValue list) { return list && list->is_array() ? list->size() : 0; }
size_t StoredCount(const std::optional<json::View>& list) { return list ? list->size() : 0; }

std::optional<std::string_view> ElementID(StoredValue e) { return ElementID(*e); }

StoredValue StoredMember(StoredValue v, std::string_view name) { return v->Find(name); }
std::optional<json::View> StoredMember(const json::View& v, std::string_view name) {
  return v.Find(name);
}

// What survives of a stored element: its members that the desktop does not edit, in order.
using Unedited = std::vector<json::Member>;

Unedited UneditedOf(StoredValue stored, std::span<const std::string_view> keys) {
  Unedited kept;
  for (const json::Member& m : stored->members()) {
    if (!Listed(keys, m.key)) kept.push_back(m);
  }
  return kept;
}

Unedited UneditedOf(const json::View& stored, std::span<const std::string_view> keys) {
  Unedited kept;
  // Most stored elements have only edited members: that is seen from the names as written,
  // without looking for repeated ones.
  bool any = false;
  stored.ForEachWrittenMember([&](std::string_view name, const json::View&) { any = any || !Listed(keys, name); });
  if (!any) return kept;
  stored.ForEachMember([&](std::string_view name, const json::View& v) {
    if (!Listed(keys, name)) kept.push_back(json::Member{std::string(name), v.ToValue()});
  });
  return kept;
}

// The stored elements of a list that are objects with a non-empty text "id", by id, a later
// element of an id in place of an earlier one: a flat table of hashed ids, open addressing. The
// ids are views into the stored list, which outlives the index.
template <class E>
class ByID {
 public:
  template <class List>
  explicit ByID(const List& list) {
    size_t room = 8;
    while (room < 2 * StoredCount(list)) room *= 2;
    slots_.resize(room);
    elements_.reserve(StoredCount(list));
    ForEachStored(list, [&](const E& e) {
      std::optional<std::string_view> id = ElementID(e);
      if (!id || id->empty()) return;
      Slot& slot = slots_[SlotOf(*id)];
      slot.id = *id;
      slot.element = static_cast<uint32_t>(elements_.size());
      elements_.push_back(e);
    });
  }

  // The stored element that a patch element edits (same text "id"), if any.
  const E* Edited(const json::Value& patch) const {
    std::optional<std::string_view> id = ElementID(patch);
    if (!id || id->empty()) return nullptr;
    const Slot& slot = slots_[SlotOf(*id)];
    return slot.id.empty() ? nullptr : &elements_[slot.element];
  }

 private:
  struct Slot {
    std::string_view id;  // empty: a free slot
    uint32_t element = 0;
  };
  // The slot of `id`: where it is, or the free one where it goes (at least half are free).
  size_t SlotOf(std::string_view id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
      if (slots_[i].id.empty() || slots_[i].id == id) return i;
    }
  }
  std::vector<Slot> slots_;
  std::vector<E> elements_;
};

// Makes the patch element (an object) what the stored element becomes: its members named in
// `keys` from the patch element or absent when it has none, then the stored element's others.
template <class E>
void Overlay(json::Value& patch, const E& stored, std::span<const std::string_view> keys) {
  std::vector<json::Member>& members = patch.members();
  std::erase_if(members, [&](const json::Member& m) { return !Listed(keys, m.key); });
  Unedited unedited = UneditedOf(stored, keys);
  members.insert(members.end(), std::make_move_iterator(unedited.begin()),
                 std::make_move_iterator(unedited.end()));
}

// The patch's models list, each element that edits a stored model made a copy of it with
// "id", "contextWindow" and "maxTokens" from the patch. A value that is not a list stays.
template <class E, class List>
void mergeCustomModels(const List& stored_models, json::Value& patch) {
  if (!patch.is_array()) return;
  const ByID<E> stored(stored_models);
  for (json::Member& e : patch.members()) {
    if (const E* old = stored.Edited(e.value)) Overlay(e.value, *old, kModelKeys);
  }
}

// The patch list decides which providers exist and in which order; members of a stored
// provider that the desktop does not edit survive.
template <class E>
void mergeCustomProviders(const ByID<E>& stored, json::Value& patch) {
  for (json::Member& e : patch.members()) {
    const E* old = stored.Edited(e.value);
    if (!old) continue;
    Overlay(e.value, *old, kProviderKeys);
    if (json::Value* models = e.value.Find("models")) {
      mergeCustomModels<E>(StoredMember(*old, "models"), *models);
    }
  }
}

// Reads a customProviders patch and merges the stored providers into it (see above).
template <class E, class List>
Expected<json::Value> PatchProviders(const List& stored_list, std::string_view raw) {
  const ByID<E> stored(stored_list);
  auto providers = PatchValue(raw, json::Kind::kArray, "a customProviders patch is not valid JSON",
                              "a customProviders patch must be a JSON array");
  if (!providers) return Fail(providers.error());
  mergeCustomProviders(stored, *providers);
  return providers;
}

// Whether every member name of the element, as written, is among `keys`; `models`, when given,
// gets the value of the last "models" member.
bool OnlyListed(const json::View& e, std::span<const std::string_view> keys,
                std::optional<json::View>* models = nullptr) {
  bool only = true;
  e.ForEachWrittenMember([&](std::string_view name, const json::View& v) {
    if (!Listed(keys, name)) {
      only = false;
    } else if (models && name == "models") {
      *models = v;
    }
  });
  return only;
}

// Whether every provider object of a customProviders list, and every model object of its
// models, has only edited members.
bool OnlyEditedMembers(const json::View& list) {
  bool only = true;
  list.ForEachElement([&](const json::View& provider) {
    if (!only || !provider.is_object()) return;
    std::optional<json::View> models;
    only = OnlyListed(provider, kProviderKeys, &models);
    if (!only || !models) return;
    models->ForEachElement([&](const json::View& model) {
      if (only && model.is_object()) only = OnlyListed(model, kModelKeys);
    });
  });
  return only;
}

// Whether the customProviders patch `list` (an array) is what merging the stored providers into
// it makes (mergeCustomProviders), seen without pairing the elements: when every stored and
// every patch element has only edited members, an overlay neither drops nor adds any. Each has
// one models list then (the one the merge pairs), and no two names of a provider or a model
// differ in case alone (no two edited names do), so the model settings read the same members
// in the patch's order as in the canonical text's.
bool MergeLeavesPatch(const std::optional<json::View>& stored_list, const json::View& list) {
  return OnlyEditedMembers(list) && (!stored_list || OnlyEditedMembers(*stored_list));
}

bool PatchIsEmpty(const domain::EditablePatch& p) {
  return !p.TelegramUserIDs && !p.ButlerModel && !p.TaskModel && !p.CustomProviders &&
         !p.McpServers;
}

// The patch lists that the merged document takes as they were read, without making values of
// them: each is read into its document, and the merged document holds null in its place until
// Splices() puts the view there. The documents are the thread's, kept for its next merge.
class PatchViews {
 public:
  // `servers`: whether the mcpServers patch may stay a view (not when references rewrite it).
  explicit PatchViews(bool servers) : servers_allowed_(servers) {}
  PatchViews(const PatchViews&) = delete;
  PatchViews& operator=(const PatchViews&) = delete;
  ~PatchViews() {
    if (servers_) Servers().Trim();
    if (providers_) Providers().Trim();
  }

  // The patch text read as a view when it is an array, else nullopt (its value is then read
  // with Parse, which explains what is wrong with it).
  std::optional<json::View> ReadServers(std::string_view raw) {
    if (!servers_allowed_) return std::nullopt;
    return Read(Servers(), raw, servers_);
  }
  std::optional<json::View> ReadProviders(std::string_view raw) { return Read(Providers(), raw, providers_); }
  void KeepServers() { keep_servers_ = true; }
  void KeepProviders() { keep_providers_ = true; }

  // The views with the places in the document that hold them.
  std::vector<json::Spliced::Splice> Splices() const {
    static constexpr std::string_view kServers[] = {"mcpServers"};
    static constexpr std::string_view kProviders[] = {"models", "customProviders"};
    std::vector<json::Spliced::Splice> out;
    if (keep_servers_) out.push_back({kServers, Servers().root()});
    if (keep_providers_) out.push_back({kProviders, Providers().root()});
    return out;
  }

 private:
  static json::Document& Servers() {
    thread_local json::Document doc;
    return doc;
  }
  static json::Document& Providers() {
    thread_local json::Document doc;
    return doc;
  }
  static std::optional<json::View> Read(json::Document& doc, std::string_view raw, bool& used) {
    used = true;
    if (!doc.Read(text::TrimSpace(raw)) || !doc.root().is_array()) return std::nullopt;
    return doc.root();
  }

  const bool servers_allowed_;
  bool servers_ = false, providers_ = false;  // read into
  bool keep_servers_ = false, keep_providers_ = false;  // spliced into the document
};

// `stored_view`: the stored custom providers in the live text's view, when BuildLive left them
// out of the document; otherwise they are in the document. `views` takes the patch lists that
// the document can hold as they were read.
Status ApplyPatch(json::Value& doc, const domain::EditablePatch& patch,
                  const std::optional<json::View>& stored_view, PatchViews& views) {
  if (patch.TelegramUserIDs) {
    auto owner = ChildObject(doc, "owner");
    if (!owner) return Fail(owner.error());
    json::Value ids = json::Value::Array();
    for (int64_t id : *patch.TelegramUserIDs) ids.Push(json::Value::Int(id));
    (*owner)->Set("telegramUserIds", std::move(ids));
  }
  if (patch.McpServers) {
    // The stored list is replaced whole: it goes before the patch is read, so that the two lists
    // never take memory at once. A failure loses nothing, the document being private to the call.
    if (json::Value* stored = doc.Find("mcpServers")) *stored = json::Value();
    if (views.ReadServers(*patch.McpServers)) {
      views.KeepServers();
      doc.Set("mcpServers", json::Value());
    } else {
      auto servers = PatchValue(*patch.McpServers, json::Kind::kArray,
                                "an mcpServers patch is not valid JSON",
                                "an mcpServers patch must be a JSON array");
      if (!servers) return Fail(servers.error());
      doc.Set("mcpServers", std::move(*servers));
    }
  }
  if (!patch.ButlerModel && !patch.TaskModel && !patch.CustomProviders) return Ok();
  auto models = ChildObject(doc, "models");
  if (!models) return Fail(models.error());
  if (patch.CustomProviders) {
    // Of the stored list only the members that the desktop does not edit can survive; they are
    // read from it as the patch elements that edit them are met. Read from the view, the stored
    // list takes no memory beside the live text and its tape; held as values (a live text that
    // only the full reader takes), it is kept aside until the patch is merged.
    Expected<json::Value> providers = json::Value();
    // With no stored list in the document, the stored providers are the view's (or none).
    const json::Value* in_doc = (*models)->Find("customProviders");
    std::optional<json::View> patched;
    if ((stored_view || !in_doc) && (patched = views.ReadProviders(*patch.CustomProviders)) &&
        MergeLeavesPatch(stored_view, *patched)) {
      views.KeepProviders();
    } else if (stored_view) {
      providers = PatchProviders<json::View>(stored_view, *patch.CustomProviders);
    } else {
      json::Value stored_list;
      if (json::Value* stored = (*models)->Find("customProviders")) stored_list = std::move(*stored);
      providers = PatchProviders<StoredValue>(StoredValue(&stored_list), *patch.CustomProviders);
    }
    if (!providers) return Fail(providers.error());
    (*models)->Set("customProviders", std::move(*providers));
  }
  for (auto [raw, key] : {std::pair{&patch.ButlerModel, "butler"}, {&patch.TaskModel, "task"}}) {
    if (!*raw) continue;
    auto model = PatchValue(**raw, json::Kind::kObject, "a model patch is not valid JSON",
                            "a model patch must be a JSON object");
    if (!model) return Fail(model.error());
    (*models)->Set(key, std::move(*model));
  }
  return Ok();
}

// The live document as values, except what the patch replaces whole: a patched "mcpServers" and
// a patched "models.customProviders" are left null where they stand, the stored providers being
// read from the view (*stored_providers) as the patch needs them. Far less is built and destroyed
// than when every stored list is made into values only to be dropped.
json::Value BuildLive(const json::View& root, const domain::EditablePatch& patch,
                      std::optional<json::View>& stored_providers) {
  json::Value doc = json::Value::Object();
  root.ForEachMember([&](std::string_view name, const json::View& v) {
    json::Value& slot = doc.members().emplace_back(json::Member{std::string(name), {}}).value;
    if (name == "mcpServers" && patch.McpServers) return;
    if (name != "models" || !patch.CustomProviders || !v.is_object()) {
      slot = v.ToValue();
      return;
    }
    slot = json::Value::Object();
    v.ForEachMember([&](std::string_view inner, const json::View& m) {
      json::Value& member = slot.members().emplace_back(json::Member{std::string(inner), {}}).value;
      if (inner == "customProviders") {
        stored_providers = m;
      } else {
        member = m.ToValue();
      }
    });
  });
  return doc;
}

Expected<std::vector<std::string>> pointerSegments(std::string_view path) {
  if (!text::HasPrefix(path, "/")) {
    return Unsupported("a configuration reference path must be a JSON pointer");
  }
  std::string_view rest = path.substr(1);
  if (rest.empty()) return Unsupported("a configuration reference path is empty");
  std::vector<std::string> segments;
  for (const std::string& raw : text::Split(rest, '/')) {
    segments.push_back(json::UnescapePointerSegment(raw));
  }
  return segments;
}

std::optional<size_t> pointerIndex(std::string_view segment, size_t length) {
  if (segment.empty() || segment.size() > 19) return std::nullopt;
  size_t n = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n >= length) return std::nullopt;
  return n;
}

// The value at the last segment, reached through the containers of the ones before it.
Expected<json::Value*> walkPointer(json::Value& doc, const std::vector<std::string>& segments) {
  json::Value* cur = &doc;
  for (const std::string& seg : segments) {
    if (cur->is_object()) {
      cur = cur->Find(seg);
      if (!cur) return Unsupported("a configuration reference points at a missing field");
    } else if (cur->is_array()) {
      auto idx = pointerIndex(seg, cur->size());
      if (!idx) return Unsupported("a configuration reference array index is invalid");
      cur = &cur->members()[*idx].value;
    } else {
      return Unsupported("a configuration reference points at a non-container field");
    }
  }
  return cur;
}

Status applyReferences(json::Value& doc, std::span<const domain::ConfigReference> references) {
  for (const domain::ConfigReference& ref : references) {
    if (!MatchesHeaderReferencePath(ref.Path)) {
      return Unsupported("a configuration reference may only rewrite an MCP header value");
    }
    if (!text::HasPrefix(ref.Reference, "env:")) {
      return Unsupported("a configuration reference must start with env:");
    }
    if (!MatchesMigratedSecretPattern(std::string_view(ref.Reference).substr(4))) {
      return Unsupported("a configuration reference names an invalid secret");
    }
    auto segments = pointerSegments(ref.Path);
    if (!segments) return Fail(segments.error());
    auto place = walkPointer(doc, *segments);
    if (!place) return Fail(place.error());
    if (!(*place)->is_string()) {
      return Unsupported("a configuration reference must replace a string field");
    }
    **place = json::Value::String(ref.Reference);
  }
  return Ok();
}

// True when two member names of the object differ only in letter case.
bool HasFoldedNames(const json::Value& obj) {
  const std::vector<json::Member>& members = obj.members();
  if (members.size() <= 16) {
    // Names of different lengths never fold together: only those of one length are compared.
    uint64_t lengths = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      const uint64_t bit = uint64_t{1} << (members[i].key.size() & 63);
      const bool compare = lengths & bit;
      lengths |= bit;
      if (!compare) continue;
      for (size_t j = 0; j < i; ++j) {
        const std::string& a = members[i].key;
        const std::string& b = members[j].key;
        if (a.size() == b.size() && text::EqualFoldASCII(a, b)) return true;
      }
    }
    return false;
  }
  std::set<std::string, std::less<>> seen;
  for (const json::Member& m : members) {
    if (!seen.insert(text::ToLowerASCII(m.key)).second) return true;
  }
  return false;
}

// The model settings are read with member names matched without regard to case, the last match
// winning, from the canonical text, where every object's members are sorted by name. Only where
// two names of an object differ in case alone can the order change what is read: those objects
// are sorted as the canonical text has them, and every other member stays where it is.
void SortFoldedNames(json::Value& v) {
  if (v.is_object() && HasFoldedNames(v)) {
    std::sort(v.members().begin(), v.members().end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  for (json::Member& m : v.members()) {
    if (m.value.is_object() || m.value.is_array()) SortFoldedNames(m.value);
  }
}

std::string SchemaFailureMessage(const Error& err, bool not_set) {
  std::string message = not_set
                            ? "PLUMTIDE_CONFIG is not set; set owner.telegramUserIds and models "
                              "before publishing"
                            : "the merged configuration does not match schema version 1";
  std::string places;
  if (const auto* mismatch = As<SchemaValidationError>(err)) {
    for (const std::string& loc : mismatch->Locations) {
      if (loc.empty()) continue;  // the root
      if (!places.empty()) places += ", ";
      places += loc;
    }
  }
  if (!places.empty()) message += " at " + places;
  return message;
}

}  // namespace

Expected<domain::PublishPlan> Merge(const domain::Change& change, const domain::Snapshot& snapshot,
                                    modelcatalog::ModelsDoc* models_out) {
  if (snapshot.Fingerprint.empty() || snapshot.Fingerprint != change.BaseFingerprint) {
    return Fail(CodedFailure("CONFIG_CONFLICT",
                             "the configuration changed since it was read; refresh before publishing"));
  }
  if (snapshot.VersionID.empty()) {
    return Fail(CodedFailure("NO_ACTIVE_VERSION",
                             "the deployment has no version receiving traffic; refresh after a "
                             "deployment is active"));
  }
  const std::vector<domain::SecretEdit>& edits = change.Secrets;
  std::vector<std::string> introduced;
  for (const domain::ConfigReference& ref : change.References) {
    if (text::HasPrefix(ref.Reference, "env:")) introduced.push_back(ref.Reference.substr(4));
  }
  if (auto st = validateSecretEdits(snapshot.SecretNames, edits, introduced); !st) return Fail(st.error());
  if (auto st = validateReferences(snapshot.SecretNames, change.References, edits); !st) {
    return Fail(st.error());
  }
  if (auto st = validateVars(change.Vars, snapshot.SettingsJSON); !st) return Fail(st.error());

  json::Value doc;
  std::optional<json::View> stored_providers;
  std::string_view live = text::TrimSpace(snapshot.ConfigJSON);
  bool empty_base = live.empty() || live == "null";
  // The live text is read onto a tape kept for the thread's next merge.
  thread_local json::Document live_doc;
  if (empty_base) {
    doc = json::Value::Object();
    doc.Set("schemaVersion", json::Value::Int(1));
    doc.Set("mcpServers", json::Value::Array());
  } else if (live_doc.Read(live)) {
    json::View root = live_doc.root();
    if (!root.is_object()) {
      live_doc.Trim();
      return Unsupported("the current PLUMTIDE_CONFIG is not a JSON object");
    }
    doc = BuildLive(root, change.Patch, stored_providers);
  } else {
    // Texts the tape leaves to the full reader (invalid UTF-8 to repair, errors to explain).
    live_doc.Trim();
    auto decoded = domain::DecodeJSON(live);
    if (!decoded) return Unsupported("the current PLUMTIDE_CONFIG is not valid JSON");
    if (!decoded->is_object()) return Unsupported("the current PLUMTIDE_CONFIG is not a JSON object");
    doc = std::move(*decoded);
  }
  // The stored providers' view reads the live text's tape: its use ends with the patch.
  PatchViews views(change.References.empty());
  Status patched = ApplyPatch(doc, change.Patch, stored_providers, views);
  live_doc.Trim();
  if (!patched) return Fail(patched.error());
  if (auto st = applyReferences(doc, change.References); !st) return Fail(st.error());

  // The canonical text (the domain's writer), its buffer sized for the live text and the patch.
  size_t size_hint = live.size();
  for (const auto* raw : {&change.Patch.ButlerModel, &change.Patch.TaskModel,
                          &change.Patch.CustomProviders, &change.Patch.McpServers}) {
    if (*raw) size_hint += (*raw)->size();
  }
  // The canonical text reads back as `doc` with its members sorted (repeated names were folded
  // when read), so the checks below run on the document instead of reading the text again: the
  // schema does not depend on the order of members, and the model settings see them as sorted.
  // (The patch lists kept as views have no names that the order could change; see
  // MergeLeavesPatch.) The sorting changes no text: the canonical writer sorts every object.
  SortFoldedNames(doc);
  const std::vector<json::Spliced::Splice> splices = views.Splices();
  const json::Spliced merged(doc, splices);
  auto canonical = json::WriteCanonical(merged, size_hint);
  if (!canonical) return Unsupported("the merged configuration could not be encoded");
  if (auto st = ValidateValue(merged); !st) {
    return Unsupported(SchemaFailureMessage(st.error(), empty_base && PatchIsEmpty(change.Patch)));
  }
  auto models = modelcatalog::ReadModels(merged);
  if (!models) return Unsupported("the merged configuration has unreadable model settings");
  if (auto st = modelcatalog::ValidateModels(*models, !change.AllowReleaseChange); !st) {
    return Unsupported(st.error().Text());
  }

  if (models_out) *models_out = std::move(*models);
  domain::PublishPlan plan;
  plan.BaseVersionID = snapshot.VersionID;
  plan.ConfigJSON = std::move(*canonical);
  plan.Secrets = change.Secrets;
  plan.Vars = change.Vars;
  return plan;
}

}  // namespace plumtide::config
