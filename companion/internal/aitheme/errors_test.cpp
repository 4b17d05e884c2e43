/*
 * Checks how failures become statuses, codes and JSON answers, and that no key shows up in a
 * reason. Tables drive the code, reason and verification tests, with a trace naming the failing
 * row. The mapping functions and SafeReason are called directly first; the later tests then build
 * whole answers and parse them back, so they also cover how the parts are joined.
 */
#include "aitheme/errors.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "aitheme/service_client.hpp"

namespace glowdeck::aitheme {
namespace {

// Parse errors throw, so an answer that is not valid JSON fails the test at this call.
Json Parse(const std::string& s) { return Json::parse(s); }

// Runs both mapping functions on the same error, since they apply separate rules and can disagree.
TEST(ProviderErrorCodeTest, Table) {
  struct Case {
    std::optional<Error> err;
    int provider_status;
    int status;
    const char* code;
  };
  // Rows with no error show the difference: a bare 403 gives status 502, because only text is read
  // for the status, yet the code is "provider_auth_failed" from the number. The wrapped
  // "animation_quality_failed" row falls back to "provider_unavailable" because that rule compares
  // the whole text. The two timeout rows are wrapped to show that the cause is still found.
  const Case cases[] = {
      {NewError("animation_quality_failed"), 0, 502, "animation_quality_failed"},
      {Wrap("frames", NewError("animation_quality_failed")), 0, 502, "provider_unavailable"},
      {NewError("image_provider_status_403"), 0, 401, "image_generation_unavailable"},
      {NewError("image_provider_status_401"), 0, 401, "image_generation_unavailable"},
      {NewError("image_provider_status_500"), 0, 502, "provider_unavailable"},
      {NewError("provider_status_401"), 0, 401, "provider_auth_failed"},
      {NewError("provider_status_403"), 0, 401, "provider_auth_failed"},
      {std::nullopt, 403, 502, "provider_auth_failed"},
      {NewError("provider_status_429"), 0, 429, "provider_rate_limited"},
      {std::nullopt, 429, 502, "provider_rate_limited"},
      {Wrap("concept", DeadlineExceeded()), 0, 502, "provider_timeout"},
      {Wrap("concept", ContextCanceled()), 0, 502, "provider_timeout"},
      {NewError("provider_response_too_large"), 0, 502, "provider_response_too_large"},
      {NewError("image_response_too_large"), 0, 502, "provider_response_too_large"},
      {NewError("provider_malformed_response"), 0, 502, "provider_invalid_response"},
      {NewError("image_invalid"), 0, 502, "provider_invalid_response"},
      {ErrConnectionFailed(), 0, 502, "provider_unavailable"},
      {std::nullopt, 0, 502, "provider_unavailable"},
      // The rules read the text: a stray 429 in a message counts.
      {NewError("request 4290 failed"), 0, 429, "provider_rate_limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MessageOf(c.err) + " / " + std::to_string(c.provider_status));
    EXPECT_EQ(c.status, ProviderStatusFromError(c.err));
    // One side is a std::string, so this compares contents and not pointers.
    EXPECT_EQ(c.code, ProviderErrorCode(c.err, c.provider_status));
  }
}

TEST(SafeReasonTest, Table) {
  // Deliberately lacks the "sk-" prefix, so only the search for the exact key can redact it.
  const std::string key = "my-own-key-0123456789";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Some literals are split, as in "\x01" "d", because a hex escape would otherwise take the
  // following d or b as another digit. The two split rules differ: the user's key is found across
  // line breaks and spaces, while a key form ends at a space or a visible sign, so "sk-proj.AbC"
  // keeps ".AbC".
  const Case cases[] = {
      {"key", "bad key my-own-key-0123456789 here", "bad key [redacted] here"},
      {"key form", "use sk-proj_AbC-123 or sk-x", "use [redacted] or [redacted]"},
      {"bare prefix stays", "sk- alone", "sk- alone"},
      {"controls", "a\tb\r\nc\x01" "d", "a b c d"},
      {"c1 and format", "x\u0085y\u200bz\ufeffw\u202eq", "x y z w q"},
      {"runs trimmed", "  \n lots   of\t\tspace \n", "lots of space"},
      {"invalid bytes", std::string("ok\xff\xfe!"), "ok\uFFFD\uFFFD!"},
      {"empty", "", ""},
      {"delete", "a\x7f" "b", "a b"},
      {"key split by a zero-width space", "bad key my-own-key-\u200b0123456789 here", "bad key [redacted] here"},
      {"key split by a line break and spaces", "my-own\r\n  -key-0123456789", "[redacted]"},
      {"key twice", "my-own-key-0123456789my-own-key-0123456789", "[redacted][redacted]"},
      {"key form split by format characters", "use sk-proj\u00ad_AbC\u200b-123 now", "use [redacted] now"},
      {"key form split by marks and an invalid byte",
       "use s\u0301k-\ufe0fproj\u034f_AbC\xff-123\ufffd9 now", "use [redacted] now"},
      {"key form split by a sign", "use sk-proj.AbC now", "use [redacted].AbC now"},
      {"key form ends at white space", "sk-abc def", "[redacted] def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, SafeReason(c.text, key));
  }
  // The key, in the service's form or not, split anywhere by a character
  // it does not use never shows any part of itself: one the reason drops or
  // collapses, a variation selector, a grapheme joiner, a combining mark, an
  // invalid byte (shown as U+FFFD), a sign.
  const std::string service_key = "sk-proj-0123456789abcdefXYZ";
  // The first key also has the service's form, so both passes can match it; the result still has
  // to be a single placeholder.
  for (const std::string& own : {service_key, key}) {
    for (std::string split : {"\u200b", "\ufeff", "\u00ad", "\u2028", "\u0085", "\x7f", "\r\n", "\t", " ", "  \u200b ",
                              "\ufe0f", "\u034f", "\u0301", "\ufffd", "\xff", "\xe2\x80", "\u0301\ufe0f", "\u00b7", "."}) {
      // Position 3 parts "sk-" from its tail, and 1 and size - 1 leave a single character on one
      // side. The shorter key has 21 characters, so 19 is inside both.
      for (size_t at : {size_t{1}, size_t{3}, size_t{8}, size_t{19}, own.size() - 1}) {
        SCOPED_TRACE(own + " split by " + Quote(split) + " at " + std::to_string(at));
        // The words around the key add letters it uses itself, such as k, e and y, so the search
        // has to find the key among other matching characters.
        const std::string text = "key: " + own.substr(0, at) + split + own.substr(at) + " end";
        EXPECT_EQ("key: [redacted] end", SafeReason(text, own));
      }
    }
  }
  // 300 code points, never a split character.
  std::string long_text;
  // Each of these characters takes two bytes, so 300 of them make the 600 bytes expected below; a
  // cut by bytes would give another size.
  for (int i = 0; i < 500; ++i) long_text += "\u00e9";
  // An empty key switches off the exact search and must not redact or hang.
  std::string cut = SafeReason(long_text, "");
  EXPECT_EQ(600u, cut.size());
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_EQ(std::string(300, 'a'), SafeReason(std::string(500, 'a'), ""));
}

// Follows a diagnostic through restaging and wrapping into the answer, next to an error that has
// none.
TEST(ConceptErrorAnswerTest, PlainAndDiagnostic) {
  auto plain = ConceptErrorAnswer(NewError("image_provider_status_403"));
  EXPECT_EQ(401, plain.status);
  // Comparing the raw text fixes the field order and compact form, and shows that stage, reason
  // and assessment are absent without a diagnostic.
  EXPECT_EQ(R"({"ok":false,"error":{"code":"image_generation_unavailable","message":"AI Theme Builder request could not be completed."}})",
            plain.json);

  Error diag = NewDiagnosticError(NewError("provider_status_500"), "artwork", "The picture broke.", true);
  // The diagnostic sits under a wrapper; restaging finds it, replaces "artwork" with "frames" and
  // drops the wrapper, so the message below is the bare cause.
  Error restaged = ErrorAtStage(Wrap("concept", diag), "frames");
  EXPECT_EQ("provider_status_500", restaged.Message());
  // Wrapped once more, to show that the answer finds the diagnostic below the top level.
  auto answer = ConceptErrorAnswer(Wrap("generate", restaged));
  EXPECT_EQ(502, answer.status);
  Json j = Parse(answer.json);
  EXPECT_EQ("provider_unavailable", j["error"]["code"]);
  EXPECT_EQ("frames", j["error"]["stage"]);
  EXPECT_EQ("The picture broke.", j["error"]["reason"]);
  EXPECT_EQ(true, j["error"]["assessment"]);

  // With no diagnostic to move, a new one is made around the error, which must stay reachable as a
  // cause for the timeout code to be chosen.
  Error fresh = ErrorAtStage(DeadlineExceeded(), "direction");
  EXPECT_TRUE(Is(fresh, DeadlineExceeded()));
  Json k = Parse(ConceptErrorAnswer(fresh).json);
  EXPECT_EQ("provider_timeout", k["error"]["code"]);
  EXPECT_EQ("direction", k["error"]["stage"]);
  // An empty reason is still written as a field once a diagnostic exists.
  EXPECT_EQ("", k["error"]["reason"]);
  EXPECT_EQ(false, k["error"]["assessment"]);
}

// Covers service refusals, where only a status and body arrive, and client errors, with or without
// a status.
TEST(VerificationErrorAnswerTest, Table) {
  const std::string key = "user-key-0123456789abc";
  auto body = [](std::string code, std::string message) {
    return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
  };
  struct Case {
    const char* name;
    std::optional<Error> err;
    int provider_status;
    std::string body;
    std::string request_id;
    int status;
    const char* code;
  };
  // The three 429 rows with a readable body differ in the body's code: the quota and spend codes
  // give "provider_quota_exhausted", the other stays "provider_rate_limited". HTML and empty
  // bodies must not break the answer. In the nested row the quota code is present but unread, so
  // the general 429 code remains.
  const Case cases[] = {
      {"401", std::nullopt, 401, body("invalid_api_key", "Incorrect key"), "req_1", 401, "provider_auth_failed"},
      {"403", std::nullopt, 403, body("", "no access"), "", 401, "provider_permission_denied"},
      {"404", std::nullopt, 404, body("model_not_found", "gone"), "", 502, "provider_model_unavailable"},
      {"429 quota", std::nullopt, 429, body("insufficient_quota", "pay"), "", 429, "provider_quota_exhausted"},
      {"429 spend", std::nullopt, 429, body("project_spend_limit_exceeded", "x"), "", 429, "provider_quota_exhausted"},
      {"429 other", std::nullopt, 429, body("rate_limit_exceeded", "slow"), "", 429, "provider_rate_limited"},
      {"500", std::nullopt, 500, "<html>oops</html>", "", 502, "provider_unavailable"},
      {"301", std::nullopt, 301, "", "", 502, "provider_unavailable"},
      {"transport", ErrAddressRejected(), 0, "", "", 502, "provider_unavailable"},
      {"timeout", Wrap("Get x", DeadlineExceeded()), 0, "", "", 502, "provider_timeout"},
      {"too large", NewError("provider_response_too_large"), 200, "", "", 502, "provider_response_too_large"},
      {"malformed", NewError("provider_malformed_response"), 200, "", "", 502, "provider_invalid_response"},
      // A body nested deeper than 1000 levels is not read at all.
      {"429 quota nested 1001 deep", std::nullopt, 429,
       R"({"error":{"code":"insufficient_quota","message":"pay"},"pad":)" + std::string(1000, '[') +
           std::string(1000, ']') + "}",
       "", 429, "provider_rate_limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure only holds views of the key, body and request id; the table and key outlive the
    // call.
    auto a = VerificationErrorAnswer(
        {.key = key, .model = "gpt-image-2", .error = c.err, .provider_status = c.provider_status, .body = c.body,
         .request_id = c.request_id});
    EXPECT_EQ(c.status, a.status);
    Json j = Parse(a.json);
    EXPECT_EQ(false, j["ok"]);
    EXPECT_EQ(c.code, j["error"]["code"]);
    EXPECT_EQ("connection", j["error"]["stage"]);
    EXPECT_EQ("gpt-image-2", j["error"]["model"]);
    // Unlike the concept answers, this one carries a reason and no fixed message.
    EXPECT_FALSE(j["error"].contains("message"));
    // The nonzero statuses in the table all lie within 100 to 599, so zero is the one case where
    // the field is left out.
    EXPECT_EQ(c.provider_status != 0, j["error"].contains("providerStatus"));
  }
  // A client failure without a provider message reports the error text.
  Json t = Parse(VerificationErrorAnswer({.key = key, .model = "gpt-5.6-terra", .error = ErrAddressRejected()}).json);
  EXPECT_EQ("provider address rejected", t["error"]["reason"]);
}

// Feeds secrets through the message, the code and the request id, the three service texts that
// reach the answer.
TEST(VerificationErrorAnswerTest, NothingSecretOrOddReachesTheAnswer) {
  const std::string key = "user-key-0123456789abc";
  // Holds the user's key and a different service-shaped key, so both redaction passes are needed.
  const std::string message = "Key user-key-0123456789abc or sk-proj-abc123 refused";
  struct Case {
    std::string provider_code;
    std::string request_id;
    bool code_kept;
    bool id_kept;
  };
  // The id lengths 128 and 129 sit on either side of the limit. "x" + key has only permitted
  // characters and is refused for containing the key; "sk-proj-abc" is refused for its form.
  const Case cases[] = {
      {"invalid_api_key", "req_abc-123", true, true},
      {"x" + key, std::string(129, 'a'), false, false},
      {"sk-proj-abc", std::string(128, 'a'), false, true},
      {"has.dot", "has space", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider_code + " " + c.request_id);
    std::string body = Json{{"error", {{"code", c.provider_code}, {"message", message}}}}.dump();
    auto a = VerificationErrorAnswer({.key = key, .model = "gpt-image-2", .provider_status = 401, .body = body,
                                      .request_id = c.request_id});
    Json j = Parse(a.json);
    EXPECT_EQ(c.code_kept, j["error"].contains("providerCode"));
    EXPECT_EQ(c.id_kept, j["error"].contains("requestId"));
    EXPECT_EQ("Key [redacted] or [redacted] refused", j["error"]["reason"]);
    // Searches the whole answer, so a leak through any field fails, not just one in the reason.
    EXPECT_EQ(std::string::npos, a.json.find(key));
    EXPECT_EQ(std::string::npos, a.json.find("sk-proj"));
  }
}

}  // namespace
}  // namespace glowdeck::aitheme
