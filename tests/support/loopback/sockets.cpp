#include "support/loopback/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace plumtide::testsupport {

namespace {

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

}  // namespace

int FindConnectionSocket(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* ent = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(ent->d_name, &end, 10);
    if (*end != 0 || end == ent->d_name) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

void ResetConnection(int fd) {
  if (fd < 0) return;
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  // Replacing the descriptor closes the connection (with a reset, given the linger setting)
  // while the number stays owned by the server.
  int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare >= 0) {
    dup2(spare, fd);
    close(spare);
  }
}

void CloseConnection(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace plumtide::testsupport

// Under ThreadSanitizer: cpp-httplib comes as a prebuilt library whose inner synchronisation
// (reference counts of the standard library compiled into it) the sanitizer cannot see, so its
// own threads look racy. Reports whose stacks run through it are left out; the clients under
// test never run inside it.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
