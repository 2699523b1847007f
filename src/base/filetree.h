// Read-only file trees: the trees laid into the program at build time (cmake/Embed.cmake) and
// in-memory trees for tests. Paths are relative, "/"-separated ("bundle/manifest.json"). A tree
// never changes after it is made, so it may be read from any thread.
//
// A tree embedded with `plumtide_embed(NAME x DIR d)` (cmake/Embed.cmake) is reached through a
// function that its user declares itself and links with plumtide_embed_x:
//   namespace plumtide::embedded { const base::FileTree& x(); }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumtide::base {

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file's bytes; nullopt when there is no such file. The view lives as long as the tree.
  virtual std::optional<std::string_view> Read(std::string_view path) const = 0;
  // Every file path, sorted by bytes.
  virtual std::vector<std::string> Paths() const = 0;
  // The names of the files directly inside the folder `dir` ("" or "/" for the root; a trailing
  // "/" is allowed), sorted by bytes. Files of subfolders are not listed.
  std::vector<std::string> List(std::string_view dir) const;
};

class MemoryFileTree final : public FileTree {
 public:
  MemoryFileTree() = default;
  explicit MemoryFileTree(const std::map<std::string, std::string>& files)
      : files_(files.begin(), files.end()) {}
  void Put(std::string path, std::string data) { files_[std::move(path)] = std::move(data); }
  std::optional<std::string_view> Read(std::string_view path) const override;
  std::vector<std::string> Paths() const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// A tree over static data (what the embedding generator emits); files sorted by path.
struct StaticFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

class StaticFileTree final : public FileTree {
 public:
  StaticFileTree(const StaticFile* files, size_t count) : files_(files), count_(count) {}
  std::optional<std::string_view> Read(std::string_view path) const override;
  std::vector<std::string> Paths() const override;

 private:
  const StaticFile* files_;  // sorted by path
  size_t count_;
};

}  // namespace plumtide::base
