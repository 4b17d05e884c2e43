// The API's reads of the display over WiFi: hello (with a token fallback
// that tells a refused token from an absent device) and health, each shared
// for 750 ms per target and token so concurrent status polls cost one
// device request; and the device block built from a hello.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "companionapi/records.hpp"
#include "httpclient/client.hpp"
#include "protocol/hello.hpp"

namespace glowdeck::companionapi {

inline constexpr Duration kProbeCacheTime = std::chrono::milliseconds(750);
inline constexpr Duration kHelloProbeLimit = std::chrono::seconds(12);
inline constexpr Duration kHealthProbeLimit = std::chrono::seconds(2);

// A device answer outside 2xx: "<what>: status=<n> body=<first 512 bytes, quoted>".
class DeviceStatusError final : public ErrorNode {
 public:
  DeviceStatusError(std::string message, int status) : message_(std::move(message)), status_(status) {}
  std::string Message() const override { return message_; }
  int status() const { return status_; }

 private:
  std::string message_;
  int status_;
};

// The device block of a hello: public target, id, network mode, board,
// firmware and capabilities; connected when the hello yields known
// capabilities, paired when token is not blank.
[[nodiscard]] DeviceInfo DeviceFromHello(std::string_view target, std::string_view token,
                                         const protocol::DeviceHello& hello);

// GET /hello of target with token (none when blank) within limit.
[[nodiscard]] Result<protocol::DeviceHello> GetHello(const httpclient::ClientPtr& client, const Context& ctx,
                                                     std::string_view target, std::string_view token, Duration limit);
// GET /health of target with token within limit, decoded.
[[nodiscard]] Result<DeviceHealth> GetHealth(const httpclient::ClientPtr& client, const Context& ctx,
                                             std::string_view target, std::string_view token, Duration limit);

struct HelloProbe {
  protocol::DeviceHello hello;
  std::string tokenThatWorked;  // "" when only a tokenless request answered
  bool rejected = false;        // the token was refused (401/403) while a tokenless request answered
  std::optional<Error> err;
};

// Results kept for 750 ms per target and token. Thread-safe; no lock is held
// during a request.
template <class T>
class ProbeCache {
 public:
  T Get(const std::string& key, Time now, const std::function<T()>& fetch) {
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && now - it->second.first >= Duration::zero() &&
          now - it->second.first < kProbeCacheTime) {
        return it->second.second;
      }
    }
    T value = fetch();
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, std::make_pair(now, value));
    return value;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<Time, T>> entries_;  // guarded by mu_
};

// The hello with token; when that fails and a token was given, the hello
// without one: its success gives no token that worked and rejected set when
// the first failure was a 401 or 403; its failure gives the first error.
[[nodiscard]] HelloProbe HelloWithTokenFallback(const std::function<Result<protocol::DeviceHello>(std::string_view token)>& get,
                                                std::string_view token);

}  // namespace glowdeck::companionapi
