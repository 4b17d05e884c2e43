/*
 * Pins down the exact texts and word lists that the setup helpers produce. Most tests run small
 * tables of inputs against literal results, so a changed message, code or argument order shows up
 * as a failed comparison. Step errors are read through the general errcode functions as well as
 * through their message, which covers the path other code takes to a code and a recovery. The
 * tests share no state and touch no files, devices or services, so they can run in any order.
 */
#include "setup_steps.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace glowdeck::setup {
namespace {

// Each case checks three views of one error: the printed text, the code and the recovery. An empty
// expected code or recovery means that the matching part must be missing from the text too.
TEST(StepErrorTest, PrintsStepCodeCauseRecoveryAndOutput) {
  struct Case {
    Error err;
    std::string text;
    std::string code;
    std::string recovery;
  };
  const Case cases[] = {
      {NewStepError("select-port", NewError("identity resolver returned an empty serial port"),
                    "connect exactly one Cable Glowdeck and retry"),
       "setup failed at select-port [setup/select-port]: identity resolver returned an empty serial port\n"
       "recovery: connect exactly one Cable Glowdeck and retry",
       "setup/select-port", "connect exactly one Cable Glowdeck and retry"},
      // A step without a code and without a hint has no recovery at all.
      {NewStepError("service-status", NewError("boom")), "setup failed at service-status: boom", "", ""},
      // No hint: the code's default sentence.
      {NewStepError("resolve-home", NewError("$HOME is not defined")),
       "setup failed at resolve-home [setup/resolve-home]: $HOME is not defined\n"
       "recovery: Verify local user environment and retry.",
       "setup/resolve-home", "Verify local user environment and retry."},
      // An explicit code wins over the step's; output is trimmed.
      {NewStepError("dependency-preflight", NewError("missing"), "install it", "  line1\nline2\n\n",
                    errcode::kSetupDependencyPreflight),
       "setup failed at dependency-preflight [setup/dependency-preflight]: missing\nrecovery: install it\n"
       "output:\nline1\nline2",
       "setup/dependency-preflight", "install it"},
      {NewStepError("flash-firmware-validate", std::nullopt), "setup failed at flash-firmware-validate "
                                                              "[setup/flash-firmware]\nrecovery: Fix PlatformIO/USB "
                                                              "flash issue and rerun setup.",
       "setup/flash-firmware", "Fix PlatformIO/USB flash issue and rerun setup."},
      {NewStepError("", std::nullopt), "setup failed", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.err.Message());
    // The code and recovery are fetched from the Error handle, not from a StepError, so this also
    // proves that both interfaces are found through it.
    EXPECT_EQ(c.code, errcode::Of(c.err));
    EXPECT_EQ(c.recovery, errcode::Recovery(c.err));
  }
}

TEST(StepErrorTest, KeepsTheCauseInTheChain) {
  const Error sentinel = NewError("sentinel");
  // Wrap puts another error between the step and the sentinel, so Is has to follow the chain past
  // the direct cause that Causes returns.
  const Error err = NewStepError("install-binary", Wrap("copy", sentinel));
  EXPECT_TRUE(Is(err, sentinel));
  // The first code in the chain is the step's, not a cause's.
  const Error coded_cause = NewStepError("serial-probe", std::nullopt);
  // Here both the step and its cause have a code. Taking the innermost one would report the serial
  // probe instead of the step that failed.
  EXPECT_EQ("setup/install-binary", errcode::Of(NewStepError("install-binary", coded_cause)));
}

// The counts differ by one because "flash-firmware" and "flash-firmware-validate" share a code. A
// new row in the step table needs its name added here, and the expected number rises only if its
// code is new.
TEST(StepCodeTest, NineteenNamesEighteenCodes) {
  const char* named[] = {"list-ports",       "select-port",           "resolve-home",         "serial-probe",
                         "flash-firmware",   "flash-firmware-validate", "install-binary",     "tallymeter-install",
                         "tallymeter-validate", "locate-repository",  "write-launchagent",    "launchagent-verify",
                         "resolve-executable", "dependency-preflight", "unsupported-hardware", "write-runtime-config",
                         "launchagent-bootstrap", "launchagent-kickstart", "install-recovery-assets"};
  // The set drops repeated codes, so its size is the number of distinct ones.
  std::set<std::string> codes;
  for (const char* step : named) {
    const std::string code = StepCode(step);
    // Each code in the table must have a default sentence, or a step without a hint would print no
    // recovery.
    EXPECT_FALSE(errcode::DefaultRecovery(code).empty()) << step;
    codes.insert(code);
  }
  EXPECT_EQ(18u, codes.size());
  // These steps carry no code on purpose of the table: the lookup must give an empty string.
  // "Select-Port" is among them to show that case matters, whereas the check after the loop shows
  // that surrounding spaces do not.
  for (const char* step : {"validate-transport", "validate-connection-mode", "service-status", "stop-service",
                           "read-cable-identity", "pair-cable-device", "validate-firmware-env", "Select-Port"}) {
    EXPECT_EQ("", StepCode(step)) << step;
  }
  EXPECT_EQ("setup/select-port", StepCode("  select-port "));
}

TEST(FirmwareTargetTest, ResolvesNamesAndBoards) {
  // The fallback "?" matches no environment, so an empty optional fails the comparison instead of
  // being dereferenced. The input also shows that upper case and spaces are accepted.
  EXPECT_EQ("lilygo_t_display_s3", ResolveFirmwareEnvironment(" LILYGO_T_DISPLAY_S3 ").value_or("?"));
  EXPECT_EQ("esp8266_smalltv_st7789", ResolveFirmwareEnvironment("esp8266_smalltv_st7789").value_or("?"));
  EXPECT_FALSE(ResolveFirmwareEnvironment("esp32_generic"));
  EXPECT_FALSE(ResolveFirmwareEnvironment(""));

  std::vector<std::string> ids = FirmwareTargetExpectedIDs("esp8266_smalltv_st7789");
  EXPECT_EQ(std::vector<std::string>{"esp8266-smalltv-st7789"}, ids);
  ids.push_back("changed");  // a copy: the table stays as it was
  EXPECT_EQ(1u, FirmwareTargetExpectedIDs("esp8266_smalltv_st7789").size());
  EXPECT_TRUE(FirmwareTargetExpectedIDs("nope").empty());
}

TEST(SetupTargetTest, NormalisesTransportAndTarget) {
  EXPECT_EQ("wifi", NormalizeSetupTransport("  WiFi "));
  const std::pair<std::string, std::string> targets[] = {
      {"", ""},
      {"  ", ""},
      {"192.168.1.50/", "http://192.168.1.50"},
      {"HTTPS://glowdeck.local//", "HTTPS://glowdeck.local"},
      {" http://10.0.0.2 ", "http://10.0.0.2"},
  };
  for (const auto& [in, want] : targets) EXPECT_EQ(want, NormalizeSetupTarget(in)) << in;
}

TEST(SetupTargetTest, SplitsAndAttachesTheToken) {
  struct Case {
    std::string target, pub, token;
  };
  // A slash before a remaining query stays, while one at the very end goes. In the third case
  // "%20t%20" is decoded to a t between spaces and then trimmed to "t", and the missing scheme is
  // added.
  const Case cases[] = {
      {"http://192.168.1.50/?token=abc123&zeta=1#frag", "http://192.168.1.50/?zeta=1", "abc123"},
      {"http://192.168.1.50/", "http://192.168.1.50", ""},
      {"192.168.1.50?token=%20t%20", "http://192.168.1.50", "t"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto [pub, token] = SplitDeviceTargetToken(c.target);
    EXPECT_EQ(c.pub, pub) << c.target;
    EXPECT_EQ(c.token, token) << c.target;
  }
  // The old token is replaced rather than joined by a second one, and the query comes back sorted
  // by key: z, token, a turns into a, token, z. A blank token, as in the next check, adds no
  // query.
  EXPECT_EQ("http://10.0.0.9?a=1&token=new&z=2", TargetWithSetupToken(" http://10.0.0.9?z=2&token=old&a=1", "new "));
  EXPECT_EQ("http://10.0.0.9", TargetWithSetupToken("http://10.0.0.9 ", "  "));
  // The two differ in scheme case, trailing slash and token, and none of these may make them
  // different devices.
  EXPECT_TRUE(SameSetupTarget("HTTP://10.0.0.9/?token=x", "http://10.0.0.9"));
  EXPECT_FALSE(SameSetupTarget("http://10.0.0.9", "http://10.0.0.10"));
  EXPECT_EQ((std::vector<std::string>{"http://a.local/"}),
            UniqueStrings({" http://a.local/ ", "HTTP://A.LOCAL", "", "  "}));
  // "X/" is dropped because its comparison key is "x", already taken by the first element; the
  // order of the others is kept.
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), UniqueStrings({"x", "y", "X/"}));
}

