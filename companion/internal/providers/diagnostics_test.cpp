#include "providers/diagnostics.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"

namespace glowdeck::providers {
namespace {

using tallymeter::ProviderReadiness;
using tallymeter::ProviderSetup;

TEST(ReportedProviderMessage, Redactions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // The usage tool's phrase for one provider.
      {"Tallymeter's Antigravity provider failed", "Antigravity failed"},
      {"Win-Tallymeter's Antigravity provider failed", "Antigravity failed"},
      // Home folders, with spaces in the user's name, at the end of a path.
      {R"(failed to read C:\Users\Jane Doe\AppData\state.json)", R"(failed to read ~\AppData\state.json)"},
      {"open D:/Users/jane/x.txt", "open ~/x.txt"},
      {"open /home/alice/.config/x: denied", "open ~/.config/x: denied"},
      {"cwd /home/bob", "cwd ~"},
      {"at /Users/jane/Library/Logs", "at ~/Library/Logs"},
      {"/opt/home/alice/x stays", "/opt/home/alice/x stays"},
      // Credentials in URLs.
      {"GET https://user:pa55@api.example.com/v1 failed", "GET https://[redacted]@api.example.com/v1 failed"},
      // Cookie header lines take the rest of the text.
      {"request failed\nCookie: a=b; c=d\nmore lines", "request failed\nCookie: [redacted]"},
      // Structured secret values take the rest of the text.
      {R"(refresh failed: session: {"id":"abc","user":"x"} retry later)", "refresh failed: session: [redacted]"},
      {R"(bad "credentials": ["a", "b"])", R"(bad "credentials": [redacted])"},
      // Secret key-value pairs.
      {"token=abc123 expired", "token=[redacted] expired"},
      {"monkey=banana", "monkey=[redacted]"},
      {R"(login with password="my secret pw" failed)", "login with password=[redacted] failed"},
      {"x?api_key=k1&y=2", "x?api_key=[redacted]&y=2"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: [redacted]"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [redacted]"},
      // Status phrases are not secrets.
      {"cookies: missing", "cookies: missing"},
      {"Cookies: permission", "Cookies: permission"},
      {"OAuth: missing credentials", "OAuth: missing credentials"},
      {"login failed OAuth: expired", "login failed OAuth: [redacted]"},
      // Bearer and basic credentials standing alone.
      {"sent Bearer abcdefgh1 to api", "sent Bearer [redacted] to api"},
      {"sent bearer abc to api", "sent bearer abc to api"},
      // E-mail addresses.
      {"account jane.doe@example.com is locked", "account [redacted] is locked"},
      // Long opaque runs mixing letters and digits.
      {"id abcdefghij0123456789abcdefghij end", "id [redacted] end"},
      {"id abcdefghijabcdefghijabcdefghij end", "id abcdefghijabcdefghijabcdefghij end"},
      {"id 012345678901234567890123456789 end", "id 012345678901234567890123456789 end"},
      {"id abcdefghij0123456789abc end", "id abcdefghij0123456789abc end"},
      // Plain text passes; blank text is empty.
      {"  Rate limited, try again in 5 minutes.  ", "Rate limited, try again in 5 minutes."},
      {" \n\t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, ReportedProviderMessage(c.in)) << c.in;
}

ProviderReadiness DiagnosticRow(std::string id, std::string status, std::string detail = "",
                      std::optional<bool> enabled = std::nullopt) {
  ProviderReadiness r;
  r.ID = id;
  r.Label = id == "claude" ? "Claude" : "";
  r.Status = std::move(status);
  r.Detail = std::move(detail);
  r.Enabled = enabled;
  return r;
}

ProviderSetup DiagnosticsSetup(std::string status, std::vector<ProviderReadiness> rows) {
  ProviderSetup s;
  s.Status = std::move(status);
  s.Providers = std::move(rows);
  return s;
}

std::string Encode(const DiagnosticCheck& c) {
  JsonWriter w;
  record::Write(w, c);
  return w.text();
}

TEST(ProviderDiagnosticCheck, Lines) {
  struct Case {
    const char* name;
    ProviderSetup setup;
    const char* json;
  };
  const Case cases[] = {
      {"ready with a failing provider",
       DiagnosticsSetup("ready", {DiagnosticRow("codex", "ready"), DiagnosticRow("claude", "auth_required", "This provider needs an active sign-in.")}),
       R"({"name":"provider_setup","status":"pass","detail":"An AI provider is delivering usage data. Other providers need attention: Claude: This provider needs an active sign-in."})"},
      {"ready; a disabled failing provider is not listed",
       DiagnosticsSetup("ready", {DiagnosticRow("codex", "ready"), DiagnosticRow("cursor", "timeout", "slow", false)}),
       R"({"name":"provider_setup","status":"pass","detail":"An AI provider is delivering usage data."})"},
      {"first row without detail",
       DiagnosticsSetup("setup_required", {DiagnosticRow("codex", "timeout")}),
       R"({"name":"provider_setup","status":"attention","errorCode":"timeout","nextAction":"Open provider setup, connect a provider."})"},
      {"checking without rows", DiagnosticsSetup("checking", {}),
       R"({"name":"provider_setup","status":"attention","detail":"No AI provider is delivering usage data yet.","errorCode":"provider_setup_required","nextAction":"Open provider setup, connect a provider."})"},
      {"others after the first row, labelled by id without a label",
       DiagnosticsSetup("setup_required", {DiagnosticRow("codex", "timeout", "Slow."), DiagnosticRow("gemini", "rate_limited", "Wait."),
                                DiagnosticRow("claude", "ready")}),
       R"({"name":"provider_setup","status":"attention","detail":"Slow. Other providers need attention: gemini: Wait.","errorCode":"timeout","nextAction":"Open provider setup, connect a provider."})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, Encode(ProviderDiagnosticCheck(false, c.setup))) << c.name;
}

TEST(ProviderDiagnosticCheck, ReportedMessagesOnlyWhenAskedFor) {
  ProviderReadiness row = DiagnosticRow("codex", "auth_required", "Sign in again.");
  row.NextAction = "Run codex login.";
  row.Reported = "token=abc123 expired";
  const ProviderSetup setup = DiagnosticsSetup("setup_required", {row});
  const DiagnosticCheck with = ProviderDiagnosticCheck(true, setup);
  EXPECT_EQ("Sign in again. Provider message: token=[redacted] expired", with.Detail);
  EXPECT_EQ("Run codex login.", with.NextAction);
  EXPECT_EQ("Sign in again.", ProviderDiagnosticCheck(false, setup).Detail);

  row.Detail = "";
  EXPECT_EQ("Provider message: token=[redacted] expired", ProviderDiagnosticDetail(true, row));
  row.Reported = "  ";
  EXPECT_EQ("", ProviderDiagnosticDetail(true, row));
}

}  // namespace
}  // namespace glowdeck::providers
