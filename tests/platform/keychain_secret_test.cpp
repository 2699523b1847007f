// The credential store over the real Secret Service (gnome-keyring under scripts/with-services),
// and the "no keychain" mapping when the session bus or the Secret Service cannot be reached,
// checked in child processes whose environment points elsewhere.
#include "shell/keychain_secret.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/credential_cases.h"

extern char** environ;

namespace plumtide::platform {
namespace {

// In a child started by RunProbe: every operation of the store must find no keychain.
int Probe() {
  auto store = NewCredentialStore(shell::NewSecretKeychain(), "com.plumtide.bot.test.probe");
  Context ctx;
  std::vector<Error> errs = {store->Get(ctx, "k").error(), store->Set(ctx, "k", "v").error(),
                             store->Delete(ctx, "k").error(),
                             store->Set(ctx, "deployment.op.op-1.X", "v").error()};
  int bad = 0;
  for (const Error& e : errs) {
    std::printf("%s\n", e.Text().c_str());
    if (!e.SameAs(ErrCredentialStoreUnavailable)) bad++;
  }
  return bad == 0 ? 0 : 1;
}
// In a child with a keyring daemon of its own (RunInOwnKeyring): a stored credential whose
// collection is then locked over D-Bus must read as a keychain failure, never as missing, and
// must not be reported deleted.
int LockedProbe() {
  auto keychain = shell::NewSecretKeychain();
  auto store = NewCredentialStore(keychain, "com.plumtide.bot.test.locked");
  Context ctx;
  if (auto st = store->Set(ctx, "cloudflare.refreshToken", "refresh-token-value"); !st) {
    std::printf("set: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.Lock "
                  "\"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null") != 0) {
    std::printf("could not lock the collection\n");
    return 1;
  }
  int bad = 0;
  auto check = [&](const char* what, const Error& err, const Error& never) {
    std::printf("%s: %s\n", what, err ? err.Text().c_str() : "ok");
    if (!err || Is(err, never) || Is(err, ErrCredentialStoreUnavailable)) ++bad;
  };
  // A store of its own, so nothing read before the lock is reused.
  auto fresh = NewCredentialStore(keychain, "com.plumtide.bot.test.locked");
  check("get", ErrorOf(fresh->Get(ctx, "cloudflare.refreshToken")), ErrCredentialNotFound);
  check("delete", ErrorOf(fresh->Delete(ctx, "cloudflare.refreshToken")), ErrCredentialNotFound);
  auto raw = keychain->Get("com.plumtide.bot.test.locked", "vault");
  check("keychain get", ErrorOf(raw), ErrKeychainItemNotFound);
  if (!raw && raw.error().Text().find("keychain locked") == std::string::npos) ++bad;
  // Nothing stored under a name stays plain "not found", locked or not.
  auto missing = keychain->Get("com.plumtide.bot.test.locked", "never-stored");
  std::printf("missing: %s\n", missing ? "found" : missing.error().Text().c_str());
  if (missing || !missing.error().SameAs(ErrKeychainItemNotFound)) ++bad;
  return bad == 0 ? 0 : 1;
}

const int kProbeMode = [] {
  int (*probe)() = nullptr;
  if (std::getenv("PLUMTIDE_KEYCHAIN_PROBE") != nullptr) probe = Probe;
  if (std::getenv("PLUMTIDE_KEYCHAIN_LOCKED_PROBE") != nullptr) probe = LockedProbe;
  if (probe != nullptr) {
    std::fflush(stdout);
    int rc = probe();
    std::fflush(stdout);
    _exit(rc);
  }
  return 0;
}();

struct ProbeResult {
  int status = -1;
  std::string output;
};

// Runs argv (this program when empty) with the environment less the session bus and display
// variables and plus `extra`; gives its exit status and output.
ProbeResult RunChild(std::vector<std::string> argv, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("DISPLAY=")) continue;
    env.emplace_back(kv);
  }
  for (const auto& kv : extra) env.push_back(kv);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  if (argv.empty()) argv.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ProbeResult result;
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.output.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs this program as a probe with the session bus variable set to `bus` (unset when empty).
ProbeResult RunProbe(const std::string& bus) {
  std::vector<std::string> extra = {"PLUMTIDE_KEYCHAIN_PROBE=1"};
  if (!bus.empty()) extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  return RunChild({}, extra);
}

// Runs this program as the locked probe on a session bus of its own with an unlocked
// gnome-keyring, so locking its collection leaves the other tests' keyring alone.
ProbeResult RunInOwnKeyring() {
  auto home = std::filesystem::temp_directory_path() / ("plumtide-keyring-" + encoding::RandomHex(6));
  std::filesystem::create_directories(home);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ProbeResult r = RunChild(
      {"dbus-run-session", "--", "sh", "-c",
       "printf plumtide-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 && "
       "gdbus wait --session --timeout 30 org.freedesktop.secrets && exec \"$0\"",
       self},
      {"HOME=" + home.string(), "PLUMTIDE_KEYCHAIN_LOCKED_PROBE=1"});
  std::filesystem::remove_all(home);
  return r;
}

INSTANTIATE_TEST_SUITE_P(SecretService, CredentialCases,
                         ::testing::Values(KeychainFactory{
                             "GnomeKeyring",
                             [] { return std::shared_ptr<Keychain>(shell::NewSecretKeychain()); }}),
                         FactoryName);

class SecretKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run the keychain tests inside scripts/with-services";
  }
  void TearDown() override {
    for (const auto& s : {service_, other_}) (void)keychain_->Delete(s, "k");
  }
  std::shared_ptr<Keychain> keychain_ = shell::NewSecretKeychain();
  std::string service_ = "com.plumtide.bot.test." + encoding::RandomHex(8);
  std::string other_ = service_ + ".other";
};

