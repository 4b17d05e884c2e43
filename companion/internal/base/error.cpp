/*
 * Implements the node kinds behind an Error and the two searches over them. Each factory function
 * allocates a new node that shares its causes and leaves them unchanged. Is and FindNode see a
 * node only through Causes() and Matches(), so a new kind of node takes part in lookups by
 * overriding those.
 */
#include "error.hpp"

namespace glowdeck {

std::vector<Error> ErrorNode::Causes() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }

namespace {

class LeafNode final : public ErrorNode {
 public:
  explicit LeafNode(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

// Builds its text on each call, in the order given. Joining an empty list still makes an error,
// with empty text and no causes.
class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) out += '\n';
      out += errors_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

// The sentinel is left out of Causes(), so searches never descend into it and As cannot find its
// payload. Only Matches() reveals it, and by node identity: the sentinel's own causes do not
// match.
class MarkNode final : public ErrorNode {
 public:
  MarkNode(Error err, Error sentinel) : err_(std::move(err)), sentinel_(std::move(sentinel)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Causes() const override { return {err_}; }
  bool Matches(const Error& target) const override { return target.SameAs(sentinel_); }

 private:
  Error err_;
  Error sentinel_;
};

}  // namespace

Error NewError(std::string message) { return Error(std::make_shared<LeafNode>(std::move(message))); }

// The full text is fixed here, so "get" around "boom" stores "get: boom"; the cause is kept for
// lookups only.
Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error(std::make_shared<WrapNode>(std::move(message), cause));
}

Error WrapWithMessage(std::string message, const Error& cause) {
  return Error(std::make_shared<WrapNode>(std::move(message), cause));
}

Error Join(std::vector<Error> errors) { return Error(std::make_shared<JoinNode>(std::move(errors))); }

Error Mark(const Error& err, const Error& sentinel) { return Error(std::make_shared<MarkNode>(err, sentinel)); }

namespace detail {
// Preorder search: the node itself, then each cause with everything below it. The result is a bare
// pointer into the chain, valid only while the chain lives. Causes() returns copies that die with
// the loop, so a node must itself hold the causes it reports.
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode&, const void*), const void* arg) {
  if (pred(err.node(), arg)) return &err.node();
  for (const Error& cause : err.node().Causes()) {
    if (const ErrorNode* n = FindNode(cause, pred, arg)) return n;
  }
  return nullptr;
}
}  // namespace detail

// Only err's chain is walked, never target's, so a cause is not found to be its own wrap.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target) || err.node().Matches(target)) return true;
  for (const Error& cause : err.node().Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace glowdeck
