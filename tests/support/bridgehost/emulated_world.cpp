/*
 * Stands up the emulated services of a test (Cloudflare API, OAuth, Telegram, WeChat and, on
 * request, a bot under workerd) and lets a test steer them by control actions. Configure points an
 * application's settings at the emulators, and Attach later hands the built application back, so
 * that actions can reach its token service, store and keychain. Control picks a handler by the
 * action's name; the handlers read the JSON body, change or read emulator state through api_.With,
 * and answer with JSON text or an error. The release data that Deploy uploads comes from Attach or
 * UseRelease and is written under attach_mu_, while bot_mu_ covers the one running bot. A host
 * that will attach an application must call ExpectAttach before it takes requests, or early
 * actions won't wait for it.
 */
#include "support/bridgehost/emulated_world.h"

#include <fmt/format.h>

#include "auth/token_service.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "domain/records.h"
#include "platform/credentials.h"
#include "release/manifest.h"
#include "support/cfemu/workers.h"

namespace plumtide::bridgehost {

namespace {

// The OAuth emulator, the application's settings and the published addresses share this one id; a
// sign-in needs them to agree.
constexpr std::string_view kClientID = "e2e0c11e47000000000000000000b41d";

// The prefix tells a refusal by this host from an error passed on by an emulator or the
// application, as in "bridgehost: id is required".
Error BadRequest(std::string_view what) { return NewError(fmt::format("bridgehost: {}", what)); }

// Makes the two members that bindings of different types have in common; the caller adds what its
// type needs, such as class_name or text. Live skips a binding that lacks either of the two.
json::Value Binding(std::string_view type, std::string name) {
  json::Value b = json::Value::Object();
  b.Set("type", json::Value::String(std::string(type)));
  b.Set("name", json::Value::String(std::move(name)));
  return b;
}

std::string Text(const json::Value& v) { return json::WriteCompact(v); }

// Reads the members every action names: the account and the script.
Status ReadTarget(const json::Value& body, domain::Target& out) {
  if (auto st = json::ReadField(body, "account", out.AccountID); !st) return st;
  if (auto st = json::ReadField(body, "script", out.ScriptName); !st) return st;
  // Both names go on to serve as the key of a Worker in the emulator's state, so an empty one is
  // refused before a handler touches that state.
  if (out.AccountID.empty() || out.ScriptName.empty()) return Fail(BadRequest("account and script are required"));
  return Ok();
}

}  // namespace

// The API token is random for each world, and the OAuth emulator is built in the body because its
// options need the token api_ already holds.
EmulatedWorld::EmulatedWorld()
    : api_(cfemu::Emulator::Options{.token = "cf-access-" + encoding::RandomHex(16)}),
      browser_(std::make_shared<oauthemu::FakeBrowser>()) {
  oauthemu::Emulator::Options options;
  options.client_id = std::string(kClientID);
  options.access_token = api_.token();  // every issued access token is one the API accepts
  oauth_ = std::make_unique<oauthemu::Emulator>(options);
  // The opener goes into the settings and may outlive this object, so it captures the log by
  // shared pointer and not `this`. It records the URL and reports success without opening a
  // browser.
  std::shared_ptr<ConsentLog> log = consentLog_;
  consent_ = platform::NewMcpOAuthBrowserOpener([log](std::string_view url) -> Status {
    std::lock_guard lock(log->mu);
    log->opened.emplace_back(url);
    return Ok();
  });
}

// Lists the consent URLs in the order they were opened. Reading doesn't empty the log, so a test
// that asks twice sees the earlier URLs again.
std::string EmulatedWorld::ConsentOpened() const {
  json::Value opened = json::Value::Array();
  {
    // The opener appends under the same mutex, possibly from another thread; the lock ends with
    // the block, before the answer is written out.
    std::lock_guard lock(consentLog_->mu);
    for (const std::string& url : consentLog_->opened) opened.Push(json::Value::String(url));
  }
  json::Value out = json::Value::Object();
  out.Set("opened", std::move(opened));
  return Text(out);
}

// Call it on the settings before the application is built from them. The browsers are shared with
// this object, which is how ConsentOpened can later tell what the application opened.
void EmulatedWorld::Configure(startup::Settings& settings) const {
  settings.cloudflare_api_base = api_.BaseURL();
  settings.oauth_host = oauth_->Origin();
  settings.oauth_client_id = std::string(kClientID);
  settings.signin_browser = browser_;
  settings.consent_browser = consent_;
  settings.telegram_api_base = telegram_.BaseURL();
  settings.wechat_endpoint = wechat_.Origin();
  settings.wechat_domain = wechat_.Host();
  // The chat endpoint has an authority of its own, chatCA_; the bot's certificates come from
  // botCA_, so the two PEMs can't be swapped.
  settings.wechat_ca_pem = chatCA_.pem();
  // Trusts botCA_, the authority that StartBot hands to workerd and that signs the pair of the
  // "cert" action, so admin calls can verify a bot started either way.
  settings.admin_http = std::make_shared<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(300), .ca_pem = botCA_->pem()});
}

