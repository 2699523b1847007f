// workerd running the live version of one Worker of a cfemu::Emulator (modules, bindings and
// secrets as the account holds them), over https with a test CA, storage and bucket on disk; it
// restarts workerd whenever another version goes live. The public port forwards to workerd's
// own and holds connections while workerd restarts, so that clients, as on Cloudflare during a
// rollout, are never refused. Safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"
#include "support/loopback/certs.h"
#include "support/workerdhost/forwarder.h"

namespace plumtide::workerdhost {

struct Options {
  // The workerd program; empty: the one bot/'s npm lock file installs (PLUMTIDE_WORKERD).
  std::string workerd;
  // Where storage, bucket and the generated configuration live; empty: a new temporary folder,
  // removed with the host. A given folder is kept, so a later host can reopen the same data.
  std::filesystem::path state_dir;
  // The bot's test hooks (PLUMTIDE_TEST_HOOKS, a JSON object, see bot/index.js); empty: none.
  std::string test_hooks;
  // How often the emulator's live version is looked at.
  std::chrono::milliseconds poll{50};
  // The CA whose certificate the host serves; none: a CA of the host's own. The bot's own
  // outgoing https requests trust it too (for loopback stand-ins of outside servers).
  std::shared_ptr<const testsupport::TestCA> ca;
  // Also serve plain http on a port of its own (HttpURL), to show what the bot does with it.
  bool plain_http = false;
};

// The workerd configuration (capnp text) for one version: its modules as files below "modules"
// beside the configuration (written by the caller, by module name), its bindings, https on `port` with the
// given key and certificate, storage below `state_dir`.
struct ConfigInput {
  const cfemu::Version* version = nullptr;
  int port = 0;
  int http_port = 0;  // 0: no plain http socket
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;  // trusted for the bot's own outgoing https requests besides the public roots
  std::filesystem::path state_dir;
  std::filesystem::path bucket_module;  // r2_bucket.js, relative to the configuration's folder
  std::string test_hooks;
};
std::string WorkerdConfig(const ConfigInput& in);

// The capnp module kind for an uploaded module's content type ("esModule", "wasm", ...).
std::string ModuleKind(const std::string& content_type);

class Host {
 public:
  // Starts following the Worker `script` of `account` in `emu`; workerd runs as soon as the
  // Worker has a live version. The emulator must outlive the host.
  static Expected<std::unique_ptr<Host>> Start(cfemu::Emulator& emu, std::string account, std::string script,
                                               Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>": the bot's PUBLIC_BASE_URL.
  std::string BaseURL() const;
  // "http://127.0.0.1:<port>" of the workerd last started, with Options::plain_http; else "".
  std::string HttpURL() const;
  // The CA certificate (PEM) that a client must trust.
  std::string CAPem() const { return ca_->pem(); }
  // Waits until workerd answers on the version that is live in the emulator now. Fails when
  // the Worker has no live version, when workerd does not come up, or on time-out; the error
  // carries workerd's output.
  Status WaitLive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The id of the version workerd runs ("" while none runs), and how often workerd was started.
  std::string RunningVersion() const;
  int Starts() const;
  // workerd's output since its last start.
  std::string Output() const;

 private:
  Host(cfemu::Emulator& emu, std::string account, std::string script, Options options);
  void Watch();
  std::string LiveVersionID();
  void Run(const cfemu::Version& version);
  void StopProcess();

  cfemu::Emulator& emu_;
  const std::string account_, script_;
  Options options_;
  std::shared_ptr<const testsupport::TestCA> ca_;
  std::string key_pem_, cert_pem_;
  std::filesystem::path dir_;
  bool own_dir_ = false;
  int port_ = 0;           // the forwarder's, the bot's address
  int workerd_port_ = 0;   // the running workerd's own https port (guarded by mu_ once started)
  int http_port_ = 0;      // its plain http port, with plain_http (guarded by mu_)
  std::unique_ptr<Forwarder> forwarder_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  pid_t pid_ = -1;
  std::string running_;  // version id workerd was started on
  std::string failure_;  // why the last start failed
  int starts_ = 0;
  std::thread watcher_;
};

}  // namespace plumtide::workerdhost
