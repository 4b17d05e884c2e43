/*
 * Turns failures into JSON error answers with a status and a code. Concept steps attach a stage
 * and a reason to an Error through the diagnostic helpers, FinishConceptError makes that reason
 * safe, and ConceptErrorAnswer writes it as it stands, so that order matters. Key checks go
 * through VerificationErrorAnswer, which cleans the service's text itself. Status and code are
 * derived in part from the error's text, so rewording an error message can change the answer.
 * SafeReason works on a list of code points that two redaction passes mark before output is built.
 */
#include "aitheme/errors.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "aitheme/service_client.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::aitheme {
namespace {

// The service's secret keys begin "sk-".
const RE2& ServiceKeyPattern() {
  // Built on first use and never deleted, so no destructor runs at exit while a caller may still
  // need it.
  static const RE2* re = new RE2("sk-[A-Za-z0-9_-]+");
  return *re;
}

// The pointer is borrowed from the error, and null when err wraps no diagnostic.
const DiagnosticError* OutermostDiagnostic(const Error& err) { return As<DiagnosticError>(err); }

// Decides whether a service token may be shown whole; a refused one is left out rather than
// redacted. The key-form search is unanchored, so "task-1" is refused too, because it contains
// "sk-1".
bool TokenSafe(std::string_view v, std::string_view key) {
  if (v.empty() || v.size() > 128) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Without the empty test, searching for an empty key would match at 0 and refuse each token.
  if (!key.empty() && v.find(key) != std::string_view::npos) return false;
  return !RE2::PartialMatch(v, ServiceKeyPattern());
}

// Status 429 covers both a used-up quota and a passing rate limit; these exact codes tell the
// first from the second.
bool IsQuotaCode(std::string_view code) {
  static constexpr std::array<std::string_view, 5> kQuota = {
      "insufficient_quota", "credit_balance_exhausted", "organization_spend_limit_exceeded",
      "project_spend_limit_exceeded", "organization_usage_limit_exceeded"};
  for (auto q : kQuota) {
    if (code == q) return true;
  }
  return false;
}

constexpr std::string_view kRedacted = "[redacted]";

// How a reason treats a character: shown, white space (collapsed), or
// removed (a control character of the Latin-1 range or a Unicode format
// character such as a zero-width space; it reads as a space).
enum class ReasonRuneKind { kKeep, kSpace, kRemoved };

struct ReasonRune {
  char32_t r;
  ReasonRuneKind kind;
  bool redacted = false;
  bool span_start = false;  // the first character of a redacted span
};

std::vector<ReasonRune> ReasonRunes(std::string_view s) {
  std::vector<ReasonRune> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    ReasonRuneKind kind = ReasonRuneKind::kKeep;
    // Controls are tested before white space, so tab, CR and LF become kRemoved, not kSpace. A key
    // form is therefore read across a line break but ends at a plain space.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) ||
        utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF) {
      kind = ReasonRuneKind::kRemoved;
    } else if (IsUnicodeSpace(r)) {
      kind = ReasonRuneKind::kSpace;
    }
    runes.push_back({r, kind});
  }
  return runes;
}

// Both ends are inclusive. Marking the start of each span keeps two adjacent keys apart, so they
// print as two placeholders.
void MarkRedacted(std::vector<ReasonRune>& runes, size_t first, size_t last) {
  for (size_t i = first; i <= last; ++i) runes[i].redacted = true;
  runes[first].span_start = true;
}

// Every occurrence of the key's shown characters among the text's
// characters that the key itself uses, whatever else stands between them: a
// key split by a zero-width space, a line break, a variation selector, a
// combining mark or an invalid byte (shown as U+FFFD) is still the key, and
// the whole span goes.
void RedactKey(std::vector<ReasonRune>& runes, std::string_view key) {
  std::u32string want;
  for (const ReasonRune& x : ReasonRunes(key)) {
    if (x.kind == ReasonRuneKind::kKeep) want.push_back(x.r);
  }
  // An empty needle would match at once and make the index at[pos + 0 - 1] below run out of range.
  if (want.empty()) return;
  // Sorted for the binary search; repeated characters do no harm. With key "ab" and text "x a.b",
  // shown is "ab" and at is {2, 4}, so positions 2 to 4 are marked, the dot included.
  std::u32string alphabet = want;
  std::sort(alphabet.begin(), alphabet.end());
  std::u32string shown;
  std::vector<size_t> at;
  for (size_t i = 0; i < runes.size(); ++i) {
    if (runes[i].kind != ReasonRuneKind::kKeep ||
        !std::binary_search(alphabet.begin(), alphabet.end(), runes[i].r)) {
      continue;
    }
    shown.push_back(runes[i].r);
    at.push_back(i);
  }
  for (size_t pos = 0; (pos = shown.find(want, pos)) != std::u32string::npos; pos += want.size()) {
    MarkRedacted(runes, at[pos], at[pos + want.size() - 1]);
  }
}

