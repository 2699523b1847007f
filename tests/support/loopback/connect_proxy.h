// A loopback HTTP proxy that serves only CONNECT tunnels, to targets on 127.0.0.1, ::1 or
// localhost; other requests get 405 and other targets 403. It records every CONNECT target.
// Methods may be called from any thread; the destructor ends every open tunnel.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plumtide::testsupport {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // "host:port" of each CONNECT request, in order.
  std::vector<std::string> targets() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> targets_;
};

}  // namespace plumtide::testsupport
