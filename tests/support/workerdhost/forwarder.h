// A TCP forwarder on a loopback port of its own to another loopback port, for a server that is
// restarted behind a fixed address: a connection that arrives while nothing listens on the
// target is held (the target asked again every 20 ms) until it accepts, for at most `hold`,
// instead of being refused, and one the target drops before answering anything is sent again
// to the next target. Bytes pass unchanged both ways (TLS stays end to end). Its threads
// end with the object; nothing of it is called from outside after Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace plumtide::workerdhost {

class Forwarder {
 public:
  static Expected<std::unique_ptr<Forwarder>> Start(int target_port, std::chrono::milliseconds hold);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int port() const { return port_; }
  // While paused, new connections are held and not passed on (the target is being replaced);
  // those already passed on go on.
  void Pause(bool paused) { paused_ = paused; }

 private:
  Forwarder() = default;
  void AcceptLoop();
  int Connect(std::chrono::steady_clock::time_point deadline);
  void Pump(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  int target_port_ = 0;
  std::chrono::milliseconds hold_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable done_;
  int pumps_ = 0;  // connections being forwarded, each on a thread of its own
};

}  // namespace plumtide::workerdhost
