// Error values. An Error is a cheap-to-copy, immutable value: empty (no error), a plain text, a
// text wrapping one cause, a join of several causes, or a payload type of a module's own (derive
// from ErrorNode). Fixed errors are compared by identity with Is(); payloads are found anywhere in
// a chain with As<T>(). Errors may be copied and read from any number of threads at once.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plumtide {

class Error;

// One link of an error chain. Payload errors subclass it and are created with Error::Make<T>.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  // The errors this one wraps (one for a wrap, several for a join, none for a leaf).
  virtual std::span<const Error> Causes() const;
};

class Error {
 public:
  Error() = default;  // no error

  template <class T, class... Args>
  static Error Make(Args&&... args) {
    Error e;
    e.node_ = std::make_shared<const T>(std::forward<Args>(args)...);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* Node() const { return node_.get(); }
  std::span<const Error> Causes() const;

  // Same node: how fixed errors are compared.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A leaf error with the given text. Keep fixed errors as `inline const Error kErrX = NewError(..)`.
Error NewError(std::string text);
// An error whose whole text is `text` and which wraps `cause` (Go's fmt.Errorf with %w).
Error WithCause(std::string text, Error cause);
// "<prefix>: <cause text>", wrapping cause.
Error Wrap(std::string_view prefix, Error cause);
// Several errors as one; texts separated by "\n"; empty errors dropped; none left -> no error.
Error Join(std::vector<Error> errors);

// True when `target` (by identity) is anywhere in err's chain.
bool Is(const Error& err, const Error& target);

// The first node of type T in a pre-order walk of err's chain, or nullptr. Valid while err lives.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.Node())) return p;
  for (const Error& cause : err.Causes()) {
    if (auto* p = As<T>(cause)) return p;
  }
  return nullptr;
}

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(NewError(std::move(text)));
}
inline Status Ok() { return {}; }

// The error of a Status/Expected or an empty Error.
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

}  // namespace plumtide
