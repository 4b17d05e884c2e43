/*
 * Cleans text that a provider reported and builds the provider line of the diagnostics report from
 * readiness rows. ProviderDiagnosticCheck picks the main message and appends the other failing
 * rows; both get their text from ProviderDiagnosticDetail, which passes the reported message
 * through ReportedProviderMessage. The cleaning is a fixed chain of replacements in which later
 * patterns see the output of earlier ones, so their order matters.
 */
#include "providers/diagnostics.hpp"

#include <re2/re2.h>

#include "base/text.hpp"

namespace glowdeck::providers {
namespace {

constexpr std::string_view kReady = "ready";

// The key words that make a key look secret, shared by two steps.
#define GD_SECRET_KEY                                                        \
  R"re(["']?[A-Za-z0-9._-]*(?:token|cookie|secret|key|session|auth|pass(?:word|phrase|code)|bearer|credential)[A-Za-z0-9._-]*["']?\s*[:=]\s*)re"

struct RedactionPatterns {
  RE2 toolPhrase{R"re((?i)\b(?:Win-)?Tallymeter's Antigravity provider\b)re"};
  // Takes the folder up to and including the user's name, with the separator after it if there is
  // one: /home/me/x.json becomes ~/x.json.
  RE2 homeFolder{
      R"re((?i)(?:\b[A-Z]:[\\/]+Users|/Users|(^|[^A-Za-z0-9.-])/home)[\\/]+(?:[^\\/\s"<>|:*?;,]+(?: [^\\/\s"<>|:*?;,]+)*?([\\/])|[^\\/\r\n<>|:*?]*[^\\/\s<>|:*?]([\\/])|[^\\/\r\n"<>|:*?)\]},;]+))re"};
  RE2 urlCredentials{R"re((?i)([a-z][a-z0-9+.-]*://)[^/@\s?#]+@)re"};
  RE2 cookieHeader{R"re((?im)((?:^|[\s,{(\[])cookie\s*:\s*)[^\r\n]*)re"};
  // A secret that opens with a bracket has no end a pattern could find reliably, so everything up
  // to the end of the text goes.
  RE2 structuredSecret{R"re((?is)((?:^|[\s,;{(\[?&#]))re" GD_SECRET_KEY R"re()[\{\[].*$)re"};
  // The value may not end in a dot, which keeps the full stop of a sentence: "token=abc123."
  // becomes "token=[redacted]."
  RE2 secretPair{R"re((?im)((?:^|[\s,;{(\[?&#]))re" GD_SECRET_KEY
                 R"re()(?:bearer\s+|basic\s+)?(?:"[^"]*"|'[^']*'|[^\s,;&#)\]}"']*[^\s,;&#)\]}"'.]))re"};
  RE2 cookieStatus{R"re((?i)cookies:\s*(?:missing|permission)$)re"};
  RE2 oauthStatus{R"re(^[^A-Za-z]?OAuth:\s+[A-Za-z]+$)re"};
  RE2 sentenceGoesOn{R"re(^ [A-Za-z])re"};
  RE2 bearerCredential{R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})re"};
  RE2 email{R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})re"};
  RE2 opaqueRun{R"re([A-Za-z0-9_-]{24,})re"};
};
#undef GD_SECRET_KEY

const RedactionPatterns& Patterns() {
  // Compiled on the first call; the language runs this once even if several threads arrive
  // together.
  static const RedactionPatterns patterns;
  return patterns;
}

void Replace(std::string& text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

// Calls decide(whole match, group 1, text after the match) for every match
// left to right and puts its answer in place of the match.
template <class Decide>
std::string ReplaceEach(const std::string& text, const RE2& re, Decide decide) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text, pos, start - pos);
    const std::string_view whole(groups[0].data(), groups[0].size());
    const std::string_view key(groups[1].data(), groups[1].size());
    out += decide(whole, key, std::string_view(text).substr(end));
    // An empty match would be found again at the same place forever, so one character is copied
    // and skipped.
    if (end == start) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  // After an empty match at the end, pos is one past the size, and append would throw.
  if (pos < text.size()) out.append(text, pos);
  return out;
}

