// Resident memory of one process by mapping, read from /proc/<pid>/smaps, for the start bench's
// breakdown: where one program's memory sits next to another's. Mappings are named by the file's
// base name ("libLLVM-15.so.1"), the kernel's name ("[heap]", "[stack]") or a kind ("[anon]",
// "memfd", "sysv-shm"). Plain functions over /proc; call them from one thread.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

// kB by smaps field, for the fields the breakdown prints.
struct MappingMemory {
  long rss = 0, pss = 0, private_dirty = 0, anonymous = 0;
  MappingMemory& operator+=(const MappingMemory& o) {
    rss += o.rss, pss += o.pss, private_dirty += o.private_dirty, anonymous += o.anonymous;
    return *this;
  }
};

using MemoryByMapping = std::map<std::string, MappingMemory>;

inline std::string MappingName(std::string path) {
  if (path.empty()) return "[anon]";
  if (path.front() == '[') return path;
  if (path.rfind("/memfd:", 0) == 0) return "memfd";
  if (path.rfind("/SYSV", 0) == 0) return "sysv-shm";
  if (const auto deleted = path.find(" (deleted)"); deleted != std::string::npos) path.erase(deleted);
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty map when the process has gone.
inline MemoryByMapping ReadMemoryByMapping(pid_t pid) {
  MemoryByMapping out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  MappingMemory* current = nullptr;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {  // "start-end perms offset dev inode [path]"
      std::string perms, offset, dev, inode, path;
      in >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, path);
      current = &out[MappingName(path)];
      continue;
    }
    if (!current) continue;
    long kb = 0;
    in >> kb;
    if (first == "Rss:") current->rss += kb;
    else if (first == "Pss:") current->pss += kb;
    else if (first == "Private_Dirty:") current->private_dirty += kb;
    else if (first == "Anonymous:") current->anonymous += kb;
  }
  return out;
}

inline MappingMemory Total(const MemoryByMapping& maps) {
  MappingMemory sum;
  for (const auto& [name, m] : maps) sum += m;
  return sum;
}

}  // namespace bench
