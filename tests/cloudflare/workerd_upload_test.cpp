// The built release, uploaded by UploadScript to the emulator, then run by a real Workers runtime
// (workerd from bot/'s npm lock file) exactly as uploaded: each module with the kind its
// uploaded content type names. The image library must instantiate as a WebAssembly module, and
// the bot must load and answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "release/package.h"
#include "worker_fixture.h"

namespace plumtide::cloudflare {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The capnp module kind for an uploaded content type.
std::string ModuleKind(const std::string& content_type) {
  if (content_type == "application/javascript+module") return "esModule";
  if (content_type == "application/wasm") return "wasm";
  if (content_type == "application/json") return "json";
  if (content_type == "text/plain") return "text";
  return "data";  // how the runtime treats application/octet-stream
}

std::string CapnpText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Run {
  int status = -1;
  std::string output;
};

pid_t Spawn(const std::vector<std::string>& args, const fs::path& dir, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

const char* kTester = R"(import image from "image.wasm";
export default {
  async test() {
    if (!(image instanceof WebAssembly.Module)) throw new Error("image.wasm is not a WebAssembly.Module");
    const lib = new WebAssembly.Instance(image, {}).exports;
    const mem = new Uint8Array(lib.memory.buffer);
    mem.set([10, 20, 30, 255, 12, 22, 32, 255, 14, 24, 34, 255, 16, 26, 36, 253], 0);
    const n = lib.halve(0, 2, 2, 1024);
    if (n !== 4) throw new Error("halve wrote " + n);
    if (Array.from(mem.slice(1024, 1028)).join() !== "13,23,33,255") throw new Error("wrong pixels");
  },
};
)";

class WorkerdUploadTest : public WorkerTest {};

TEST_F(WorkerdUploadTest, UploadedReleaseRunsAsSent) {
  const std::string workerd = PLUMTIDE_WORKERD;
  ASSERT_TRUE(fs::exists(workerd)) << workerd << " (run npm ci in bot/)";
  auto keys = release::TrustedReleaseKeys();
  ASSERT_TRUE(keys) << keys.error().Text();
  auto pkg = release::LoadEmbedded(*keys);
  ASSERT_TRUE(pkg) << pkg.error().Text();

  ScriptUploadPlan plan;
  plan.ConfigJSON = R"({"owner":{"telegramUserIds":[7]}})";
  plan.BucketName = "plumtide-data";
  plan.PlainVars = {{"ACTIVE_CHANNEL", "telegram"}, {"PUBLIC_BASE_URL", "https://bot.example"}};
  auto up = client->UploadScript(Background(), target, pkg->ManifestJSON(), pkg->Modules(), plan);
  ASSERT_TRUE(up) << up.error().Text();

  // What the account holds: the modules as uploaded, and the metadata's bindings.
  auto [version, meta] = emu.With([](cfemu::State& s) {
    const cfemu::Worker* w = cfemu::Workers(s).Find(kAccount, kWorker);
    return std::pair(w->versions.front(), w->versions.front().bindings);
  });
  ASSERT_EQ(version.modules.size(), pkg->Modules().size());
  fs::path dir = fs::temp_directory_path() / fmt::format("plumtide-upload-{}", getpid());
  fs::create_directories(dir / "modules");
  std::string wasm_kind;
  std::vector<std::string> entries;
  for (const cfemu::Module& m : version.modules) {
    EXPECT_EQ(m.data, *pkg->Module(m.name)) << m.name;
    std::ofstream(dir / "modules" / m.name, std::ios::binary) << m.data;
    std::string entry = fmt::format(R"((name = "{}", {} = embed "modules/{}"))", m.name, ModuleKind(m.content_type), m.name);
    if (m.name == version.main_module) {
      entries.insert(entries.begin(), entry);  // workerd takes the first module as the main one
    } else {
      entries.push_back(entry);
    }
    if (m.name.ends_with(".wasm")) wasm_kind = ModuleKind(m.content_type);
  }
  ASSERT_EQ(wasm_kind, "wasm");

  // 1. The uploaded image library instantiates and works.
  std::ofstream(dir / "tester.js") << kTester;
  std::ofstream(dir / "tester.capnp") << fmt::format(R"(using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [ (name = "image", worker = (
    modules = [ (name = "tester.js", esModule = embed "tester.js"),
                (name = "image.wasm", {} = embed "modules/image.wasm") ],
    compatibilityDate = "{}",
  )) ],
);
)", wasm_kind, version.compatibility_date);
  pid_t tester = Spawn({workerd, "test", "tester.capnp"}, dir, dir / "tester.log");
  int status = 0;
  waitpid(tester, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(dir / "tester.log");
  EXPECT_THAT(ReadAll(dir / "tester.log"), HasSubstr("PASS"));

  // 2. The bot loads from the uploaded modules and bindings and answers.
  std::vector<std::string> bindings, namespaces;
  for (const json::Member& b : meta.members()) {
    std::string type = b.value.Find("type")->text(), name = b.value.Find("name")->text();
    if (type == "durable_object_namespace") {
      std::string cls = b.value.Find("class_name")->text();
      bindings.push_back(fmt::format(R"((name = "{}", durableObjectNamespace = "{}"))", name, cls));
      namespaces.push_back(fmt::format(R"((className = "{}", uniqueKey = "{}", enableSql = true))", cls, cls));
    } else if (type == "json") {
      bindings.push_back(fmt::format("(name = \"{}\", json = {})", name, CapnpText(json::WriteCompact(*b.value.Find("json")))));
    } else if (type == "plain_text") {
      bindings.push_back(fmt::format("(name = \"{}\", text = {})", name, CapnpText(b.value.Find("text")->text())));
    }
  }
  std::string flags;
  for (const auto& f : version.compatibility_flags) flags += (flags.empty() ? "" : ", ") + CapnpText(f);
  int port = FreePort();
  std::ofstream(dir / "bot.capnp") << fmt::format(R"(using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [ (name = "bot", worker = .bot) ],
  sockets = [ (name = "http", address = "127.0.0.1:{}", http = (), service = "bot") ],
);
const bot :Workerd.Worker = (
  modules = [ {} ],
  bindings = [ {} ],
  durableObjectNamespaces = [ {} ],
  durableObjectStorage = (inMemory = void),
  compatibilityDate = "{}",
  compatibilityFlags = [ {} ],
);
)", port, fmt::join(entries, ", "), fmt::join(bindings, ", "), fmt::join(namespaces, ", "),
                                                  version.compatibility_date, flags);
  pid_t bot = Spawn({workerd, "serve", "bot.capnp"}, dir, dir / "bot.log");
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1);
  int answer = 0;
  std::string body;
  for (int i = 0; i < 200 && answer == 0; ++i) {
    if (auto res = http.Get("/")) {
      answer = res->status;
      body = res->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(bot, &status, WNOHANG) == bot) break;
  }
  kill(bot, SIGTERM);
  waitpid(bot, &status, 0);
  ASSERT_NE(answer, 0) << ReadAll(dir / "bot.log");
  EXPECT_EQ(answer, 404);
  EXPECT_EQ(body, "Not Found\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plumtide::cloudflare
