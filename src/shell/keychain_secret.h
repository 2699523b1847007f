// The system keychain of this platform: Secret Service items (libsecret; gnome-keyring here), one
// per (service, key). A missing item and an unreachable bus or Secret Service are the platform's
// two fixed errors; values over 2,560 bytes and calls on the UI thread are refused. Safe for
// concurrent use: calls are serialised and block until the Secret Service answers.
#pragma once

#include <memory>

#include "platform/keychain.h"

namespace plumtide::shell {

std::shared_ptr<platform::Keychain> NewSecretKeychain();

}  // namespace plumtide::shell
