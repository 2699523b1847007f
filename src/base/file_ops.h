// The system calls with which the program replaces a file atomically (write, fsync, close,
// rename; a folder is flushed with fsync and close too). Every atomic replace goes through this
// one table, so tests can watch the order of the calls. The table is the system's own unless a
// test installs another, which it does before it starts any thread that writes files.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plumtide::files {

struct FileOps {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The table in use.
const FileOps& Ops();

namespace testing {
// Installs `ops` and gives back the table it replaces.
FileOps SetOps(const FileOps& ops);
}  // namespace testing

}  // namespace plumtide::files
