// A test fixture with a Cloudflare API emulator and a client of the default transport.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http/client.h"
#include "support/cfemu/emulator.h"

namespace plumtide::http {

class EmulatorFixture : public ::testing::Test {
 protected:
  // A GET of an API path with the emulator's token.
  Request Get(const std::string& path) {
    Request r;
    r.url = emu.BaseURL() + path;
    r.headers.Set("Authorization", "Bearer " + emu.token());
    return r;
  }

  // The connections the logged requests came on.
  std::set<int> Connections() {
    std::set<int> ids;
    for (const auto& r : emu.Log()) ids.insert(r.connection);
    return ids;
  }

  cfemu::Emulator emu;
  Client client;
};

}  // namespace plumtide::http