EmulatedWorld::~EmulatedWorld() = default;

// Keeps shares of the application's parts and copies out the release data that Deploy needs.
// app.service and its release must be set, since both are dereferenced at once. A manifest and
// version set earlier by UseRelease are replaced.
void EmulatedWorld::Attach(const startup::Application& app, std::shared_ptr<plumtide::testing::MemoryKeychain> keychain) {
  {
    std::lock_guard lock(attach_mu_);
    tokens_ = app.tokens;
    service_ = app.service;
    keychain_ = std::move(keychain);
    production_ = app.production;
    manifest_ = service_->deps().release->Manifest();
    version_ = service_->deps().release->Version();
    // When the package can't be had, modules_ keeps what it held before, and attaching still
    // succeeds.
    if (auto pkg = service_->deps().release->Package()) modules_ = pkg->Modules();
    // Set last and under the lock, so a thread that AwaitAttach lets through finds the fields
    // above filled. The notify comes after the unlock, which spares the woken thread a wait for
    // the mutex.
    attach_done_ = true;
  }
  attached_.notify_all();
}

// Nobody needs waking here: setting the flag can only turn the condition of AwaitAttach from true
// to false. It must therefore be set before the first request that should wait.
void EmulatedWorld::ExpectAttach() {
  std::lock_guard lock(attach_mu_);
  expect_attach_ = true;
}

// Returns at once when no application is expected or when it is already attached; otherwise it
// blocks with no time limit, so a host that calls ExpectAttach has to go on to Attach.
void EmulatedWorld::AwaitAttach() {
  std::unique_lock lock(attach_mu_);
  attached_.wait(lock, [this] { return attach_done_ || !expect_attach_; });
}

// Gives Deploy its release in a host without an application. It leaves service_ and attach_done_
// alone, so the actions that need an application are still refused there.
void EmulatedWorld::UseRelease(const release::Package& pkg) {
  std::lock_guard lock(attach_mu_);
  manifest_ = pkg.Manifest();
  version_ = pkg.Version();
  modules_ = pkg.Modules();
}

// What a client outside this process needs to reach the emulators and to verify the bot. The
// access token isn't among it; the "token" action gives that out.
std::string EmulatedWorld::Addresses() const {
  json::Value out = json::Value::Object();
  out.Set("api", json::Value::String(api_.BaseURL()));
  out.Set("oauth", json::Value::String(oauth_->Origin()));
  out.Set("clientId", json::Value::String(std::string(kClientID)));
  out.Set("botCaPem", json::Value::String(botCA_->pem()));
  return Text(out);
}

