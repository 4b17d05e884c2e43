/*
 * Runs the sanitizer over a table of messages and compares whole results, so text that must
 * survive is checked along with what must go.
 */
#include "streamlog/redact.hpp"

#include <gtest/gtest.h>

namespace glowdeck::streamlog {
namespace {

TEST(RedactTest, RemovesURLUserInfoAndSecretQueryValues) {
  // The double quote in the fourth case ends the value, so "next" survives; the mailto case stays
  // whole because the pattern asks for http or https.
  const std::pair<const char*, const char*> cases[] = {
      {"sent frame -> https://alice:pw@host.local/frame ok", "sent frame -> https://<redacted>@host.local/frame ok"},
      {"HTTP://bob@10.0.0.2/x", "HTTP://<redacted>@10.0.0.2/x"},
      {"target=http://10.0.0.2/?token=abc123&mode=x", "target=http://10.0.0.2/?token=<redacted>&mode=x"},
      {"u=http://h/?a=1&Secret=zz\"next", "u=http://h/?a=1&Secret=<redacted>\"next"},
      {"?AUTH=1 &key=2", "?AUTH=<redacted> &key=<redacted>"},
      {"http://h/?apikey=kept&mytoken=kept", "http://h/?apikey=kept&mytoken=kept"},
      {"no secrets here", "no secrets here"},
      {"mailto://user@example", "mailto://user@example"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeDisplayStreamLogMessage(in), want) << in;
}

}  // namespace
}  // namespace glowdeck::streamlog
