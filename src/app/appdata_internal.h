// Internals shared by the application-data stores, and a seam for crash tests of
// writeFileAtomic: when set, the hook runs after the temporary file has been written, flushed
// and closed and before it is renamed into place. Set it only in a test process before any
// writer runs.
#pragma once

#include <filesystem>
#include <string>

namespace plumtide::app {

// A random run of decimal digits for names of temporary and probe files.
std::string RandomDigits();

namespace testing {
extern void (*before_replace_hook)(const std::filesystem::path& temporary);
}  // namespace testing

}  // namespace plumtide::app
