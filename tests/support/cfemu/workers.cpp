/*
 * Answers the Workers, R2 bucket and telemetry calls of the emulated API from a WorkersState that
 * hangs off the emulator's State. Uploads and seeds put new versions at the front of a worker's
 * list, and deployments, also newest first, decide through Worker::Live which version the settings
 * and secrets routes show. A script PUT stores a version and deploys it at once, while a version
 * POST only stores it and leaves activation to a deployment POST. Handlers check their input
 * before they change a worker, so a refused request leaves it as it was.
 */
#include "support/cfemu/workers.h"

#include "support/cfemu/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace plumtide::cfemu {

namespace {

// Captures 0 and 1 are the account id and the script name. Neither group can match a slash and a
// route must match the whole path, so this pattern alone does not catch the longer paths built
// from it, such as "/settings".
const std::string kScript = "/accounts/([^/]+)/workers/scripts/([^/]+)";

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

// Gives "" when obj is not an object, the key is missing or its value is not a string, so callers
// can compare the result without checking first. They cannot tell a missing field from an empty
// one.
std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  return v && v->is_string() ? v->text() : std::string();
}

Reply Bad(std::string message, int code = 10021) { return Reply::Failure(400, {{code, std::move(message)}}); }
// Both 404 answers carry code 10007; only the message tells a missing script from a missing
// account.
Reply NoScript() { return Reply::Failure(404, {{10007, "workers.api.error.script_not_found"}}); }
Reply NoAccount() { return Reply::Failure(404, {{10007, "workers.api.error.account_not_found"}}); }

// Reads a positive count. An empty value, a non-digit such as the sign in "-5", or more than six
// characters gives the fallback, and the length limit keeps std::stoi within int. "0" becomes 1,
// so page - 1 cannot go negative.
int IntQuery(const Call& call, const std::string& name, int fallback) {
  std::string v = call.Query(name);
  if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), ::isdigit)) return fallback;
  return std::max(1, std::stoi(v));
}

// A binding as the API shows it: never a secret's value; a Durable Object binding with the id
// of its class's namespace, which the account keeps for the class.
json::Value Shown(const json::Value& binding) {
  // The id is made from the class name alone, so class "Room" shows "ns-Room" in each version that
  // binds it. The copy leaves the stored binding without the id.
  if (Text(binding, "type") == "durable_object_namespace" && Text(binding, "namespace_id").empty()) {
    json::Value b = binding;
    b.Set("namespace_id", Str("ns-" + Text(binding, "class_name")));
    return b;
  }
  // A secret is rebuilt from its name and type instead of copied with the value removed, so no
  // other field of the stored binding can leak into an answer.
  if (Text(binding, "type") != "secret_text") return binding;
  json::Value b = json::Value::Object();
  b.Set("name", Str(Text(binding, "name")));
  b.Set("type", Str("secret_text"));
  return b;
}

json::Value ShownBindings(const json::Value& bindings) {
  json::Value out = json::Value::Array();
  for (const json::Member& m : bindings.members()) out.Push(Shown(m.value));
  return out;
}

json::Value VersionJSON(const Version& v) {
  json::Value o = json::Value::Object();
  o.Set("id", Str(v.id));
  o.Set("number", json::Value::Int(v.number));
  json::Value meta = json::Value::Object();
  meta.Set("created_on", Str("2026-12-01T00:00:00.000000Z"));
  meta.Set("source", Str("api"));
  o.Set("metadata", std::move(meta));
  o.Set("annotations", v.annotations);
  return o;
}

json::Value DeploymentJSON(const Deployment& d) {
  json::Value o = json::Value::Object();
  o.Set("id", Str(d.id));
  o.Set("source", Str("api"));
  o.Set("strategy", Str("percentage"));
  json::Value versions = json::Value::Array();
  for (const auto& [id, pct] : d.versions) {
    json::Value v = json::Value::Object();
    // The share is written as a number literal from its text, so a fraction such as 12.5 goes out
    // as 12.5.
    v.Set("percentage", json::Value::Number(fmt::format("{}", pct)));
    v.Set("version_id", Str(id));
    versions.Push(std::move(v));
  }
  o.Set("versions", std::move(versions));
  o.Set("annotations", d.annotations);
  o.Set("created_on", Str("2026-12-01T00:00:00.000000Z"));
  return o;
}

