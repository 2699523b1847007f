/*
 * Builds errors as trees of nodes: plain text, text over one cause, or several errors joined. Is()
 * walks such a tree through Causes() to find a given error, so wrapping adds context without
 * hiding what lies beneath.
 */
#include "base/error.h"

namespace plumtide {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_{std::move(cause)} {}
  std::string Text() const override { return text_; }
  std::span<const Error> Causes() const override { return {cause_, 1}; }

 private:
  std::string text_;
  // An array of one, so Causes() can return a span over the node's own storage; the span is valid
  // only while the node lives.
  Error cause_[1];
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) out += '\n';
      out += errors_[i].Text();
    }
    return out;
  }
  std::span<const Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

// The default for nodes without causes, which ends the walk in Is().
std::span<const Error> ErrorNode::Causes() const { return {}; }

std::span<const Error> Error::Causes() const {
  return node_ ? node_->Causes() : std::span<const Error>();
}

Error NewError(std::string text) { return Error::Make<TextError>(std::move(text)); }

Error WithCause(std::string text, Error cause) {
  return Error::Make<WrapError>(std::move(text), std::move(cause));
}

// The cause's text is copied in before the cause is moved: "open" over "denied" reads "open:
// denied".
Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), std::move(cause));
}

// Empty errors are dropped, and if none remain the result is itself empty, meaning success.
Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return Error();
  return Error::Make<JoinError>(std::move(errors));
}

// Depth-first, matching with SameAs rather than by comparing texts. An empty error matches
// nothing, not even another empty one.
bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace plumtide
