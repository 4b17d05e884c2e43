// Who is given the configured device's pairing token. Every path that talks
// to the configured device over WiFi (the API's guard, settings, status,
// diagnostics, repair and discovery, and the display worker's frames) asks
// here, so the token reaches the device it was paired with and nothing else:
// - the hello is asked without the token first;
// - a device whose answer names the configured id gets the token (without a
//   configured id, the configured address stands for the device);
// - a device naming another id never does;
// - a device that refuses a token-less hello (401 or 403) at the configured
//   address is asked once with the token, and its answer must name the
//   configured id before anything else is sent to it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::transport {

// "Glowdeck identity changed": the address answered as another device.
[[nodiscard]] const Error& ErrDeviceIdentityChanged();

// The device the token was paired with.
struct TokenOwner {
  std::string DeviceID;  // the configured id; "" when none is configured
  bool AtOwnerAddress = false;  // the address asked is the configured one
};

// Whether a device whose answer names named_id may be given the token.
[[nodiscard]] bool TokenBelongsTo(const TokenOwner& owner, std::string_view named_id);

// Reads the hello at the address; token "" sends none.
using HelloRead = std::function<Result<protocol::DeviceHello>(std::string_view token)>;
// The HTTP status a failed read carries; 0 when it has none.
using ReplyStatusOf = std::function<int(const Error&)>;

struct TokenHello {
  // The answer with the token when it came, else the token-less one.
  protocol::DeviceHello Hello;
  // The token this device is given (trimmed); "" when it is given none.
  std::string Token;
  // The answer named a device other than the configured one: it was not
  // given the token, and whatever it is asked next goes without it.
  bool OtherDevice = false;
  // The read again with the token failed; Hello is the token-less answer.
  std::optional<Error> TokenErr;
};

struct TokenAsk {
  std::string Token;
  TokenOwner Owner;
  // After the owner named itself, read once more with the token (a refused
  // token then shows in TokenErr). Without it the token-less answer stands
  // and the token goes with the next request.
  bool ReadAgainWithToken = true;
};

// The hello at one address by the rule above. A failed read fails (a hello
// cut before its capabilities too, with what it named); an answer with the
// token that names another device fails with ErrDeviceIdentityChanged.
[[nodiscard]] Result<TokenHello> HelloForDeviceToken(const TokenAsk& ask, const HelloRead& read,
                                                     const ReplyStatusOf& status_of);

}  // namespace glowdeck::transport