// The order of the branches matters: those above the second AwaitAttach work on the emulators and
// must answer even before an application exists, while those below it use what Attach stored.
// "deploy" stands above but waits by itself. `body` is expected to be an object, which
// AnswerControl checks.
Expected<std::string> EmulatedWorld::Control(const std::string& action, const json::Value& body) {
  if (action == "account") {
    std::string id, name, subdomain = "plumtide-e2e";
    if (auto st = json::ReadField(body, "id", id); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "name", name); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "subdomain", subdomain); !st) return Fail(st.error());
    // The id is the key of the subdomain entry below, so it can't be empty; an empty name is let
    // through.
    if (id.empty()) return Fail(BadRequest("id is required"));
    api_.AddAccount(id, name);
    api_.With([&](cfemu::State& s) { cfemu::Workers(s).subdomains[id] = subdomain; });
    return std::string("{}");
  }
  // Deploy reads the manifest, version and modules that Attach fills in, so it waits for them.
  // Where no application is expected the wait ends at once and the values of UseRelease serve.
  if (action == "deploy") {
    AwaitAttach();
    return Deploy(body);
  }
  // Gives the caller a working login without storing it in the application, unlike "signin". The
  // refresh token is registered with the OAuth emulator first, so it is known there by the time
  // the caller has it.
  if (action == "token") {
    const std::string refresh = "rt-" + encoding::RandomHex(16);
    oauth_->AddRefreshToken(refresh);
    json::Value out = json::Value::Object();
    out.Set("refresh", json::Value::String(refresh));
    out.Set("access", json::Value::String(api_.token()));
    return Text(out);
  }
  if (action == "requests") {
    std::string method = "*", path;
    if (auto st = json::ReadField(body, "method", method); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "path", path); !st) return Fail(st.error());
    size_t n = 0;
    // The path must match exactly, while the method "*" matches any. With GET /a, POST /a and GET
    // /b logged, the path "/a" counts 2, and 1 if the method is "GET" as well. The doubled braces
    // in the format below stand for single ones, which gives {"count":2}.
    for (const cfemu::LoggedRequest& r : api_.Log()) {
      if (r.path == path && (method == "*" || r.method == method)) ++n;
    }
    return fmt::format(R"({{"count":{}}})", n);
  }
  if (action == "buckets") return Buckets(body);
  if (action == "bot") return StartBot(body);
  // The names cover both ways to address a server on this machine, so a bot run outside this host
  // can serve with the pair and pass a check against botCaPem.
  if (action == "cert") {
    testsupport::KeyPair kp = botCA_->Issue({"localhost"}, {"127.0.0.1"});
    json::Value out = json::Value::Object();
    out.Set("certPem", json::Value::String(kp.cert_pem));
    out.Set("keyPem", json::Value::String(kp.key_pem));
    return Text(out);
  }
  if (action == "fault") return AddFault(body);
  if (action == "held") {
    cfemu::Emulator::Holds held = api_.Held();
    return fmt::format(R"({{"arrived":{},"waiting":{}}})", held.arrived, held.waiting);
  }
  if (action == "release") {
    // -1 stands for no bound. Any negative number is passed on as nullopt, because the cast to
    // size_t would make it a huge bound; 0 remains a real bound of 0.
    int64_t up_to = -1;
    if (auto st = json::ReadField(body, "upTo", up_to); !st) return Fail(st.error());
    api_.Release(up_to < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(up_to)));
    return std::string("{}");
  }
  if (action == "clearfaults") {
    api_.ClearFaults();
    return std::string("{}");
  }
  if (action == "worker") return Live(body);
  if (action == "events") return AddEvents(body);
  // From here on the application is needed, so an unknown action waits for it too. In a host
  // without one service_ is null, and even "signin" is answered as unknown.
  AwaitAttach();
  if (!service_) return Fail(BadRequest(fmt::format("unknown control action {}", action)));
  if (action == "signin") return SignIn(body);
  if (action == "consent") return ConsentOpened();
  // invalid_grant is the OAuth error for a refresh token that has expired or been revoked, so the
  // application meets a withdrawn sign-in and not a server failure.
  if (action == "refuse") {
    oauth_->FailToken({.status = 400, .body = R"({"error":"invalid_grant","error_description":"revoked"})"}, -1);
    return std::string("{}");
  }
  if (action == "select") return SelectTarget(*service_, body);
  // ChatControl tests for the first two names and treats whatever else it gets as "chatlog"; a
  // name added here needs its own branch there.
  if (action == "telegram" || action == "wechat" || action == "chatlog") return ChatControl(action, body);
  // production_ decides which keychain service is listed, so the report covers the entries of the
  // mode the application was built in.
  if (action == "keychain") {
    return KeychainReport(keychain_->Keys(platform::KeychainService(production_)), service_->deps().credentials.get(), body);
  }
  return Fail(BadRequest(fmt::format("unknown control action {}", action)));
}

