// Running the system's proxy settings command with a time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "netproxy/proxy.h"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace plumtide::netproxy {

namespace {

// The standard output of `command --proxy`, or none when it cannot run, fails or takes longer
// than the limit (then it is killed).
std::optional<std::string> Run(const std::string& command, std::chrono::milliseconds limit) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the adddup2 copy on its standard output
  // does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(command.c_str()), const_cast<char*>("--proxy"), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, command.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report end of output after the child
  // exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string output;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round, so neither interruptions nor a slow trickle of output extends the
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      if (n < 0) break;
      continue;
    }
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output
    output.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  // The kill comes before waitpid, which would otherwise block for as long as the slow child keeps
  // running.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output from a failed or killed command is discarded whole, so half a settings list is not
  // parsed as if it were complete.
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

Settings readScutilSettings(const std::string& command) {
  auto output = Run(command, std::chrono::seconds(2));
  if (!output) return {};
  return ParseScutil(*output);
}

}  // namespace plumtide::netproxy
