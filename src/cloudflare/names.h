// The program-wide rules for Cloudflare account ids, Worker names and bucket names, and the API
// paths built from them. Each check tests the whole text. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plumtide::cloudflare {

Status ValidateAccountID(std::string_view id);        // ^[0-9a-fA-F]{32}$
Status ValidateWorkerName(std::string_view name);     // ^[a-z0-9-_]{1,63}$
Status ValidateBucketName(std::string_view name);     // ^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$

// "/accounts/<id>" after checking the id (segments percent-encoded).
Expected<std::string> accountBasePath(std::string_view account_id);
// The account path + "/workers/scripts/<name>", checking the account id first.
Expected<std::string> workerScriptPath(std::string_view account_id, std::string_view worker);
// The account path + "/r2/buckets/<name>", checking the account id first.
Expected<std::string> r2BucketPath(std::string_view account_id, std::string_view bucket);

// Percent-encodes a path segment (everything but unreserved characters and a few sub-delims).
std::string pathSegmentEscape(std::string_view segment);

}  // namespace plumtide::cloudflare
