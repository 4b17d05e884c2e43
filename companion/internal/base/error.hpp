// Errors as values. An Error is an immutable chain of causes: each layer adds
// a short lower-case context ("write runtime endpoint: <cause>"), sentinels keep
// their identity through any number of wraps, and typed payloads (codes,
// recovery texts, transport details) are found by walking the chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace glowdeck {

class Error;

// The node behind an Error. Subclass it for errors that carry a payload; the
// payload is then found with As<T>(). Interfaces (such as a coded error) can
// be mixed in and are found the same way.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The direct causes: none for a leaf, one for a wrap, several for a join.
  virtual std::vector<Error> Causes() const;
  // Lets a node claim identity with another error (Go's Is method); the
  // default is pointer identity only.
  virtual bool Matches(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  std::string Message() const { return node_->Message(); }
  const ErrorNode& node() const { return *node_; }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Same node: the sentinel test without walking the chain.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value or the failure that took its place. [[nodiscard]] on the type
// itself: a call whose result is dropped is a compiler warning (an error in
// this build) wherever it is declared; (void) says the drop is meant.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base e) : Base(std::move(e)) {}  // NOLINT: implicit on purpose

  // Comparisons as std::expected has them; declared here so that a Result on
  // either side is not taken for a plain value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<std::expected<T, Error>, U>)
  friend bool operator==(const Result& a, const U& value) {
    return a.has_value() && *a == value;
  }
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A leaf error with a fixed text (errors.New).
Error NewError(std::string message);

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping cause in the chain.
Error Wrap(std::string_view context, const Error& cause);

// A wrap whose whole text is given; for messages where the cause is not at
// the end ("another Glowdeck service already owns %s: %w" style texts put it
// last, but some do not).
Error WrapWithMessage(std::string message, const Error& cause);

template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Several errors as one; the text is the messages joined by line feeds.
Error Join(std::vector<Error> errors);

// err with its text and chain as they are, that Is(_, sentinel) also finds;
// the sentinel's own text is not shown. For a failure callers act on whose
// printed text is fixed elsewhere.
Error Mark(const Error& err, const Error& sentinel);

// True when target is err or anywhere in its chain (depth first, in order).
bool Is(const Error& err, const Error& target);

// The first node in the chain that is (or mixes in) T.
template <class T>
const T* As(const Error& err);

namespace detail {
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode&, const void*), const void* arg);
}

template <class T>
const T* As(const Error& err) {
  const ErrorNode* found = detail::FindNode(
      err, [](const ErrorNode& n, const void*) { return dynamic_cast<const T*>(&n) != nullptr; }, nullptr);
  return found ? dynamic_cast<const T*>(found) : nullptr;
}

// The error's message, or "" for none; handy for optional error fields.
inline std::string MessageOf(const std::optional<Error>& e) { return e ? e->Message() : std::string(); }

}  // namespace glowdeck

template <>
struct fmt::formatter<glowdeck::Error> : fmt::formatter<std::string_view> {
  auto format(const glowdeck::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
