// PlumTide Bot: start-up over this platform's window shell.
#include "base/heap.h"
#include "shell/keychain_secret.h"
#include "shell/shell.h"
#include "startup.h"

namespace plumtide::embedded {
const base::FileTree& frontend();
}  // namespace plumtide::embedded

int main(int argc, char** argv) {
  plumtide::base::KeepFreedHeap();
  plumtide::startup::Settings settings;
  settings.production_marker = PLUMTIDE_PRODUCTION_MARKER;
  settings.telemetry_url = PLUMTIDE_TELEMETRY_URL;
  settings.update_host = PLUMTIDE_UPDATE_HOST;
  settings.update_public_key = PLUMTIDE_UPDATE_PUBLIC_KEY;
  settings.page = &plumtide::embedded::frontend();
  settings.keychain = plumtide::shell::NewSecretKeychain();
  return plumtide::startup::Run(plumtide::shell::Shell::Get(), std::move(settings), argc, argv);
}
