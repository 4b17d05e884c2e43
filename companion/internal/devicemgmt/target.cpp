/*
 * Builds and compares the URL forms of a device target. NormalizeTarget is the base of the lenient
 * functions: public forms, request URLs, targets with a token and probe keys start from its
 * result, so different spellings of one target meet in one text. NormalizeExplicitDeviceTarget
 * goes its own way from the same scheme step, because it must refuse what the lenient path tidies
 * up or keeps.
 */
#include "devicemgmt/target.hpp"

#include <charconv>

#include "base/text.hpp"
#include "httpclient/query.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::devicemgmt {
namespace {

std::string WithScheme(std::string_view target) {
  std::string text = TrimSpace(target);
  if (!text.empty() && text.find("://") == std::string::npos) text = "http://" + text;
  return text;
}

bool SecretQueryKey(std::string_view key) {
  std::string k = ToLower(key);
  return k == "token" || k == "auth" || k == "key" || k == "secret";
}

// The raw query without the pairs whose key (unescaped when it can be) is a
// secret one; kept pairs stay as written and in order.
std::string WithoutSecretValues(std::string_view raw_query) {
  std::string out;
  size_t start = 0;
  // The last round sets start to size + 1, which ends the loop; an empty query makes one round
  // with an empty pair. "a=1&token=x&b=2" gives "a=1&b=2".
  while (start <= raw_query.size()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view pair = raw_query.substr(start, end - start);
    std::string_view key = pair.substr(0, pair.find('='));
    // The key is tested as written and unescaped, so "%74oken=x" is dropped as well. A key with a
    // broken escape is judged as written.
    auto unescaped = httpclient::QueryUnescape(key);
    if (!pair.empty() && !SecretQueryKey(key) && !(unescaped && SecretQueryKey(*unescaped))) {
      if (!out.empty()) out.push_back('&');
      out += pair;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string NormalizeTarget(std::string_view target) {
  std::string text = WithScheme(target);
  if (text.empty()) return "";
  auto url = httpclient::ParseURL(text);
  if (!url) return text;
  while (url->path.ends_with('/')) url->path.pop_back();
  // Text and flag are both reset, so that neither a fragment nor a bare "#" is written back.
  url->fragment.clear();
  url->has_fragment = false;
  return url->String();
}

bool ValidExplicitTargetPort(std::string_view host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon inside the brackets of an IPv6 address is not a port mark: "[::1]" names no port,
  // "[::1]:80" does.
  bool names_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!names_port) return true;
  std::string_view digits = host.substr(colon + 1);
  if (digits.empty()) return false;
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be used up, so "80x" fails. A number too large for int fails through ec,
  // and "-1" parses but is below the range.
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
}

Result<std::string> NormalizeExplicitDeviceTarget(std::string_view target) {
  std::string text = WithScheme(target);
  auto refuse = [&] { return Fail(Error(std::make_shared<InvalidTargetError>(text))); };
  if (text.empty()) return refuse();
  auto url = httpclient::ParseURL(text);
  if (!url) return refuse();
  bool ok = !url->has_userinfo && !TrimSpace(url->Hostname()).empty() && ValidExplicitTargetPort(url->host) &&
            (url->scheme == "http" || url->scheme == "https") && (url->path.empty() || url->path == "/") &&
            TrimSpace(url->raw_query).empty() && !url->force_query && TrimSpace(url->fragment).empty() &&
            !url->has_fragment && url->opaque.empty();
  if (!ok) return refuse();
  url->path.clear();
  return url->String();
}

std::string PublicTarget(std::string_view target) {
  std::string normalized = NormalizeTarget(target);
  if (normalized.empty()) return "";
  auto url = httpclient::ParseURL(normalized);
  if (!url) return normalized;
  url->userinfo.clear();
  url->has_userinfo = false;
  url->raw_query = WithoutSecretValues(url->raw_query);
  // Without this a bare "?" could remain once the query is empty.
  url->force_query = false;
  return url->String();
}

std::string Endpoint(std::string_view target, std::string_view path) {
  std::string normalized = NormalizeTarget(target);
  auto url = httpclient::ParseURL(normalized);
  if (!url) {
    while (normalized.ends_with('/')) normalized.pop_back();
    return normalized + std::string(path);
  }
  url->raw_query.clear();
  url->force_query = false;
  url->path += path;
  return url->String();
}

std::string TargetWithToken(std::string_view target, std::string_view token) {
  std::string normalized = NormalizeTarget(target);
  std::string t = TrimSpace(token);
  if (normalized.empty() || t.empty()) return normalized;
  auto url = httpclient::ParseURL(normalized);
  if (!url) return normalized;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [k, v] : httpclient::ParseQuery(url->raw_query)) {
    // Existing tokens are left out, so the result holds exactly one: "h?a=1&token=x" with " s "
    // keeps a=1 and gets token=s.
    if (k != "token") pairs.emplace_back(k, v);
  }
  pairs.emplace_back("token", t);
  url->raw_query = httpclient::EncodeQuery(std::move(pairs));
  url->force_query = false;
  return url->String();
}

void ApplyDeviceToken(httpclient::Request& request, std::string_view token) {
  std::string t = TrimSpace(token);
  // A blank token leaves a header that is already set as it was.
  if (!t.empty()) request.headers.Set(kDeviceTokenHeader, std::move(t));
}

std::string DeviceProbeKey(std::string_view target, std::string_view token) {
  std::string key = NormalizeTarget(target);
  // The NUL marks where the target ends, so no part of a token can be taken for part of the
  // target. It is added as a character because an appended "\0" literal would count as empty text.
  key.push_back('\0');
  key += TrimSpace(token);
  return key;
}

// Targets that differ only in user information or secret query values are the same here.
bool SamePublicTarget(std::string_view a, std::string_view b) { return PublicTarget(a) == PublicTarget(b); }

// Two blank ids also compare equal, so a caller for whom a missing id matters has to test for it
// first.
bool SameDeviceID(std::string_view a, std::string_view b) { return EqualFold(TrimSpaceView(a), TrimSpaceView(b)); }

}  // namespace glowdeck::devicemgmt
