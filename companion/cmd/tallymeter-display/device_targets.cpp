/*
 * Turns device targets typed on the command line into URLs and moves the access token in and out
 * of their query string. Everything that inspects a target goes through ParseCommandDeviceTarget,
 * which supplies a missing scheme. One path strips the token to give a form for config and
 * comparison; the other reads the token or puts one in. No state is kept between calls.
 */
#include "device_targets.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/text.hpp"
#include "httpclient/query.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "transport/wifi_target.hpp"

namespace glowdeck::cli {

namespace {

// Sets "token" (every value of it) to token, re-encoding the query.
std::string WithToken(httpclient::Url url, std::string_view token) {
  auto pairs = httpclient::ParseQuery(url.raw_query);
  // Erasing before appending leaves exactly one token pair, even if the input repeated the key.
  std::erase_if(pairs, [](const auto& kv) { return kv.first == "token"; });
  pairs.emplace_back("token", std::string(token));
  url.raw_query = httpclient::EncodeQuery(std::move(pairs));
  url.force_query = false;
  return url.String();
}

}  // namespace

// The bool is false when either the home directory or the config load fails; the Config is then
// default-constructed.
std::pair<runtimeconfig::Config, bool> LoadRuntimeConfigForCommand() {
  auto home = runtimepaths::UserHomeDir();
  if (!home) return {runtimeconfig::Config{}, false};
  auto config = runtimeconfig::Load(*home);
  if (!config) return {runtimeconfig::Config{}, false};
  return {std::move(*config), true};
}

std::optional<httpclient::Url> ParseCommandDeviceTarget(std::string_view target) {
  std::string t = TrimSpace(target);
  if (t.empty()) return std::nullopt;
  if (t.find("://") == std::string::npos) t = "http://" + t;
  auto url = httpclient::ParseURL(t);
  if (!url || TrimSpaceView(url->scheme).empty() || TrimSpaceView(url->host).empty()) return std::nullopt;
  return *url;
}

std::string PublicDeviceTargetForConfig(std::string_view target) {
  auto url = ParseCommandDeviceTarget(target);
  // Text that does not parse is still returned, trimmed, so it can be compared.
  if (!url) return TrimSpace(target);
  auto pairs = httpclient::ParseQuery(url->raw_query);
  std::erase_if(pairs, [](const auto& kv) { return kv.first == "token"; });
  url->raw_query = httpclient::EncodeQuery(std::move(pairs));
  url->force_query = false;
  url->fragment.clear();
  url->has_fragment = false;
  std::string out = url->String();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

bool SameCommandDeviceTarget(std::string_view a, std::string_view b) {
  const std::string pa = PublicDeviceTargetForConfig(a);
  const std::string pb = PublicDeviceTargetForConfig(b);
  // Two blank targets never match, and letter case is ignored across the whole URL.
  return !pa.empty() && !pb.empty() && EqualFold(pa, pb);
}

std::string DeviceTokenFromEnvironment() {
  const char* env = std::getenv(transport::kDeviceTokenEnv);
  return env ? TrimSpace(env) : std::string();
}

std::string DeviceTokenFromCommandTarget(std::string_view target) {
  auto url = ParseCommandDeviceTarget(target);
  if (!url) return "";
  return TrimSpace(httpclient::QueryValue(url->raw_query, "token"));
}

std::string TargetWithRequiredQueryToken(std::string_view target, std::string_view token) {
  const std::string trimmed_token = TrimSpace(token);
  auto url = ParseCommandDeviceTarget(target);
  // With a blank token, any token already in the target stays.
  if (trimmed_token.empty() || !url) return TrimSpace(target);
  return WithToken(*url, trimmed_token);
}

}  // namespace glowdeck::cli
