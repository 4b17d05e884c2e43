/*
 * Brings device addresses to one form, first normalising them and then dropping the URL user
 * information, so that two spellings of one address can be compared.
 */
#include "companionapi/device_target.hpp"

#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::companionapi {

std::string NormalizeTarget(std::string_view target) {
  std::string text = TrimSpace(target);
  if (text.empty()) return "";
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = httpclient::ParseURL(text);
  // Nothing is stripped from text that does not parse; it keeps just the added scheme.
  if (!url) return text;
  while (url->path.ends_with('/')) url->path.pop_back();
  url->fragment.clear();
  url->has_fragment = false;
  return url->String();
}

std::string PublicTarget(std::string_view target) {
  std::string normalized = NormalizeTarget(target);
  if (normalized.empty()) return "";
  auto url = httpclient::ParseURL(normalized);
  if (!url) return normalized;
  url->userinfo.clear();
  url->has_userinfo = false;
  return url->String();
}

// Two blank targets count as the same.
bool SamePublicTarget(std::string_view a, std::string_view b) { return PublicTarget(a) == PublicTarget(b); }

}  // namespace glowdeck::companionapi
