// The windowed test host: the whole program (startup::Run over the real GTK window shell, with the
// system keychain) pointed at the emulated outside world of the test bridge host (the Cloudflare
// API, OAuth, Telegram and WeChat emulators, and a deployment's bot in workerd), with automation
// allowed so that WebKitWebDriver can drive its one window. Never installed or shipped.
//   --info FILE         writes {"control": base URL, "token", "pid"} to FILE once the control server
//                       listens: POST <control>/control/<action> with the header X-Control-Token
//                       runs one of the emulated world's control actions (emulated_world.h)
//   --list-operations   prints "Service.<name>" of every page operation, one a line, and ends
// Every other argument goes to the window shell. PLUMTIDE_WINDOWHOST_UPDATE_HOST, when set, is the
// update check's feed host.
#include <fmt/format.h>
#include <httplib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "shell/keychain_secret.h"
#include "shell/shell.h"
#include "startup.h"
#include "support/bridgehost/control_route.h"
#include "support/bridgehost/emulated_world.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::embedded {
const base::FileTree& frontend();
}  // namespace plumtide::embedded

int main(int argc, char** argv) {
  using namespace plumtide;
  std::string info;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--list-operations") {
      for (const std::string& name : app::OperationNames()) std::printf("%s\n", name.c_str());
      return 0;
    }
    if (arg == "--info" && i + 1 < argc) {
      info = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  rest.push_back(nullptr);

  auto* world = new bridgehost::EmulatedWorld();  // lives until the process ends
  world->EnableWorkerd();
  // The control server answers from the start, and the services are built while the page starts.
  world->ExpectAttach();

  startup::Settings settings;
  settings.production_marker = "";  // development: data under "PlumTide Bot Dev"
  settings.page = &embedded::frontend();
  settings.keychain = shell::NewSecretKeychain();
  world->Configure(settings);
  // The update check's feed host, when a test gives one (none: the check fails and says so).
  if (const char* host = std::getenv("PLUMTIDE_WINDOWHOST_UPDATE_HOST")) settings.update_host = host;
  // The world acts as the program's peers and reads what is live; its keychain listing is of
  // the in-memory keychain only, which this host does not use.
  settings.built = [world](const startup::Application& app) {
    world->Attach(app, std::make_shared<plumtide::testing::MemoryKeychain>());
  };

  const std::string token = encoding::RandomHex(16);
  auto* server = new httplib::Server();
  server->Post(R"(/control/([a-z]+))", [world, &token](const httplib::Request& req, httplib::Response& res) {
    std::string given = req.get_header_value("X-Control-Token");
    if (given.empty() || !encoding::ConstantTimeEqual(given, token)) return void(res.status = 403);
    bridgehost::AnswerControl("windowhost", req.matches[1], req, res,
                              [world](const std::string& action, const json::Value& body) { return world->Control(action, body); });
  });
  int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    startup::FatalLine("windowhost: cannot listen on 127.0.0.1");
    return 1;
  }
  std::thread([server] { server->listen_after_bind(); }).detach();
  if (!info.empty()) {
    std::string doc =
        fmt::format(R"({{"control":"http://127.0.0.1:{}","token":"{}","pid":{}}})", port, token, static_cast<long>(getpid()));
    if (auto st = files::WriteFileAtomic(info, doc); !st) {
      startup::FatalLine(st.error().Text());
      return 1;
    }
  }

  shell::Shell& shell = shell::Shell::Get();
  shell.AllowAutomation();
  return startup::Run(shell, std::move(settings), static_cast<int>(rest.size()) - 1, rest.data());
}
