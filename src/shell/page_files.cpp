#include "shell/page_files.h"

#include "base/text.h"

namespace plumtide::shell {

std::string ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".wasm", "application/wasm"},          {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const Type& t : kTypes) {
    if (text::HasSuffix(path, t.ext)) return std::string(t.type);
  }
  return "application/octet-stream";
}

std::optional<PageFile> FindPageFile(const base::FileTree& tree, std::string_view request_path) {
  std::string_view path = request_path;
  if (size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const std::string& part : text::Split(path, '/')) {
    if (part == ".." || part == "." || part.find('\\') != std::string::npos || part.find('%') != std::string::npos) {
      return std::nullopt;
    }
  }
  std::string file(path);
  if (file.empty() || file.back() == '/') file += "index.html";
  auto body = tree.Read(file);
  if (!body) {
    auto index = tree.Read(file + "/index.html");
    if (!index) return std::nullopt;
    return PageFile{*index, ContentTypeFor("index.html")};
  }
  return PageFile{*body, ContentTypeFor(file)};
}

}  // namespace plumtide::shell
