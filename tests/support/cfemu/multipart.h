// cpp-httplib's own multipart/form-data parser over a body the emulator already holds: the body
// goes to a private loopback server of the process, whose content reader hands the parts over
// in body order. Safe from any thread; the server starts on first use and lives until exit.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "support/cfemu/emulator.h"

namespace plumtide::cfemu {

Expected<std::vector<FormPart>> ParseMultipartWithHttplib(const std::string& content_type,
                                                          const std::string& body);

}  // namespace plumtide::cfemu