json::Value BucketJSON(const Bucket& b) {
  json::Value o = json::Value::Object();
  o.Set("name", Str(b.name));
  o.Set("creation_date", Str(b.creation_date));
  o.Set("location", Str(b.location));
  o.Set("storage_class", Str(b.storage_class));
  return o;
}

// Keeps the account's script list in step with the workers map. A known script keeps its place and
// only its tag changes; a new one goes to the end. An account that does not exist is passed over
// without an error, so a worker can be seeded without one.
void JoinScriptList(State& state, const std::string& account, const std::string& name,
                    const std::string& tag) {
  Account* a = state.FindAccount(account);
  if (!a) return;
  for (Script& s : a->scripts) {
    if (s.id == name) {
      s.migration_tag = tag;
      return;
    }
  }
  a->scripts.push_back(Script{name, "2026-12-01T00:00:00.000000Z", tag});
}

// The modules and metadata of a multipart upload.
struct Upload {
  json::Value metadata;
  std::vector<Module> modules;
};

// Turns a multipart body into metadata and modules, or into the Reply the route should send back
// as it is. Code 10001 means the form itself could not be read, 10021 that its contents were
// refused. This runs under the emulator's mutex; the second parser uses a server and a mutex of
// its own, so waiting for it here does not block on the emulator.
std::expected<Upload, Reply> ReadUpload(const Call& call) {
  auto parts = call.Parts();
  if (!parts) return std::unexpected(Bad("expected a multipart/form-data body", 10001));
  // cpp-httplib's parser must read the same parts, in the same order.
  auto checked = ParseMultipartWithHttplib(call.content_type, call.body);
  if (!checked) return std::unexpected(Bad(checked.error().Text(), 10001));
  // The count is compared first so that the loop can index both lists. Name, filename, content
  // type and data must match; part headers are not compared. This has to come before the loop
  // below, which moves the data out of the parts.
  bool same = checked->size() == parts->size();
  for (size_t i = 0; same && i < parts->size(); ++i) {
    const FormPart &a = (*parts)[i], &b = (*checked)[i];
    same = a.name == b.name && a.filename == b.filename && a.content_type == b.content_type && a.data == b.data;
  }
  if (!same) return std::unexpected(Bad("emulator: the multipart parsers disagree", 10001));
  Upload up;
  bool have_meta = false;
  // The metadata part may stand anywhere in the body. Every other part becomes a module known by
  // its part name, not its filename, and that is the name main_module has to give.
  for (FormPart& p : *parts) {
    if (p.name == "metadata") {
      auto meta = json::Parse(p.data);
      if (!meta || !meta->is_object()) return std::unexpected(Bad("metadata is not a JSON object", 10021));
      up.metadata = std::move(*meta);
      have_meta = true;
      continue;
    }
    up.modules.push_back(Module{p.name, p.content_type, std::move(p.data)});
  }
  if (!have_meta) return std::unexpected(Bad("missing metadata part", 10021));
  std::string main = Text(up.metadata, "main_module");
  auto it = std::find_if(up.modules.begin(), up.modules.end(), [&](const Module& m) { return m.name == main; });
  if (main.empty() || it == up.modules.end()) {
    return std::unexpected(Bad("No such module \"" + main + "\"", 10021));
  }
  if (it->content_type != "application/javascript+module") {
    return std::unexpected(Bad("main module must be an ES module", 10021));
  }
  return up;
}

