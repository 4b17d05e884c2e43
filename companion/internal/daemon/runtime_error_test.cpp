/*
 * Pins the texts, codes and recovery sentences that runtime errors produce, and checks that causes
 * survive wrapping in both directions: Is finds the cause below a RuntimeError, and AsRuntimeError
 * finds the RuntimeError below other wraps. Tables cover the mapping of fetch failures and the
 * removal of the token from a target. The last test checks a sentinel error from the worker's
 * records in the same way.
 */
#include "daemon/runtime_error.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "daemon/bridge_types.hpp"
#include "daemon/worker.hpp"
#include "errcode/errcode.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::daemon {
namespace {

TEST(RuntimeErrorTest, TextCodeAndRecovery) {
  // An empty kind reads as "runtime/unknown", for which there is no default recovery text.
  auto unnamed = NewRuntimeError("", "send-line", NewError("port gone"));
  EXPECT_EQ(ToError(unnamed).Message(), "runtime/unknown (send-line): port gone");
  EXPECT_EQ(errcode::Of(ToError(unnamed)), "runtime/unknown");
  EXPECT_EQ(unnamed->RecoveryAction(), "");

  auto no_op = NewRuntimeError(errcode::kRuntimeNoProviders, "", NewError("nothing"));
  EXPECT_EQ(no_op->Message(), "runtime/no-providers: nothing");

  // A hint of blanks counts as no hint and falls back to the default.
  auto blank_hint = NewRuntimeError(errcode::kRuntimeSerialWrite, "send-line", NewError("x"), " \t ");
  // Without this check the next comparison could pass with two empty strings.
  ASSERT_FALSE(errcode::DefaultRecovery(errcode::kRuntimeSerialWrite).empty());
  EXPECT_EQ(errcode::Recovery(ToError(blank_hint)), errcode::DefaultRecovery(errcode::kRuntimeSerialWrite));

  auto hinted = NewRuntimeError(errcode::kRuntimeSerialWrite, "send-line", NewError("x"), "  Plug it in.  ");
  EXPECT_EQ(hinted->RecoveryAction(), "Plug it in.");
}

TEST(RuntimeErrorTest, CauseStaysReachableThroughWraps) {
  auto r = NewRuntimeError(errcode::kRuntimeCycleTimeout, "run-cycle-timeout", DeadlineExceeded());
  Error outer = Wrap("cycle", ToError(r));
  // The deadline lies two levels down, below the wrap and below the RuntimeError, so this fails if
  // Causes stops exposing it.
  EXPECT_TRUE(Is(outer, DeadlineExceeded()));
  EXPECT_EQ(errcode::Of(outer), "runtime/cycle-timeout");

  auto found = AsRuntimeError(outer);
  // Compares addresses: the existing object must come back, not a copy with equal fields.
  EXPECT_EQ(found.get(), r.get());

  auto made = AsRuntimeError(NewError("boom"));
  EXPECT_EQ(made->Kind, "runtime/unknown");
  EXPECT_EQ(made->Op, "unknown");
  EXPECT_EQ(made->Message(), "runtime/unknown (unknown): boom");
  // Callers use the result without a null check, so even no error must give an object.
  EXPECT_NE(AsRuntimeError(std::nullopt), nullptr);
}

TEST(RuntimeErrorTest, FetchFailuresMapToKinds) {
  Error cause = NewError("exit status 1");
  // The cases cover each mapped kind, bare or wrapped, then the sentinel without a kind, a kind
  // that has no mapping, and an error that is no fetch error at all.
  const std::pair<std::optional<Error>, std::string> cases[] = {
      {std::nullopt, "runtime/unknown"},
      {tallymeter::NewFetchError("parse", cause), "runtime/tallymeter-parse"},
      {Wrap("fetch", tallymeter::NewFetchError("binary", cause)), "runtime/tallymeter-binary"},
      {tallymeter::NewFetchError("command", cause), "runtime/tallymeter-command"},
      {tallymeter::NewFetchError("version", cause), "runtime/tallymeter-version"},
      {tallymeter::NewFetchError("no-providers", cause), "runtime/no-providers"},
      {Wrap("usage", tallymeter::ErrNoProviders()), "runtime/no-providers"},
      {tallymeter::NewFetchError("timeout", cause), "runtime/tallymeter-command"},
      {DeadlineExceeded(), "runtime/tallymeter-command"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(RuntimeErrorKindFromFetchErr(err), want) << MessageOf(err);
}

TEST(RuntimeErrorTest, HelloAndUsageErrorsNameTheirOperation) {
  // No cause is given, so the stock text stands in; the token goes from the address while x stays.
  auto hello = WiFiDeviceHelloRuntimeError("http://192.0.2.7/?token=s3cret&x=1", std::nullopt);
  EXPECT_EQ(hello->Message(),
            "protocol/device-hello-unavailable (read-device-hello): read Glowdeck /hello from "
            "http://192.0.2.7/?x=1: device capabilities unknown");
  EXPECT_EQ(hello->RecoveryAction(), kWiFiHelloHint);

  // The blanks around the operation are trimmed before it is compared, and the stored one has
  // none.
  auto select = UsageDataRuntimeError("runtime/no-providers", " select-provider ", tallymeter::ErrNoProviders());
  EXPECT_EQ(select->Op, "select-provider");
  EXPECT_EQ(select->Message(), "runtime/no-providers (select-provider): select provider: tallymeter returned no providers");
  EXPECT_TRUE(Is(ToError(select), tallymeter::ErrNoProviders()));

  // Takes three fallbacks at once: empty kind, an operation other than "select-provider", and no
  // cause.
  auto fetch = UsageDataRuntimeError("", "collect-usage", std::nullopt);
  EXPECT_EQ(fetch->Message(), "runtime/unknown (fetch-usage): fetch tallymeter usage: usage data unavailable");
  EXPECT_EQ(fetch->Hint, "");
}

TEST(RuntimeErrorTest, PublicDeviceTargetDropsOnlyTheToken) {
  // The second case shows that removing a token also sorts what is left. The third has no token
  // and the fourth no scheme, so both come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"http://10.0.0.5/?token=abc", "http://10.0.0.5/"},
      {"http://10.0.0.5?z=1&token=abc&a=2", "http://10.0.0.5?a=2&z=1"},
      {"http://10.0.0.5/path", "http://10.0.0.5/path"},
      {"10.0.0.5?token=abc", "10.0.0.5?token=abc"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PublicDeviceTarget(in), want) << in;
}

TEST(WorkerRecordsTest, ConnectionModeSentinelSurvivesWrapping) {
  Error e = Wrap("resolve device", ErrConnectionModeChanged());
  // Callers recognise this condition by identity through Is, so wrapping must not hide it; the
  // text is checked separately.
  EXPECT_TRUE(Is(e, ErrConnectionModeChanged()));
  EXPECT_EQ(ErrConnectionModeChanged().Message(), "Glowdeck connection mode changed");
}

}  // namespace
}  // namespace glowdeck::daemon
