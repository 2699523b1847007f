// A client against the emulator with one account, waits recorded instead of slept, and small
// builders for live bindings.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloudflare/client.h"
#include "support/cfemu/emulator.h"
#include "support/cfemu/workers.h"

namespace plumtide::cloudflare::testing {

inline const std::string kAccount = "0123456789abcdef0123456789abcdef";
inline const std::string kWorker = "plumtide-bot";

// A text that does not parse fails the test without stopping it, and the caller then gets a
// default json::Value.
inline json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    emu.AddAccount(kAccount, "Main");
    client = newClient([this](const Context&) -> Expected<std::string> { return emu.token(); },
                       "0.1.8", emu.BaseURL(), nullptr,
                       [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
                         std::lock_guard lock(mu);
                         // The wait is recorded ahead of the context check, so a cancelled wait
                         // still counts in Waits().
                         waits.push_back(d);
                         if (Error e = ctx.Err()) return Fail(e);
                         return Ok();
                       });
  }

  domain::Target target{kAccount, kWorker};

  // The requests so far with this method whose path ends with suffix.
  size_t Sent(const std::string& method, const std::string& suffix) const {
    size_t n = 0;
    for (const auto& r : emu.Log()) {
      // The size test must come first: with a path shorter than suffix, the unsigned subtraction
      // below would wrap round and compare would throw.
      if (r.method == method && r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++n;
      }
    }
    return n;
  }
  size_t Waits() {
    std::lock_guard lock(mu);
    return waits.size();
  }

  // Members are destroyed in reverse order, so client lets go first, while emu, mu and waits,
  // which its callbacks reach through this, still exist.
  cfemu::Emulator emu;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::shared_ptr<Client> client;
};

}  // namespace plumtide::cloudflare::testing
