// A stateful emulator of the Cloudflare API v4 on 127.0.0.1 (cpp-httplib, ephemeral port) for
// tests: accounts and their Workers scripts, the bearer-token check, the JSON envelope, a log of
// every request, and faults injected per method and path. Routes are a table that tests and
// later subsystems extend with Route(); every route runs under the one mutex that guards the
// account state. All methods may be called from any thread while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace plumtide::cfemu {

struct Script {
  std::string id;  // the Worker name
  std::string modified_on = "2026-01-02T03:04:05.000000Z";
  std::string migration_tag;
};

struct WorkersState;  // workers.h

struct Account {
  std::string id;
  std::string name;
  std::vector<Script> scripts;  // in the order the list answers them
};

// The account state every route reads and changes (under the emulator's mutex).
struct State {
  std::vector<Account> accounts;
  // The scripts list honours "page"/"per_page" when true; the real one answers everything at once.
  bool paged_scripts = false;
  std::shared_ptr<WorkersState> workers;  // the Worker routes' state (workers.h)

  Account* FindAccount(const std::string& id);
};

// One part of a multipart/form-data body, in body order.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string data;
};

// A request as routes see it.
struct Call {
  std::string method;
  std::string path;       // below the API prefix, e.g. "/accounts/abc"
  std::string raw_query;  // without "?"
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string content_type;
  std::vector<std::string> captures;  // the route pattern's groups

  std::string Query(const std::string& name) const;  // first value or ""
  std::string Header(const std::string& lower_name) const;
  // The body as JSON (an error when it is not).
  Expected<json::Value> JSON() const;
  // The parts of a multipart/form-data body (an error when it is not one).
  Expected<std::vector<FormPart>> Parts() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  // {"success":true,"errors":[],"messages":[],"result":...[,"result_info":...]}
  static Reply Success(json::Value result, std::optional<json::Value> result_info = std::nullopt);
  // {"success":false,"errors":[{"code":..,"message":..}],"messages":[],"result":null}
  static Reply Failure(int status, std::vector<std::pair<int, std::string>> errors);
  static Reply Raw(int status, std::string body, std::string content_type = "text/plain");
};

using Handler = std::function<Reply(const Call& call, State& state)>;

struct Fault {
  enum class Kind {
    kNone,            // only the delay, then the normal answer
    kReply,           // this answer instead of the route's
    kReset,           // connection reset before any answer
    kClose,           // orderly close before any answer
    kCutBody,         // the route's answer (or the fault's), closed halfway through its body
    kApplyThenReset,  // the route runs (its change is applied), then the connection is reset
  };
  Kind kind = Kind::kNone;
  Reply reply;
  std::chrono::milliseconds delay{0};
  // After the delay, the answer waits until Release lets it go (or the emulator stops): a test
  // holds a request for as long as it needs, whatever the machine's speed.
  bool held = false;

  // An envelope failure; retry_after, when not empty, is sent as the Retry-After header.
  static Fault Status(int status, std::vector<std::pair<int, std::string>> errors = {},
                      std::string retry_after = "");
  static Fault Body(int status, std::string body, std::string content_type = "text/plain");
  static Fault Reset() { return {Kind::kReset}; }
  static Fault Close() { return {Kind::kClose}; }
  static Fault CutBody() { return {Kind::kCutBody}; }
  // This answer (status and headers whole), closed halfway through its body.
  static Fault CutBody(Reply reply) { return {Kind::kCutBody, std::move(reply)}; }
  static Fault ApplyThenReset() { return {Kind::kApplyThenReset}; }
  static Fault Delay(std::chrono::milliseconds d);
  // A 3xx answer sending the client to `location` (absolute, or a path).
  static Fault Redirect(int status, std::string location);
};

struct LoggedRequest {
  std::string method;
  std::string path;  // below the API prefix, or the whole path when outside it
  std::string raw_query;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  int connection = 0;  // the client's port: one value per TCP connection
  bool faulted = false;
  std::vector<FormPart> parts;  // a multipart/form-data body, parsed
};

class Emulator {
 public:
  struct Options {
    std::string token = "emulator-token";
  };

  Emulator() : Emulator(Options{}) {}
  explicit Emulator(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  int port() const { return port_; }
  std::string Origin() const;   // "http://127.0.0.1:<port>"
  std::string BaseURL() const;  // Origin() + "/client/v4"
  std::string token() const;
  void SetToken(std::string token);

  // Runs f on the state under the mutex and gives its result.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }
  Account& AddAccount(std::string id, std::string name);  // reference valid until the next add
  // Adds n scripts "script-000", "script-001", ... to the account.
  void AddScripts(const std::string& account_id, int n);

  // A route for method ("GET", ... or "*") and a regular expression over the whole path below
  // the API prefix. Later routes are tried first, so a test can override a built-in one.
  void Route(std::string method, std::string path_pattern, Handler handler);

  // The next `times` requests (negative: all) with this method ("*": any) and exact path ("*":
  // any) meet the fault. Faults are used in the order they were added.
  void AddFault(std::string method, std::string path, Fault fault, int times = 1);
  void ClearFaults();
  // Held answers: how many arrived so far, and how many of them still wait.
  struct Holds {
    size_t arrived = 0;
    size_t waiting = 0;
  };
  Holds Held() const;
  // Lets go of the first `up_to` held answers to arrive (those to come later included); without
  // it, of every one that has arrived so far. A held answer that arrives later waits for the
  // next Release.
  void Release(std::optional<size_t> up_to = std::nullopt);

  std::vector<LoggedRequest> Log() const;
  void ClearLog();
  // Requests with this method and path so far.
  size_t Count(const std::string& method, const std::string& path) const;

 private:
  struct RouteEntry;
  struct FaultEntry;
  void Serve(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path);
  Reply Dispatch(const Call& call);
  void InstallBuiltins();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  State state_;
  std::vector<std::shared_ptr<RouteEntry>> routes_;
  std::vector<FaultEntry> faults_;
  Holds held_;
  size_t released_ = 0;  // held answers let go, by order of arrival
  std::vector<LoggedRequest> log_;
  std::set<std::pair<int, int>> connections_;  // (local port, remote port)
};

}  // namespace plumtide::cfemu
