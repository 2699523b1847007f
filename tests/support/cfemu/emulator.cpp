/*
 * Serves a fake of the Cloudflare API over loopback HTTP. The constructor installs the built-in
 * routes, binds a free port and starts the listening thread. Serve turns a request into a Call,
 * picks a matching fault, logs the request, waits if the fault delays or holds it, and then breaks
 * the connection or answers from the fault or from Dispatch. mu_ guards the state, routes, faults,
 * log and hold counters; route handlers run with it held, one at a time. stop_cv_ wakes waiting
 * requests both on Release and at destruction.
 */
#include "support/cfemu/emulator.h"

#include <httplib.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "support/cfemu/workers.h"
#include "support/harnessthreads/harness_threads.h"
#include "support/loopback/sockets.h"

namespace plumtide::cfemu {

namespace {

constexpr std::string_view kPrefix = "/client/v4";
// The multipart parser of cpp-httplib would swallow the raw body; the original type travels here.
constexpr const char* kRawTypeHeader = "X-Emulator-Original-Content-Type";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json::Value Errors(const std::vector<std::pair<int, std::string>>& errors) {
  json::Value list = json::Value::Array();
  for (const auto& [code, message] : errors) {
    json::Value e = json::Value::Object();
    e.Set("code", json::Value::Int(code));
    e.Set("message", json::Value::String(message));
    list.Push(std::move(e));
  }
  return list;
}

// At most nine digits get as far as stoi, so 999999999 still fits an int and nothing throws; an
// empty, signed or zero value gives the fallback.
int IntParam(const Call& call, const std::string& name, int fallback) {
  std::string v = call.Query(name);
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), ::isdigit)) return fallback;
  int n = std::stoi(v);
  return n > 0 ? n : fallback;
}

// One page of items, Cloudflare style.
Reply Page(const Call& call, const std::vector<json::Value>& items, int default_per_page,
           int max_per_page) {
  int page = IntParam(call, "page", 1);
  int per_page = std::min(IntParam(call, "per_page", default_per_page), max_per_page);
  json::Value result = json::Value::Array();
  // Widened before multiplying, since a page number near 999999999 times the page size would
  // overflow an int. Page 3 at 20 per page starts at item 40; a start past the end gives an empty
  // page.
  size_t start = static_cast<size_t>(page - 1) * static_cast<size_t>(per_page);
  for (size_t i = start; i < items.size() && i < start + static_cast<size_t>(per_page); ++i) {
    result.Push(items[i]);
  }
  json::Value info = json::Value::Object();
  info.Set("page", json::Value::Int(page));
  info.Set("per_page", json::Value::Int(per_page));
  info.Set("count", json::Value::Int(static_cast<int64_t>(result.size())));
  info.Set("total_count", json::Value::Int(static_cast<int64_t>(items.size())));
  // Rounds up: 45 items at 20 per page give (45 + 19) / 20 = 3 pages, and no items give 0.
  info.Set("total_pages",
           json::Value::Int(static_cast<int64_t>((items.size() + per_page - 1) / per_page)));
  return Reply::Success(std::move(result), std::move(info));
}

json::Value ScriptJSON(const Script& s) {
  json::Value v = json::Value::Object();
  v.Set("id", json::Value::String(s.id));
  // Derived from the id alone, so the etag stays the same when the script changes.
  v.Set("etag", json::Value::String("etag-" + s.id));
  json::Value handlers = json::Value::Array();
  handlers.Push(json::Value::String("fetch"));
  v.Set("handlers", std::move(handlers));
  v.Set("created_on", json::Value::String("2026-01-01T00:00:00.000000Z"));
  v.Set("modified_on", json::Value::String(s.modified_on));
  if (!s.migration_tag.empty()) v.Set("migration_tag", json::Value::String(s.migration_tag));
  v.Set("usage_model", json::Value::String("standard"));
  return v;
}

}  // namespace

// --- State, Call, Reply, Fault ---------------------------------------------------------------

