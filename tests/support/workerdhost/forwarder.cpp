#include "support/workerdhost/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "support/harnessthreads/harness_threads.h"

namespace plumtide::workerdhost {
namespace {

constexpr int kPollMs = 100;  // how often a waiting thread looks at the stop flag

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Writes all of data; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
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

Expected<std::unique_ptr<Forwarder>> Forwarder::Start(int target_port, std::chrono::milliseconds hold) {
  std::unique_ptr<Forwarder> f(new Forwarder());
  f->target_port_ = target_port;
  f->hold_ = hold;
  f->listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  if (f->listen_fd_ < 0 || bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(f->listen_fd_, 64) != 0) {
    return Fail(fmt::format("workerdhost: forwarder cannot listen: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  f->port_ = ntohs(addr.sin_port);
  Forwarder* self = f.get();
  f->acceptor_ = std::thread([self] { self->AcceptLoop(); });
  return f;
}

Forwarder::~Forwarder() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return pumps_ == 0; });
}

void Forwarder::AcceptLoop() {
  testsupport::MarkHarnessThread("fwd-accept");
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++pumps_;
    }
    std::thread([this, client] {
      testsupport::MarkHarnessThread("fwd-pump");
      Pump(client);
      std::lock_guard lock(mu_);
      --pumps_;
      done_.notify_all();
    }).detach();
  }
}

// A connection to the target, asked again every 20 ms while it does not listen; -1 once the
// deadline passed or the forwarder stops.
int Forwarder::Connect(std::chrono::steady_clock::time_point deadline) {
  while (!stop_) {
    if (paused_) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int target = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(target_port_);
    if (connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return target;
    close(target);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// What Retire needs of one connection passed on; guarded by the forwarder's mutex.
struct Forwarder::Link {
  bool awaiting = false;  // the client sent bytes the target has not answered since
  std::chrono::steady_clock::time_point last;  // the last byte moved either way
  bool retired = false;   // pass nothing more on; close
};

void Forwarder::Retire(std::chrono::milliseconds quiet, std::chrono::milliseconds patience,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool busy = false;
    for (const Link* link : links_) {
      const auto still = now - link->last;
      busy = busy || still < quiet || (link->awaiting && still < patience);
    }
    if (!busy || now >= deadline) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  // Marked under the lock that each pump takes before it passes bytes on: nothing reaches the
  // old target after this.
  for (Link* link : links_) link->retired = true;
  done_.wait_until(lock, deadline + std::chrono::seconds(1), [&] {
    return std::none_of(links_.begin(), links_.end(), [](const Link* l) { return l->retired; });
  });
}

void Forwarder::Pump(int client) {
  const auto deadline = std::chrono::steady_clock::now() + hold_;
  int target = Connect(deadline);
  Link link;
  link.last = std::chrono::steady_clock::now();
  const bool passed_on = target >= 0;
  std::list<Link*>::iterator listed;
  if (passed_on) {
    std::lock_guard lock(mu_);
    listed = links_.insert(links_.end(), &link);
  }
  // Until the target sends its first byte, what the client sent is kept: a target that goes
  // away before answering (a workerd on its way out) is replaced and given the same bytes.
  std::string unanswered;
  bool answered = false;
  // A target may answer before it has read the request whole (a body over its limit) and close.
  // Its answer still reaches the client whole; the client's bytes it no longer takes are read
  // and dropped, and the client sees the connection end only after the answer, with no reset
  // while it is still sending, as from a server that closes after answering early.
  bool target_takes = true;
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[65536];
  while (target >= 0 && !stop_ && (open[0] || open[1])) {
    int n = poll(fds, 2, kPollMs);
    if (n < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mu_);
      if (link.retired) break;
    }
    bool failed = false;
    // The target's side first: an answer already there is passed on before anything else.
    for (int i : {1, 0}) {
      if (failed || !open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = recv(fds[i].fd, buf, sizeof buf, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0 && i == 1 && !answered) {
        close(target);
        target = Connect(deadline);
        fds[1] = {target, POLLIN, 0};
        target_takes = target >= 0;
        if (target < 0 || !WriteAll(target, unanswered.data(), unanswered.size())) failed = true;
        break;
      }
      if (k <= 0) {
        open[i] = false;
        fds[i].events = 0;
        shutdown(fds[1 - i].fd, SHUT_WR);
        // The client gone wrong ends the exchange; the target's end after its answer does not.
        if (k < 0 && i == 0) failed = true;
        continue;
      }
      if (i == 0 && !answered) unanswered.append(buf, static_cast<size_t>(k));
      if (i == 1 && !answered) {
        answered = true;
        unanswered.clear();
      }
      const bool pass = i == 1 || (target_takes && open[1]);
      {
        std::lock_guard lock(mu_);
        if (link.retired) {
          failed = true;
          break;
        }
        if (pass) link.awaiting = i == 0;
        link.last = std::chrono::steady_clock::now();
      }
      if (!pass) continue;
      if (!WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(k))) {
        // A target that stopped taking bytes may still have its answer on the way.
        if (i == 0) {
          target_takes = false;
        } else {
          failed = true;
        }
      }
    }
    if (failed) break;
  }
  close(client);
  if (target >= 0) close(target);
  if (passed_on) {
    std::lock_guard lock(mu_);
    links_.erase(listed);
    done_.notify_all();
  }
}

}  // namespace plumtide::workerdhost
