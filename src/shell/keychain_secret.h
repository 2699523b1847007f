// The system keychain of this platform: items of the Secret Service (libsecret; gnome-keyring on
// these machines), one per (service, key). Reports a missing item and an unreachable session bus
// or Secret Service with the platform's two fixed errors, refuses values over 2,560 bytes, and
// refuses to run on the UI thread (the thread that owns GLib's default main context). Safe for
// concurrent use; calls are serialised and block until the Secret Service answers.
#pragma once

#include <memory>

#include "platform/keychain.h"

namespace plumtide::shell {

std::shared_ptr<platform::Keychain> NewSecretKeychain();

}  // namespace plumtide::shell