Account* State::FindAccount(const std::string& id) {
  for (Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string Call::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::string Call::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Expected<json::Value> Call::JSON() const { return json::Parse(body); }

// Cuts the body at its boundary lines. pos stands on a delimiter at the start of each round: "--"
// after it ends the form, a line break opens a part, whose header lines run to the first blank
// line and whose data runs to the line break before the next delimiter. Works on the original
// content type that Serve puts back.
Expected<std::vector<FormPart>> Call::Parts() const {
  std::string type = content_type;
  size_t b = type.find("boundary=");
  if (Lower(type).rfind("multipart/form-data", 0) != 0 || b == std::string::npos) {
    return Fail("emulator: not a multipart/form-data body");
  }
  std::string boundary = type.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  size_t pos = body.find(delim);
  if (pos != 0) return Fail("emulator: multipart body does not start with the boundary");
  for (;;) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return Fail("emulator: bad multipart delimiter line");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return Fail("emulator: multipart part without header end");
    FormPart part;
    std::string head = body.substr(pos, head_end - pos);
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos
                                                                                : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        part.headers[Lower(line.substr(0, colon))] = value;
      }
      if (line_end == std::string::npos) break;
      line_start = line_end + 2;
    }
    part.content_type = part.headers.count("content-type") ? part.headers["content-type"] : "";
    // Content-Disposition: form-data; name="..."; filename="..." with \" and \\ escapes.
    const std::string& disp = part.headers["content-disposition"];
    // The "; " in front keeps a search for name from matching inside filename. The 4 added to the
    // key's length covers "; " and the equals sign with its quote.
    auto param = [&](const std::string& key) -> std::string {
      size_t at = disp.find("; " + key + "=\"");
      if (at == std::string::npos) return {};
      std::string out;
      for (size_t i = at + key.size() + 4; i < disp.size() && disp[i] != '"'; ++i) {
        // Drops the backslash and takes the next character as it is, so an escaped quote does not
        // end the value.
        if (disp[i] == '\\' && i + 1 < disp.size()) ++i;
        out += disp[i];
      }
      return out;
    };
    part.name = param("name");
    part.filename = param("filename");
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data; skipping those
    // 2 bytes below puts pos on the "--" again. Starting at data_start lets a part be empty.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) return Fail("emulator: multipart part without end");
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

Reply Reply::Success(json::Value result, std::optional<json::Value> result_info) {
  json::Value env = json::Value::Object();
  env.Set("success", json::Value::Bool(true));
  env.Set("errors", json::Value::Array());
  env.Set("messages", json::Value::Array());
  env.Set("result", std::move(result));
  if (result_info) env.Set("result_info", std::move(*result_info));
  return Reply{200, json::WriteCompact(env)};
}

Reply Reply::Failure(int status, std::vector<std::pair<int, std::string>> errors) {
  json::Value env = json::Value::Object();
  env.Set("success", json::Value::Bool(false));
  env.Set("errors", Errors(errors));
  env.Set("messages", json::Value::Array());
  env.Set("result", json::Value());
  return Reply{status, json::WriteCompact(env)};
}

Reply Reply::Raw(int status, std::string body, std::string content_type) {
  return Reply{status, std::move(body), std::move(content_type)};
}

Fault Fault::Status(int status, std::vector<std::pair<int, std::string>> errors,
                    std::string retry_after) {
  Fault f{Kind::kReply, Reply::Failure(status, std::move(errors))};
  if (!retry_after.empty()) f.reply.headers.emplace_back("Retry-After", std::move(retry_after));
  return f;
}

Fault Fault::Body(int status, std::string body, std::string content_type) {
  return {Kind::kReply, Reply::Raw(status, std::move(body), std::move(content_type))};
}

Fault Fault::Delay(std::chrono::milliseconds d) {
  Fault f;
  f.delay = d;
  return f;
}

Fault Fault::Redirect(int status, std::string location) {
  Fault f{Kind::kReply, Reply::Raw(status, "", "text/plain")};
  f.reply.headers.emplace_back("Location", std::move(location));
  return f;
}

// --- Emulator -------------------------------------------------------------------------------

struct Emulator::RouteEntry {
  std::string method;
  // Has to match the whole path after the "/client/v4" prefix; its groups become Call::captures.
  std::regex pattern;
  Handler handler;
};

// A fault waiting for its requests. `times` counts the requests it still meets; zero or less from
// the start means it stays until ClearFaults.
struct Emulator::FaultEntry {
  std::string method;
  std::string path;
  Fault fault;
  int times;
};

Emulator::Emulator(Options options) : token_(std::move(options.token)) {
  server_ = std::make_unique<httplib::Server>();
  server_->set_keep_alive_max_count(1000000);
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(60);
  server_->set_payload_max_length(256u << 20);
  // A connection occupies a pool thread while it stays open, also when its request is delayed or
  // held, so the pool must outnumber the connections a test opens at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Runs before httplib reads the body, which is the last moment to hide a multipart type from its
  // parser. Serve undoes the swap.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    testsupport::MarkHarnessThread("cfemu-serve");
    auto& mutable_req = const_cast<httplib::Request&>(req);  // the server's own request object
    std::string type = mutable_req.get_header_value("Content-Type");
    if (Lower(type).rfind("multipart/", 0) == 0) {
      mutable_req.set_header(kRawTypeHeader, type);
      // set_header adds instead of replacing, so the old entry has to go first.
      mutable_req.headers.erase("Content-Type");
      mutable_req.set_header("Content-Type", "application/octet-stream");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  InstallBuiltins();
  // Bound before the thread starts, so that port_ is set by the time Origin is asked.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] {
    testsupport::MarkHarnessThread("cfemu-listen");
    server_->listen_after_bind();
  });
  // stop() is ignored until the server runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Emulator::~Emulator() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ and before the notify, or a waiting request could check too early and sleep
    // on, and stop and join would wait for its thread.
    stopping_ = true;
    // Idle keep-alive connections hold a server thread each until they time out.
    for (auto [local, remote] : connections_) {
      testsupport::CloseConnection(testsupport::FindConnectionSocket(local, remote));
    }
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string Emulator::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Emulator::BaseURL() const { return Origin() + std::string(kPrefix); }

std::string Emulator::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Emulator::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

Account& Emulator::AddAccount(std::string id, std::string name) {
  std::lock_guard lock(mu_);
  state_.accounts.push_back(Account{std::move(id), std::move(name), {}});
  return state_.accounts.back();
}

void Emulator::AddScripts(const std::string& account_id, int n) {
  std::lock_guard lock(mu_);
  Account* a = state_.FindAccount(account_id);
  if (!a) return;
  for (int i = 0; i < n; ++i) {
    // Numbers go on from the scripts present: with 2 there, n = 3 adds script-002 to script-004.
    a->scripts.push_back(Script{fmt::format("script-{:03}", static_cast<int>(a->scripts.size()))});
  }
}

// Routes are tried newest first, so adding one for a method and path already served replaces the
// older answer. The pattern compiles outside the lock; a malformed one throws std::regex_error.
void Emulator::Route(std::string method, std::string path_pattern, Handler handler) {
  auto entry = std::make_shared<RouteEntry>(RouteEntry{std::move(method), std::regex(path_pattern),
                                                       std::move(handler)});
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(entry));
}

