#include "support/wechatemu/wechat_emu.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/json.h"

namespace plumtide::testing {

namespace {

// `s` as a JSON string.
std::string Quoted(const std::string& s) { return json::WriteCompact(json::Value::String(s)); }

}  // namespace

std::string WeChatEmulator::ImageFor(int n) { return "https://liteapp.example/q/qr-" + std::to_string(n); }

WeChatEmulator::WeChatEmulator(const testsupport::TestCA& ca) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 50 && host_.empty(); ++attempt) {
    std::string ip = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
                     std::to_string(octet(gen));
    testsupport::KeyPair kp = ca.Issue({}, {ip});
    auto server = std::make_unique<httplib::SSLServer>(kp.cert.get(), kp.key.get());
    if (server->bind_to_port(ip, 443)) {
      server_ = std::move(server);
      host_ = ip;
    }
  }
  if (!server_) {
    std::fprintf(stderr, "wechat emulator: cannot listen on port 443 of a loopback address\n");
    std::abort();
  }
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string qrcode = req.get_param_value("qrcode");
    {
      std::unique_lock lock(mu_);
      requests_.push_back({req.path, qrcode, req.get_header_value("iLink-App-ClientVersion")});
      if (req.path == "/ilink/bot/get_qrcode_status") cv_.wait(lock, [this] { return !held_; });
    }
    int status = 200;
    std::string body, location;
    Answer(req.path, qrcode, status, body, location);
    res.status = status;
    if (!location.empty()) res.set_header("Location", location);
    res.set_header("Connection", "close");  // no idle connection keeps the server from stopping
    res.set_content(body, "application/json");
  });
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WeChatEmulator::~WeChatEmulator() {
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void WeChatEmulator::Answer(const std::string& path, const std::string& qrcode, int& status, std::string& body,
                            std::string& location) {
  std::lock_guard lock(mu_);
  for (auto it = replies_.begin(); it != replies_.end(); ++it) {
    if (path.rfind(it->first, 0) == 0) {
      status = it->second.status;
      body = it->second.body;
      location = it->second.location;
      replies_.erase(it);
      return;
    }
  }
  if (path == "/ilink/bot/get_bot_qrcode") {
    std::deque<std::string> answers;
    if (!codes_.empty()) {
      answers.assign(codes_.front().begin(), codes_.front().end());
      codes_.pop_front();
    }
    if (answers.empty()) answers.push_back("wait");
    const int n = ++serial_;
    const std::string id = "qr-" + std::to_string(n);
    issued_.emplace_back(id, std::move(answers));
    body = R"({"ret":0,"qrcode":")" + id + R"(","qrcode_img_content":)" + Quoted(ImageFor(n)) + "}";
    return;
  }
  if (path == "/ilink/bot/get_qrcode_status") {
    for (auto& [id, answers] : issued_) {
      if (id != qrcode) continue;
      std::string state = answers.front();
      if (answers.size() > 1) answers.pop_front();
      body = R"({"ret":0,"status":)" + Quoted(state);
      if (state == "confirmed") {
        const Confirmation& c = confirmation_;
        const std::string base = c.baseURL.empty() ? "https://" + host_ : c.baseURL;
        const std::pair<const char*, std::string> members[] = {
            {"bot_token", c.botToken}, {"baseurl", base}, {"ilink_bot_id", c.botID}, {"ilink_user_id", c.userID}};
        for (const auto& [key, value] : members) {
          if (!value.empty()) body += std::string(",\"") + key + "\":" + Quoted(value);
        }
      }
      body += "}";
      return;
    }
    status = 400;
    body = R"({"ret":-1,"errcode":-14,"errmsg":"unknown qrcode"})";
    return;
  }
  status = 404;
  body = R"({"ret":-1,"errmsg":"not found"})";
}

void WeChatEmulator::ScriptCodes(std::vector<std::vector<std::string>> statuses) {
  std::lock_guard lock(mu_);
  for (auto& s : statuses) codes_.push_back(std::move(s));
}

void WeChatEmulator::SetConfirmation(Confirmation c) {
  std::lock_guard lock(mu_);
  confirmation_ = std::move(c);
}

void WeChatEmulator::ScriptReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_.emplace_back(path, std::move(reply));
}

void WeChatEmulator::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void WeChatEmulator::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<WeChatEmulator::Request> WeChatEmulator::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int WeChatEmulator::StatusPolls() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == "/ilink/bot/get_qrcode_status";
  return n;
}

}  // namespace plumtide::testing
