/*
 * Pins down the status chosen for each error text, the guidance built from a status, and the JSON
 * form of a row. Expected values are written as literals instead of the header's constants, so
 * changing a constant's value makes these tests fail. The display-name memory outlives a single
 * test in the same process, so tests whose expected labels depend on it empty it first. The pure
 * text functions are checked through tables or direct calls and need no preparation.
 */
#include "tallymeter/provider_status.hpp"

#include <gtest/gtest.h>

namespace glowdeck::tallymeter {
namespace {

// Many rows hold words of more than one status and so guard the order of the checks. "Gemini no
// longer supports Gemini CLI OAuth" contains "oauth", and "Keychain access denied" contains
// "keychain", yet neither may end as auth_required. A new phrase in the classifier should get a
// row here, best of all one that also contains a competing phrase.
TEST(ClassifyProviderError, Table) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Rate limit exceeded (HTTP 429)", "rate_limited"},
      {"HTTP 429", "rate_limited"},
      {"got 429: slow down", "rate_limited"},
      {"Too Many Requests, retry later", "rate_limited"},
      // A named unusable credential outranks throttling.
      {"HTTP 429: unauthorized", "auth_required"},
      {"rate limited: not logged in", "auth_required"},
      {"too many requests: token expired", "engine_error"},
      // 429 must stand alone as a word.
      {"error 4290", "engine_error"},
      {"code_429", "engine_error"},
      {"Request timed out for this session", "timeout"},
      {"context deadline exceeded", "timeout"},
      {"Keychain access denied", "permission_required"},
      {"keychain is locked", "permission_required"},
      {"Operation not permitted", "permission_required"},
      {"keychain item missing", "auth_required"},
      {"Login expired", "auth_required"},
      {"No API key found", "auth_required"},
      {"Could not save settings", "config_error"},
      {"cannot write ~/.config/tool", "config_error"},
      {"read-only file system", "config_error"},
      {"Usage data unavailable", "no_usage_available"},
      {"Free plan has no limits", "no_usage_available"},
      {"No providers enabled", "not_configured"},
      {"No available fetch strategy for this provider", "not_configured"},
      {"Gemini no longer supports Gemini CLI OAuth", "unsupported"},
      {"Please enable Tallymeter's Antigravity provider", "unsupported"},
      {"Something broke", "engine_error"},
      {"", "engine_error"},
  };
  // Streaming the text names the failing row, since each row shares this one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, ClassifyProviderError(c.text)) << c.text;
  }
}

// The cursor marker stands second, so finding it proves that the search steps over the codex one.
// The word "trailing" follows the closing bracket directly and must not end up in the page, while
// the query string must be kept.
TEST(BrowserSignInPage, FindsMarkerForProvider) {
  const std::string text =
      "failed [codex:browser-sign-in-required https://chatgpt.com/x] and "
      "[cursor:browser-sign-in-required https://cursor.com/settings?a=1]trailing";
  EXPECT_EQ("https://cursor.com/settings?a=1", BrowserSignInPage("cursor", text));
  // The id asked for is trimmed and lower-cased before the comparison.
  EXPECT_EQ("https://cursor.com/settings?a=1", BrowserSignInPage("  Cursor ", text));
  EXPECT_EQ("https://chatgpt.com/x", BrowserSignInPage("codex", text));
  EXPECT_EQ("", BrowserSignInPage("gemini", text));
  // Only https pages count, and a marker id written with capitals never matches.
  EXPECT_EQ("", BrowserSignInPage("cursor", "[cursor:browser-sign-in-required http://cursor.com/x]"));
  EXPECT_EQ("", BrowserSignInPage("cursor", "[Cursor:browser-sign-in-required https://cursor.com/x]"));
}

TEST(ProviderErrorKind, MarkerOnlyCountsForItsProvider) {
  const std::string text = "Not logged in [cursor:browser-sign-in-required https://cursor.com/login]";
  EXPECT_EQ("browser_sign_in_required", ProviderErrorKind("cursor", text));
  // For codex the cursor marker does not count, so the text is classified by its words, and
  // "logged in" gives auth_required.
  EXPECT_EQ("auth_required", ProviderErrorKind("codex", text));
}