void Emulator::AddFault(std::string method, std::string path, Fault fault, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back(FaultEntry{std::move(method), std::move(path), std::move(fault), times});
}

void Emulator::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

Emulator::Holds Emulator::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Lets held requests with numbers below `up_to` go on. With 0, 1 and 2 held, Release(2) frees 0
// and 1; without a number all that have arrived go, and later ones still wait.
void Emulator::Release(std::optional<size_t> up_to) {
  {
    std::lock_guard lock(mu_);
    // The maximum keeps a smaller later number from taking back a release.
    released_ = std::max(released_, up_to.value_or(held_.arrived));
  }
  stop_cv_.notify_all();
}

std::vector<LoggedRequest> Emulator::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void Emulator::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

size_t Emulator::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// Needs mu_ held. The oldest matching fault wins, so faults queued for one path are met in order.
std::optional<Fault> Emulator::TakeFault(const std::string& method, const std::string& path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((it->method == "*" || it->method == method) && (it->path == "*" || it->path == path)) {
      // Copied before the entry may be erased. With times = 2 the second match brings the count to
      // 0 and removes it.
      Fault f = it->fault;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

Reply Emulator::Dispatch(const Call& call_in) {
  Call call = call_in;
  // Called with mu_ held.
  if (call.Header("authorization") != "Bearer " + token_) {
    return Reply::Failure(401, {{10000, "Authentication error"}});
  }
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    const RouteEntry& r = **it;
    if (r.method != "*" && r.method != call.method) continue;
    std::smatch m;
    if (!std::regex_match(call.path, m, r.pattern)) continue;
    call.captures.clear();
    for (size_t i = 1; i < m.size(); ++i) call.captures.push_back(m[i].str());
    return r.handler(call, state_);
  }
  return Reply::Failure(
      404, {{7003, "Could not route to " + call.path + ", perhaps your object identifier is invalid?"}});
}

void Emulator::Serve(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.method = req.method;
  std::string_view full = req.path;
  // The prefix must end at a slash or the end of the path: "/client/v4/accounts" becomes
  // "/accounts", while "/client/v40" counts as outside the API, meets no faults and gets a 404.
  bool in_api = full.substr(0, kPrefix.size()) == kPrefix &&
                (full.size() == kPrefix.size() || full[kPrefix.size()] == '/');
  call.path = in_api ? std::string(full.substr(kPrefix.size())) : std::string(full);
  size_t q = req.target.find('?');
  if (q != std::string::npos) call.raw_query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    if (k == kRawTypeHeader) continue;
    call.headers.emplace(Lower(k), v);
  }
  if (req.has_header(kRawTypeHeader)) {
    call.headers.erase("content-type");
    call.headers.emplace("content-type", req.get_header_value(kRawTypeHeader));
  }
  call.content_type = call.Header("content-type");
  call.body = req.body;

  std::optional<Fault> fault;
  size_t held_as = 0;
  {
    std::lock_guard lock(mu_);
    connections_.emplace(req.local_port, req.remote_port);
    fault = in_api ? TakeFault(call.method, call.path) : std::nullopt;
    // Held requests are numbered from 0 in order of arrival; Release compares against this number.
    // Logging in the same locked step, before the waits below, lets a test see a request while it
    // is still waiting.
    if (fault && fault->held) held_as = held_.arrived++;
    log_.push_back(LoggedRequest{call.method, call.path, call.raw_query, call.headers, call.body,
                                 req.remote_port, fault.has_value()});
    if (auto parts = call.Parts()) log_.back().parts = std::move(*parts);
  }

  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mu_);
    // A wait instead of a sleep, so destruction ends it at once; the predicate ignores the
    // wake-ups that Release sends. mu_ is free meanwhile, so other requests go on.
    stop_cv_.wait_for(lock, fault->delay, [&] { return stopping_; });
  }
  if (fault && fault->held) {
    std::unique_lock lock(mu_);
    ++held_.waiting;
    stop_cv_.wait(lock, [&] { return stopping_ || held_as < released_; });
    --held_.waiting;
  }
  auto socket = [&] { return testsupport::FindConnectionSocket(req.local_port, req.remote_port); };
  Fault::Kind kind = fault ? fault->kind : Fault::Kind::kNone;
  // Reset and close end the connection before Dispatch, so the request changes nothing in the
  // state.
  switch (kind) {
    case Fault::Kind::kReset:
      testsupport::ResetConnection(socket());
      return;
    case Fault::Kind::kClose:
      testsupport::CloseConnection(socket());
      return;
    default:
      break;
  }

  Reply reply;
  // A fault's own reply skips Dispatch, and with it the token check and any change of state. A cut
  // without a body of its own goes on to Dispatch and cuts the real answer instead.
  if (kind == Fault::Kind::kReply || (kind == Fault::Kind::kCutBody && !fault->reply.body.empty())) {
    reply = fault->reply;
  } else if (!in_api) {
    reply = Reply::Failure(404, {{7000, "No route for that URI"}});
  } else {
    std::lock_guard lock(mu_);
    reply = Dispatch(call);
  }
  // Comes after Dispatch, so the change stays although the client never gets an answer.
  if (kind == Fault::Kind::kApplyThenReset) {
    testsupport::ResetConnection(socket());
    return;
  }

  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v.c_str());
  if (kind == Fault::Kind::kCutBody) {
    // The length announced is the full size but half is written, for example 32 of 64 blanks when
    // the answer is empty, so the client sees the body break off. Shared, because httplib calls
    // the provider after Serve has returned.
    auto body = std::make_shared<std::string>(reply.body.empty() ? std::string(64, ' ') : reply.body);
    res.set_content_provider(body->size(), reply.content_type,
                             [body](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(body->data(), body->size() / 2);
                               return false;  // the connection ends here
                             });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

// Called by the constructor before the server listens. Being the oldest routes, these give way to
// whatever a test adds with Route.
void Emulator::InstallBuiltins() {
  Route("GET", "/accounts", [](const Call& call, State& state) {
    std::vector<json::Value> items;
    for (const Account& a : state.accounts) {
      json::Value v = json::Value::Object();
      v.Set("id", json::Value::String(a.id));
      v.Set("name", json::Value::String(a.name));
      v.Set("type", json::Value::String("standard"));
      items.push_back(std::move(v));
    }
    return Page(call, items, 20, 50);
  });
  Route("GET", "/accounts/([^/]+)/workers/scripts", [](const Call& call, State& state) {
    Account* a = state.FindAccount(call.captures[0]);
    if (!a) return Reply::Failure(404, {{10007, "workers.api.error.account_not_found"}});
    std::vector<json::Value> items;
    for (const Script& s : a->scripts) items.push_back(ScriptJSON(s));
    // Unless paged_scripts is set, the whole list comes back without result_info, and page and
    // per_page are ignored.
    if (state.paged_scripts) return Page(call, items, 20, 100);
    json::Value all = json::Value::Array();
    for (auto& v : items) all.Push(std::move(v));
    return Reply::Success(std::move(all));
  });
  InstallWorkerRoutes(*this);
}

}  // namespace plumtide::cfemu
