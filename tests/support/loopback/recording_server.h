// A loopback server (cpp-httplib, plain http, or https with a certificate of a TestCA) on
// 127.0.0.1 and an ephemeral port: every request is recorded with its headers and answered as the
// test says (200 "ok" by default, or a redirect to a given location). The plain one stands where
// a secret must never arrive. Methods may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback/certs.h"

namespace httplib {
class Server;
}

namespace plumtide::testsupport {

class RecordingServer {
 public:
  struct Hit {
    std::string method;
    std::string path;
    std::string target;  // the request line's target: the path with its query, as sent
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string Header(const std::string& lower_name) const;
  };

  // Plain http without a CA, https with a certificate for 127.0.0.1 and localhost from it.
  explicit RecordingServer(const TestCA* tls = nullptr);
  ~RecordingServer();

  int port() const { return port_; }
  // "http://" or "https://", host ("127.0.0.1" or "localhost"), ":<port>" and path.
  std::string URL(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  // Answers requests for `path` from now on with `status` and a Location header (status 0:
  // with 200 again).
  void Redirect(std::string path, int status, std::string location);
  std::vector<Hit> hits() const;
  void Clear();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  bool tls_ = false;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
  std::string redirect_path_;
  int redirect_status_ = 0;
  std::string location_;
};

}  // namespace plumtide::testsupport
