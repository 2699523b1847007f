// The test bridge host: the program's wiring without a window, serving the built page and the
// service object's dispatcher on 127.0.0.1 for a browser. Never installed or shipped.
//   GET  /?t=<token>                the page, with the bridge script placed before its own
//   GET  /__bridge/bridge.js?t=..   the script defining window.plumtideBridge
//   POST /__bridge/call             {"method", "args"} -> {"ok", "result"} | {"ok": false, "error", "record"?}
//   GET  /__bridge/events?t=..      server-sent events: "event: <name>" / "data: <payload>"
//   POST /__bridge/control/<action>  with --emulate: sets up the emulated world (emulated_world.h);
//                                   "download" sends the window shell's "download-finished" with the body
// Every bridge route needs the random token (query "t" or header X-Bridge-Token). The first
// line on stdout is "bridgehost: listening <page address>"; every call and event is logged on
// stderr (calls with their outcome, events with their payload).
//   --emulate          the Cloudflare API and OAuth emulators on loopback, the wiring pointed at them
//   --emulators URL    the emulators of the stand-alone emulator program (tests/support/emulators)
//                      whose control address is URL ("http://127.0.0.1:<port>"): the wiring is
//                      pointed at them and the emulator-side control actions are forwarded there,
//                      so the host can be killed and started again while the account keeps its
//                      state (remote_world.h)
//   --system-keychain  the real Secret Service keychain (libsecret; under scripts/with-services the
//                      private gnome-keyring) instead of an in-memory one, so that the sign-in and
//                      kept values outlive the process; its item names are not listed by "keychain".
//                      The keychain service is the program's own, so the browser suites that use
//                      this flag hold the CTest lock "plumtide-system-keychain" (tests/e2e)
//   --page DIR         serve the page from a folder (a test build) instead of the embedded one
//   --no-keychain      wire no keychain, as on a machine without one
//   --workerd          with --emulate: the control action "bot" runs a deployment's bot in workerd
//                      (tests/support/workerdhost), so the page's backup and MCP calls reach a
//                      real bot; with --emulators, give the emulator program --workerd instead
//   --backup-tick-ms N the backup scheduler's tick in milliseconds instead of five minutes
// A host started again with the same HOME, --system-keychain and --emulators finds its data
// folder, journal, sign-in and account as the killed one left them.
#include <fmt/format.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>

#include "app/dispatch.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "startup.h"
#include "shell/keychain_secret.h"
#include "support/bridgehost/control_route.h"
#include "support/bridgehost/emulated_world.h"
#include "support/bridgehost/remote_world.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::embedded {
const base::FileTree& frontend();
}  // namespace plumtide::embedded

namespace {

using namespace plumtide;

// The HTTP transport of the bridge object: calls as POSTs, events from an event stream.
constexpr std::string_view kTransport = R"JS(  const source = new EventSource("/__bridge/events?t=" + encodeURIComponent(token));
  for (const name of ["cloudflare-login", "login-status", "backup-progress", "download-finished"]) {
    source.addEventListener(name, (e) => deliver(name, JSON.parse(e.data)));
  }
  const send = (name, args) =>
    fetch("/__bridge/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
      body: JSON.stringify({ method: name, args }),
    }).then((res) => res.json());)JS";

// Event fan-out to the open event streams.
class Events {
 public:
  struct Stream {
    std::deque<std::string> queue;
    bool closed = false;
  };
  std::shared_ptr<Stream> Open() {
    std::lock_guard lock(mu_);
    streams_.push_back(std::make_shared<Stream>());
    return streams_.back();
  }
  void Close(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    s->closed = true;
    streams_.remove(s);
  }
  void Broadcast(const std::string& event, const std::string& payload) {
    std::string frame = "event: " + event + "\ndata: " + (payload.empty() ? "null" : payload) + "\n\n";
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s->queue.push_back(frame);
    cv_.notify_all();
  }
  // The next frame, or "" after a short wait (a comment line keeps the stream alive).
  std::string Next(const std::shared_ptr<Stream>& s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !s->queue.empty(); });
    if (s->queue.empty()) return ": keep-alive\n\n";
    std::string frame = std::move(s->queue.front());
    s->queue.pop_front();
    return frame;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Stream>> streams_;
};

bool HasToken(const httplib::Request& req, const std::string& token) {
  std::string given = req.has_header("X-Bridge-Token") ? req.get_header_value("X-Bridge-Token")
                                                       : req.get_param_value("t");
  return !given.empty() && encoding::ConstantTimeEqual(given, token);
}

std::string Envelope(const app::CallResult& r) {
  json::Writer w;
  w.BeginObject().Key("ok").Bool(r.ok);
  if (r.ok) {
    w.Key("result").Raw(r.result.empty() ? "null" : r.result);
  } else {
    w.Key("error").String(r.error);
    if (r.record) w.Key("record").Raw(*r.record);
  }
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : R"({"ok":false,"error":"SERVICE_UNAVAILABLE: 应用服务未完成初始化"})";
}

