/*
 * Runs HelloForDeviceToken against scripted answers, one for a read without the token and one for
 * a read with it. Reply turns an Answer into a hello, a cut hello or a refusal, and StatusOf
 * recovers the refusal's status the way a real caller's function would. The table records each
 * token sent as well as the result, and a separate test covers a blank token.
 */
#include "transport/device_token.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace glowdeck::transport {
namespace {

constexpr char kToken[] = "tok-a";

// What the address answers, by the token sent.
struct Answer {
  std::string id;   // the id a hello names
  int status = 0;   // a refusal instead of a hello
  bool cut = false;  // a hello cut before its capabilities
};

// Carries the status as a typed node, so StatusOf can find it with As instead of parsing the
// message.
class ReplyStatusNode final : public ErrorNode {
 public:
  explicit ReplyStatusNode(int s) : status(s) {}
  std::string Message() const override { return "status=" + std::to_string(status); }
  const int status;
};

int StatusOf(const Error& err) {
  const auto* e = As<ReplyStatusNode>(err);
  return e ? e->status : 0;
}

Result<protocol::DeviceHello> Reply(const Answer& a) {
  // A status takes precedence over the id and the cut flag, so a refusal names nobody.
  if (a.status) return Fail(Error(std::make_shared<ReplyStatusNode>(a.status)));
  protocol::DeviceHello h;
  h.DeviceID = a.id;
  if (a.cut) return Fail(protocol::NewHelloWithoutCapabilitiesError(h));
  return h;
}

TEST(HelloForDeviceToken, TheTokenGoesOnlyToTheDeviceItBelongsTo) {
  const Answer gd_a{"GD-A"}, gd_b{"GD-B"}, nameless{""}, refused{"", 401}, forbidden{"", 403}, broken{"", 500};
  struct Case {
    std::string name;
    std::string owner_id;
    bool at_owner_address;
    Answer bare, with;
    bool read_again = true;
    std::vector<std::string> sent;  // the token of each read, in order
    std::string given;              // the token the device is given
    bool other = false;
    bool fails = false;
    bool identity_changed = false;
    bool token_err = false;
  };
  // Rows are positional, and trailing flags left out stay false. In "the owner refuses the token"
  // the bare read names GD-A and the second returns 401: two reads are expected, no token is
  // given, and only the last flag, token_err, is true.
  const Case cases[] = {
      {"owner shows itself", "gd-a", true, gd_a, gd_a, true, {"", kToken}, kToken},
      {"owner at another address", "GD-A", false, gd_a, gd_a, true, {"", kToken}, kToken},
      {"owner, token not read again", "GD-A", true, gd_a, gd_a, false, {""}, kToken},
      {"another device", "GD-A", true, gd_b, gd_b, true, {""}, "", true},
      {"a device naming no id", "GD-A", true, nameless, gd_a, true, {""}, "", true},
      {"a cut hello of another device", "GD-A", true, {"GD-B", 0, true}, gd_b, true, {""}, "", false, true},
      {"a cut hello of the owner", "GD-A", true, {"GD-A", 0, true}, gd_a, true, {"", kToken}, kToken},
      {"the owner refuses the token", "GD-A", true, gd_a, refused, true, {"", kToken}, "", false, false, false, true},
      {"the answer with the token is another device", "GD-A", true, gd_a, gd_b, true, {"", kToken}, "", false, true,
       true},
      {"asks for its token at the configured address", "GD-A", true, refused, gd_a, true, {"", kToken}, kToken},
      {"forbidden at the configured address", "GD-A", true, forbidden, gd_a, false, {"", kToken}, kToken},
      {"asks for the token, then names another id", "GD-A", true, refused, gd_b, true, {"", kToken}, "", false, true,
       true},
      {"asks for the token, then refuses it", "GD-A", true, refused, refused, true, {"", kToken}, "", false, true},
      {"asks for a token elsewhere", "GD-A", false, refused, gd_a, true, {""}, "", false, true},
      {"fails otherwise at the configured address", "GD-A", true, broken, gd_a, true, {""}, "", false, true},
      // Without a configured id, the configured address stands for the device.
      {"no id, configured address", "", true, gd_b, gd_b, true, {"", kToken}, kToken},
      {"no id, another address", "", false, gd_b, gd_b, true, {""}, ""},
      {"no id, asks for the token", "", true, refused, gd_b, true, {"", kToken}, kToken},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    auto read = [&](std::string_view token) {
      // Noted before the reply is built, so a token sent in a failing exchange is recorded too.
      sent.emplace_back(token);
      return Reply(token.empty() ? c.bare : c.with);
    };
    // The spaces around the token must be gone both in the recorded read and in the result, since
    // the rows expect the bare kToken.
    const TokenAsk ask{.Token = std::string(" ") + kToken + " ",
                       .Owner = {.DeviceID = c.owner_id, .AtOwnerAddress = c.at_owner_address},
                       .ReadAgainWithToken = c.read_again};
    auto got = HelloForDeviceToken(ask, read, StatusOf);
    // Compared ahead of the outcome, so rows that must fail also prove which reads were made.
    EXPECT_EQ(c.sent, sent) << c.name;
    ASSERT_EQ(c.fails, !got) << c.name;
    if (!got) {
      // Where the flag is false, the failure must be some other error, such as the 500 of the
      // broken row.
      EXPECT_EQ(c.identity_changed, Is(got.error(), ErrDeviceIdentityChanged())) << c.name << ": " << got.error().Message();
      // A failure carries no TokenHello, so the given token and the other flags are not compared
      // for these rows.
      continue;
    }
    EXPECT_EQ(c.given, got->Token) << c.name;
    EXPECT_EQ(c.other, got->OtherDevice) << c.name;
    EXPECT_EQ(c.token_err, got->TokenErr.has_value()) << c.name;
  }
}

TEST(HelloForDeviceToken, WithoutATokenOnlyTheTokenLessHelloIsRead) {
  int reads = 0;
  auto read = [&](std::string_view token) {
    ++reads;
    EXPECT_EQ("", token);
    return Reply({"", 401});
  };
  // Two spaces trim to an empty token. The owner's address and the 401 would otherwise lead to a
  // second read, so a count of one shows that the blank token ends the exchange early.
  const TokenAsk ask{.Token = "  ", .Owner = {.DeviceID = "GD-A", .AtOwnerAddress = true}};
  auto got = HelloForDeviceToken(ask, read, StatusOf);
  ASSERT_FALSE(got);
  EXPECT_EQ(401, StatusOf(got.error()));
  EXPECT_EQ(1, reads);
}

}  // namespace
}  // namespace glowdeck::transport