// The Worker as the install of the embedded release leaves it: the template's Durable Objects,
// bucket, AI and version-metadata bindings, the configuration document, the given secrets and
// plain variables, the release version as the version's tag and the last migration applied.
// A second deploy of the same Worker uploads and deploys a new version, as another client would.
Expected<std::string> EmulatedWorld::Deploy(const json::Value& body) {
  domain::Target target;
  if (auto st = ReadTarget(body, target); !st) return Fail(st.error());
  json::Value config;
  std::map<std::string, std::string> secrets, vars;
  // The release's own version and last migration are the starting values, and the body may replace
  // both to stand for a Worker of another release. With migrations tagged v1 and v2 the tag is
  // "v2"; with none it is empty.
  std::string version = version_;
  const release::ResourceTemplate& tmpl = manifest_.ResourceTemplate;
  std::string migration = tmpl.Migrations.empty() ? std::string() : tmpl.Migrations.back().Tag;
  if (auto st = json::ReadField(body, "config", config); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "secrets", secrets); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "vars", vars); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "version", version); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "migrationTag", migration); !st) return Fail(st.error());
  if (!config.is_object()) return Fail(BadRequest("config must be an object"));

  json::Value bindings = json::Value::Array();
  for (const auto& d : tmpl.DurableObjects) {
    json::Value b = Binding("durable_object_namespace", d.Name);
    b.Set("class_name", json::Value::String(d.ClassName));
    bindings.Push(std::move(b));
  }
  for (const auto& r : tmpl.R2Buckets) {
    json::Value b = Binding("r2_bucket", r.Name);
    // The name follows from the script: "demo" gets "demo-data".
    b.Set("bucket_name", json::Value::String(target.ScriptName + "-data"));
    bindings.Push(std::move(b));
  }
  for (const auto& a : tmpl.AIBindings) bindings.Push(Binding("ai", a.Name));
  if (!tmpl.VersionMetadata.Name.empty()) bindings.Push(Binding("version_metadata", tmpl.VersionMetadata.Name));
  // The value is kept in the binding as plain text, which is how Live can report what a secret
  // holds.
  for (const auto& [name, value] : secrets) {
    json::Value b = Binding("secret_text", name);
    b.Set("text", json::Value::String(value));
    bindings.Push(std::move(b));
  }
  for (const auto& [name, value] : vars) {
    json::Value b = Binding("plain_text", name);
    b.Set("text", json::Value::String(value));
    bindings.Push(std::move(b));
  }
  // The fallback name applies when the template names no configuration binding. Live finds this
  // binding by its type "json" and not by name. `config` is moved from below, so nothing after
  // this may read it.
  json::Value doc = Binding("json", tmpl.ConfigBinding.Name.empty() ? "PLUMTIDE_CONFIG" : tmpl.ConfigBinding.Name);
  doc.Set("json", std::move(config));
  bindings.Push(std::move(doc));
  json::Value annotations = json::Value::Object();
  // An empty version leaves the tag out altogether; Live then reports it as "".
  if (!version.empty()) annotations.Set("workers/tag", json::Value::String(version));

  std::vector<cfemu::Module> modules;
  for (const auto& [path, data] : modules_) {
    // The suffix picks the content type: "index.js" is a JavaScript module, "lib.wasm" is
    // WebAssembly, and a file such as "notes.txt" goes up as plain bytes.
    std::string type = path.ends_with(".js")     ? "application/javascript+module"
                       : path.ends_with(".wasm") ? "application/wasm"
                                                 : "application/octet-stream";
    modules.push_back(cfemu::Module{path, type, data});
  }
  api_.With([&](cfemu::State& s) {
    // The index creates the Worker's entry if there is none, so the tag can be set before the
    // version is seeded. The modules are then put on versions.front(), which has to be the version
    // SeedWorker just added. `w` refers into the emulator's state and must not leave this call.
    cfemu::Workers(s).workers[{target.AccountID, target.ScriptName}].migration_tag = migration;
    cfemu::Worker& w = cfemu::SeedWorker(s, target.AccountID, target.ScriptName, std::move(bindings), std::move(annotations));
    w.versions.front().modules = std::move(modules);
    w.versions.front().main_module = tmpl.Entrypoint;
  });
  // When the running bot belongs to this target, the answer is held back until WaitLive returns,
  // so a test can use the bot right after a deploy. A bot of another target isn't waited for.
  std::lock_guard lock(bot_mu_);
  if (bot_ && bot_target_ == target) {
    if (auto st = bot_->WaitLive(); !st) return Fail(st.error());
  }
  return std::string("{}");
}

