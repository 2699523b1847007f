/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads a CONNECT
 * request, dials the target and copies bytes both ways until one side ends. The stop pipe is part
 * of the polls of the acceptor and the tunnels: the destructor writes one byte that nobody reads,
 * so the pipe stays readable and wakes them all. mu_ guards the thread list and the recorded
 * targets, which the acceptor, the tunnels and callers share.
 */
#include "support/loopback/connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace plumtide::testsupport {

namespace {

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would by default kill the process.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void Reply(int fd, const char* status) {
  std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  SendAll(fd, text.data(), text.size());
}

int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Tries the resolved addresses in turn, so a name with several of them connects if one accepts.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back below.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 64) != 0) {
    std::perror("connect proxy: listen");
    std::abort();
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  char c = 1;
  (void)!write(stop_pipe_[1], &c, 1);
  // The acceptor goes first, so no tunnel can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mu_);
    tunnels.swap(tunnels_);
  }
  // Joined without mu_, since a tunnel may still need it to record its target.
  for (auto& t : tunnels) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    tunnels_.emplace_back([this, client] { Serve(client); });
  }
}

void ConnectProxy::Serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0 || fds[1].revents) {
      close(client);
      return;
    }
    ssize_t n = recv(client, buf, sizeof(buf), 0);
    if (n <= 0 || head.size() > 65536) {
      close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n") + 4;
  // Bytes the client sent right behind the head already belong to the tunnel and are forwarded
  // once it is open.
  std::string rest = head.substr(end);
  std::string line = head.substr(0, head.find("\r\n"));
  // "CONNECT host:port HTTP/1.1"
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, giving the 13 characters from
  // 8.
  std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  if (method != "CONNECT") {
    Reply(client, "405 Method Not Allowed");
    close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the host check, so refused targets are listed too.
    targets_.push_back(target);
  }
  std::string host, port;
  // The last colon splits off the port even for IPv6: "[::1]:443" gives "[::1]" and "443", and the
  // brackets are then removed.
  size_t colon = target.rfind(':');
  if (colon != std::string::npos) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    Reply(client, "403 Forbidden");
    close(client);
    return;
  }
  int upstream = Dial(host, port);
  if (upstream < 0) {
    Reply(client, "502 Bad Gateway");
    close(client);
    return;
  }
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!SendAll(client, ok, sizeof(ok) - 1) || (!rest.empty() && !SendAll(upstream, rest.data(), rest.size()))) {
    close(client);
    close(upstream);
    return;
  }
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Any event counts, since a hangup or error also shows up in recv as zero or a negative
      // result.
      if (!fds[i].revents) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || !SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  close(client);
  close(upstream);
}

}  // namespace plumtide::testsupport
