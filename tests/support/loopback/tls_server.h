// A loopback HTTPS server (cpp-httplib) with a certificate from a TestCA, on 127.0.0.1 and an
// ephemeral port. Every request is answered 200 with the text "ok <path>" and recorded with its
// connection and whether its TLS session was resumed. Methods may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback/certs.h"

namespace httplib {
class SSLServer;
}

namespace plumtide::testsupport {

class TlsServer {
 public:
  struct Options {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ips{"127.0.0.1"};
    bool close_connections = false;  // answer with "Connection: close"
  };
  struct Hit {
    std::string method;
    std::string path;
    int connection = 0;  // the client's port: one value per connection
    bool session_reused = false;
  };

  explicit TlsServer(const TestCA& ca) : TlsServer(ca, Options{}) {}
  TlsServer(const TestCA& ca, Options options);
  ~TlsServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "/") const;
  std::vector<Hit> hits() const;

 private:
  Options options_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
  std::set<std::pair<int, int>> connections_;  // (local port, remote port)
};

}  // namespace plumtide::testsupport
