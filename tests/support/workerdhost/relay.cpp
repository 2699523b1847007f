#include "support/workerdhost/relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace plumtide::workerdhost {

namespace {

constexpr int kPollMs = 100;
// How often a connection the bot closed unanswered is opened again (a restart takes seconds).
constexpr int kReplays = 20;

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

Expected<int> ListenLoopback(int& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(fmt::format("workerdhost: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 128) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    close(s);
    return Fail(fmt::format("workerdhost: listen on loopback: {}", why));
  }
  port = ntohs(addr.sin_port);
  return s;
}

Expected<std::unique_ptr<Relay>> Relay::Start(int backend_port) {
  std::unique_ptr<Relay> relay(new Relay());
  auto fd = ListenLoopback(relay->port_);
  if (!fd) return Fail(fd.error());
  relay->listen_fd_ = *fd;
  relay->backend_port_ = backend_port;
  relay->acceptor_ = std::thread([r = relay.get()] { r->Accept(); });
  return relay;
}

Relay::~Relay() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void Relay::Accept() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void Relay::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Relay::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

int Relay::ConnectBackend() {
  std::unique_lock lock(mu_);
  while (held_ && !stopping_) released_.wait_for(lock, std::chrono::milliseconds(kPollMs));
  lock.unlock();
  return ConnectLoopback(backend_port_);
}

void Relay::Serve(int client) {
  std::string sent;  // what the client sent while the bot has not answered yet
  bool answered = false, client_done = false;
  int replays = 0;
  int backend = ConnectBackend();
  char buf[65536];
  while (backend >= 0 && !stopping_) {
    pollfd p[2] = {{client, static_cast<short>(client_done ? 0 : POLLIN), 0}, {backend, POLLIN, 0}};
    int ready = poll(p, 2, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (!client_done && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) {
        client_done = true;
        shutdown(backend, SHUT_WR);
      } else {
        if (!answered) sent.append(buf, static_cast<size_t>(n));
        (void)SendAll(backend, buf, static_cast<size_t>(n));  // a failure shows on the next read
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(backend, buf, sizeof buf);
      if (n > 0) {
        answered = true;
        sent.clear();
        if (!SendAll(client, buf, static_cast<size_t>(n))) break;
        continue;
      }
      close(backend);
      backend = -1;
      // Closed before a byte came back: the stopped workerd never took the request in hand.
      if (answered || ++replays > kReplays) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      backend = ConnectBackend();
      if (backend >= 0 && !SendAll(backend, sent.data(), sent.size())) {
        close(backend);
        backend = -1;
      }
      if (backend >= 0 && client_done) shutdown(backend, SHUT_WR);
    }
  }
  if (backend >= 0) close(backend);
  close(client);
}

}  // namespace plumtide::workerdhost
