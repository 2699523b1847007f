// A stand-in of MCP servers on loopback https for the bot's MCP routes (MCP servers are outside
// services): one at /docs that needs OAuth (its authorisation server is the same origin) and one
// at /plain that needs an API key header; both offer three tools. The test reads and sets what
// the authorisation saw under mu_.
#pragma once

#include <httplib.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "support/loopback/certs.h"

namespace plumtide::bottest {

inline const std::string kApiKey = "mcp-api-key-value-0123456789";

class McpServer {
 public:
  explicit McpServer(const testsupport::TestCA& ca) {
    testsupport::KeyPair kp = ca.Issue({"localhost"}, {"127.0.0.1"});
    cert_ = kp;
    server_ = std::make_unique<httplib::SSLServer>(cert_.cert.get(), cert_.key.get());
    server_->set_keep_alive_timeout(1);  // the runtime keeps connections open; stop() waits for them
    port_ = server_->bind_to_any_port("127.0.0.1");
    server_->Get("/.well-known/oauth-protected-resource", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"J({{"resource":"{0}/docs","authorization_servers":["{0}"]}})J", Origin()), "application/json");
    });
    server_->Get("/.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"J({{"issuer":"{0}","authorization_endpoint":"{0}/authorize","token_endpoint":"{0}/token",)J"
                                  R"J("registration_endpoint":"{0}/register","code_challenge_methods_supported":["S256"]}})J",
                                  Origin()),
                      "application/json");
    });
    server_->Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      registration = req.body;
      res.status = 201;
      res.set_content(R"J({"client_id":"client-1"})J", "application/json");
    });
    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      token_requests.push_back(req.body);
      bool ok = req.get_param_value("grant_type") == "authorization_code" && req.get_param_value("code") == "code-1" &&
                req.get_param_value("client_id") == "client-1" && !challenge.empty() &&
                encoding::Base64URLEncode(encoding::Sha256(req.get_param_value("code_verifier"))) == challenge;
      if (!ok) {
        res.status = 400;
        res.set_content(R"J({"error":"invalid_grant"})J", "application/json");
        return;
      }
      res.set_content(R"J({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})J",
                      "application/json");
    });
    server_->Post("/docs", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer at-1") {
        res.status = 401;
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
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~McpServer() {
    server_->stop();
    thread_.join();
  }
  std::string Origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

  std::mutex mu_;
  std::string registration;
  std::string challenge;  // the code challenge of the authorisation the test consented to
  std::vector<std::string> token_requests;  // the form bodies sent to /token, in order

 private:
  // initialize, notifications and tools/list; an event stream when `sse`, else JSON.
  void Rpc(const httplib::Request& req, httplib::Response& res, bool sse) {
    auto msg = json::Parse(req.body);
    if (!msg || !msg->Find("method")) {
      res.status = 400;
      return;
    }
    std::string method = msg->Find("method")->text();
    if (!msg->Find("id")) {
      res.status = 202;
      return;
    }
    std::string id = json::WriteCompact(*msg->Find("id"));
    std::string result;
    if (method == "initialize") {
      result = R"J({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"stand-in","version":"1"}})J";
      res.set_header("Mcp-Session-Id", "session-1");
    } else if (method == "tools/list") {
      if (req.get_header_value("Mcp-Session-Id") != "session-1") {
        res.status = 400;
        return;
      }
      result = R"J({"tools":[{"name":"search","description":"Search the docs","annotations":{"readOnlyHint":true}},)J"
               R"J({"name":"write","description":"Write a page"},{"name":"drop","description":"Drop everything"}]})J";
    } else {
      res.status = 400;
      return;
    }
    std::string answer = R"J({"jsonrpc":"2.0","id":)J" + id + R"J(,"result":)J" + result + "}";
    if (sse) {
      res.set_content("event: message\ndata: " + answer + "\n\n", "text/event-stream");
    } else {
      res.set_content(answer, "application/json");
    }
  }

  testsupport::KeyPair cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace plumtide::bottest
