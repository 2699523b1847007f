// Page-wise lists.
#include <fmt/format.h>

#include "base/text.h"
#include "cloudflare/internal.h"
#include "cloudflare/names.h"

namespace plumtide::cloudflare {

namespace {

constexpr int kPerPage = 50;
constexpr int kMaxPages = 1000;

// Reads "total_pages" from the result info text. Missing, unparsable or wrongly typed info gives
// 0, which listPages takes as "count unknown", so bad paging data never fails a list.
int64_t TotalPages(const std::string& info) {
  if (info.empty()) return 0;
  auto v = json::Parse(info);
  if (!v || !v->is_object()) return 0;
  int64_t total = 0;
  if (!json::ReadField(*v, "total_pages", total)) return 0;
  return total;
}

}  // namespace

// Fetches pages from 1 upward and hands each item to `item` as it is decoded, so the callback may
// already have seen items when a later page fails. An error from the callback stops the walk and
// is returned.
Status Client::listPages(const Context& ctx, std::string_view path,
                         const std::function<Status(const json::Value& item)>& item) const {
  std::optional<json::Value> previous;
  for (int page = 1; page <= kMaxPages; ++page) {
    json::Value items = json::Value::Array();
    bool repeated = false;
    Query query{{"page", {std::to_string(page)}}, {"per_page", {std::to_string(kPerPage)}}};
    auto info = GetJSONWithResultInfo(ctx, path, query, [&](const json::Value& result) -> Status {
      if (!result.is_array()) return Fail("result is not a list");
      // An endpoint that ignores paging answers the same items again: the list is complete.
      if (previous && result.size() > 0 && json::Equal(result, *previous)) {
        repeated = true;
        return Ok();
      }
      for (const json::Member& m : result.members()) {
        if (Status s = item(m.value); !s) return s;
      }
      // Kept outside the callback because both the length test and the next round's comparison
      // need the page after the request has ended.
      items = result;
      return Ok();
    });
    if (!info) return Fail(info.error());
    if (repeated) return Ok();
    int64_t total = TotalPages(*info);
    // A short page is the last one: 120 items come as 50, 50 and 20, and the walk ends on page 3.
    // With exactly 100 items, a total of 2 ends it after page 2; with no total, page 3 comes back
    // empty and ends it.
    if (static_cast<int>(items.size()) < kPerPage || (total > 0 && page >= total)) return Ok();
    previous = std::move(items);
  }
  // Reached only after 1000 full pages, each different from the one before. It is an error so that
  // a cut list is not mistaken for a whole one.
  return Fail(fmt::format("cloudflare: list {} did not end after {} pages", text::Quote(path),
                          kMaxPages));
}

Expected<std::vector<Account>> Client::ListAccounts(const Context& ctx) const {
  std::vector<Account> out;
  Status s = listPages(ctx, "/accounts", [&](const json::Value& v) -> Status {
    Account a;
    if (Status r = json::RequireObject(v, "account"); !r) return r;
    if (Status r = json::ReadField(v, "id", a.id); !r) return r;
    if (Status r = json::ReadField(v, "name", a.name); !r) return r;
    out.push_back(std::move(a));
    return Ok();
  });
  // Accounts gathered before the failure are dropped; the caller gets the whole list or an error.
  if (!s) return Fail(s.error());
  return out;
}

Expected<std::vector<ScriptSummary>> Client::ListScripts(const Context& ctx,
                                                         std::string_view account_id) const {
  // The account id is checked before any request is made, because it becomes part of the path.
  auto base = accountBasePath(account_id);
  if (!base) return Fail(base.error());
  std::vector<ScriptSummary> out;
  Status s = listPages(ctx, *base + "/workers/scripts", [&](const json::Value& v) -> Status {
    ScriptSummary sc;
    if (Status r = json::RequireObject(v, "script"); !r) return r;
    if (Status r = json::ReadField(v, "id", sc.id); !r) return r;
    if (Status r = json::ReadField(v, "modified_on", sc.modified_on); !r) return r;
    if (Status r = json::ReadField(v, "migration_tag", sc.migration_tag); !r) return r;
    out.push_back(std::move(sc));
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace plumtide::cloudflare
