// Worker and bucket resources: the workers subdomain, buckets, schedules and secret names.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "cloudflare/names.h"
#include "cloudflare/workers.h"

namespace plumtide::cloudflare {

namespace {

constexpr std::string_view kWorkersDomain = "workers.dev";
constexpr int kBucketPageSize = 100;
constexpr int kMaxBucketPages = 1000;

// An APIError with this status anywhere in the chain.
bool HasStatus(const Error& err, int status) {
  const auto* api = As<APIError>(err);
  return api && api->Status == status;
}

// Lowers ASCII letters only and leaves other bytes alone, whatever the locale.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Replaces a 404 failure with ErrResourceNotFound, so callers can test for one known error; the
// API's own message is dropped. Success and other failures pass through.
Status NotFoundOr(Status s) {
  if (!s && HasStatus(s.error(), 404)) return Fail(ErrResourceNotFound);
  return s;
}

// Reads the members in turn and stops at the first failure, so `b` may be partly filled when an
// error comes back.
Status DecodeBucket(const json::Value& v, R2Bucket& b) {
  if (Status s = json::RequireObject(v, "bucket"); !s) return s;
  Status s = json::ReadField(v, "name", b.Name);
  if (s) s = json::ReadField(v, "creation_date", b.CreationDate);
  if (s) s = json::ReadField(v, "location", b.Location);
  if (s) s = json::ReadField(v, "storage_class", b.StorageClass);
  return s;
}

}  // namespace

// Asks for the account's subdomain and checks its shape before returning it. An account without
// one is an error here, not an empty string.
Expected<std::string> Client::WorkersSubdomain(const Context& ctx,
                                               std::string_view account_id) const {
  auto base = accountBasePath(account_id);
  if (!base) return Fail(base.error());
  std::string subdomain;
  Status s = GetJSON(ctx, *base + "/workers/subdomain", {}, [&](const json::Value& r) -> Status {
    if (Status o = json::RequireObject(r, "subdomain"); !o) return o;
    return json::ReadField(r, "subdomain", subdomain);
  });
  if (!s) return Fail(s.error());
  if (subdomain.empty()) return Fail(fmt::format("cloudflare: the account has no {} subdomain", kWorkersDomain));
  // ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty case has already returned, so front() and back() are valid. A single letter passes,
  // since it is both first and last; "a-" fails on its last character.
  bool shaped = subdomain.size() <= 63 && alnum(subdomain.front()) && alnum(subdomain.back()) &&
                std::all_of(subdomain.begin(), subdomain.end(), [&](char c) { return alnum(c) || c == '-'; });
  if (!shaped) {
    return Fail(fmt::format("cloudflare: the account {} subdomain has an unexpected shape", kWorkersDomain));
  }
  return subdomain;
}

Status Client::EnableWorkersDev(const Context& ctx, const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  json::Value body = json::Value::Object();
  body.Set("enabled", json::Value::Bool(true));
  return SendJSON(ctx, "POST", *path + "/subdomain", &body, nullptr);
}

// Follows the cursor from page to page: each answer's result info names the cursor to send next.
// 250 buckets come as 100, 100 and 50, and the third page ends the loop because it is short, even
// if it carries a cursor.
Expected<std::vector<R2Bucket>> Client::ListR2Buckets(const Context& ctx,
                                                      std::string_view account_id) const {
  auto base = accountBasePath(account_id);
  if (!base) return Fail(base.error());
  std::vector<R2Bucket> out;
  std::string cursor;
  for (int page = 0; page < kMaxBucketPages; ++page) {
    Query query{{"per_page", {std::to_string(kBucketPageSize)}}};
    if (!cursor.empty()) query["cursor"] = {cursor};
    // Counts this page alone; `out` grows across all pages and could not show that a page was
    // short.
    size_t count = 0;
    auto info = GetJSONWithResultInfo(ctx, *base + "/r2/buckets", query, [&](const json::Value& r) -> Status {
      if (Status o = json::RequireObject(r, "bucket list"); !o) return o;
      auto list_member = listMember(r, "buckets");
      if (!list_member) return Fail(list_member.error());
      const json::Value* list = *list_member;
      // An absent list counts as an empty page, which ends the loop below through the count.
      if (!list) return Ok();
      for (const json::Member& m : list->members()) {
        R2Bucket b;
        if (Status d = DecodeBucket(m.value, b); !d) return d;
        out.push_back(std::move(b));
        ++count;
      }
      return Ok();
    });
    if (!info) return Fail(info.error());
    std::string next;
    // Unreadable info leaves `next` empty, which ends the list without an error.
    if (auto v = json::Parse(*info); v && v->is_object()) (void)json::ReadField(*v, "cursor", next);
    // A cursor equal to the one just sent would fetch the same page again and add its buckets
    // twice.
    if (next.empty() || next == cursor || count < static_cast<size_t>(kBucketPageSize)) break;
    cursor = std::move(next);
  }
  return out;
}

Expected<R2Bucket> Client::GetR2Bucket(const Context& ctx, std::string_view account_id,
                                       std::string_view bucket) const {
  auto path = r2BucketPath(account_id, bucket);
  if (!path) return Fail(path.error());
  R2Bucket b;
  // DecodeBucket writes straight into `b`, which is returned only if both the request and the
  // decoding succeed.
  Status s = NotFoundOr(GetJSON(ctx, *path, {}, [&](const json::Value& r) { return DecodeBucket(r, b); }));
  if (!s) return Fail(s.error());
  return b;
}

Status Client::CreateR2Bucket(const Context& ctx, std::string_view account_id,
                              std::string_view bucket) const {
  auto base = accountBasePath(account_id);
  if (!base) return Fail(base.error());
  // The name travels in the body, not in the path, so the check that r2BucketPath would make has
  // to be made here.
  if (Status s = ValidateBucketName(bucket); !s) return s;
  json::Value body = json::Value::Object();
  body.Set("name", json::Value::String(std::string(bucket)));
  Status s = SendJSON(ctx, "POST", *base + "/r2/buckets", &body, nullptr);
  if (!s) {
    // Only an error that came from the API can mean the bucket exists; other failures are returned
    // as they are.
    if (const auto* api = As<APIError>(s.error())) {
      std::string m = Lower(api->Message);
      // The conflict is recognised by status or by wording, as it may come under another status: a
      // 400 saying "Bucket Already Exists" is lowered and matches.
      if (api->Status == 409 || m.find("already exists") != std::string::npos ||
          m.find("already owned") != std::string::npos) {
        return Fail(ErrResourceAlreadyExists);
      }
    }
  }
  return s;
}

Status Client::DeleteR2Bucket(const Context& ctx, std::string_view account_id,
                              std::string_view bucket) const {
  auto path = r2BucketPath(account_id, bucket);
  if (!path) return Fail(path.error());
  // A bucket that is already gone gives ErrResourceNotFound, not success; a caller repeating a
  // delete has to accept that error itself.
  return NotFoundOr(SendJSON(ctx, "DELETE", *path, nullptr, nullptr));
}

Status Client::DeleteScript(const Context& ctx, const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  // force=true asks the API to delete the script even when bindings or Durable Objects are tied to
  // it; without it such a delete is refused.
  return NotFoundOr(SendJSONQuery(ctx, "DELETE", *path, {{"force", {"true"}}}, nullptr, nullptr));
}

// Returns the cron expressions in the order the API gives them, duplicates included. Entries with
// an empty expression are dropped.
Expected<std::vector<std::string>> Client::GetSchedules(const Context& ctx,
                                                        const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  std::vector<std::string> out;
  Status s = GetJSON(ctx, *path + "/schedules", {}, [&](const json::Value& r) -> Status {
    if (Status o = json::RequireObject(r, "schedules"); !o) return o;
    auto list_member = listMember(r, "schedules");
    if (!list_member) return Fail(list_member.error());
    const json::Value* list = *list_member;
    if (!list) return Ok();
    for (const json::Member& m : list->members()) {
      std::string cron;
      if (Status o = json::RequireObject(m.value, "schedule"); !o) return o;
      if (Status o = json::ReadField(m.value, "cron", cron); !o) return o;
      if (!cron.empty()) out.push_back(std::move(cron));
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

// Sends the complete list of schedules, since PUT replaces what is there; an empty `crons` sends
// an empty array. Every expression is checked before the request, so one bad entry means nothing
// is changed.
Status Client::PutSchedules(const Context& ctx, const domain::Target& target,
                            const std::vector<std::string>& crons) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  json::Value body = json::Value::Array();
  for (const std::string& cron : crons) {
    bool blank = cron.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (blank || cron.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail("cloudflare: cron expression is empty or contains a control character");
    }
    json::Value item = json::Value::Object();
    item.Set("cron", json::Value::String(cron));
    body.Push(std::move(item));
  }
  return SendJSON(ctx, "PUT", *path + "/schedules", &body, nullptr);
}

Expected<std::vector<std::string>> Client::ListSecretNames(const Context& ctx,
                                                           const domain::Target& target) const {
  auto path = workerScriptPath(target.AccountID, target.ScriptName);
  if (!path) return Fail(path.error());
  // The set removes duplicates and sorts, so the result does not depend on the order of the
  // answer.
  std::set<std::string> names;
  Status s = GetJSON(ctx, *path + "/secrets", {}, [&](const json::Value& r) -> Status {
    // Here the result itself is the list, unlike the schedules and buckets, which sit in a member
    // of an object.
    if (!r.is_array()) return Fail("json: secrets is not a list");
    for (const json::Member& m : r.members()) {
      std::string name;
      if (Status o = json::RequireObject(m.value, "secret"); !o) return o;
      if (Status o = json::ReadField(m.value, "name", name); !o) return o;
      if (!name.empty()) names.insert(std::move(name));
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace plumtide::cloudflare
