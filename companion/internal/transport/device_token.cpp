/*
 * Settles with at most two hello reads whether an address gets the pairing token.
 * HelloForDeviceToken reads without it, NamedID extracts who answered, even from some failed
 * reads, and TokenBelongsTo compares that with the owner. A named owner may be read again with the
 * token, while an answer that names nobody can lead to such a read only after a 401 or 403 at the
 * owner's address.
 */
#include "transport/device_token.hpp"

#include "base/text.hpp"

namespace glowdeck::transport {
namespace {

// The id an answer names: a full hello's, or the one a hello cut before its
// capabilities still carries.
std::optional<std::string> NamedID(const Result<protocol::DeviceHello>& answer) {
  // An empty id still counts as named, so a device that gives none fails the match against a
  // configured id.
  if (answer) return TrimSpace(answer->DeviceID);
  auto [partial, named] = protocol::HelloIdentity(answer.error());
  if (!named) return std::nullopt;
  return TrimSpace(partial.DeviceID);
}

bool AsksForToken(int status) { return status == 401 || status == 403; }

}  // namespace

const Error& ErrDeviceIdentityChanged() {
  static const Error e = NewError("Glowdeck identity changed");
  return e;
}

bool TokenBelongsTo(const TokenOwner& owner, std::string_view named_id) {
  const std::string_view id = TrimSpaceView(owner.DeviceID);
  if (id.empty()) return owner.AtOwnerAddress;
  return EqualFold(id, TrimSpaceView(named_id));
}

Result<TokenHello> HelloForDeviceToken(const TokenAsk& ask, const HelloRead& read, const ReplyStatusOf& status_of) {
  const std::string token = TrimSpace(ask.Token);
  auto bare = read("");
  if (token.empty()) {
    if (!bare) return Fail(bare.error());
    return TokenHello{.Hello = std::move(*bare)};
  }

  if (auto named = NamedID(bare)) {
    if (!TokenBelongsTo(ask.Owner, *named)) {
      if (!bare) return Fail(bare.error());
      // Without a configured id the mismatch comes from the address, so OtherDevice stays false.
      return TokenHello{.Hello = std::move(*bare), .OtherDevice = !TrimSpaceView(ask.Owner.DeviceID).empty()};
    }
    if (!ask.ReadAgainWithToken) {
      // A cut hello can name the owner but leaves no complete hello to return.
      if (!bare) return Fail(bare.error());
      return TokenHello{.Hello = std::move(*bare), .Token = token};
    }
    auto with = read(token);
    if (auto again = NamedID(with); again && !TokenBelongsTo(ask.Owner, *again)) {
      return Fail(ErrDeviceIdentityChanged());
    }
    if (with) return TokenHello{.Hello = std::move(*with), .Token = token};
    // With a cut first answer there is nothing to fall back on, so the second read's error is
    // returned.
    if (!bare) return Fail(with.error());
    return TokenHello{.Hello = std::move(*bare), .TokenErr = with.error()};
  }

  // Nothing named: only the configured address that asks for its token is
  // given it, once, and must then show the configured device.
  const int status = status_of ? status_of(bare.error()) : 0;
  if (!ask.Owner.AtOwnerAddress || !AsksForToken(status)) return Fail(bare.error());
  auto with = read(token);
  auto named = NamedID(with);
  if (!named) return Fail(with.error());
  if (!TokenBelongsTo(ask.Owner, *named)) return Fail(ErrDeviceIdentityChanged());
  if (!with) return Fail(with.error());
  return TokenHello{.Hello = std::move(*with), .Token = token};
}

}  // namespace glowdeck::transport