// A character shown with no look of its own inside a word: a combining
// mark, a default-ignorable code point (variation selectors, the grapheme
// joiner) or U+FFFD, which stands for an invalid byte.
bool InvisibleInWord(char32_t r) {
  // U+FFFD is neither a mark nor ignorable by its Unicode properties, so it needs its own test.
  if (r == 0xFFFD) return true;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  return p->ignorable || p->category == UTF8PROC_CATEGORY_MN || p->category == UTF8PROC_CATEGORY_MC ||
         p->category == UTF8PROC_CATEGORY_ME;
}

// The service's secret-key form ("sk-" and one or more ASCII letters,
// digits, "_" or "-"), read across removed characters and those invisible
// in a word; white space and an already redacted key end it.
void RedactKeyForms(std::vector<ReasonRune>& runes) {
  std::vector<size_t> seen;
  for (size_t i = 0; i < runes.size(); ++i) {
    // White space stays in seen although it is not shown as such, because it has to end a key
    // form.
    if (runes[i].kind != ReasonRuneKind::kRemoved && !InvisibleInWord(runes[i].r)) seen.push_back(i);
  }
  auto is = [&](size_t v, char32_t c) { return !runes[seen[v]].redacted && runes[seen[v]].r == c; };
  auto tail = [&](size_t v) {
    const ReasonRune& x = runes[seen[v]];
    const char32_t r = x.r;
    return !x.redacted &&
           ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' || r == '-');
  };
  // Four characters are the shortest form: the prefix and one tail character. "sk- alone" stays
  // because a space follows the dash.
  for (size_t v = 0; v + 3 < seen.size();) {
    if (!(is(v, 's') && is(v + 1, 'k') && is(v + 2, '-') && tail(v + 3))) {
      ++v;
      continue;
    }
    size_t end = v + 3;
    while (end + 1 < seen.size() && tail(end + 1)) ++end;
    MarkRedacted(runes, seen[v], seen[end]);
    v = end + 1;
  }
}

// Leaves both the outer object and "error" open; the caller adds its fields and then calls
// EndObject twice.
void WriteEnvelopeStart(JsonWriter& w, std::string_view code) {
  w.BeginObject().Field("ok", false).Key("error").BeginObject().Field("code", code);
}

}  // namespace

Error NewDiagnosticError(Error cause, std::string stage, std::string reason, bool assessment) {
  return Error(std::make_shared<DiagnosticError>(std::move(cause), std::move(stage), std::move(reason), assessment));
}

// The reason is carried over unchanged. Dropping the outer wrapping leaves the bare cause text,
// which ProviderErrorCode needs for its whole-text comparison.
Error ErrorAtStage(const Error& err, std::string_view stage) {
  if (const auto* d = OutermostDiagnostic(err)) {
    return NewDiagnosticError(d->cause(), std::string(stage), d->reason(), d->assessment());
  }
  return NewDiagnosticError(err, std::string(stage));
}

Error FinishConceptError(const Error& err, std::string_view stage, std::string_view key) {
  if (const auto* d = OutermostDiagnostic(err)) {
    return NewDiagnosticError(d->cause(), d->stage().empty() ? std::string(stage) : d->stage(),
                              SafeReason(d->reason(), key), d->assessment());
  }
  // The reason stays empty here, so the error's own text is not passed on as one.
  return NewDiagnosticError(err, std::string(stage));
}

// Plain substring search in a fixed order: text holding both "403" and "429" gives 401.
int ProviderStatusFromError(const std::optional<Error>& err) {
  const std::string text = MessageOf(err);
  if (text.find("401") != std::string::npos || text.find("403") != std::string::npos) return 401;
  if (text.find("429") != std::string::npos) return 429;
  return 502;
}

std::string ProviderErrorCode(const std::optional<Error>& err, int provider_status) {
  const std::string text = MessageOf(err);
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (text == "animation_quality_failed") return "animation_quality_failed";
  // Has to come before the next test, since "image_provider_status_401" also contains
  // "provider_status_401".
  if (has("image_provider_status_401") || has("image_provider_status_403")) return "image_generation_unavailable";
  if (provider_status == 401 || provider_status == 403 || has("provider_status_401") || has("provider_status_403")) {
    return "provider_auth_failed";
  }
  if (provider_status == 429 || has("429")) return "provider_rate_limited";
  // Looks at wrapped causes, not text, so a deadline keeps its code under further wrapping.
  if (err && (Is(*err, DeadlineExceeded()) || Is(*err, ContextCanceled()) || httpclient::IsTimeout(*err))) {
    return "provider_timeout";
  }
  if (has("too_large")) return "provider_response_too_large";
  if (has("malformed") || has("image_invalid")) return "provider_invalid_response";
  return "provider_unavailable";
}

