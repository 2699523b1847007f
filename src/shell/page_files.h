// Serving the embedded page: which file answers a request path, with which content type and
// security headers. Pure functions over a read-only tree; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/filetree.h"

namespace plumtide::shell {

// The page's Content-Security-Policy: only its own files, no inline scripts, no frames, no
// plug-ins, no form posts. PageCSPFor gives the policy of one HTML file of the page.
inline constexpr std::string_view kPageCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct PageFile {
  std::string_view body;  // lives as long as the tree
  std::string content_type;
};

// The file for a request path ("/", "/index.html", "/assets/x.js"; a query or fragment is
// ignored). "/" and paths of folders answer index.html; a missing file or a path that climbs
// out of the tree gives nullopt.
std::optional<PageFile> FindPageFile(const base::FileTree& tree, std::string_view request_path);

std::string ContentTypeFor(std::string_view path);

// kPageCSP with each inline script of `html` (a <script> element without src, as the page's
// build wrote it) allowed by the SHA-256 of its text, so those scripts and no others run.
std::string PageCSPFor(std::string_view html);

}  // namespace plumtide::shell
