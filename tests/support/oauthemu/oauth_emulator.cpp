#include "support/oauthemu/oauth_emulator.h"

#include <httplib.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"

namespace plumtide::oauthemu {

namespace {

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = encoding::HexDecode(s.substr(i + 1, 2));
      if (hex && hex->size() == 1) {
        out += *hex;
        i += 2;
      } else {
        out.push_back('%');
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of each name of a form-encoded text.
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name = Unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    out.try_emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

std::string ErrorBody(std::string_view error, std::string_view description) {
  json::Value v = json::Value::Object();
  v.Set("error", json::Value::String(std::string(error)));
  v.Set("error_description", json::Value::String(std::string(description)));
  return json::WriteCompact(v);
}

std::string QueryEscape(std::string_view s) { return encoding::PercentEscape(s); }

}  // namespace

Emulator::Emulator(Options options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(1);  // no idle connection holds up the shutdown
  server_->Get("/oauth2/auth", [this](const httplib::Request& req, httplib::Response& res) { Authorize(req, res); });
  server_->Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) { Token(req, res); });
  server_->Post("/oauth2/revoke", [this](const httplib::Request& req, httplib::Response& res) { Revoke(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Emulator::~Emulator() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string Emulator::Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Emulator::SetDeny(std::string error, std::string description) {
  std::lock_guard lock(mu_);
  deny_ = {std::move(error), std::move(description)};
}

void Emulator::FailToken(TokenReply reply, int times) {
  std::lock_guard lock(mu_);
  token_faults_.emplace_back(std::move(reply), times);
}

void Emulator::OmitRefreshToken(int times) {
  std::lock_guard lock(mu_);
  omit_refresh_ = times;
}

void Emulator::SetTokenDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  token_delay_ = delay;
}

void Emulator::AddRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_tokens_.insert(token);
}

int Emulator::TokenRequests(const std::string& grant_type) const {
  std::lock_guard lock(mu_);
  auto it = token_requests_.find(grant_type);
  return it == token_requests_.end() ? 0 : it->second;
}

std::vector<std::string> Emulator::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

std::set<std::string> Emulator::LiveRefreshTokens() const {
  std::lock_guard lock(mu_);
  return refresh_tokens_;
}

std::vector<std::string> Emulator::IssuedAccessTokens() const {
  std::lock_guard lock(mu_);
  return issued_access_;
}

void Emulator::Authorize(const httplib::Request& req, httplib::Response& res) {
  auto param = [&](const char* name) { return req.get_param_value(name); };
  std::string redirect = param("redirect_uri");
  bool redirect_ok = false;
  for (int port : options_.redirect_ports) {
    if (redirect == fmt::format("http://127.0.0.1:{}/callback", port)) redirect_ok = true;
  }
  if (param("client_id") != options_.client_id || !redirect_ok || param("response_type") != "code" ||
      param("code_challenge_method") != "S256" || param("code_challenge").size() != 43 ||
      param("scope").find("offline_access") == std::string::npos) {
    res.status = 400;
    res.set_content("invalid authorization request", "text/plain");
    return;
  }
  std::string location = redirect + "?";
  {
    std::lock_guard lock(mu_);
    if (deny_) {
      location += "error=" + QueryEscape(deny_->first);
      if (!deny_->second.empty()) location += "&error_description=" + QueryEscape(deny_->second);
    } else {
      std::string code = fmt::format("code-{}-{}", ++serial_, encoding::RandomHex(8));
      codes_[code] = {param("client_id"), redirect, param("code_challenge")};
      location += "code=" + QueryEscape(code);
    }
  }
  location += "&state=" + QueryEscape(param("state"));
  res.status = 302;
  res.set_header("Location", location);
}

std::string Emulator::IssueLocked(bool with_refresh) {
  ++serial_;
  std::string access = options_.access_token.empty() ? fmt::format("access-{}", serial_) : options_.access_token;
  issued_access_.push_back(access);
  json::Value v = json::Value::Object();
  v.Set("access_token", json::Value::String(access));
  v.Set("token_type", json::Value::String("bearer"));
  v.Set("expires_in", json::Value::Int(options_.expires_in));
  if (with_refresh && omit_refresh_ == 0) {
    std::string refresh = fmt::format("refresh-{}-{}", serial_, encoding::RandomHex(8));
    refresh_tokens_.insert(refresh);
    v.Set("refresh_token", json::Value::String(refresh));
  } else if (omit_refresh_ > 0) {
    --omit_refresh_;
  }
  return json::WriteCompact(v);
}

void Emulator::Token(const httplib::Request& req, httplib::Response& res) {
  std::map<std::string, std::string> form = ParseForm(req.body);
  std::string grant = Get(form, "grant_type");
  std::unique_lock lock(mu_);
  ++token_requests_[grant];
  if (token_delay_.count() > 0) stop_cv_.wait_for(lock, token_delay_, [&] { return stopping_; });
  if (!token_faults_.empty()) {
    auto& [reply, times] = token_faults_.front();
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
    if (times > 0 && --times == 0) token_faults_.erase(token_faults_.begin());
    return;
  }
  auto refuse = [&](int status, std::string_view error, std::string_view description) {
    res.status = status;
    res.set_content(ErrorBody(error, description), "application/json");
  };
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
    return refuse(400, "invalid_request", "form body expected");
  }
  if (Get(form, "client_id") != options_.client_id) return refuse(401, "invalid_client", "unknown client");
  if (grant == "authorization_code") {
    auto it = codes_.find(Get(form, "code"));
    if (it == codes_.end()) return refuse(400, "invalid_grant", "unknown or used code");
    Grant g = it->second;
    codes_.erase(it);  // single use, even when the rest of the request is wrong
    if (g.redirect_uri != Get(form, "redirect_uri")) return refuse(400, "invalid_grant", "redirect_uri mismatch");
    if (encoding::Base64URLEncode(encoding::Sha256(Get(form, "code_verifier"))) != g.challenge) {
      return refuse(400, "invalid_grant", "code_verifier mismatch");
    }
    res.set_content(IssueLocked(true), "application/json");
    return;
  }
  if (grant == "refresh_token") {
    auto it = refresh_tokens_.find(Get(form, "refresh_token"));
    if (it == refresh_tokens_.end()) return refuse(400, "invalid_grant", "unknown refresh token");
    refresh_tokens_.erase(it);  // rotated: the old one is spent
    res.set_content(IssueLocked(true), "application/json");
    return;
  }
  refuse(400, "unsupported_grant_type", grant);
}

void Emulator::Revoke(const httplib::Request& req, httplib::Response& res) {
  std::map<std::string, std::string> form = ParseForm(req.body);
  std::lock_guard lock(mu_);
  if (Get(form, "client_id") != options_.client_id) {
    res.status = 401;
    res.set_content(ErrorBody("invalid_client", "unknown client"), "application/json");
    return;
  }
  std::string token = Get(form, "token");
  revoked_.push_back(token);
  refresh_tokens_.erase(token);
  res.status = 200;
}

// --- the fake browser --------------------------------------------------------------------------

namespace {

// "http://host:port/path?query" -> ("http://host:port", "/path?query").
std::pair<std::string, std::string> SplitURL(const std::string& url) {
  size_t start = url.find("://");
  size_t slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// A plain GET of `url`, its path sent as it stands.
httplib::Result GetURL(const std::string& url) {
  auto [origin, path] = SplitURL(url);
  httplib::Client client(origin);
  client.set_url_encode(false);
  return client.Get(path);
}

}  // namespace

Visit FollowAuthorization(const std::string& url) {
  Visit visit;
  auto first = GetURL(url);
  if (!first) return visit;
  visit.authorize_status = first->status;
  std::string location = first->get_header_value("Location");
  if (first->status != 302 || location.empty()) return visit;
  // cpp-httplib hands the Location header over percent-decoded: escape what a browser would.
  std::string escaped;
  for (char ch : location) {
    if (ch == ' ') {
      escaped += "%20";
    } else {
      escaped.push_back(ch);
    }
  }
  auto second = GetURL(escaped);
  if (!second) return visit;
  visit.callback_status = second->status;
  visit.callback_body = second->body;
  return visit;
}

FakeBrowser::~FakeBrowser() { JoinVisits(); }

void FakeBrowser::JoinVisits() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

Status FakeBrowser::Open(std::string_view url) {
  std::lock_guard lock(mu_);
  size_t index = opened_.size();
  opened_.emplace_back(url);
  threads_.emplace_back([this, index, address = std::string(url)] {
    Visit v = FollowAuthorization(address);
    std::lock_guard inner(mu_);
    visits_[index] = std::move(v);
  });
  return Ok();
}

std::vector<Visit> FakeBrowser::Visits() {
  JoinVisits();
  std::lock_guard lock(mu_);
  std::vector<Visit> out;
  for (auto& [i, v] : visits_) out.push_back(v);
  return out;
}

std::vector<std::string> FakeBrowser::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace plumtide::oauthemu