TEST(TailLinesTest, KeepsTheLastLines) {
  // The final line feed is trimmed first, so it does not count as an empty last line.
  EXPECT_EQ("b\nc", TailLines("a\nb\nc\n", 2));
  // Three lines hold only two line feeds. The third search finds none, and the whole trimmed text
  // is returned.
  EXPECT_EQ("a\nb\nc", TailLines("\n a\nb\nc ", 3));
  EXPECT_EQ("a\nb", TailLines("a\nb", 0));
  // Blank text trims to nothing, which exercises the guard for an empty start position.
  EXPECT_EQ("", TailLines("  \n", 5));
}

TEST(DaemonArgumentsTest, TaskConfigurationWords) {
  using V = std::vector<std::string>;
  // A blank transport gets the cable's interval and an explicit "usb"; with a blank port there is
  // no --port pair.
  EXPECT_EQ((V{"daemon", "--interval", "2s", "--api-addr", "127.0.0.1:47832", "--transport", "usb",
               "--last-good-max-age", "168h"}),
            TaskConfigArguments("", "", ""));
  // Transport and target arrive unnormalised, yet the words contain "wifi" and a full address. The
  // age limit stays last for both transports.
  EXPECT_EQ((V{"daemon", "--interval", "30s", "--api-addr", "127.0.0.1:47832", "--transport", "wifi", "--target",
               "http://192.168.1.50", "--last-good-max-age", "168h"}),
            TaskConfigArguments(" WIFI", "192.168.1.50/", ""));
  // A WiFi setup without target has no --target pair.
  EXPECT_EQ((V{"daemon", "--interval", "30s", "--api-addr", "127.0.0.1:47832", "--transport", "wifi"}),
            DaemonArguments("wifi", "", "/dev/ttyACM0"));
  // The target is ignored for the cable and the port is trimmed. There is no --transport pair,
  // since only TaskConfigArguments adds it for the cable.
  EXPECT_EQ((V{"daemon", "--interval", "2s", "--api-addr", "127.0.0.1:47832", "--port", "/dev/ttyACM0"}),
            DaemonArguments("usb", "http://x", " /dev/ttyACM0 "));
}

}  // namespace
}  // namespace glowdeck::setup