// One world runs one bot. A second request for the same target gets the address of the bot already
// running, and its hooks are ignored because they are read only at a start; a request for another
// target is refused.
Expected<std::string> EmulatedWorld::StartBot(const json::Value& body) {
  if (!workerd_) return Fail(BadRequest("no workerd runs here (start with --workerd)"));
  domain::Target target;
  if (auto st = ReadTarget(body, target); !st) return Fail(st.error());
  // Held through the start, so two requests at once can't launch two hosts. A deploy that reaches
  // its own bot check waits meanwhile.
  std::lock_guard lock(bot_mu_);
  if (bot_ && !(bot_target_ == target)) return Fail(BadRequest("workerd already runs another deployment's bot"));
  if (!bot_) {
    workerdhost::Options options{.ca = botCA_};
    // "hooks": the bot's test hooks (an object), for failures injected on its side.
    if (const json::Value* hooks = body.Find("hooks"); hooks && hooks->is_object()) options.test_hooks = Text(*hooks);
    auto host = workerdhost::Host::Start(api_, target.AccountID, target.ScriptName, options);
    if (!host) return Fail(host.error());
    // Stored only after a successful start, together with its target; a failed start leaves bot_
    // empty and the next request tries again.
    bot_ = std::move(*host);
    bot_target_ = target;
  }
  json::Value out = json::Value::Object();
  out.Set("url", json::Value::String(bot_->BaseURL()));
  out.Set("caPem", json::Value::String(bot_->CAPem()));
  return Text(out);
}

// A sign-in as the browser flow stores it: a refresh token the OAuth emulator accepts, the
// account, and an access token the API accepts.
Expected<std::string> EmulatedWorld::SignIn(const json::Value& body) {
  auto asked = ReadSignIn(body);
  if (!asked) return Fail(asked.error());
  if (!tokens_) return Fail(BadRequest("no token service is wired"));
  const std::string refresh = "rt-" + encoding::RandomHex(16);
  // Registered before the login is stored, so the application can refresh as soon as it sees the
  // new login.
  oauth_->AddRefreshToken(refresh);
  auth::TokenSet set{.Access = api_.token(), .Refresh = refresh, .Lifetime = asked->lifetime};
  if (auto st = tokens_->StoreLogin(Background(), set, asked->account, asked->name); !st) return Fail(st.error());
  return std::string("{}");
}