TEST_F(SecretKeychainTest, ItemsByServiceAndKey) {
  const std::string bytes("\x00\xff\x01 tail", 8);
  ASSERT_TRUE(keychain_->Set(service_, "k", bytes));
  ASSERT_TRUE(keychain_->Set(other_, "k", "other"));
  EXPECT_EQ(keychain_->Get(service_, "k").value_or("?"), bytes);
  ASSERT_TRUE(keychain_->Set(service_, "k", "replaced"));
  EXPECT_EQ(keychain_->Get(service_, "k").value_or("?"), "replaced");
  EXPECT_EQ(keychain_->Get(other_, "k").value_or("?"), "other");

  ASSERT_TRUE(keychain_->Delete(service_, "k"));
  auto gone = keychain_->Get(service_, "k");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrKeychainItemNotFound));
  EXPECT_TRUE(Is(keychain_->Delete(service_, "k").error(), ErrKeychainItemNotFound));
  EXPECT_EQ(keychain_->Get(other_, "k").value_or("?"), "other");
}

TEST_F(SecretKeychainTest, RefusesValuesOverTheLimit) {
  ASSERT_TRUE(keychain_->Set(service_, "k", "before"));
  auto big = keychain_->Set(service_, "k", std::string(2561, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "keychain: value is 2561 bytes, more than 2560");
  EXPECT_EQ(keychain_->Get(service_, "k").value_or("?"), "before");
  ASSERT_TRUE(keychain_->Set(service_, "k", std::string(2560, 'x')));
  EXPECT_EQ(keychain_->Get(service_, "k").value_or("").size(), 2560u);
}

TEST_F(SecretKeychainTest, RefusesTheUIThread) {
  // The thread that owns GLib's default main context is the UI thread.
  auto on_ui = std::async(std::launch::async, [&] {
                 GMainContext* main = g_main_context_default();
                 g_main_context_acquire(main);
                 auto got = keychain_->Get(service_, "k");
                 g_main_context_release(main);
                 return got;
               }).get();
  ASSERT_FALSE(on_ui);
  EXPECT_EQ(on_ui.error().Text(), "keychain: called on the UI thread");
  EXPECT_FALSE(Is(on_ui.error(), ErrKeychainUnavailable));
}

TEST(LockedKeychain, ALockedItemIsAFailureNeverMissing) {
  ProbeResult r = RunInOwnKeyring();
  EXPECT_EQ(r.status, 0) << r.output;
}

// A bus of our own with no services to start: nobody owns the Secret Service's name there.
class EmptyBus {
 public:
  EmptyBus() {
    dir_ = std::filesystem::temp_directory_path() / ("plumtide-bus-" + encoding::RandomHex(6));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "socket").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string conf = "--config-file=" + (dir_ / "bus.conf").string();
    char prog[] = "dbus-daemon";
    char nofork[] = "--nofork";
    char* argv[] = {prog, conf.data(), nofork, nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "socket"); ++i) usleep(10000);
  }
  ~EmptyBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return pid_ > 0 && std::filesystem::exists(dir_ / "socket"); }
  std::string address() const { return "unix:path=" + (dir_ / "socket").string(); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

TEST(NoKeychain, EveryOperationIsUnavailable) {
  EmptyBus empty;
  ASSERT_TRUE(empty.ok());
  struct Case {
    const char* name;
    std::string bus;
  };
  const Case cases[] = {
      {"no session bus", ""},
      {"unreachable bus", "unix:path=/nonexistent/plumtide/bus"},
      {"bus without a secret service", empty.address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult r = RunProbe(c.bus);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

}  // namespace
}  // namespace plumtide::platform