// Fills in what the upload itself says. The caller passes the bindings already resolved, since
// kept secrets and inherited bindings depend on earlier versions, and must set id and number
// afterwards.
Version VersionFrom(const Upload& up, json::Value bindings) {
  Version v;
  v.bindings = std::move(bindings);
  v.modules = up.modules;
  v.main_module = Text(up.metadata, "main_module");
  v.compatibility_date = Text(up.metadata, "compatibility_date");
  if (const json::Value* f = up.metadata.Find("compatibility_flags"); f && f->is_array()) {
    for (const json::Member& m : f->members()) v.compatibility_flags.push_back(m.value.text());
  }
  if (const json::Value* a = up.metadata.Find("annotations"); a && a->is_object()) v.annotations = *a;
  return v;
}

std::string BindingName(const json::Value& b) { return Text(b, "name"); }

}  // namespace

Version* Worker::Find(const std::string& version_id) {
  for (Version& v : versions) {
    if (v.id == version_id) return &v;
  }
  return nullptr;
}

// The version that counts as running: the one with the largest share in the newest deployment.
// With shares of 10 and 90 it is the second; with 50 and 50 it is the one listed first, as
// max_element keeps the first of equals. Without a deployment, or when its version is not found,
// the newest version stands in. Null only when the worker has no versions.
const Version* Worker::Live() const {
  if (!deployments.empty()) {
    const auto& vs = deployments.front().versions;
    auto best = std::max_element(vs.begin(), vs.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best != vs.end()) {
      for (const Version& v : versions) {
        if (v.id == best->first) return &v;
      }
    }
  }
  return versions.empty() ? nullptr : &versions.front();
}

Worker* WorkersState::Find(const std::string& account, const std::string& name) {
  auto it = workers.find({account, name});
  return it == workers.end() ? nullptr : &it->second;
}

// One counter serves every prefix, so version and deployment ids do not share numbers. The number
// appears twice in hexadecimal: 10 with prefix "ver" gives
// "ver-0000000a-0000-4000-8000-00000000000a".
std::string WorkersState::NewID(const std::string& prefix) {
  int n = next_id++;
  return fmt::format("{}-{:08x}-0000-4000-8000-{:012x}", prefix, n, n);
}

// Creates the state on first use, so neither tests nor routes need to set it up before calling
// this.
WorkersState& Workers(State& state) {
  if (!state.workers) state.workers = std::make_shared<WorkersState>();
  return *state.workers;
}

// Adds a version with a stub module in front of the others and returns its id. It makes no
// deployment, so a worker that already has one keeps its live version.
std::string SeedVersion(State& state, Worker& worker, json::Value bindings, json::Value annotations) {
  Version v;
  v.id = Workers(state).NewID("ver");
  // Versions are only ever added here and in the routes below, so the size plus one is the next
  // free number: 1, 2, 3 and so on for each worker.
  v.number = static_cast<int>(worker.versions.size()) + 1;
  v.bindings = std::move(bindings);
  v.annotations = std::move(annotations);
  v.main_module = "index.js";
  v.modules.push_back(Module{"index.js", "application/javascript+module", "export default {}"});
  worker.versions.insert(worker.versions.begin(), std::move(v));
  return worker.versions.front().id;
}

// Creates the worker or adds to an existing one: a second call with the same account and name puts
// another version on top and deploys it at 100 percent. The version has to come first, because the
// deployment refers to its id.
Worker& SeedWorker(State& state, const std::string& account, const std::string& name,
                   json::Value bindings, json::Value annotations) {
  WorkersState& ws = Workers(state);
  Worker& w = ws.workers[{account, name}];
  w.account = account;
  w.name = name;
  std::string id = SeedVersion(state, w, std::move(bindings), std::move(annotations));
  w.deployments.insert(w.deployments.begin(), Deployment{ws.NewID("dep"), {{id, 100}}});
  JoinScriptList(state, account, name, w.migration_tag);
  return w;
}