// Builds one fault in three steps: a base from `status`, a replacement by `kind` if one is given,
// then the delay and hold. Without a status or kind the fault stays a default one that carries
// just the delay and hold.
Expected<std::string> EmulatedWorld::AddFault(const json::Value& body) {
  std::string method = "*", path, message;
  int status = 0, code = 10000, delay_ms = 0, times = 1;
  // The fields are all read before the loop looks at a result; with several bad ones the first in
  // this order is reported.
  for (auto st : {json::ReadField(body, "method", method), json::ReadField(body, "path", path),
                  json::ReadField(body, "message", message), json::ReadField(body, "status", status),
                  json::ReadField(body, "code", code), json::ReadField(body, "delayMs", delay_ms),
                  json::ReadField(body, "times", times)}) {
    if (!st) return Fail(st.error());
  }
  std::string kind;
  bool hold = false;
  if (auto st = json::ReadField(body, "kind", kind); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "hold", hold); !st) return Fail(st.error());
  if (path.empty()) return Fail(BadRequest("path is required"));
  // Status 503 with message "busy" gives an error answer of that status with code 10000, unless
  // the body sets another code.
  cfemu::Fault fault = status > 0 ? cfemu::Fault::Status(status, {{code, message}}) : cfemu::Fault{};
  if (kind == "reset") {
    fault = cfemu::Fault::Reset();
  } else if (kind == "close") {
    fault = cfemu::Fault::Close();
  } else if (kind == "applyThenReset") {
    fault = cfemu::Fault::ApplyThenReset();
  } else if (kind == "cut") {
    fault = cfemu::Fault::CutBody();
  } else if (kind == "body") {
    // The one kind that still uses `status` and `message`: the message becomes an HTML page, with
    // status 200 when none is given.
    fault = cfemu::Fault::Body(status > 0 ? status : 200, message, "text/html");
  } else if (!kind.empty()) {
    return Fail(BadRequest(fmt::format("unknown fault kind {}", kind)));
  }
  // Set after the kind is settled, because the assignments above replace the whole fault and would
  // drop both values.
  fault.delay = std::chrono::milliseconds(delay_ms);
  fault.held = hold;
  api_.AddFault(method, path, std::move(fault), times);
  return std::string("{}");
}

Expected<std::string> EmulatedWorld::ChatControl(const std::string& action, const json::Value& body) {
  if (action == "telegram") {
    std::string token, username = "plumtide_bot";
    if (auto st = json::ReadField(body, "token", token); !st) return Fail(st.error());
    if (auto st = json::ReadField(body, "username", username); !st) return Fail(st.error());
    if (token.empty()) return Fail(BadRequest("token is required"));
    telegram_.AddBot(token, username);
    return std::string("{}");
  }
  if (action == "wechat") {
    // One inner list for each code, holding its statuses in order: [["a","b"],["c"]] scripts two
    // codes, the first with two statuses. The emulator is touched only once the body has been read
    // in full, so a malformed list or confirmation changes nothing there.
    std::vector<std::vector<std::string>> codes;
    const json::Value* list = body.FindFold("codes");
    if (!list || !list->is_array()) return Fail(BadRequest("codes must be a list of status lists"));
    for (const json::Member& code : list->members()) {
      std::vector<std::string> statuses;
      if (!code.value.is_array()) return Fail(BadRequest("codes must be a list of status lists"));
      for (const json::Member& st : code.value.members()) statuses.push_back(st.value.text());
      codes.push_back(std::move(statuses));
    }
    if (const json::Value* c = body.FindFold("confirmation"); c && c->is_object()) {
      plumtide::testing::WeChatEmulator::Confirmation confirmation;
      for (auto st : {json::ReadField(*c, "botToken", confirmation.botToken),
                      json::ReadField(*c, "botID", confirmation.botID),
                      json::ReadField(*c, "userID", confirmation.userID)}) {
        if (!st) return Fail(st.error());
      }
      // Set before the codes are scripted, so that it is in place when one of them can be
      // confirmed. Without this member the emulator keeps the confirmation it had.
      wechat_.SetConfirmation(std::move(confirmation));
    }
    wechat_.ScriptCodes(std::move(codes));
    return std::string("{}");
  }
  // What is left is "chatlog": the requests both chat emulators saw, cut down to method and path
  // for Telegram and to the path for WeChat.
  json::Value tg = json::Value::Array(), wx = json::Value::Array();
  for (const auto& r : telegram_.Requests()) {
    json::Value e = json::Value::Object();
    e.Set("method", json::Value::String(r.method));
    e.Set("path", json::Value::String(r.path));
    tg.Push(std::move(e));
  }
  for (const auto& r : wechat_.Requests()) {
    json::Value e = json::Value::Object();
    e.Set("path", json::Value::String(r.path));
    wx.Push(std::move(e));
  }
  json::Value out = json::Value::Object();
  out.Set("telegram", std::move(tg));
  out.Set("wechat", std::move(wx));
  return Text(out);
}