// "OpenRouter" shows that the fallback lower-cases the whole id before raising its first
// character, so inner capitals are lost. "éclair" checks that a first character of two bytes is
// raised as a whole.
TEST(HumanLabel, Table) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"  CLAUDE ", "Claude"}, {"", "Provider"},        {"codex", "Codex"},       {"gemini", "Gemini"},
      {"copilot", "Copilot"},  {"OpenRouter", "Openrouter"}, {"antigravity", "Antigravity"}, {"éclair", "Éclair"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, HumanLabel(c.id)) << c.id;
}

TEST(DisplayNameMemory, RememberedNameWinsAndIdsAreExact) {
  // The first two expectations hold only with an empty memory.
  ForgetProviderDisplayNames();
  EXPECT_FALSE(ProviderNameKnownOrAsked("zed-test"));
  EXPECT_EQ("Zed-test", ProviderDisplayName("zed-test"));
  RememberProviderDisplayName("zed-test", "Zed Editor");
  EXPECT_EQ("Zed Editor", ProviderDisplayName("zed-test"));
  // The capital makes this a different id, so the remembered "Zed Editor" is not found and the
  // fallback label is returned.
  EXPECT_EQ("Zed-test", ProviderDisplayName("Zed-test"));
  EXPECT_TRUE(ProviderNameKnownOrAsked("zed-test"));
  // Guidance takes its label from the same memory, so a remembered name shows up in the sentence
  // as well.
  EXPECT_EQ("Sign in to Zed Editor in your browser, then close the browser.",
            BrowserSignInGuidance("zed-test", "https://zed.dev/login").Detail);

  EXPECT_FALSE(ProviderNameKnownOrAsked("asked-test"));
  RememberProviderNameAsked("asked-test");
  EXPECT_TRUE(ProviderNameKnownOrAsked("asked-test"));
  // Having been asked about supplies no name; the label still comes from the id.
  EXPECT_EQ("Asked-test", ProviderDisplayName("asked-test"));
}

// Covers the statuses other than browser sign-in, an unknown one, "mystery", and the tool's own
// row. Gemini and Cursor between them show both sign-in sentences: Cursor's sign-in is startable,
// Gemini's is not. The config_error and engine_error rows share a detail and differ only in the
// next action.
TEST(ProviderResult, GuidanceTable) {
  ForgetProviderDisplayNames();  // names other tests remembered
  struct Case {
    const char* id;
    const char* status;
    const char* detail;
    const char* next;
  } cases[] = {
      {"codex", "ready", "Usage data is available.", ""},
      {"codex", "timeout", "Codex did not answer in time, and Glowdeck tries again by itself.",
       "Confirm the provider sign-in."},
      {"gemini", "unsupported", "Gemini no longer works with this account, so switch it off and use another provider.",
       "Read the provider message, then switch this provider off and use another one."},
      {"codex", "config_error", "Glowdeck could not read Codex usage right now and tries again by itself.",
       "Repair the usage service."},
      {"claude", "auth_required", "Sign in to Claude so Glowdeck can read its usage.", "Sign in to this provider."},
      {"gemini", "auth_required", "Glowdeck can't read Gemini until the Gemini app is installed and running.",
       "Sign in to this provider."},
      {"cursor", "not_configured", "Sign in to Cursor so Glowdeck can read its usage.",
       "Open provider setup and connect an AI provider."},
      {"copilot", "no_usage_available", "This Copilot account has no usage yet.",
       "Choose another provider that exposes usage limits."},
      {"codex", "engine_incompatible", "The usage engine is too old and needs a repair.", "Repair the usage engine."},
      {"claude", "permission_required", "Allow access on this computer so Glowdeck can read Claude usage.",
       "Allow the requested access."},
      {"codex", "engine_error", "Glowdeck could not read Codex usage right now and tries again by itself.",
       "Wait a moment."},
      {"codex", "mystery", "Glowdeck could not read Codex usage right now and tries again by itself.",
       "Wait a moment."},
      // The tool's own row keeps the next action but takes the engine detail.
      {"tallymeter", "not_configured", "No usable AI provider is configured yet.",
       "Open provider setup and connect an AI provider."},
      {"tallymeter", "mystery", "The usage service could not read this provider.", "Wait a moment."},
      {"tallymeter", "rate_limited",
       "Usage service received too many usage checks and is pausing them for a few minutes.",
       "Nothing to fix: your sign-in works. Wait a few minutes: Glowdeck checks again on its own and shows usage as "
       "soon as the provider answers. Checking again yourself won't make it faster. If this message is still here "
       "after 30 minutes, create a support report under Support and send it to us."},
  };
  for (const auto& c : cases) {
    // A page is passed with each row on purpose, so that the SignInURL check below proves it is
    // dropped.
    ProviderReadiness row = ProviderResultWithSignIn(c.id, c.status, "https://dropped.example/");
    EXPECT_EQ(c.id, row.ID);
    EXPECT_EQ(c.status, row.Status);
    EXPECT_EQ(c.detail, row.Detail) << c.id << " " << c.status;
    EXPECT_EQ(c.next, row.NextAction) << c.id << " " << c.status;
    EXPECT_EQ("", row.SignInURL) << "a page only travels with a browser sign-in";
  }
  // The tool's own row has a fixed label, not one derived from its id.
  EXPECT_EQ("Usage service", ProviderResult("tallymeter", "ready").Label);
  EXPECT_EQ("Claude", ProviderResult("claude", "ready").Label);
}