// "cookies: missing" and "OAuth: missing credentials" describe a state, not
// a secret.
bool StatusPhrase(const RedactionPatterns& p, std::string_view whole, std::string_view after) {
  const re2::StringPiece m(whole.data(), whole.size());
  if (RE2::PartialMatch(m, p.cookieStatus)) return true;
  // A single word after "OAuth:" could be the secret itself. It is kept only when another word
  // follows, as in "OAuth: missing credentials".
  return RE2::PartialMatch(m, p.oauthStatus) &&
         RE2::PartialMatch(re2::StringPiece(after.data(), after.size()), p.sentenceGoesOn);
}

bool MixesLettersAndDigits(std::string_view run) {
  bool letter = false, digit = false;
  for (char c : run) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

}  // namespace

std::string ReportedProviderMessage(std::string_view input) {
  std::string text = TrimSpace(input);
  if (text.empty()) return text;
  const RedactionPatterns& p = Patterns();
  Replace(text, p.toolPhrase, "Antigravity");
  Replace(text, p.homeFolder, R"(\1~\2\3)");
  Replace(text, p.urlCredentials, R"(\1[redacted]@)");
  Replace(text, p.cookieHeader, R"(\1[redacted])");
  // The quotes let the next step take the placeholder as one value; without them it would stop at
  // the bracket and leave "[redacted]]".
  Replace(text, p.structuredSecret, R"(\1"[redacted]")");
  text = ReplaceEach(text, p.secretPair, [&](std::string_view whole, std::string_view key, std::string_view after) {
    return StatusPhrase(p, whole, after) ? std::string(whole) : std::string(key) + "[redacted]";
  });
  Replace(text, p.bearerCredential, R"(\1 [redacted])");
  Replace(text, p.email, "[redacted]");
  text = ReplaceEach(text, p.opaqueRun, [](std::string_view run, std::string_view, std::string_view) {
    // Long runs of letters alone are more likely names than tokens and stay readable.
    return MixesLettersAndDigits(run) ? std::string("[redacted]") : std::string(run);
  });
  return text;
}

std::string ProviderDiagnosticDetail(bool include_reported, const tallymeter::ProviderReadiness& row) {
  if (include_reported) {
    if (std::string message = ReportedProviderMessage(row.Reported); !message.empty()) {
      // Trimming removes the leading space left when the row has no detail.
      return TrimSpace(row.Detail + " Provider message: " + message);
    }
  }
  return row.Detail;
}

std::string FailingProviderDiagnostics(const std::vector<tallymeter::ProviderReadiness>& rows, bool include_reported) {
  std::string out;
  for (const auto& row : rows) {
    // A row that does not say whether it is enabled counts as enabled.
    if (row.Status == kReady || !row.Enabled.value_or(true)) continue;
    if (!out.empty()) out += " | ";
    out += row.Label.empty() ? row.ID : row.Label;
    out += ": ";
    out += ProviderDiagnosticDetail(include_reported, row);
  }
  return out;
}

DiagnosticCheck ProviderDiagnosticCheck(bool include_reported, const tallymeter::ProviderSetup& setup) {
  constexpr std::string_view kOthers = " Other providers need attention: ";
  DiagnosticCheck c{"provider_setup", "", "", "", ""};
  if (setup.Status == kReady) {
    c.Status = "pass";
    c.Detail = "An AI provider is delivering usage data.";
    // A passing check still names the enabled providers that fail, without changing its status.
    if (std::string failing = FailingProviderDiagnostics(setup.Providers, include_reported); !failing.empty()) {
      c.Detail += std::string(kOthers) + failing;
    }
    return c;
  }
  c.Status = "attention";
  c.Detail = "No AI provider is delivering usage data yet.";
  c.ErrorCode = "provider_setup_required";
  c.NextAction = "Open provider setup, connect a provider.";
  // The general texts above remain for a setup without rows; front() below needs at least one.
  if (setup.Providers.empty()) return c;
  const tallymeter::ProviderReadiness& first = setup.Providers.front();
  c.Detail = ProviderDiagnosticDetail(include_reported, first);
  // An empty next action or status in the row leaves the general value in place.
  if (!first.NextAction.empty()) c.NextAction = first.NextAction;
  if (!first.Status.empty()) c.ErrorCode = first.Status;
  // Leaves out the first row, whose detail is already the main message.
  const std::vector<tallymeter::ProviderReadiness> rest(setup.Providers.begin() + 1, setup.Providers.end());
  if (std::string failing = FailingProviderDiagnostics(rest, include_reported); !failing.empty()) {
    c.Detail += std::string(kOthers) + failing;
  }
  return c;
}

}  // namespace glowdeck::providers
