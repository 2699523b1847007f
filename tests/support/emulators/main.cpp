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
#include "support/bridgehost/control_route.h"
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
    bridgehost::AnswerControl("emulators", req.matches[1], req, res,
                              [world](const std::string& action, const json::Value& body) { return world->Control(action, body); });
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
