// The stand-alone emulator program for browser tests: the Cloudflare API emulator and the OAuth
// emulator in a process of their own, so that a test can kill the bridge host (--emulators) and
// start it again while the account keeps its state. Never installed or shipped.
//   GET  /addresses          {"api": the API base URL, "oauth": the OAuth origin, "clientId",
//                             "botCaPem": the CA certificate the bots in workerd are served under}
//   POST /control/<action>    the emulator-side control actions of the bridge host's world
//                             (account, deploy, token, refuse, fault, requests, worker, buckets;
//                             see bridgehost/emulated_world.h)
// The first line on stdout is "emulators: listening http://127.0.0.1:<port>"; every control
// action is logged on stderr. The "deploy" action lays out the embedded release's template.
//   --workerd   the control action "bot" runs a deployment's bot in workerd, which keeps running
//               (with its storage) while a bridge host is killed and started again
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>

#include "base/json.h"
#include "release/package.h"
#include "startup.h"
#include "support/bridgehost/emulated_world.h"

int main(int argc, char** argv) {
  using namespace plumtide;
  auto* world = new bridgehost::EmulatedWorld();  // lives until the process ends
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--workerd") {
      startup::FatalLine(fmt::format("emulators: unknown argument {}", argv[i]));
      return 2;
    }
    world->EnableWorkerd();
  }
  auto keys = release::TrustedReleaseKeys();
  auto pkg = release::LoadEmbedded(keys ? *keys : release::TrustedKeys{});
  if (pkg) world->UseRelease(*pkg);

  auto* server = new httplib::Server();
  server->Get("/addresses", [world](const httplib::Request&, httplib::Response& res) {
    res.set_content(world->Addresses(), "application/json");
  });
  server->Post(R"(/control/([a-z]+))", [world](const httplib::Request& req, httplib::Response& res) {
    auto body = json::Parse(req.body.empty() ? std::string("{}") : req.body);
    const std::string action = req.matches[1];
    Expected<std::string> answer = body && body->is_object() ? world->Control(action, *body)
                                                             : Fail(NewError("emulators: the body is not a JSON object"));
    std::fprintf(stderr, "emulators: control %s %s\n", action.c_str(), answer ? "ok" : answer.error().Text().c_str());
    if (!answer) {
      res.status = 400;
      res.set_content(answer.error().Text(), "text/plain; charset=utf-8");
      return;
    }
    res.set_content(*answer, "application/json");
  });
  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    startup::FatalLine("emulators: cannot listen on 127.0.0.1");
    return 1;
  }
  std::printf("emulators: listening http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server->listen_after_bind();
  return 0;
}
