#include "support/workerdhost/workerd_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "support/harnessthreads/harness_threads.h"

namespace plumtide::workerdhost {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string CapnpText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? m->text() : "";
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

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) return Fail(fmt::format("workerdhost: write {}", p.string()));
  return Ok();
}

}  // namespace

std::string ModuleKind(const std::string& content_type) {
  if (content_type == "application/javascript+module") return "esModule";
  if (content_type == "application/javascript") return "commonJsModule";
  if (content_type == "application/wasm") return "wasm";
  if (content_type == "application/json") return "json";
  if (content_type == "text/plain") return "text";
  return "data";  // how the runtime treats application/octet-stream
}

std::string WorkerdConfig(const ConfigInput& in) {
  const cfemu::Version& v = *in.version;
  std::vector<std::string> modules, bindings, namespaces, extras;
  for (const cfemu::Module& m : v.modules) {
    std::string entry = fmt::format("(name = {}, {} = embed {})", CapnpText(m.name), ModuleKind(m.content_type),
                                    CapnpText("modules/" + m.name));
    // workerd takes the first module as the main one.
    if (m.name == v.main_module) {
      modules.insert(modules.begin(), entry);
    } else {
      modules.push_back(entry);
    }
  }
  std::set<std::string> classes;
  bool hooks_bound = false;
  for (const json::Member& member : v.bindings.members()) {
    const json::Value& b = member.value;
    std::string type = Member(b, "type"), name = CapnpText(Member(b, "name"));
    if (type == "durable_object_namespace") {
      std::string cls = Member(b, "class_name");
      bindings.push_back(fmt::format("(name = {}, durableObjectNamespace = {})", name, CapnpText(cls)));
      classes.insert(cls);
    } else if (type == "r2_bucket") {
      std::string bucket = Member(b, "bucket_name");
      std::string service = "bucket-" + bucket;
      bindings.push_back(fmt::format(
          "(name = {}, wrapped = (moduleName = \"plumtide-test:r2-bucket\", innerBindings = [ (name = \"dir\", "
          "service = {}) ]))",
          name, CapnpText(service)));
      extras.push_back(fmt::format("(name = {}, disk = (path = {}, writable = true))", CapnpText(service),
                                   CapnpText((in.state_dir / "r2" / bucket).string())));
    } else if (type == "json") {
      const json::Value* doc = b.Find("json");
      bindings.push_back(fmt::format("(name = {}, json = {})", name, CapnpText(doc ? json::WriteCompact(*doc) : "null")));
    } else if (type == "plain_text" || type == "secret_text") {
      bindings.push_back(fmt::format("(name = {}, text = {})", name, CapnpText(Member(b, "text"))));
      hooks_bound = hooks_bound || Member(b, "name") == "PLUMTIDE_TEST_HOOKS";
    } else if (type == "version_metadata") {
      json::Value meta = json::Value::Object();
      meta.Set("id", json::Value::String(v.id));
      const json::Value* tag = v.annotations.Find("workers/tag");
      meta.Set("tag", json::Value::String(tag && tag->is_string() ? tag->text() : ""));
      meta.Set("timestamp", json::Value::String(""));
      bindings.push_back(fmt::format("(name = {}, json = {})", name, CapnpText(json::WriteCompact(meta))));
    }
    // Workers AI and other bindings have no local counterpart; the bot sees them unset.
  }
  if (!in.test_hooks.empty() && !hooks_bound) {
    bindings.push_back(fmt::format("(name = \"PLUMTIDE_TEST_HOOKS\", text = {})", CapnpText(in.test_hooks)));
  }
  for (const std::string& cls : classes) {
    namespaces.push_back(fmt::format("(className = {0}, uniqueKey = {0}, enableSql = true)", CapnpText(cls)));
  }
  std::vector<std::string> flags;
  for (const auto& f : v.compatibility_flags) flags.push_back(CapnpText(f));
  std::string extras_text;
  for (const auto& e : extras) extras_text += ",\n    " + e;
  std::string plain = in.http_port == 0 ? ""
                      : fmt::format(",\n    (name = \"http\", address = \"127.0.0.1:{}\", service = \"bot\", http = ())", in.http_port);
  std::string trusted = in.ca_pem.empty() ? "" : fmt::format(", trustedCertificates = [ {} ]", CapnpText(in.ca_pem));
  return fmt::format(R"(using Workerd = import "/workerd/workerd.capnp";
const config :Workerd.Config = (
  services = [
    (name = "bot", worker = .bot),
    (name = "storage", disk = (path = {storage}, writable = true)),
    (name = "internet", network = (allow = ["public", "private", "local"], tlsOptions = (trustBrowserCas = true{trusted}))){extras}
  ],
  sockets = [ (name = "https", address = "127.0.0.1:{port}", service = "bot",
               https = (options = (), tlsOptions = (keypair = (privateKey = {key}, certificateChain = {cert})))){plain} ],
  extensions = [ (modules = [ (name = "plumtide-test:r2-bucket", esModule = embed {bucket}, internal = true) ]) ],
);
const bot :Workerd.Worker = (
  modules = [ {modules} ],
  bindings = [ {bindings} ],
  durableObjectNamespaces = [ {namespaces} ],
  durableObjectStorage = (localDisk = "storage"),
  globalOutbound = "internet",
  compatibilityDate = {date},
  compatibilityFlags = [ {flags} ],
);
)",
                     fmt::arg("storage", CapnpText((in.state_dir / "do").string())), fmt::arg("trusted", trusted),
                     fmt::arg("extras", extras_text), fmt::arg("port", in.port), fmt::arg("plain", plain),
                     fmt::arg("key", CapnpText(in.key_pem)), fmt::arg("cert", CapnpText(in.cert_pem)),
                     fmt::arg("bucket", CapnpText(in.bucket_module.string())),
                     fmt::arg("modules", fmt::join(modules, ", ")), fmt::arg("bindings", fmt::join(bindings, ",\n    ")),
                     fmt::arg("namespaces", fmt::join(namespaces, ", ")),
                     fmt::arg("date", CapnpText(v.compatibility_date)), fmt::arg("flags", fmt::join(flags, ", ")));
}

