#include "shell/keychain_secret.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "base/text.h"

namespace plumtide::shell {
namespace {

using platform::ErrKeychainItemNotFound;
using platform::ErrKeychainUnavailable;

const SecretSchema kSchema = {"com.plumtide.bot.Credential",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

Error Unavailable(std::string_view detail) {
  return WithCause(fmt::format("{}: {}", ErrKeychainUnavailable.Text(), detail), ErrKeychainUnavailable);
}

// The failures that mean nobody answers on the bus for the Secret Service.
bool MeansNoKeychain(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

// Takes the error.
Error FromGError(std::string_view op, GError* error) {
  std::string message = error->message != nullptr ? error->message : "unknown failure";
  bool no_keychain = MeansNoKeychain(error);
  g_error_free(error);
  if (no_keychain) return Unavailable(message);
  return NewError(fmt::format("keychain: {}: {}", op, message));
}

Status CheckAddress(std::string_view service, std::string_view key) {
  if (g_main_context_is_owner(g_main_context_default())) {
    return Fail("keychain: called on the UI thread");
  }
  for (std::string_view part : {service, key}) {
    if (part.find('\0') != std::string_view::npos || !text::ValidUTF8(part)) {
      return Fail("keychain: service and key must be UTF-8 text without NUL");
    }
  }
  // libsecret would try to start a bus of its own; without one there is no keychain.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return Fail(Unavailable(message));
  }
  bool closed = g_dbus_connection_is_closed(bus);
  g_object_unref(bus);
  if (closed) return Fail(Unavailable("the session bus connection is closed"));
  return Ok();
}

// libsecret answers "nothing found" both when no item matches and when the matches are in a
// locked collection whose unlock was dismissed or could not be asked for. A search that does
// not unlock still lists locked items, so it tells the two apart: a locked match is a failure
// of the keychain, never a missing item.
Status RefuseLockedMatch(std::string_view op, const std::string& service, const std::string& key) {
  GError* error = nullptr;
  GList* found = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             service.c_str(), "key", key.c_str(), nullptr);
  if (error != nullptr) {
    g_list_free_full(found, g_object_unref);
    return Fail(FromGError(op, error));
  }
  const bool any = found != nullptr;
  g_list_free_full(found, g_object_unref);
  if (any) return Fail(fmt::format("keychain: {}: keychain locked", op));
  return Ok();
}

class SecretKeychain final : public platform::Keychain {
 public:
  Expected<std::string> Get(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto ok = CheckAddress(service, key); !ok) return Fail(ok.error());
    std::string s(service), k(key);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", s.c_str(),
                                                            "key", k.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return Fail(FromGError("read item", error));
    }
    if (value == nullptr) {
      if (auto open = RefuseLockedMatch("read item", s, k); !open) return Fail(open.error());
      return Fail(ErrKeychainItemNotFound);
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string out(data, length);
    secret_value_unref(value);
    return out;
  }

  Status Set(std::string_view service, std::string_view key, std::string_view value) override {
    if (value.size() > platform::kKeychainValueLimit) {
      return Fail(fmt::format("keychain: value is {} bytes, more than {}", value.size(),
                              platform::kKeychainValueLimit));
    }
    std::lock_guard lock(mu_);
    if (auto ok = CheckAddress(service, key); !ok) return ok;
    std::string s(service), k(key);
    std::string label = fmt::format("{} {}", s, k);
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
                                          &error, "service", s.c_str(), "key", k.c_str(), nullptr);
    secret_value_unref(secret);
    if (error != nullptr) return Fail(FromGError("write item", error));
    if (!stored) return Fail("keychain: write item: the secret service refused it");
    return Ok();
  }

  Status Delete(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto ok = CheckAddress(service, key); !ok) return ok;
    std::string s(service), k(key);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "key",
                                                  k.c_str(), nullptr);
    if (error != nullptr) return Fail(FromGError("delete item", error));
    if (!removed) {
      if (auto open = RefuseLockedMatch("delete item", s, k); !open) return open;
      return Fail(ErrKeychainItemNotFound);
    }
    return Ok();
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<platform::Keychain> NewSecretKeychain() { return std::make_shared<SecretKeychain>(); }

}  // namespace plumtide::shell
