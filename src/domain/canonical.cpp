/*
 * Forwards JSON reading and canonical writing to the json functions, returning their results and
 * errors unchanged.
 */
#include "domain/canonical.h"

namespace plumtide::domain {

Expected<json::Value> DecodeJSON(std::string_view bytes) { return json::Parse(bytes); }

Expected<std::string> CanonicalizeJSON(std::string_view bytes) {
  return json::Canonicalize(bytes);
}

Expected<std::string> CanonicalJSON(const json::Value& value) { return json::WriteCanonical(value); }

}  // namespace plumtide::domain
