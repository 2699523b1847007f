// A loopback stand-in for the Telegram Bot API on 127.0.0.1 (plain HTTP, ephemeral port): bots
// by token answer getMe and deleteWebhook as the real API does, unknown tokens get 401
// Unauthorized, and the next answers can be replaced by scripted ones. Every request is logged.
// All members may be called from the test thread while requests arrive.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace plumtide::testing {

class TelegramEmulator {
 public:
  struct Request {
    std::string method;
    std::string path;  // "/bot<token>/<method>"
    std::string contentType;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  TelegramEmulator();
  ~TelegramEmulator();
  TelegramEmulator(const TelegramEmulator&) = delete;
  TelegramEmulator& operator=(const TelegramEmulator&) = delete;

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"

  // A bot the API knows, with a webhook set.
  void AddBot(const std::string& token, const std::string& username);
  // The next answer, whatever the request, is this one.
  void Script(Reply reply);
  // The next deleteWebhook calls fail with 500 and this description.
  void FailDeleteWebhook(const std::string& description, int times = 1);

  std::vector<Request> Requests() const;
  // Whether the bot of `token` still has a webhook.
  bool HasWebhook(const std::string& token) const;

 private:
  struct Bot {
    std::string username;
    bool webhook = true;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Bot> bots_;
  std::deque<Reply> scripted_;
  std::string webhook_failure_;
  int webhook_failures_ = 0;
  std::vector<Request> requests_;
};

}  // namespace plumtide::testing
