// The routines behind the page's MCP operations: the configuration's server list, custom server
// elements and their secret names, the secrets a changed or removed server leaves behind, the
// catalogue and probe records, and the retry while a just-published server goes live. Pure over
// their arguments (the retry sleeps on its caller's thread); safe from any number of page calls.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcpadmin/client.h"
#include "mcpcatalog/mcpcatalog.h"

namespace plumtide::app {

// The bot's answer for a server its live configuration does not hold yet.
inline constexpr std::string_view kMcpServerMissing = "服务不存在";

// How long a probe or an OAuth start waits for a just-published server, and how often it asks.
struct McpTimings {
  std::chrono::milliseconds liveTimeout = std::chrono::seconds(30);  // mcpLiveTimeout
  std::chrono::milliseconds livePoll = std::chrono::seconds(2);      // mcpLivePollInterval
  // The wait for a bot that has just received its administration token (0: the default).
  std::chrono::milliseconds readyTimeout{0};
};

Error ErrMcpBadName();          // INVALID_REQUEST, the name pattern
Error ErrMcpNameTaken();        // INVALID_REQUEST "已存在同名服务"
Error ErrMcpNotInCatalog();     // INVALID_REQUEST "服务目录中没有该条目"
Error ErrMcpURLMissing();       // INVALID_REQUEST "请填写服务 URL"
Error ErrMcpNotObject();        // INVALID_REQUEST "服务配置不是有效的 JSON 对象"
Error ErrMcpRenamed();          // INVALID_REQUEST "更新后的服务名称必须与原名一致"
Error ErrMcpMissing();          // INVALID_REQUEST "服务不存在"
Error ErrMcpStoredNotObject();  // UNSUPPORTED_SCHEMA "服务配置不是有效的 JSON 对象"
Error ErrMcpNoAuthURL();        // MCP_FAILED "云端没有返回授权链接"
Error ErrMcpBrowser();          // BROWSER_UNAVAILABLE, the browser did not open

// A new server's name after trimming, when it matches "^[a-z0-9_]{1,32}$".
bool ValidMcpServerName(std::string_view name);

// The elements of the configuration record's "mcpServers": none for null, else the array's
// elements unchanged; UNSUPPORTED_SCHEMA for anything else.
Expected<std::vector<json::Value>> DecodeMcpServers(const json::Value& raw);

// An element's "name" when it is an object with a text name, else "".
std::string McpServerName(const json::Value& element);

// The secret of a custom header: "MCP_", the server name and the header name upper-cased with
// "-" as "_"; a plain error unless the result matches "^MCP_[A-Z0-9_]{1,64}$".
Expected<std::string> McpHeaderSecretName(std::string_view server, std::string_view header);

// A custom server element (name, trimmed URL, "oauth", "approvalPolicy" "writes", the kept
// headers) and the replace edits of its secret headers. Plain errors may name a header, never
// a value.
Expected<mcpcatalog::Built> BuildCustomMcpServer(std::string_view name, const McpCustomInput& custom);

// INVALID_REQUEST naming the secret and the server, when a changed server would take a secret
// that one of `others` (the other live servers) references: when one of `writes` (the secrets
// the change sets or clears) is referenced there, or when `element` references one (the bot
// would send it wherever the element says). A secret that `before` (the element being replaced;
// null for a new one) already referenced stays allowed: imported configurations may share one.
Status CheckMcpSecretsOwn(const json::Value& element, const std::vector<std::string>& writes,
                          const json::Value* before, std::span<const json::Value> others);

// "clear" edits, in sorted order, of the secrets that `before` references and none of `after`
// does, limited to those `configured` marks as configured and not named in `keep`.
std::vector<SecretEditDTO> McpOrphanClears(const json::Value& before, std::span<const json::Value> after,
                                           const std::vector<SecretNameDTO>& configured,
                                           const std::vector<std::string>& keep = {});

std::vector<McpCatalogEntryDTO> McpCatalogDTOs(const std::vector<mcpcatalog::Entry>& entries);
McpProbeDTO McpProbeFrom(const mcpadmin::Probe& probe);

// Whether an error's chain holds a coded error whose message is exactly "服务不存在".
bool IsMcpServerMissing(const Error& err);

// Runs `attempt` until `again` says no or `timings.liveTimeout` has passed since the first one,
// waiting `timings.livePoll` between attempts; a context that ends during a wait gives the last
// result.
template <class T>
Expected<T> UntilMcpServerLive(const Context& ctx, const McpTimings& timings,
                               const std::function<Expected<T>()>& attempt,
                               const std::function<bool(const Expected<T>&)>& again) {
  const auto deadline = std::chrono::steady_clock::now() + timings.liveTimeout;
  for (;;) {
    Expected<T> result = attempt();
    if (!again(result) || std::chrono::steady_clock::now() > deadline) return result;
    if (!SleepFor(ctx, timings.livePoll)) return result;
  }
}

}  // namespace plumtide::app
