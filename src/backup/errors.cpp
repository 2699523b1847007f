// The coded-error lookups of the backup work.
#include "backup/errors.h"

#include "backup/operations.h"

namespace plumtide::backup {

std::string failureCode(const Error& err) {
  const auto* coded = As<domain::CodedError>(err);
  return coded && !coded->Code.empty() ? coded->Code : "BACKUP_INVALID";
}

}  // namespace plumtide::backup