TEST(ProviderResult, BrowserSignIn) {
  ForgetProviderDisplayNames();  // names other tests remembered
  ProviderReadiness row = BrowserSignInGuidance("cursor", "https://cursor.com/dashboard/usage");
  EXPECT_EQ("browser_sign_in_required", row.Status);
  EXPECT_EQ("Sign in to Cursor in your browser, then close the browser.", row.Detail);
  // The next action names only the host, while SignInURL keeps the full page for opening.
  EXPECT_EQ("Sign in to cursor.com in your browser, close the browser.", row.NextAction);
  EXPECT_EQ("https://cursor.com/dashboard/usage", row.SignInURL);

  EXPECT_EQ("Usage service usage needs a signed-in provider session in your browser.",
            BrowserSignInGuidance("tallymeter", "https://").Detail);
}

TEST(ProviderReadiness, JSONLeavesOutEmptyFieldsAndInternalOnes) {
  ForgetProviderDisplayNames();  // names other tests remembered
  ProviderReadiness row = BrowserSignInGuidance("cursor", "https://cursor.com/a?b=1&c=<2>");
  // Both fields are filled so that their absence from the expected JSON proves they are not
  // written, rather than merely left out for being empty.
  row.Reported = "internal";
  row.Cause = "internal";
  EXPECT_EQ(R"({"id":"cursor","label":"Cursor","status":"browser_sign_in_required",)"
            R"("detail":"Sign in to Cursor in your browser, then close the browser.",)"
            R"("nextAction":"Sign in to cursor.com in your browser, close the browser.",)"
            R"("signInUrl":"https://cursor.com/a?b=1\u0026c=\u003c2\u003e"})",
            ProviderReadinessJSON(row));
  // Enabled is an optional: false is a present value and must be written, whereas the row above
  // never set it and has no "enabled" member. The empty detail and next action are left out.
  ProviderReadiness off{.ID = "codex", .Label = "Codex", .Enabled = false, .Status = "ready",
                        .CollectedAt = "2026-01-01T00:00:00Z"};
  EXPECT_EQ(R"({"id":"codex","label":"Codex","enabled":false,"status":"ready","collectedAt":"2026-01-01T00:00:00Z"})",
            ProviderReadinessJSON(off));
}

// The host comes out the same with or without a path, and input with no host left gives
// "provider".
TEST(SignInHost, Table) {
  EXPECT_EQ("cursor.com", SignInHost("https://cursor.com"));
  EXPECT_EQ("cursor.com", SignInHost("https://cursor.com/a/b"));
  EXPECT_EQ("provider", SignInHost("https://"));
  EXPECT_EQ("provider", SignInHost(""));
  EXPECT_EQ("http:", SignInHost("http://cursor.com/x"));
}

}  // namespace
}  // namespace glowdeck::tallymeter
