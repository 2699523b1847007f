// The wait for the bot's administration interface after a new version carrying its token went
// live: Info, again and again, until the interface answers or the ready timeout has passed. Runs
// on the caller's thread; WaitOptions is a plain value.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "botadmin/client.h"

namespace plumtide::botadmin {

inline constexpr std::chrono::seconds kDefaultReadyTimeout{60};

struct WaitOptions {
  std::chrono::milliseconds ReadyTimeout{0};  // 0 or less: kDefaultReadyTimeout

  std::chrono::milliseconds readyTimeout() const;
  // readyTimeout() / 10, within 10 ms to 2 s.
  std::chrono::milliseconds pollInterval() const;
};

// Waits until the bot's interface answers: Info succeeds, or the bot refuses the token or asks
// for a lease (answers too: those are dealt with later). BACKUP_INVALID and ADMIN_UNAVAILABLE
// answers and failures of the network itself are tried again every pollInterval() until
// readyTimeout() has passed, then the last one is the result; any other failure is the result at
// once, and an ended ctx gives its own error.
Status WaitForAdmin(const Context& ctx, const Client& client, const WaitOptions& options);

}  // namespace plumtide::botadmin
