#include "support/telegramemu/telegram_emu.h"

#include <httplib.h>

#include "base/json.h"

namespace plumtide::testing {

namespace {

// `s` as a JSON string.
std::string Quoted(const std::string& s) { return json::WriteCompact(json::Value::String(s)); }

}  // namespace

TelegramEmulator::TelegramEmulator() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
    res.set_header("Connection", "close");  // no idle connection keeps the server from stopping
    if (!scripted_.empty()) {
      Reply r = scripted_.front();
      scripted_.pop_front();
      res.status = r.status;
      res.set_content(r.body, "application/json");
      return;
    }
    const std::string& token = req.matches[1];
    const std::string method = req.matches[2];
    auto bot = bots_.find(token);
    if (bot == bots_.end()) {
      res.status = 401;
      res.set_content(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "application/json");
      return;
    }
    if (method == "getMe" && req.method == "GET") {
      res.set_content(R"({"ok":true,"result":{"id":7000000001,"is_bot":true,"first_name":"Bot","username":)" +
                          Quoted(bot->second.username) + "}}",
                      "application/json");
    } else if (method == "deleteWebhook" && req.method == "POST") {
      if (webhook_failures_ > 0) {
        --webhook_failures_;
        res.status = 500;
        res.set_content(R"({"ok":false,"description":)" + Quoted(webhook_failure_) + "}", "application/json");
        return;
      }
      bot->second.webhook = false;
      res.set_content(R"({"ok":true,"result":true,"description":"Webhook was deleted"})", "application/json");
    } else {
      res.status = 404;
      res.set_content(R"({"ok":false,"error_code":404,"description":"Not Found"})", "application/json");
    }
  };
  server_->Get(R"(/bot([^/]*)/([A-Za-z]+))", handler);
  server_->Post(R"(/bot([^/]*)/([A-Za-z]+))", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TelegramEmulator::~TelegramEmulator() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TelegramEmulator::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TelegramEmulator::AddBot(const std::string& token, const std::string& username) {
  std::lock_guard lock(mu_);
  bots_[token] = Bot{username, true};
}

void TelegramEmulator::Script(Reply reply) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(reply));
}

void TelegramEmulator::FailDeleteWebhook(const std::string& description, int times) {
  std::lock_guard lock(mu_);
  webhook_failure_ = description;
  webhook_failures_ = times;
}

std::vector<TelegramEmulator::Request> TelegramEmulator::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TelegramEmulator::HasWebhook(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = bots_.find(token);
  return it != bots_.end() && it->second.webhook;
}

}  // namespace plumtide::testing
