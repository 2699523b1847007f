// A stand-in of MCP servers on loopback https for the bot's MCP routes (MCP servers are outside
// services): one at /docs that needs OAuth, one at /plain that needs an API key header, and one at
// /sse that speaks the older HTTP+SSE transport (protocol 2024-11-05: a GET opens an event stream
// whose "endpoint" event names where to POST messages, and the answers come over the stream) and
// needs its key in the address; all offer three tools. How the OAuth one names its authorisation server is the `McpAuthStyle` it is
// made with, each a way real servers do it (RFC 9728, RFC 8414, and MCP's own authorization rules of
// 2025-06-18). The test reads and sets what the authorisation saw under mu_.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "support/loopback/certs.h"

namespace plumtide::bottest {

inline const std::string kApiKey = "mcp-api-key-value-0123456789";

enum class McpAuthStyle {
  kRoot,       // resource metadata at the origin's well-known address, authorisation server at the origin
  kPathForm,   // resource metadata only at the well-known address with the path (/…/docs); issuer {origin}/oauth
  kAnnounced,  // resource metadata only at the address its 401 names; issuer {origin}/oauth
  kElsewhere,  // resource metadata at the path form; the authorisation server on another origin
  kResourceOnRefresh,  // as kRoot; tokens last 10 s and every token request must name the resource
};

class McpServer {
 public:
  explicit McpServer(const testsupport::TestCA& ca, McpAuthStyle style = McpAuthStyle::kRoot) : style_(style) {
    testsupport::KeyPair kp = ca.Issue({"localhost"}, {"127.0.0.1"});
    cert_ = kp;
    server_ = Listen(port_);
    httplib::SSLServer* as = server_.get();
    if (style_ == McpAuthStyle::kElsewhere) {
      as_server_ = Listen(as_port_);
      as = as_server_.get();
    }
    // Where the resource metadata is served: the origin's, the path form, or an address only the
    // 401 names.
    const std::string prm_path = style_ == McpAuthStyle::kPathForm || style_ == McpAuthStyle::kElsewhere
                                     ? "/.well-known/oauth-protected-resource/docs"
                                 : style_ == McpAuthStyle::kAnnounced ? "/meta/docs-resource"
                                                                      : "/.well-known/oauth-protected-resource";
    server_->Get(prm_path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"J({{"resource":"{}","authorization_servers":["{}"]}})J", Resource(), Issuer()),
                      "application/json");
    });
    const std::string issuer_path = IssuerPath();
    as->Get("/.well-known/oauth-authorization-server" + issuer_path, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(fmt::format(R"J({{"issuer":"{0}","authorization_endpoint":"{0}/authorize","token_endpoint":"{0}{1}",)J"
                                  R"J("registration_endpoint":"{0}/register","code_challenge_methods_supported":["S256"]}})J",
                                  Issuer(), token_endpoint_),
                      "application/json");
    });
    as->Post(issuer_path + "/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      registration = req.body;
      ++registrations;
      res.status = 201;
      res.set_content(R"J({"client_id":"client-1"})J", "application/json");
    });
    as->Post(issuer_path + "(/token|/token-moved)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.path != IssuerPath() + token_endpoint_) {
        res.status = 404;
        return;
      }
      token_requests.push_back(req.body);
      const std::string grant = req.get_param_value("grant_type");
      bool ok = req.get_param_value("client_id") == "client-1" &&
                (style_ != McpAuthStyle::kResourceOnRefresh || req.get_param_value("resource") == Resource());
      if (grant == "authorization_code") {
        ok = ok && req.get_param_value("code") == "code-1" && !challenge.empty() &&
             encoding::Base64URLEncode(encoding::Sha256(req.get_param_value("code_verifier"))) == challenge;
      } else {
        ok = ok && grant == "refresh_token" && req.get_param_value("refresh_token") == "rt-1";
      }
      if (!ok) {
        res.status = 400;
        res.set_content(R"J({"error":"invalid_grant"})J", "application/json");
        return;
      }
      const int lasts = style_ == McpAuthStyle::kResourceOnRefresh ? 10 : 3600;
      res.set_content(fmt::format(R"J({{"access_token":"{}","token_type":"Bearer","expires_in":{},"refresh_token":"rt-1"}})J",
                                  grant == "authorization_code" ? "at-1" : "at-2", lasts),
                      "application/json");
    });
    server_->Post("/docs", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string presented = req.get_header_value("Authorization");
      {
        std::lock_guard lock(mu_);
        presented_tokens.push_back(presented);
      }
      if (presented != "Bearer at-1" && presented != "Bearer at-2") {
        res.status = 401;
        res.set_header("WWW-Authenticate", style_ == McpAuthStyle::kAnnounced
                                               ? fmt::format(R"(Bearer resource_metadata="{}/meta/docs-resource")", Origin())
                                               : std::string(R"(Bearer realm="mcp")"));
        return;
      }
      Rpc(req, res, false);
    });
    server_->Post("/plain", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Api-Key") != kApiKey) {
        res.status = 403;
        return;
      }
      Rpc(req, res, true);
    });
    // The older transport: a POST to the stream's address is not a method it has.
    server_->Post("/sse", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    server_->Get("/sse", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("key") != kApiKey) {
        res.status = 401;
        return;
      }
      int id;
      {
        std::lock_guard lock(mu_);
        id = ++streams_;
        events_[id].push_back(fmt::format("event: endpoint\ndata: /messages?session={}\n\n", id));
      }
      res.set_chunked_content_provider("text/event-stream", [this, id](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        events_cv_.wait(lock, [&] { return closing_ || !events_[id].empty(); });
        if (closing_) return false;
        std::string event = std::move(events_[id].front());
        events_[id].pop_front();
        lock.unlock();
        return sink.write(event.data(), event.size());
      });
    });
    server_->Post("/messages", [this](const httplib::Request& req, httplib::Response& res) {
      const int id = std::atoi(req.get_param_value("session").c_str());
      std::string answer;
      if (!Answer(req.body, "", true, res, answer)) return;
      std::lock_guard lock(mu_);
      if (!events_.contains(id)) {
        res.status = 404;
        return;
      }
      if (!answer.empty()) events_[id].push_back("event: message\ndata: " + answer + "\n\n");
      events_cv_.notify_all();
      res.status = 202;
    });
    threads_.emplace_back([this] { server_->listen_after_bind(); });
    if (as_server_) threads_.emplace_back([this] { as_server_->listen_after_bind(); });
    while (!server_->is_running() || (as_server_ && !as_server_->is_running())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~McpServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    events_cv_.notify_all();
    server_->stop();
    if (as_server_) as_server_->stop();
    for (std::thread& t : threads_) t.join();
  }
  std::string Origin() const { return fmt::format("https://127.0.0.1:{}", port_); }
  std::string Resource() const { return Origin() + "/docs"; }
  // The authorisation server's issuer identifier.
  std::string Issuer() const {
    if (as_server_) return fmt::format("https://127.0.0.1:{}", as_port_);
    return Origin() + IssuerPath();
  }
  // Where the user's browser goes to consent.
  std::string AuthorizePage() const { return Issuer() + "/authorize?"; }
  // The user consents on the authorisation page at `url`: the path of the bot's callback that the
  // page sends the browser back to.
  std::string Consent(const std::string& url) {
    httplib::Params q;
    httplib::detail::parse_query_text(url.substr(url.find('?') + 1), q);
    auto param = [&](const char* k) { return q.count(k) ? q.find(k)->second : std::string(); };
    std::lock_guard lock(mu_);
    challenge = param("code_challenge");
    return "/mcp/oauth/callback?code=code-1&state=" + param("state");
  }
  // From now on the authorisation server's metadata names another token endpoint.
  void MoveTokenEndpoint() {
    std::lock_guard lock(mu_);
    token_endpoint_ = "/token-moved";
  }

  std::mutex mu_;
  std::string registration;
  int registrations = 0;
  std::string challenge;  // the code challenge of the authorisation the test consented to
  std::vector<std::string> token_requests;  // the form bodies sent to the token endpoint, in order
  std::vector<std::string> presented_tokens;  // the Authorization header of each call to /docs

 private:
  // initialize, notifications and tools/list; an event stream when `sse`, else JSON.
  void Rpc(const httplib::Request& req, httplib::Response& res, bool sse) {
    std::string answer;
    if (!Answer(req.body, req.get_header_value("Mcp-Session-Id"), false, res, answer)) return;
    if (answer.empty()) {
      res.status = 202;
    } else if (sse) {
      res.set_content("event: message\ndata: " + answer + "\n\n", "text/event-stream");
    } else {
      res.set_content(answer, "application/json");
    }
  }
  // The JSON-RPC answer to a message ("" for a notification), or false with res's status set
  // when the message is refused. `session` is the Mcp-Session-Id the message came with, which
  // tools/list needs unless the session is the stream's (`streamed`).
  bool Answer(const std::string& body, const std::string& session, bool streamed, httplib::Response& res,
              std::string& answer) {
    auto msg = json::Parse(body);
    if (!msg || !msg->Find("method")) {
      res.status = 400;
      return false;
    }
    std::string method = msg->Find("method")->text();
    if (!msg->Find("id")) return true;
    std::string id = json::WriteCompact(*msg->Find("id"));
    std::string result;
    if (method == "initialize") {
      result = R"J({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"stand-in","version":"1"}})J";
      if (!streamed) res.set_header("Mcp-Session-Id", "session-1");
    } else if (method == "tools/list") {
      if (!streamed && session != "session-1") {
        res.status = 400;
        return false;
      }
      result = R"J({"tools":[{"name":"search","description":"Search the docs","annotations":{"readOnlyHint":true}},)J"
               R"J({"name":"write","description":"Write a page"},{"name":"drop","description":"Drop everything"}]})J";
    } else {
      res.status = 400;
      return false;
    }
    answer = R"J({"jsonrpc":"2.0","id":)J" + id + R"J(,"result":)J" + result + "}";
    return true;
  }

  std::string IssuerPath() const {
    return style_ == McpAuthStyle::kPathForm || style_ == McpAuthStyle::kAnnounced ? "/oauth" : "";
  }
  std::unique_ptr<httplib::SSLServer> Listen(int& port) {
    auto server = std::make_unique<httplib::SSLServer>(cert_.cert.get(), cert_.key.get());
    // Each answer closes its connection. The runtime pools connections and loses a request that
    // it sends on one the server has just closed for idling: a short idle timeout would fail any
    // pause in the bot's calls, and a long one would hold up stop().
    server->set_keep_alive_max_count(1);
    port = server->bind_to_any_port("127.0.0.1");
    return server;
  }

  McpAuthStyle style_;
  std::string token_endpoint_ = "/token";  // under mu_
  // The events each open stream of the older transport has still to send, by stream; under mu_.
  std::condition_variable events_cv_;
  std::map<int, std::deque<std::string>> events_;
  int streams_ = 0;
  bool closing_ = false;
  testsupport::KeyPair cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<httplib::SSLServer> as_server_;  // the authorisation server on another origin
  int port_ = 0;
  int as_port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace plumtide::bottest
