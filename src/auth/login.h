// One browser sign-in attempt as its driver sees it: the address to open, the wait for the
// browser's callback (code exchange and account listing included), the completion for the chosen
// account and the cancel. Cancel may be called from any thread, any number of times; Complete is
// meant to follow a Wait that gave accounts (before that it answers AUTH_NOT_CONNECTED).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace plumtide::auth {

struct Account {
  std::string ID;
  std::string Name;
};

struct LoginResult {
  std::vector<Account> Accounts;  // in the order of the account listing
};

class LoginSession {
 public:
  virtual ~LoginSession() = default;
  virtual std::string AuthURL() const = 0;
  virtual Expected<LoginResult> Wait(const Context& ctx) = 0;
  virtual Status Complete(const Context& ctx, const std::string& account_id) = 0;
  // Stops the attempt and frees its callback port before it returns; later calls do nothing.
  virtual void Cancel() = 0;
};

}  // namespace plumtide::auth