// Registers the handlers in the emulator's route table. They keep nothing between calls
// themselves; what has to last lives in the State they are handed.
void InstallWorkerRoutes(Emulator& emu) {
  // --- account level -------------------------------------------------------------------------
  emu.Route("GET", "/accounts/([^/]+)/workers/subdomain", [](const Call& call, State& state) {
    if (!state.FindAccount(call.captures[0])) return NoAccount();
    auto& subs = Workers(state).subdomains;
    auto it = subs.find(call.captures[0]);
    // A known account without a subdomain also gets a 404 with code 10007, but with its own
    // message, so a client can tell it from an unknown account.
    if (it == subs.end()) return Reply::Failure(404, {{10007, "workers.api.error.subdomain_not_found"}});
    json::Value r = json::Value::Object();
    r.Set("subdomain", Str(it->second));
    return Reply::Success(std::move(r));
  });

  emu.Route("GET", "/accounts/([^/]+)/r2/buckets", [](const Call& call, State& state) {
    if (!state.FindAccount(call.captures[0])) return NoAccount();
    const auto& all = Workers(state).buckets[call.captures[0]];
    int per_page = std::min(IntQuery(call, "per_page", 20), 1000);
    size_t start = 0;
    // The cursor is "c" followed by the index of the next bucket. With 45 buckets and per_page 20
    // the answers carry "c20", then "c40", and the last one holds 5 buckets and no cursor. An
    // index past the end gives an empty list.
    if (std::string c = call.Query("cursor"); !c.empty()) {
      if (c.rfind("c", 0) != 0 || c.size() > 8) return Bad("invalid cursor", 10040);
      start = static_cast<size_t>(std::stoul(c.substr(1)));
    }
    json::Value list = json::Value::Array();
    size_t end = std::min(all.size(), start + static_cast<size_t>(per_page));
    for (size_t i = start; i < end; ++i) list.Push(BucketJSON(all[i]));
    json::Value r = json::Value::Object();
    r.Set("buckets", std::move(list));
    json::Value info = json::Value::Object();
    info.Set("per_page", json::Value::Int(per_page));
    if (end < all.size()) info.Set("cursor", Str("c" + std::to_string(end)));
    return Reply::Success(std::move(r), std::move(info));
  });

  emu.Route("POST", "/accounts/([^/]+)/r2/buckets", [](const Call& call, State& state) {
    if (!state.FindAccount(call.captures[0])) return NoAccount();
    auto body = call.JSON();
    if (!body || !body->is_object()) return Bad("invalid JSON body", 10040);
    std::string name = Text(*body, "name");
    auto& list = Workers(state).buckets[call.captures[0]];
    // Names are unique within one account only; the same name in another account is no conflict,
    // as each account has its own list.
    if (std::any_of(list.begin(), list.end(), [&](const Bucket& b) { return b.name == name; })) {
      return Reply::Failure(409, {{10004, "The bucket you tried to create already exists, and you own it."}});
    }
    list.push_back(Bucket{name});
    return Reply::Success(BucketJSON(list.back()));
  });

  emu.Route("*", "/accounts/([^/]+)/r2/buckets/([^/]+)", [](const Call& call, State& state) {
    auto& list = Workers(state).buckets[call.captures[0]];
    auto it = std::find_if(list.begin(), list.end(), [&](const Bucket& b) { return b.name == call.captures[1]; });
    // The lookup comes before the method check, so an unsupported method on a missing bucket
    // answers 404 and not 405.
    if (it == list.end()) return Reply::Failure(404, {{10006, "The specified bucket does not exist."}});
    if (call.method == "GET") return Reply::Success(BucketJSON(*it));
    if (call.method == "DELETE") {
      list.erase(it);
      return Reply::Success(json::Value::Object());
    }
    return Reply::Failure(405, {{10000, "method not allowed"}});
  });

  emu.Route("POST", "/accounts/([^/]+)/workers/observability/telemetry/query", [](const Call& call,
                                                                                 State& state) {
    auto body = call.JSON();
    if (!body || !body->is_object()) return Bad("invalid query", 10001);
    // Without a timeframe the window runs from 0 to INT64_MAX and so covers every event with a
    // non-negative timestamp.
    int64_t from = 0, to = INT64_MAX, limit = 100;
    if (const json::Value* tf = body->Find("timeframe"); tf && tf->is_object()) {
      (void)json::ReadField(*tf, "from", from);
      (void)json::ReadField(*tf, "to", to);
    }
    (void)json::ReadField(*body, "limit", limit);
    std::string service;
    // Only the value of the first filter is used, and it is taken as the service name whatever key
    // or operator the filter carries.
    if (const json::Value* p = body->Find("parameters"); p && p->is_object()) {
      if (const json::Value* f = p->Find("filters"); f && f->is_array() && f->size() > 0) {
        service = Text((*f)[0], "value");
      }
    }
    std::vector<json::Value> hits;
    for (const json::Value& e : Workers(state).events[call.captures[0]]) {
      int64_t ts = 0;
      (void)json::ReadField(e, "timestamp", ts);
      const json::Value* meta = e.Find("$metadata");
      // An event whose $metadata names another service is left out; one without $metadata passes.
      // With no filter the service is "", so events that name a service do not match.
      if (meta && Text(*meta, "service") != service) continue;
      // Both ends of the window are included. A timestamp of 0 counts as no timestamp, and such an
      // event passes any window.
      if (ts != 0 && (ts < from || ts > to)) continue;
      hits.push_back(e);
    }
    // Sorting newest first has to come before the cut to limit, so that the oldest events are the
    // ones dropped: timestamps 10, 30, 20 with limit 2 give 30, 20. Events with equal timestamps
    // keep their stored order.
    std::stable_sort(hits.begin(), hits.end(), [](const json::Value& a, const json::Value& b) {
      int64_t x = 0, y = 0;
      (void)json::ReadField(a, "timestamp", x);
      (void)json::ReadField(b, "timestamp", y);
      return x > y;
    });
    if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
    json::Value list = json::Value::Array();
    for (auto& h : hits) list.Push(std::move(h));
    json::Value events = json::Value::Object();
    events.Set("events", std::move(list));
    json::Value r = json::Value::Object();
    r.Set("events", std::move(events));
    return Reply::Success(std::move(r));
  });

  // --- one script ------------------------------------------------------------------------------
  emu.Route("PUT", kScript, [](const Call& call, State& state) {
    if (!state.FindAccount(call.captures[0])) return NoAccount();
    auto up = ReadUpload(call);
    if (!up) return up.error();
    WorkersState& ws = Workers(state);
    Worker* existing = ws.Find(call.captures[0], call.captures[1]);
    std::string tag = existing ? existing->migration_tag : "";
    std::string new_tag = tag;
    // A migration applies only on top of the tag the script has now. With tag "v1", old_tag "v1"
    // and new_tag "v2" move it to "v2", while any other old_tag fails with 10079. A missing
    // old_tag reads as "" and so fits a script that has no tag yet. Without migrations the tag
    // stays.
    if (const json::Value* m = up->metadata.Find("migrations"); m && m->is_object()) {
      if (Text(*m, "old_tag") != tag) {
        return Bad(fmt::format("migration precondition failed: the script's migration tag is \"{}\"", tag), 10079);
      }
      new_tag = Text(*m, "new_tag");
    }
    json::Value bindings = json::Value::Array();
    std::set<std::string> names;
    if (const json::Value* b = up->metadata.Find("bindings"); b && b->is_array()) {
      for (const json::Member& m : b->members()) {
        // A full upload has no base version to inherit from here, so such a binding is refused
        // rather than dropped.
        if (Text(m.value, "type") == "inherit") return Bad("inherit bindings need a version upload", 10021);
        names.insert(BindingName(m.value));
        bindings.Push(m.value);
      }
    }
    bool keep_secrets = false;
    if (const json::Value* k = up->metadata.Find("keep_bindings"); k && k->is_array()) {
      for (const json::Member& m : k->members()) keep_secrets |= m.value.text() == "secret_text";
    }
    // Secrets of the live version that the upload does not name are carried over with their
    // values. If A and B are live and the upload sends a new A, the result has the new A and the
    // old B; the names set prevents a second A.
    if (keep_secrets && existing) {
      if (const Version* live = existing->Live()) {
        for (const json::Member& m : live->bindings.members()) {
          if (Text(m.value, "type") == "secret_text" && !names.contains(BindingName(m.value))) {
            bindings.Push(m.value);
          }
        }
      }
    }
    Worker& w = ws.workers[{call.captures[0], call.captures[1]}];
    w.account = call.captures[0];
    w.name = call.captures[1];
    w.migration_tag = new_tag;
    Version v = VersionFrom(*up, std::move(bindings));
    v.id = ws.NewID("ver");
    v.number = static_cast<int>(w.versions.size()) + 1;
    w.versions.insert(w.versions.begin(), std::move(v));
    // The version was just inserted at the front, so front() gives its id. Deploying it at 100
    // percent makes it the one Live returns.
    w.deployments.insert(w.deployments.begin(), Deployment{ws.NewID("dep"), {{w.versions.front().id, 100}}});
    // Observability belongs to the worker's settings and not to the version, so it outlasts later
    // uploads that do not mention it.
    if (const json::Value* o = up->metadata.Find("observability"); o && o->is_object()) {
      w.settings.Set("observability", *o);
    }
    JoinScriptList(state, w.account, w.name, w.migration_tag);
    json::Value r = json::Value::Object();
    r.Set("id", Str(w.name));
    r.Set("etag", Str("etag-" + w.versions.front().id));
    if (!w.migration_tag.empty()) r.Set("migration_tag", Str(w.migration_tag));
    r.Set("modified_on", Str("2026-12-01T00:00:00.000000Z"));
    return Reply::Success(std::move(r));
  });

  emu.Route("DELETE", kScript, [](const Call& call, State& state) {
    WorkersState& ws = Workers(state);
    if (!ws.Find(call.captures[0], call.captures[1])) return NoScript();
    // Versions, deployments, schedules and settings live inside the worker and go with it. The
    // entry in the account's script list is separate and has to be removed as well, or the list
    // would still show the script.
    ws.workers.erase({call.captures[0], call.captures[1]});
    if (Account* a = state.FindAccount(call.captures[0])) {
      std::erase_if(a->scripts, [&](const Script& s) { return s.id == call.captures[1]; });
    }
    return Reply::Success(json::Value());
  });

  emu.Route("GET", kScript + "/settings", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    // Bindings, compatibility fields and annotations come from the live version, so a version that
    // was uploaded but not deployed does not show here. If there is none they are answered empty.
    const Version* live = w->Live();
    json::Value r = json::Value::Object();
    r.Set("bindings", live ? ShownBindings(live->bindings) : json::Value::Array());
    r.Set("compatibility_date", Str(live ? live->compatibility_date : ""));
    json::Value flags = json::Value::Array();
    if (live) {
      for (const auto& f : live->compatibility_flags) flags.Push(Str(f));
    }
    r.Set("compatibility_flags", std::move(flags));
    r.Set("usage_model", Str("standard"));
    r.Set("placement", json::Value::Object());
    r.Set("tail_consumers", json::Value());
    r.Set("logpush", json::Value::Bool(false));
    // Stored settings go in after the fixed defaults above, and the annotations come last, taken
    // from the live version.
    for (const json::Member& m : w->settings.members()) r.Set(m.key, m.value);
    r.Set("annotations", live ? live->annotations : json::Value::Object());
    return Reply::Success(std::move(r));
  });

  emu.Route("PATCH", kScript + "/script-settings", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    auto body = call.JSON();
    if (!body || !body->is_object()) return Bad("invalid JSON body", 10001);
    // Keys are merged one by one: those the body does not name keep their value. The answer is the
    // whole of the settings, not only the changed keys.
    for (const json::Member& m : body->members()) w->settings.Set(m.key, m.value);
    return Reply::Success(w->settings);
  });

  emu.Route("GET", kScript + "/versions", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    int per_page = IntQuery(call, "per_page", 10);
    int page = IntQuery(call, "page", 1);
    json::Value items = json::Value::Array();
    // Pages count from 1, newest version first: page 2 with per_page 10 covers indexes 10 to 19,
    // and a page past the end is empty. The casts come before the product because two six-digit
    // values would overflow int.
    size_t start = static_cast<size_t>(page - 1) * static_cast<size_t>(per_page);
    for (size_t i = start; i < w->versions.size() && i < start + static_cast<size_t>(per_page); ++i) {
      items.Push(VersionJSON(w->versions[i]));
    }
    json::Value r = json::Value::Object();
    r.Set("items", std::move(items));
    return Reply::Success(std::move(r));
  });

  // Stores a new version without deploying it; the deployments, migration tag and worker settings
  // are left alone.
  emu.Route("POST", kScript + "/versions", [](const Call& call, State& state) {
    WorkersState& ws = Workers(state);
    Worker* w = ws.Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    auto up = ReadUpload(call);
    if (!up) return up.error();
    bool strict = call.Query("bindings_inherit") == "strict";
    // Inherit bindings are resolved against the newest upload, which need not be the live version.
    // The pointer is taken before the new version goes to the front, so it means the previous one.
    const Version* base = w->versions.empty() ? nullptr : &w->versions.front();
    json::Value bindings = json::Value::Array();
    if (const json::Value* b = up->metadata.Find("bindings"); b && b->is_array()) {
      for (const json::Member& m : b->members()) {
        if (Text(m.value, "type") != "inherit") {
          bindings.Push(m.value);
          continue;
        }
        const json::Value* found = nullptr;
        if (base) {
          for (const json::Member& old : base->bindings.members()) {
            if (BindingName(old.value) == BindingName(m.value)) found = &old.value;
          }
        }
        // Under "strict" one binding that cannot be found refuses the whole upload; otherwise it
        // is left out and the rest goes through.
        if (!found) {
          if (strict) return Bad("binding \"" + BindingName(m.value) + "\" cannot be inherited", 10021);
          continue;
        }
        // Copies the stored binding, not the form the API shows, so an inherited secret keeps its
        // value.
        bindings.Push(*found);
      }
    }
    Version v = VersionFrom(*up, std::move(bindings));
    v.id = ws.NewID("ver");
    v.number = static_cast<int>(w->versions.size()) + 1;
    w->versions.insert(w->versions.begin(), std::move(v));
    json::Value r = VersionJSON(w->versions.front());
    return Reply::Success(std::move(r));
  });

  emu.Route("GET", kScript + "/deployments", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    // Reading the list is what drives a delayed deployment forward. With a lag of 2, the first two
    // reads count down to 0 without showing it, and the third puts it in front and lists it. Until
    // then Live still picks from the older deployments. The kNeverActivates test comes first so
    // that this value is not counted down.
    if (w->pending) {
      if (w->pending_reads == kNeverActivates) {
        // stays pending
      } else if (w->pending_reads > 0) {
        --w->pending_reads;
      } else {
        w->deployments.insert(w->deployments.begin(), std::move(*w->pending));
        w->pending.reset();
      }
    }
    int per_page = IntQuery(call, "per_page", 10);
    json::Value list = json::Value::Array();
    for (size_t i = 0; i < w->deployments.size() && i < static_cast<size_t>(per_page); ++i) {
      list.Push(DeploymentJSON(w->deployments[i]));
    }
    json::Value r = json::Value::Object();
    r.Set("deployments", std::move(list));
    return Reply::Success(std::move(r));
  });

  emu.Route("POST", kScript + "/deployments", [](const Call& call, State& state) {
    WorkersState& ws = Workers(state);
    Worker* w = ws.Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    auto body = call.JSON();
    if (!body || !body->is_object() || Text(*body, "strategy") != "percentage") {
      return Bad("strategy must be percentage", 10001);
    }
    Deployment d;
    d.id = ws.NewID("dep");
    double total = 0;
    if (const json::Value* vs = body->Find("versions"); vs && vs->is_array()) {
      for (const json::Member& m : vs->members()) {
        std::string id = Text(m.value, "version_id");
        const json::Value* p = m.value.Find("percentage");
        // A missing or non-numeric share becomes -1 and fails the range check below. The version
        // is looked up first, so an unknown id is reported as such even when its share is also
        // invalid.
        double pct = p && p->is_number() ? json::LiteralToDouble(p->text()).value_or(-1) : -1;
        if (!w->Find(id)) return Bad("version \"" + id + "\" not found", 10226);
        if (pct < 0 || pct > 100) return Bad("invalid percentage", 10001);
        total += pct;
        d.versions.emplace_back(id, pct);
      }
    }
    // The tolerance absorbs rounding when fractional shares such as 33.3, 33.3 and 33.4 are added
    // as doubles. A missing or empty versions list is refused here too.
    if (d.versions.empty() || std::abs(total - 100) > 1e-9) return Bad("percentages must add up to 100", 10001);
    if (const json::Value* a = body->Find("annotations"); a && a->is_object()) d.annotations = *a;
    // The answer is built before d is moved away. With a lag it already names a deployment that
    // the list does not show yet.
    json::Value r = DeploymentJSON(d);
    if (ws.activation_lag == 0) {
      w->deployments.insert(w->deployments.begin(), std::move(d));
    } else {
      // There is room for one pending deployment; another POST before it activates replaces it and
      // starts the count again.
      w->pending = std::move(d);
      w->pending_reads = ws.activation_lag;
    }
    return Reply::Success(std::move(r));
  });

  emu.Route("*", kScript + "/schedules", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    if (call.method == "PUT") {
      auto body = call.JSON();
      if (!body || !body->is_array()) return Bad("schedules must be a list", 10001);
      // The new list is collected apart and swapped in only when every entry has a cron, so one
      // bad entry leaves the old schedules in place. An empty array clears them. PUT then falls
      // through to the same answer as GET.
      std::vector<std::string> crons;
      for (const json::Member& m : body->members()) {
        std::string cron = Text(m.value, "cron");
        if (cron.empty()) return Bad("invalid cron", 10100);
        crons.push_back(cron);
      }
      w->schedules = std::move(crons);
    } else if (call.method != "GET") {
      return Reply::Failure(405, {{10000, "method not allowed"}});
    }
    json::Value list = json::Value::Array();
    for (const std::string& c : w->schedules) {
      json::Value s = json::Value::Object();
      s.Set("cron", Str(c));
      s.Set("created_on", Str("2026-12-01T00:00:00.000000Z"));
      list.Push(std::move(s));
    }
    json::Value r = json::Value::Object();
    r.Set("schedules", std::move(list));
    return Reply::Success(std::move(r));
  });

  emu.Route("POST", kScript + "/subdomain", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    auto body = call.JSON();
    if (!body || !body->is_object()) return Bad("invalid JSON body", 10001);
    const json::Value* e = body->Find("enabled");
    // Only a literal true switches it on; a missing or non-boolean "enabled" switches it off.
    w->workers_dev = e && e->is_bool() && e->bool_value();
    json::Value r = json::Value::Object();
    r.Set("enabled", json::Value::Bool(w->workers_dev));
    return Reply::Success(std::move(r));
  });

  emu.Route("GET", kScript + "/secrets", [](const Call& call, State& state) {
    Worker* w = Workers(state).Find(call.captures[0], call.captures[1]);
    if (!w) return NoScript();
    json::Value list = json::Value::Array();
    if (const Version* live = w->Live()) {
      for (const json::Member& m : live->bindings.members()) {
        // Shown reduces each secret to its name and type, so the values stay inside the emulator.
        // A secret in a version that is not live is not listed.
        if (Text(m.value, "type") == "secret_text") list.Push(Shown(m.value));
      }
    }
    return Reply::Success(std::move(list));
  });
}

}  // namespace plumtide::cfemu
