// A TCP relay on loopback from the bot's public port to the port that workerd serves on, so
// that a restart of workerd looks to a client like a new version going live behind a deployed
// Worker's address. workerd lets requests in flight finish when it is stopped, but closes a
// connection it accepted and has read no request on yet; such a connection, closed before the
// bot sent a byte, is opened again to the next workerd and what the client sent is replayed.
// Around a restart the relay is held: new connections wait before they reach workerd, so none
// is taken in by a workerd about to stop. Start and the destructor belong to one thread; Hold
// and Release may come from any thread; the relay's own threads do the rest.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace plumtide::workerdhost {

class Relay {
 public:
  // Listens on a free loopback port and relays each connection to `backend_port`.
  static Expected<std::unique_ptr<Relay>> Start(int backend_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // New connections wait, from now until Release, before they are passed on.
  void Hold();
  void Release();

 private:
  Relay() = default;
  void Accept();
  void Serve(int client);
  int ConnectBackend();  // once the relay is not held; -1 on failure

  int listen_fd_ = -1;
  int port_ = 0;
  int backend_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<std::thread> connections_;
};

// A listening socket on a free loopback port (kept from child processes); sets `port`.
Expected<int> ListenLoopback(int& port);

}  // namespace plumtide::workerdhost
