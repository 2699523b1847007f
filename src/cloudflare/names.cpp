/*
 * Checks account ids, Worker names and bucket names, and builds the account, script and bucket API
 * paths from them. Both longer paths start from accountBasePath, so a bad account id is reported
 * before a bad name. A path is returned only when every piece in it has passed its check;
 * otherwise the caller gets the error of the first failed check.
 */
#include "cloudflare/names.h"

#include "cloudflare/internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"

namespace plumtide::cloudflare {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Compares ASCII ranges directly, so the result does not depend on the locale and bytes above 127
// never match.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidateAccountID(std::string_view id) {
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), IsHex)) {
    return Fail("cloudflare: account id must be 32 hexadecimal characters");
  }
  return Ok();
}

Status ValidateWorkerName(std::string_view name) {
  // The empty test is needed because all_of is true for an empty range.
  bool ok = !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char c) {
    return IsLowerAlnum(c) || c == '-' || c == '_';
  });
  if (!ok) return Fail("cloudflare: script name must match ^[a-z0-9-_]{1,63}$");
  return Ok();
}

Status ValidateBucketName(std::string_view name) {
  // The length test comes first so that front() and back() are never called on an empty name.
  // "a-b" passes, "ab" is too short and "-ab" fails on its first character.
  bool ok = name.size() >= 3 && name.size() <= 63 && IsLowerAlnum(name.front()) &&
            IsLowerAlnum(name.back()) &&
            std::all_of(name.begin(), name.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
  if (!ok) {
    return Fail(
        "cloudflare: bucket name must be 3-63 lowercase letters, digits or hyphens and start and "
        "end with a letter or digit");
  }
  return Ok();
}

// "/" is not among the characters let through, so a segment cannot split into two. Names that
// passed the checks above come out unchanged, as they hold only unreserved characters.
std::string pathSegmentEscape(std::string_view segment) { return encoding::PercentEscape(segment, "$&+=:@"); }

Expected<std::string> accountBasePath(std::string_view account_id) {
  if (Status s = ValidateAccountID(account_id); !s) return Fail(s.error());
  return "/accounts/" + pathSegmentEscape(account_id);
}

Expected<std::string> workerScriptPath(std::string_view account_id, std::string_view worker) {
  auto base = accountBasePath(account_id);
  if (!base) return base;
  if (Status s = ValidateWorkerName(worker); !s) return Fail(s.error());
  return *base + "/workers/scripts/" + pathSegmentEscape(worker);
}

Expected<std::string> r2BucketPath(std::string_view account_id, std::string_view bucket) {
  auto base = accountBasePath(account_id);
  if (!base) return base;
  if (Status s = ValidateBucketName(bucket); !s) return Fail(s.error());
  return *base + "/r2/buckets/" + pathSegmentEscape(bucket);
}

}  // namespace plumtide::cloudflare