// What the Worker runs now: {"config", "secrets": {name: value}, "plain": {name: text}, "versions"}.
Expected<std::string> EmulatedWorld::Live(const json::Value& body) {
  domain::Target target;
  if (auto st = ReadTarget(body, target); !st) return Fail(st.error());
  // The return type is spelled out because the lambda returns both a failure and a string. The
  // answer is built inside the call, since `w` and `live` point into the emulator's state.
  return api_.With([&](cfemu::State& s) -> Expected<std::string> {
    const cfemu::Worker* w = cfemu::Workers(s).Find(target.AccountID, target.ScriptName);
    const cfemu::Version* live = w ? w->Live() : nullptr;
    // Also the answer for a Worker that exists but has no live version.
    if (!live) return Fail(BadRequest("no such Worker"));
    json::Value out = json::Value::Object(), secrets = json::Value::Object(), plain = json::Value::Object();
    json::Value config;
    for (const json::Member& m : live->bindings.members()) {
      const json::Value* type = m.value.Find("type");
      const json::Value* name = m.value.Find("name");
      if (!type || !name) continue;
      // Sorts the bindings by type and passes over the others, such as buckets and Durable
      // Objects. Should there be several of type "json", the last one is reported as the config.
      if (type->text() == "secret_text") {
        if (const json::Value* t = m.value.Find("text")) secrets.Set(name->text(), *t);
      } else if (type->text() == "plain_text") {
        if (const json::Value* t = m.value.Find("text")) plain.Set(name->text(), *t);
      } else if (type->text() == "json") {
        if (const json::Value* j = m.value.Find("json")) config = *j;
      }
    }
    out.Set("config", std::move(config));
    out.Set("secrets", std::move(secrets));
    out.Set("plain", std::move(plain));
    out.Set("versions", json::Value::Int(static_cast<int64_t>(w->versions.size())));
    json::Value modules = json::Value::Object(), schedules = json::Value::Array();
    // Reports each module's content type under its name, not its content.
    for (const cfemu::Module& m : live->modules) modules.Set(m.name, json::Value::String(m.content_type));
    for (const std::string& cron : w->schedules) schedules.Push(json::Value::String(cron));
    out.Set("modules", std::move(modules));
    out.Set("schedules", std::move(schedules));
    out.Set("migrationTag", json::Value::String(w->migration_tag));
    out.Set("workersDev", json::Value::Bool(w->workers_dev));
    // A missing annotation is reported as an empty string, so the reader finds the member either
    // way.
    out.Set("message", live->annotations.Find("workers/message") ? *live->annotations.Find("workers/message")
                                                                 : json::Value::String(""));
    out.Set("tag", live->annotations.Find("workers/tag") ? *live->annotations.Find("workers/tag")
                                                         : json::Value::String(""));
    return Text(out);
  });
}

Expected<std::string> EmulatedWorld::Buckets(const json::Value& body) {
  std::string account;
  if (auto st = json::ReadField(body, "account", account); !st) return Fail(st.error());
  return api_.With([&](cfemu::State& s) {
    json::Value names = json::Value::Array();
    // The account isn't checked: one with nothing stored gives an empty list and no error.
    for (const cfemu::Bucket& b : cfemu::Workers(s).buckets[account]) names.Push(json::Value::String(b.name));
    json::Value out = json::Value::Object();
    out.Set("names", std::move(names));
    return Text(out);
  });
}

// Reads and checks the request before SignIn registers or stores anything. The account is
// required, while an empty name passes.
Expected<SignInAsked> ReadSignIn(const json::Value& body) {
  SignInAsked asked;
  if (auto st = json::ReadField(body, "account", asked.account); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "name", asked.name); !st) return Fail(st.error());
  if (auto st = json::ReadField(body, "lifetime", asked.lifetime); !st) return Fail(st.error());
  if (asked.account.empty()) return Fail(BadRequest("account is required"));
  return asked;
}

// Writes straight to the application's store. The Worker isn't looked up in the emulator, so a
// test can select one that was never deployed.
Expected<std::string> SelectTarget(const app::Service& service, const json::Value& body) {
  domain::Target target;
  if (auto st = ReadTarget(body, target); !st) return Fail(st.error());
  if (auto st = service.deps().store->Save(target); !st) return Fail(st.error());
  return std::string("{}");
}