// Every file below `dir`, by its path relative to it.
Expected<std::unique_ptr<base::MemoryFileTree>> ReadTree(const std::filesystem::path& dir) {
  auto tree = std::make_unique<base::MemoryFileTree>();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto data = files::ReadFile(it->path());
    if (!data) return std::unexpected(data.error());
    tree->Put(std::filesystem::relative(it->path(), dir).generic_string(), std::move(*data));
  }
  if (ec) return std::unexpected(NewError(fmt::format("bridgehost: read {}: {}", dir.string(), ec.message())));
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  bool emulate = false;
  bool keychain_present = true;
  bool system_keychain = false;
  bool workerd = false;
  int settings_tick_ms = 0;
  std::string page_dir, emulators;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--emulate") {
      emulate = true;
    } else if (arg == "--emulators" && i + 1 < argc) {
      emulators = argv[++i];
    } else if (arg == "--workerd") {
      workerd = true;
    } else if (arg == "--backup-tick-ms" && i + 1 < argc) {
      settings_tick_ms = std::atoi(argv[++i]);
    } else if (arg == "--system-keychain") {
      system_keychain = true;
    } else if (arg == "--no-keychain") {
      keychain_present = false;
    } else if (arg == "--page" && i + 1 < argc) {
      page_dir = argv[++i];
    } else {
      startup::FatalLine(fmt::format("bridgehost: unknown argument {}", arg));
      return 2;
    }
  }
  const std::string token = encoding::RandomHex(16);
  const base::FileTree* page = &embedded::frontend();
  if (!page_dir.empty()) {
    auto tree = ReadTree(page_dir);
    if (!tree) {
      startup::FatalLine(tree.error().Text());
      return 1;
    }
    page = tree->release();  // lives until the process ends
  }
  auto* events = new Events();
  app::SetShellHooks({.emit = [events](const std::string& e, const std::string& p) {
    std::fprintf(stderr, "bridgehost: event %s %s\n", e.c_str(), p.c_str());
    events->Broadcast(e, p);
  }});

  auto keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
  startup::Settings settings;
  settings.production_marker = "";  // development wiring: data under "PlumTide Bot Dev"
  if (keychain_present) {
    settings.keychain = system_keychain ? shell::NewSecretKeychain() : std::shared_ptr<platform::Keychain>(keychain);
  }
  settings.logger = std::make_shared<log::Logger>();
  if (settings_tick_ms > 0) settings.backup_tick = std::chrono::milliseconds(settings_tick_ms);
  bridgehost::EmulatedWorld* world = emulate ? new bridgehost::EmulatedWorld() : nullptr;  // lives until the end
  bridgehost::RemoteWorld* remote = nullptr;
  if (!emulators.empty()) {
    auto connected = bridgehost::RemoteWorld::Connect(emulators);
    if (!connected) {
      startup::FatalLine(connected.error().Text());
      return 1;
    }
    remote = connected->release();  // lives until the end
    remote->Configure(settings);
  }
  if (workerd && !world) {
    startup::FatalLine("bridgehost: --workerd needs --emulate");
    return 2;
  }
  if (world) world->Configure(settings);
  if (world && workerd) world->EnableWorkerd();
  auto built = startup::Build(settings, nullptr);
  if (!built) {
    startup::FatalLine(built.error().Text());
    return 1;
  }
  std::shared_ptr<app::Service> service = built->service;
  if (world) world->Attach(*built, keychain);
  if (remote) remote->Attach(*built, settings.keychain, !system_keychain);
  startup::StartBackupScheduler(*built);

  auto* server = new httplib::Server();
  server->Get("/__bridge/bridge.js", [&](const httplib::Request& req, httplib::Response& res) {
    if (!HasToken(req, token)) return void(res.status = 403);
    std::string script = shell::BridgeObjectScript(token, kTransport);
    res.set_content(script, "text/javascript; charset=utf-8");
  });
  server->Post("/__bridge/call", [&](const httplib::Request& req, httplib::Response& res) {
    if (!HasToken(req, token)) return void(res.status = 403);
    auto body = json::Parse(req.body);
    std::string method, args = "[]";
    if (!body || !body->is_object() || !json::ReadField(*body, "method", method) ||
        !json::ReadRawField(*body, "args", args)) {
      res.set_content(Envelope({.ok = false, .error = "INVALID_REQUEST: 请求无效"}), "application/json");
      return;
    }
    app::CallResult r = app::Dispatch(*service, method, args);
    std::fprintf(stderr, "bridgehost: call %s %s\n", method.c_str(), r.ok ? "ok" : r.error.c_str());
    res.set_content(Envelope(r), "application/json");
  });
  server->Post(R"(/__bridge/control/([a-z]+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!HasToken(req, token)) return void(res.status = 403);
    if (!world && !remote) return void(res.status = 404);
    bridgehost::AnswerControl("bridgehost", req.matches[1], req, res,
                              [&](const std::string& action, const json::Value& body) -> Expected<std::string> {
                                // The window shell's own event, which this host has no shell to send.
                                if (action == "download") {
                                  events->Broadcast("download-finished", json::WriteCompact(body));
                                  return std::string("{}");
                                }
                                return world ? world->Control(action, body) : remote->Control(action, body);
                              });
  });
  server->Get("/__bridge/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!HasToken(req, token)) return void(res.status = 403);
    auto stream = events->Open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [events, stream](size_t, httplib::DataSink& sink) {
          std::string frame = events->Next(stream);
          return sink.write(frame.data(), frame.size());
        },
        [events, stream](bool) { events->Close(stream); });
  });
  server->Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    bool index = req.path == "/" || req.path == "/index.html";
    if (index && !HasToken(req, token)) return void(res.status = 403);
    auto file = shell::FindPageFile(*page, req.path);
    if (!file) return void(res.status = 404);
    std::string body(file->body);
    if (file->content_type.rfind("text/html", 0) == 0) {
      std::string tag = "<script src=\"/__bridge/bridge.js?t=" + token + "\"></script>";
      size_t at = body.find("<script");
      body.insert(at == std::string::npos ? body.size() : at, tag);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body, file->content_type);
  });

  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    startup::FatalLine("bridgehost: cannot listen on 127.0.0.1");
    return 1;
  }
  std::printf("bridgehost: listening http://127.0.0.1:%d/?t=%s\n", port, token.c_str());
  std::fflush(stdout);
  server->listen_after_bind();
  return 0;
}
