/*
 * Turns the usage tool's error text into one readiness status, then turns a status into the row of
 * guidance the user reads. ProviderErrorKind looks for a browser sign-in marker first and
 * otherwise hands the text to ClassifyProviderError, where ordered substring checks pick the
 * status. ProviderResultWithSignIn takes a status with a provider id and builds the label, detail
 * and next action. The label comes from a mutex-guarded memory of display names with HumanLabel as
 * fallback, so a name has to be remembered before the row is built to appear in it.
 */
#include "tallymeter/provider_status.hpp"

#include <array>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "tallymeter/patterns.hpp"

namespace glowdeck::tallymeter {
namespace {

// Case-sensitive substring search, so lower-cased text needs lower-case pieces. A piece also
// matches inside a longer word: "config" is found in "reconfigured".
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (auto p : pieces) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool Contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// mu guards both containers. The transparent std::less<> lets lookups take a string_view without
// building a std::string.
struct NameMemory {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> names;
  std::set<std::string, std::less<>> asked;
};

// The object is never deleted, so it stays usable while other statics are destroyed at exit.
// Creating it is thread-safe, but using its members still needs mu.
NameMemory& Names() {
  static auto* memory = new NameMemory;  // process-wide
  return *memory;
}

std::string CouldNotReadSentence(std::string_view label) {
  return "Glowdeck could not read " + std::string(label) + " usage right now and tries again by itself.";
}

// The choice rests on id; label is only shown. "codex" gets the sign-in sentence, while "gemini",
// which is not startable, gets the one about its app.
std::string SignInSentence(std::string_view id, std::string_view label) {
  std::string l(label);
  if (ProviderSignInStartable(id)) return "Sign in to " + l + " so Glowdeck can read its usage.";
  return "Glowdeck can't read " + l + " until the " + l + " app is installed and running.";
}

}  // namespace

bool IsThrottlingDetail(std::string_view lower) {
  if (ContainsAny(lower, {"rate limited", "ratelimited", "rate-limited", "rate limit exceeded", "too many requests"})) {
    return true;
  }
  // Catches texts that none of the phrases cover, such as "http 429".
  return RE2::PartialMatch(re2::StringPiece(lower.data(), lower.size()), ThrottlingPattern());
}

// Vetoes the rate-limited status in ClassifyProviderError. That status tells users their sign-in
// works and to wait, which would mislead when the text names a bad credential.
bool NamesUnusableCredential(std::string_view lower) {
  return ContainsAny(lower, {"no cookies", "not logged in", "no credentials", "token expired", "unauthorized"});
}

// The first match wins, so the order of the checks is part of the result. "Request timed out for
// this session" also holds "session", yet gives timeout because that check runs before the sign-in
// one.
std::string ClassifyProviderError(std::string_view text) {
  const std::string lower = ToLower(text);
  const std::string_view t = lower;
  // Has to precede the sign-in check: "gemini cli oauth" contains "oauth" and would otherwise give
  // auth_required.
  if (ContainsAny(t, {"no longer supports gemini cli oauth", "enable tallymeter's antigravity provider"})) {
    return std::string(kStatusUnsupported);
  }
  if (IsThrottlingDetail(t) && !NamesUnusableCredential(t)) return std::string(kStatusRateLimited);
  if (ContainsAny(t, {"timeout", "timed out", "deadline exceeded"})) return std::string(kStatusTimeout);
  // The word "keychain" needs a refusal beside it here: "keychain is locked" matches, "keychain
  // item missing" moves on to the bare keychain check below.
  if (ContainsAny(t, {"permission", "not permitted", "access denied"}) ||
      (Contains(t, "keychain") && ContainsAny(t, {"denied", "locked", "not allowed"}))) {
    return std::string(kStatusPermissionRequired);
  }
  if (ContainsAny(t, {"login", "log in", "logged in", "sign in", "session", "cookie", "credential", "authentication",
                      "unauthorized", "oauth", "api key", "token found"})) {
    return std::string(kStatusAuthRequired);
  }
  if (ContainsAny(t, {".config", "config", "read-only file system", "save"})) return std::string(kStatusConfigError);
  if (Contains(t, "keychain")) return std::string(kStatusAuthRequired);
  // "usage" alone says too little, so it counts only together with a word of absence, as in "usage
  // data unavailable".
  if (ContainsAny(t, {"free tier", "free plan", "subscription required", "account does not expose usage"}) ||
      (Contains(t, "usage") && ContainsAny(t, {"unavailable", "not available", "unsupported"}))) {
    return std::string(kStatusNoUsageAvailable);
  }
  if (ContainsAny(t, {"no available fetch strategy", "no providers", "not detected"})) {
    return std::string(kStatusNotConfigured);
  }
  return std::string(kStatusEngineError);
}

std::string BrowserSignInPage(std::string_view id, std::string_view text) {
  const std::string want = TrimLower(id);
  re2::StringPiece input(text.data(), text.size());
  std::string marker_id, url;
  // FindAndConsume moves input past each match, so markers of other providers are skipped and the
  // loop ends. The text is not lower-cased, which keeps the page's own spelling intact.
  while (RE2::FindAndConsume(&input, SignInMarkerPattern(), &marker_id, &url)) {
    if (marker_id == want) return url;
  }
  return "";
}

// Markers of other providers stay in the text, so their words, page address included, still take
// part in the classification.
std::string ProviderErrorKind(std::string_view id, std::string_view text) {
  if (!BrowserSignInPage(id, text).empty()) return std::string(kStatusBrowserSignInRequired);
  return ClassifyProviderError(text);
}

bool ProviderSignInStartable(std::string_view id) {
  const std::string norm = TrimLower(id);
  for (std::string_view p : {"codex", "claude", "cursor", "antigravity"}) {
    if (norm == p) return true;
  }
  return false;
}

std::string SignInHost(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  if (url.empty()) return "provider";
  return std::string(url);
}

std::string EngineRowDetail(std::string_view status, std::string_view label, std::string_view url) {
  const std::string l(label);
  if (status == kStatusReady) return "Usage data is available.";
  if (status == kStatusTimeout) return "The provider check timed out.";
  if (status == kStatusUnsupported) return l + " no longer supports this account.";
  if (status == kStatusConfigError) return "The usage service could not save or read its provider settings.";
  if (status == kStatusRateLimited) {
    return l + " received too many usage checks and is pausing them for a few minutes.";
  }
  if (status == kStatusAuthRequired) return "This provider needs an active sign-in.";
  if (status == kStatusNotConfigured) return "No usable AI provider is configured yet.";
  if (status == kStatusNoUsageAvailable) return "This account does not expose usage data.";
  if (status == kStatusEngineIncompatible) return "The usage engine is too old.";
  // This build takes the Windows branch of the platform texts.
  if (status == kStatusPermissionRequired) return "Windows blocked access required by this provider.";
  if (status == kStatusBrowserSignInRequired) {
    return l + " usage needs a signed-in " + SignInHost(url) + " session in your browser.";
  }
  return "The usage service could not read this provider.";
}

// The status is copied unchanged even when no branch knows it; such a row gets the general detail
// and "Wait a moment." A ready row keeps an empty next action, which the JSON then leaves out.
ProviderReadiness ProviderResultWithSignIn(std::string_view id, std::string_view status, std::string_view url) {
  const bool engine_row = id == kEngineRowID;
  const std::string label = engine_row ? std::string("Usage service") : ProviderDisplayName(id);
  ProviderReadiness row;
  row.ID = std::string(id);
  row.Label = label;
  row.Status = std::string(status);
  if (status == kStatusReady) {
    row.Detail = "Usage data is available.";
  } else if (status == kStatusTimeout) {
    row.Detail = label + " did not answer in time, and Glowdeck tries again by itself.";
    row.NextAction = "Confirm the provider sign-in.";
  } else if (status == kStatusUnsupported) {
    row.Detail = label + " no longer works with this account, so switch it off and use another provider.";
    row.NextAction = "Read the provider message, then switch this provider off and use another one.";
  } else if (status == kStatusConfigError) {
    row.Detail = CouldNotReadSentence(label);
    row.NextAction = "Repair the usage service.";
  } else if (status == kStatusRateLimited) {
    row.Detail = "Nothing to fix: " + label + " is busy right now, and Glowdeck tries again by itself.";
    row.NextAction =
        "Nothing to fix: your sign-in works. Wait a few minutes: Glowdeck checks again on its own and shows usage "
        "as soon as the provider answers. Checking again yourself won't make it faster. If this message is still "
        "here after 30 minutes, create a support report under Support and send it to us.";
  } else if (status == kStatusAuthRequired) {
    row.Detail = SignInSentence(id, label);
    row.NextAction = "Sign in to this provider.";
  } else if (status == kStatusNotConfigured) {
    row.Detail = SignInSentence(id, label);
    row.NextAction = "Open provider setup and connect an AI provider.";
  } else if (status == kStatusNoUsageAvailable) {
    row.Detail = "This " + label + " account has no usage yet.";
    row.NextAction = "Choose another provider that exposes usage limits.";
  } else if (status == kStatusEngineIncompatible) {
    row.Detail = "The usage engine is too old and needs a repair.";
    row.NextAction = "Repair the usage engine.";
  } else if (status == kStatusPermissionRequired) {
    row.Detail = "Allow access on this computer so Glowdeck can read " + label + " usage.";
    row.NextAction = "Allow the requested access.";
  } else if (status == kStatusBrowserSignInRequired) {
    row.Detail = "Sign in to " + label + " in your browser, then close the browser.";
    row.NextAction = "Sign in to " + SignInHost(url) + " in your browser, close the browser.";
    // The page is stored in this branch alone; a url passed with another status is dropped.
    row.SignInURL = std::string(url);
  } else {
    row.Detail = CouldNotReadSentence(label);
    row.NextAction = "Wait a moment.";
  }
  // Replaces the detail chosen above, which is worded for a provider. The next action stays as the
  // branch set it.
  if (engine_row) row.Detail = EngineRowDetail(status, "Usage service", url);
  return row;
}

void WriteProviderReadiness(JsonWriter& w, const ProviderReadiness& row) { record::Write(w, row); }

std::string ProviderReadinessJSON(const ProviderReadiness& row) {
  JsonWriter w;
  record::Write(w, row);
  return w.text();
}

ProviderReadiness ProviderResult(std::string_view id, std::string_view status) {
  return ProviderResultWithSignIn(id, status, "");
}

ProviderReadiness BrowserSignInGuidance(std::string_view id, std::string_view url) {
  return ProviderResultWithSignIn(id, kStatusBrowserSignInRequired, url);
}

std::string HumanLabel(std::string_view id) {
  const std::string norm = TrimLower(id);
  if (norm.empty()) return "Provider";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKnown{{
      {"codex", "Codex"},
      {"claude", "Claude"},
      {"cursor", "Cursor"},
      {"gemini", "Gemini"},
      {"copilot", "Copilot"},
  }};
  for (const auto& [key, label] : kKnown) {
    if (norm == key) return std::string(label);
  }
  // Takes the whole first character, not the first byte: the "é" of "éclair" is two bytes in
  // UTF-8, and splitting it would corrupt the label.
  const size_t len = DecodeRune(norm, 0).second;
  return ToUpper(norm.substr(0, len)) + norm.substr(len);
}

void RememberProviderDisplayName(std::string_view id, std::string_view name) {
  auto& m = Names();
  std::lock_guard lock(m.mu);
  m.names.insert_or_assign(std::string(id), std::string(name));
}

// Marks the id without giving it a name: ProviderNameKnownOrAsked turns true while
// ProviderDisplayName still falls back to HumanLabel.
void RememberProviderNameAsked(std::string_view id) {
  auto& m = Names();
  std::lock_guard lock(m.mu);
  m.asked.emplace(id);
}

bool ProviderNameKnownOrAsked(std::string_view id) {
  auto& m = Names();
  std::lock_guard lock(m.mu);
  return m.names.contains(id) || m.asked.contains(id);
}

void ForgetProviderDisplayNames() {
  auto& m = Names();
  std::lock_guard lock(m.mu);
  m.names.clear();
  m.asked.clear();
}

// Returns a copy made under the lock, so a later rename cannot change it. The inner block releases
// the lock before the fallback runs.
std::string ProviderDisplayName(std::string_view id) {
  {
    auto& m = Names();
    std::lock_guard lock(m.mu);
    if (auto it = m.names.find(id); it != m.names.end()) return it->second;
  }
  return HumanLabel(id);
}

}  // namespace glowdeck::tallymeter