// Gives two views that a test can compare: `items` are the names given by the caller, and
// `present` are the asked keys the credential store can read. Asking for "a" and "b" when only "a"
// can be read gives ["a"]. Names are reported, never values.
Expected<std::string> KeychainReport(const std::vector<std::string>& items, platform::CredentialStore* credentials,
                                     const json::Value& body) {
  std::vector<std::string> asked;
  if (auto st = json::ReadField(body, "keys", asked); !st) return Fail(st.error());
  json::Value listed = json::Value::Array(), present = json::Value::Array();
  for (const std::string& k : items) listed.Push(json::Value::String(k));
  for (const std::string& k : asked) {
    // Without a credential store `present` stays empty; a key whose read fails is left out and
    // doesn't fail the report.
    if (credentials && credentials->Get(Background(), k)) present.Push(json::Value::String(k));
  }
  json::Value out = json::Value::Object();
  out.Set("items", std::move(listed));
  out.Set("present", std::move(present));
  return Text(out);
}

}  // namespace plumtide::bridgehost

namespace plumtide::bridgehost {

// Each line as the bot logs it: the compact JSON object in the event's source and as its message.
Expected<std::string> EmulatedWorld::AddEvents(const json::Value& body) {
  domain::Target target;
  if (auto st = ReadTarget(body, target); !st) return Fail(st.error());
  const json::Value* list = body.Find("events");
  if (!list || !list->is_array()) return Fail(BadRequest("events must be a list"));
  return api_.With([&](cfemu::State& s) -> Expected<std::string> {
    const cfemu::Worker* w = cfemu::Workers(s).Find(target.AccountID, target.ScriptName);
    const cfemu::Version* live = w ? w->Live() : nullptr;
    if (!live) return Fail(BadRequest("no such Worker"));
    // Taken once for the whole batch, so events that give no time of their own share the same one.
    auto now = std::chrono::system_clock::now();
    for (const json::Member& m : list->members()) {
      // An event that names no version counts as logged by the live one. Events are added one by
      // one, so a bad field ends the action with the earlier events already stored.
      std::string channel, event, version = live->id, at = timefmt::FormatRFC3339Nano(now);
      if (auto st = json::ReadField(m.value, "channel", channel); !st) return Fail(st.error());
      if (auto st = json::ReadField(m.value, "event", event); !st) return Fail(st.error());
      if (auto st = json::ReadField(m.value, "versionId", version); !st) return Fail(st.error());
      if (auto st = json::ReadField(m.value, "at", at); !st) return Fail(st.error());
      json::Value line = json::Value::Object();
      line.Set("plumtide", json::Value::String("channel_event"));
      line.Set("v", json::Value::Number("1"));
      line.Set("versionId", json::Value::String(version));
      line.Set("channel", json::Value::String(channel));
      line.Set("event", json::Value::String(event));
      line.Set("at", json::Value::String(at));
      // A time that can't be parsed stays as given in the line, while the event's timestamp falls
      // back to `now`. "1970-01-01T00:00:02Z" gives 2000, as the timestamp is in milliseconds.
      auto when = timefmt::ParseRFC3339(at);
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>((when ? *when : now).time_since_epoch()).count();
      json::Value meta = json::Value::Object(), script = json::Value::Object(), workers = json::Value::Object();
      meta.Set("service", json::Value::String(target.ScriptName));
      // Has to come before `line` is moved into the source below, as the message is the text of
      // the same object.
      meta.Set("message", json::Value::String(Text(line)));
      // This is the live version even when the event names another in versionId, so the two can
      // differ.
      script.Set("id", json::Value::String(live->id));
      workers.Set("scriptVersion", std::move(script));
      json::Value e = json::Value::Object();
      e.Set("source", std::move(line));
      e.Set("timestamp", json::Value::Number(std::to_string(ms)));
      e.Set("$metadata", std::move(meta));
      e.Set("$workers", std::move(workers));
      // Events are kept by account and not by Worker; the service name in the metadata tells whose
      // they are.
      cfemu::Workers(s).events[target.AccountID].push_back(std::move(e));
    }
    return std::string("{}");
  });
}

}  // namespace plumtide::bridgehost
