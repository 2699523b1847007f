// A loopback stand-in for the WeChat iLink QR-code login: HTTPS with a certificate of a test CA
// on port 443 of a loopback address picked for it (127.x.y.z), so that its origin passes the
// same trust test as the real service when the tests take that address as the registered
// domain. Logins are scripted as QR codes, each with the statuses its polls answer (the last
// one repeats); single answers can be replaced; status answers can be held back. Every request
// is logged. All members may be called from the test thread while requests arrive.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback/certs.h"

namespace httplib {
class SSLServer;
}

namespace plumtide::testing {

class WeChatEmulator {
 public:
  struct Request {
    std::string path;
    std::string qrcode;         // the "qrcode" query member of a status poll
    std::string clientVersion;  // the "iLink-App-ClientVersion" header
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // a "Location" header when set
  };
  // The members a confirmed status carries; empty ones are left out.
  struct Confirmation {
    std::string botToken = "wx-bot-token-0123456789abcdef";
    std::string baseURL;  // default: the emulator's origin
    std::string botID = "bot-4711@im.bot";
    std::string userID = "owner-0815@im.wechat";
  };

  explicit WeChatEmulator(const testsupport::TestCA& ca);
  ~WeChatEmulator();
  WeChatEmulator(const WeChatEmulator&) = delete;
  WeChatEmulator& operator=(const WeChatEmulator&) = delete;

  const std::string& Host() const { return host_; }  // "127.x.y.z": the tests' registered domain
  std::string Origin() const { return "https://" + host_; }

  // The QR codes of the next logins, in order: each code's poll answers (the last repeats).
  void ScriptCodes(std::vector<std::vector<std::string>> statuses);
  void SetConfirmation(Confirmation c);
  // The next answer to a path beginning with `path` is this one.
  void ScriptReply(const std::string& path, Reply reply);
  // While held, status polls are logged at once but answered only after Release().
  void Hold();
  void Release();

  std::vector<Request> Requests() const;
  int StatusPolls() const;
  // The image content the page draws for QR code n (1-based).
  static std::string ImageFor(int n);

 private:
  void Answer(const std::string& path, const std::string& qrcode, int& status, std::string& body,
              std::string& location);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::string host_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<std::vector<std::string>> codes_;
  std::vector<std::pair<std::string, std::deque<std::string>>> issued_;  // code id -> remaining answers
  int serial_ = 0;
  Confirmation confirmation_;
  std::vector<std::pair<std::string, Reply>> replies_;
  std::vector<Request> requests_;
};

}  // namespace plumtide::testing
