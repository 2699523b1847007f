// Where the system proxy settings come from on each platform.
#include "netproxy/proxy.h"

#ifndef __APPLE__
#include <gio/gio.h>
#endif

namespace plumtide::netproxy {

#ifdef __APPLE__

Settings readSystemSettings() { return readScutilSettings("/usr/sbin/scutil"); }

#else

namespace {

// "host:port" of one GSettings child ("http", "https", "socks"), or none.
std::optional<std::string> Child(GSettings* proxy, const char* name, const char* scheme) {
  GSettings* child = g_settings_get_child(proxy, name);
  if (!child) return std::nullopt;
  gchar* host = g_settings_get_string(child, "host");
  int port = g_settings_get_int(child, "port");
  std::optional<std::string> out;
  if (host && host[0] != 0 && port > 0) {
    std::string h = host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    out = std::string(scheme) + "://" + h + ":" + std::to_string(port);
  }
  g_free(host);
  g_object_unref(child);
  return out;
}

}  // namespace

// The desktop's manual proxy settings. "auto" (a PAC file) is not supported and means direct,
// as does a desktop without these settings.
Settings readSystemSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return {};
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return {};
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  Settings out;
  gchar* mode = g_settings_get_string(proxy, "mode");
  if (mode && std::string_view(mode) == "manual") {
    out.HTTP = Child(proxy, "http", "http");
    out.HTTPS = Child(proxy, "https", "http");
    out.SOCKS = Child(proxy, "socks", "socks5");
    gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) out.Exceptions.emplace_back(*h);
    g_strfreev(hosts);
  }
  g_free(mode);
  g_object_unref(proxy);
  return out;
}

#endif

}  // namespace plumtide::netproxy