Host::Host(cfemu::Emulator& emu, std::string account, std::string script, Options options)
    : emu_(emu), account_(std::move(account)), script_(std::move(script)), options_(std::move(options)) {}

Expected<std::unique_ptr<Host>> Host::Start(cfemu::Emulator& emu, std::string account, std::string script,
                                            Options options) {
  if (options.workerd.empty()) options.workerd = PLUMTIDE_WORKERD;
  if (!fs::exists(options.workerd)) {
    return Fail(fmt::format("workerdhost: no workerd at {} (run scripts/setup)", options.workerd));
  }
  std::unique_ptr<Host> host(new Host(emu, std::move(account), std::move(script), std::move(options)));
  Host& h = *host;
  h.ca_ = h.options_.ca ? h.options_.ca : std::make_shared<testsupport::TestCA>();
  testsupport::KeyPair kp = h.ca_->Issue({"localhost"}, {"127.0.0.1"});
  h.cert_pem_ = kp.cert_pem;
  h.key_pem_ = kp.key_pem;
  std::error_code ec;
  if (h.options_.state_dir.empty()) {
    h.dir_ = fs::temp_directory_path() / fmt::format("plumtide-workerd-{}-{}", getpid(), static_cast<const void*>(&h));
    h.own_dir_ = true;
  } else {
    h.dir_ = h.options_.state_dir;
  }
  fs::create_directories(h.dir_ / "do", ec);
  fs::create_directories(h.dir_ / "r2", ec);
  fs::create_directories(h.dir_ / "run", ec);
  if (ec) return Fail(fmt::format("workerdhost: create {}: {}", h.dir_.string(), ec.message()));
  fs::copy_file(PLUMTIDE_WORKERDHOST_DIR "/r2_bucket.js", h.dir_ / "run" / "r2_bucket.js",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(fmt::format("workerdhost: copy the bucket module: {}", ec.message()));
  h.workerd_port_ = FreePort();
  auto forwarder = Forwarder::Start(h.workerd_port_, std::chrono::seconds(30));
  if (!forwarder) return Fail(forwarder.error());
  h.forwarder_ = std::move(*forwarder);
  h.port_ = h.forwarder_->port();
  h.watcher_ = std::thread([&h] { h.Watch(); });
  return host;
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  forwarder_.reset();
  StopProcess();
  if (own_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Host::BaseURL() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::string Host::HttpURL() const {
  std::lock_guard lock(mu_);
  return http_port_ ? fmt::format("http://127.0.0.1:{}", http_port_) : "";
}

std::string Host::LiveVersionID() {
  return emu_.With([&](cfemu::State& s) -> std::string {
    const cfemu::Worker* w = cfemu::Workers(s).Find(account_, script_);
    const cfemu::Version* v = w ? w->Live() : nullptr;
    return v ? v->id : "";
  });
}

void Host::Watch() {
  testsupport::MarkHarnessThread("workerd-watch");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    std::optional<cfemu::Version> live = emu_.With([&](cfemu::State& s) -> std::optional<cfemu::Version> {
      const cfemu::Worker* w = cfemu::Workers(s).Find(account_, script_);
      const cfemu::Version* v = w ? w->Live() : nullptr;
      if (!v) return std::nullopt;
      return *v;
    });
    lock.lock();
    if (live && live->id != running_ && !stopping_) {
      lock.unlock();
      Run(*live);
      lock.lock();
      cv_.notify_all();
    }
    cv_.wait_for(lock, options_.poll, [&] { return stopping_; });
  }
}

// Replaces the running workerd by one on `version` (same port, same storage).
static void Hold(Forwarder* forwarder, bool held) {
  if (forwarder) forwarder->Pause(held);
}

void Host::Run(const cfemu::Version& version) {
  // New connections wait for the new workerd; exchanges under way with the old one finish
  // first, as the old version keeps answering on Cloudflare during a rollout, and no request
  // is cut off half way however slowly the machine answers it.
  bool replacing = false;
  {
    std::lock_guard lock(mu_);
    replacing = pid_ > 0;
  }
  Hold(forwarder_.get(), true);
  if (replacing && forwarder_) forwarder_->Retire(500ms, 5s, 30s);
  StopProcess();
  // Each workerd listens on ports of its own (the https one behind the forwarder): while none
  // runs, another socket of the machine (an outgoing connection's local port too) may take the
  // last ones.
  const int port = FreePort();
  const int http_port = options_.plain_http ? FreePort() : 0;
  {
    std::lock_guard lock(mu_);
    workerd_port_ = port;
    http_port_ = http_port;
  }
  if (forwarder_) forwarder_->Retarget(port);
  fs::path run = dir_ / "run";
  std::string failure;
  std::error_code ec;
  fs::remove_all(run / "modules", ec);
  fs::create_directories(run / "modules", ec);
  for (const cfemu::Module& m : version.modules) {
    fs::path file = run / "modules" / m.name;
    fs::create_directories(file.parent_path(), ec);
    if (auto st = WriteAll(file, m.data); !st) failure = st.error().Text();
  }
  ConfigInput in{.version = &version,
                 .port = port,
                 .http_port = http_port,
                 .key_pem = key_pem_,
                 .cert_pem = cert_pem_,
                 .ca_pem = ca_->pem(),
                 .state_dir = dir_,
                 .bucket_module = "r2_bucket.js",
                 .test_hooks = options_.test_hooks};
  for (const json::Member& member : version.bindings.members()) {
    if (Member(member.value, "type") == "r2_bucket") fs::create_directories(dir_ / "r2" / Member(member.value, "bucket_name"), ec);
  }
  if (auto st = WriteAll(run / "bot.capnp", WorkerdConfig(in)); !st) failure = st.error().Text();

  std::vector<std::string> args = {options_.workerd, "serve", "--verbose", "bot.capnp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = (run / "workerd.log").string();
  std::string cwd = run.string();
  pid_t pid = -1;
  if (failure.empty()) {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      if (chdir(cwd.c_str()) != 0) _exit(127);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) failure = "workerdhost: fork failed";
  }
  std::lock_guard lock(mu_);
  pid_ = pid;
  running_ = version.id;
  failure_ = failure;
  ++starts_;
  Hold(forwarder_.get(), false);
}

void Host::StopProcess() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
    pid_ = -1;
    running_.clear();
  }
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Status Host::WaitLive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string live = LiveVersionID();
  if (live.empty()) return Fail(fmt::format("workerdhost: {} has no live version", script_));
  for (;;) {
    pid_t pid;
    int port, http_port;
    std::string running, failure;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms, [&] { return running_ == live; });
      pid = pid_;
      running = running_;
      failure = failure_;
      port = workerd_port_;
      http_port = http_port_;
    }
    if (!failure.empty()) return Fail(failure);
    if (running == live && pid > 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::lock_guard lock(mu_);
        if (pid_ == pid) pid_ = -1;
        return Fail(fmt::format("workerdhost: workerd ended on version {}:\n{}", live, Output()));
      }
      // The plain http socket is workerd's own, with no forwarder holding connections for it.
      if (Accepts(port) && (http_port == 0 || Accepts(http_port))) return Ok();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(fmt::format("workerdhost: workerd did not come up on version {} in time:\n{}", live, Output()));
    }
    live = LiveVersionID();
  }
}

std::string Host::RunningVersion() const {
  std::lock_guard lock(mu_);
  return running_;
}

int Host::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::string Host::Output() const { return ReadAll(dir_ / "run" / "workerd.log"); }

}  // namespace plumtide::workerdhost
