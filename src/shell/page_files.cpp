#include "shell/page_files.h"

#include "base/encoding.h"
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

std::string PageCSPFor(std::string_view html) {
  const std::string lower = text::ToLowerASCII(html);
  std::string sources;
  for (size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    size_t open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    char after = lower[at + 7];
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r') continue;
    std::string_view attributes = std::string_view(lower).substr(at + 7, open_end - at - 7);
    size_t close = lower.find("</script>", open_end);
    if (close == std::string::npos) break;
    if (attributes.find("src") == std::string_view::npos) {
      std::string_view script = html.substr(open_end + 1, close - open_end - 1);
      sources += " 'sha256-" + encoding::Base64Encode(encoding::Sha256(script)) + "'";
    }
    at = close;
  }
  std::string csp(kPageCSP);
  if (!sources.empty()) {
    constexpr std::string_view kScripts = "script-src 'self'";
    csp.insert(csp.find(kScripts) + kScripts.size(), sources);
  }
  return csp;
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
