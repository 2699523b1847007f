// A JSON Schema (draft 2020-12) validator for the keywords our embedded schemas use: $schema,
// $id, $defs, local $ref, type, properties, required, items, additionalProperties, const, enum,
// minimum, maximum, minItems, maxItems, minLength, maxLength (code points) and pattern (RE2,
// searched anywhere). Any other keyword is refused when the schema is compiled. Numbers are
// compared exactly as decimal literals. A compiled schema is immutable: share it between threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plumtide::json {
class View;
class Spliced;
}

namespace plumtide::config::jsonschema {

// One failed evaluation: where in the instance, which keyword, why, and the failures beneath it.
// A failure without causes is a leaf (one keyword that did not hold).
struct Failure {
  std::string instance_location;  // JSON Pointer; "" is the root
  std::string keyword_location;   // JSON Pointer into the schema, through $ref as "/$ref"
  std::string message;
  std::vector<Failure> causes;
};

// The leaves' instance locations, de-duplicated and sorted by bytes.
std::vector<std::string> LeafLocations(const Failure& failure);

class Schema {
 public:
  struct Node;
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // nullopt when the instance is valid; otherwise the whole failure tree (every failing keyword,
  // not only the first).
  std::optional<Failure> Validate(const json::Value& instance) const;
  // The same for a value read into a json::Document, which needs no value model.
  std::optional<Failure> Validate(const json::View& instance) const;
  // Validate's answer the long way: every keyword evaluated with its failures, without the quick
  // check that Validate asks first. The two must agree on every instance; the tests and the fuzz
  // target hold them to it.
  std::optional<Failure> Explain(const json::Value& instance) const;
  std::optional<Failure> Explain(const json::View& instance) const;
  // The same for a value whose parts are views (see json_spliced.h).
  std::optional<Failure> Validate(const json::Spliced& instance) const;
  std::optional<Failure> Explain(const json::Spliced& instance) const;

 private:
  friend class Compiler;
  Schema();
  std::vector<std::unique_ptr<Node>> nodes_;  // nodes_[0] is the root
};

// Holds schema documents by their absolute identifiers and compiles them. Not for concurrent use;
// the schemas it makes are.
class Compiler {
 public:
  // The identifier must be an absolute URI without a fragment; the document an object or boolean.
  Status AddResource(std::string id, json::Value document);
  Expected<std::shared_ptr<const Schema>> Compile(std::string_view id) const;

 private:
  std::map<std::string, json::Value, std::less<>> resources_;
};

}  // namespace plumtide::config::jsonschema
