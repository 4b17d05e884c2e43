/*
 * Builds chains out of wraps, joins and marks, then checks the printed text, the sentinel lookup
 * by identity and the payload lookup by type separately, since a layer may change one and leave
 * the others alone.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace glowdeck {
namespace {

// Keeps the default Causes() and Matches(), so it acts as a leaf that carries a payload.
class CodedNode final : public ErrorNode {
 public:
  explicit CodedNode(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "coded " + code_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

TEST(Error, WrapChainKeepsSentinelAndPayload) {
  const Error sentinel = NewError("not found");
  Error coded(std::make_shared<CodedNode>("runtime/x"));
  // The sentinel comes second, so Is has to go on past a first branch that does not match.
  Error joined = Join({coded, sentinel});
  Error wrapped = Wrap("write runtime endpoint", Wrapf(joined, "step {}", 2));

  EXPECT_EQ("write runtime endpoint: step 2: coded runtime/x\nnot found", wrapped.Message());
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, NewError("not found")));  // identity, not text
  ASSERT_NE(nullptr, As<CodedNode>(wrapped));
  EXPECT_EQ("runtime/x", As<CodedNode>(wrapped)->code());
  EXPECT_EQ(nullptr, As<CodedNode>(sentinel));
}

TEST(Error, WrapWithMessagePutsCauseAnywhere) {
  const Error cause = NewError("boom");
  // The given text already contains "boom"; nothing is appended, or the message would show it
  // twice.
  Error e = WrapWithMessage("another service owns 127.0.0.1:1: boom", cause);
  EXPECT_EQ("another service owns 127.0.0.1:1: boom", fmt::format("{}", e));
  EXPECT_TRUE(Is(e, cause));
}

TEST(Error, AMarkAddsIdentityButNoText) {
  const Error sentinel = NewError("connect failed");
  Error coded(std::make_shared<CodedNode>("runtime/x"));
  Error marked = Wrap("get", Mark(coded, sentinel));
  EXPECT_EQ("get: coded runtime/x", marked.Message());
  EXPECT_TRUE(Is(marked, sentinel));
  EXPECT_TRUE(Is(marked, coded));
  EXPECT_NE(nullptr, As<CodedNode>(marked));
  // Mark returns a new node around coded, so the original error does not gain the sentinel's
  // identity.
  EXPECT_FALSE(Is(coded, sentinel));
  EXPECT_FALSE(Is(marked, NewError("connect failed")));
}

}  // namespace
}  // namespace glowdeck