std::string SafeReason(std::string_view text, std::string_view key) {
  std::vector<ReasonRune> runes = ReasonRunes(text);
  // The key goes first; the form scan then takes the characters it marked as the end of a form.
  RedactKey(runes, key);
  RedactKeyForms(runes);

  std::string out;
  // A code point takes at most four bytes in UTF-8.
  out.reserve(std::min(text.size(), kSafeReasonRunes * 4));
  size_t count = 0;
  bool pending_space = false;
  auto put = [&](char32_t r) {
    if (count == kSafeReasonRunes) return;
    AppendRune(out, r);
    ++count;
  };
  for (const ReasonRune& x : runes) {
    if (count == kSafeReasonRunes) break;
    // Checked before the white-space test, so spaces inside a redacted span leave no gap behind.
    if (x.redacted && !x.span_start) continue;
    if (!x.redacted && x.kind != ReasonRuneKind::kKeep) {
      // A space is only noted here and written before the next visible character. Leading runs are
      // dropped because out is still empty, and trailing ones because nothing follows.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) put(' ');
    pending_space = false;
    if (x.redacted) {
      // The placeholder counts towards the limit and can be cut: after 295 characters only "[reda"
      // fits.
      for (char c : std::string_view(kRedacted)) put(static_cast<char32_t>(c));
    } else {
      put(x.r);
    }
  }
  return out;
}

ErrorAnswer PlainErrorAnswer(int status, std::string_view code) {
  JsonWriter w;
  WriteEnvelopeStart(w, code);
  w.Field("message", kErrorMessage).EndObject().EndObject();
  return {status, w.text()};
}

ErrorAnswer ConceptErrorAnswer(const Error& err) {
  const int status = ProviderStatusFromError(err);
  // No separate service status is known here, so 0 is passed and the text alone decides.
  const std::string code = ProviderErrorCode(err, 0);
  JsonWriter w;
  WriteEnvelopeStart(w, code);
  w.Field("message", kErrorMessage);
  if (const auto* d = OutermostDiagnostic(err)) {
    w.Field("stage", d->stage()).Field("reason", d->reason()).Field("assessment", d->assessment());
  }
  w.EndObject().EndObject();
  return {status, w.text()};
}

ErrorAnswer VerificationErrorAnswer(const VerificationFailure& f) {
  std::string provider_code;
  std::string provider_message;
  if (!f.body.empty()) {
    // A body that does not parse or has another shape leaves both strings empty, and the answer
    // rests on the status alone.
    auto body = ParseJSON(f.body, kMaxServiceAnswerValues);
    if (body && body->is_object() && body->contains("error") && (*body)["error"].is_object()) {
      const Json& e = (*body)["error"];
      if (e.contains("code") && e["code"].is_string()) provider_code = e["code"].get<std::string>();
      if (e.contains("message") && e["message"].is_string()) provider_message = e["message"].get<std::string>();
    }
  }
  std::string code = ProviderErrorCode(f.error, f.provider_status);
  // With no client error the status itself is the failure, so the general code is refined: 403
  // first yields "provider_auth_failed" and is replaced here.
  if (!f.error) {
    if (f.provider_status == 404) {
      code = "provider_model_unavailable";
    } else if (f.provider_status == 403) {
      code = "provider_permission_denied";
    } else if (f.provider_status == 429 && IsQuotaCode(provider_code)) {
      code = "provider_quota_exhausted";
    }
  }
  std::string reason = SafeReason(provider_message, f.key);
  // The service's message wins; the error text only fills in when that is empty, and is cleaned
  // the same way.
  if (f.error && reason.empty()) reason = SafeReason(f.error->Message(), f.key);

  JsonWriter w;
  WriteEnvelopeStart(w, code);
  w.Field("stage", "connection").Field("model", f.model).Field("reason", reason);
  if (f.provider_status >= 100 && f.provider_status <= 599) w.Field("providerStatus", f.provider_status);
  if (TokenSafe(provider_code, f.key)) w.Field("providerCode", provider_code);
  if (TokenSafe(f.request_id, f.key)) w.Field("requestId", f.request_id);
  w.EndObject().EndObject();

  // Taken from the service's status, not from the error text as in ConceptErrorAnswer; an error
  // with status 0 gives 502.
  int status = 502;
  if (f.provider_status == 401 || f.provider_status == 403) status = 401;
  if (f.provider_status == 429) status = 429;
  return {status, w.text()};
}

}  // namespace glowdeck::aitheme
