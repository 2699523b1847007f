// The coded-error lookup of the administration interface's answers.
#include "botadmin/errors.h"

namespace plumtide::botadmin {

bool hasCode(const Error& err, std::string_view code) {
  const auto* coded = As<domain::CodedError>(err);
  return coded && coded->Code == code;
}

}  // namespace plumtide::botadmin
