// The built release, uploaded by UploadScript to the emulator, then run by a real Workers runtime
// (workerd from bot/'s npm lock file) exactly as uploaded: each module with the kind its
// uploaded content type names. The image library must instantiate as a WebAssembly module, and
// the bot must load from the live version's bindings and answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "release/package.h"
#include "support/workerdhost/workerd_host.h"
#include "worker_fixture.h"

namespace plumtide::cloudflare {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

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

  // What the account holds: the modules as uploaded.
  cfemu::Version version = emu.With([](cfemu::State& s) {
    return cfemu::Workers(s).Find(kAccount, kWorker)->versions.front();
  });
  ASSERT_EQ(version.modules.size(), pkg->Modules().size());
  fs::path dir = fs::temp_directory_path() / fmt::format("plumtide-upload-{}", getpid());
  fs::create_directories(dir / "modules");
  std::string wasm_kind;
  std::vector<std::string> entries;
  for (const cfemu::Module& m : version.modules) {
    EXPECT_EQ(m.data, *pkg->Module(m.name)) << m.name;
    std::ofstream(dir / "modules" / m.name, std::ios::binary) << m.data;
    std::string entry = fmt::format(R"((name = "{}", {} = embed "modules/{}"))", m.name, workerdhost::ModuleKind(m.content_type), m.name);
    if (m.name == version.main_module) {
      entries.insert(entries.begin(), entry);  // workerd takes the first module as the main one
    } else {
      entries.push_back(entry);
    }
    if (m.name.ends_with(".wasm")) wasm_kind = workerdhost::ModuleKind(m.content_type);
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

  // 2. The bot loads from the uploaded modules and bindings, in the workerd host that runs the
  //    live version, and answers.
  auto host = workerdhost::Host::Start(emu, kAccount, kWorker);
  ASSERT_TRUE(host) << host.error().Text();
  ASSERT_TRUE((*host)->WaitLive()) << (*host)->Output();
  EXPECT_EQ((*host)->RunningVersion(), version.id);
  http::Client http(http::ClientOptions{.timeout = std::chrono::seconds(30), .ca_pem = (*host)->CAPem()});
  auto answer = http.Do(Background(), http::Request{.url = (*host)->BaseURL() + "/"});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "Not Found\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plumtide::cloudflare
