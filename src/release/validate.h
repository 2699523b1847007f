// The value checks of a strictly decoded manifest: format versions, upload size, resource
// template, migration history, upgrade rule, and the file list against the modules byte for
// byte. The first failed check gives its error. Pure functions (the patterns are compiled once,
// thread-safely), safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/manifest.h"

namespace plumtide::release {

// Module path -> module bytes.
using ModuleMap = std::map<std::string, std::string, std::less<>>;

inline constexpr int64_t kMaxCompressedSize = 3'000'000;
inline constexpr int64_t kMaxFileSize = 33'554'432;
inline constexpr int64_t kMaxTotalSize = 67'108'864;

Status ValidateManifest(const Manifest& manifest, const ModuleMap& modules);

// The portable relative path rules every module path and the entrypoint follow.
Status CheckRelativePath(std::string_view path);

// The key under which two paths collide: NFC, then lower case (invalid UTF-8 reads as U+FFFD).
std::string PathComparisonKey(std::string_view path);

}  // namespace plumtide::release
