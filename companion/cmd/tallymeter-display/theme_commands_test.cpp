/*
 * Tests the theme commands at their seams: target and token resolution, transport choice, the spec
 * check, frame encoding, the theme-pack subcommands and the storing of pairing tokens. The spec
 * check runs against a FakeTransport with a fixed answer, so no device is needed, and SpecJSON
 * produces specs of a chosen size and primitive count. Pack and configuration tests work on real
 * files in temporary directories. Error messages and printed lines are mostly compared in full, so
 * a change of wording in the commands has to be made here too.
 */
#include "theme_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.hpp"
#include "command_error.hpp"
#include "errcode/errcode.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/zip_builder/zip_builder.hpp"

namespace glowdeck::cli {
namespace {

// A valid spec of text primitives (short keys keep 33 of them under the
// fallback profile's 1024 bytes); pad adds blanks inside the document,
// growing the file without changing the spec.
std::string SpecJSON(std::string_view fallback = "mini", size_t pad = 0, int primitives = 1) {
  std::string prims;
  for (int i = 0; i < primitives; ++i) {
    // The remainder keeps x to one digit, so each primitive is 25 bytes long. With the 93 bytes
    // around them, 33 primitives and their 32 commas make 950 bytes, which leaves the count as the
    // only limit they break. Doubled braces are fmt's escape for a single one.
    prims += fmt::format(R"({}{{"t":"tx","x":{},"v":"hi"}})", i ? "," : "", i % 10);
  }
  // An empty fallback drops the key altogether, and the padding sits between the closing bracket
  // and the closing brace.
  return fmt::format(R"({{"themeSpecVersion":1,"themeId":"aurora","themeRev":3,{}"primitives":[{}]{}}})",
                     fallback.empty() ? "" : fmt::format(R"("fallbackTheme":"{}",)", fallback), prims,
                     std::string(pad, ' '));
}

// A device as the spec check sees it: a fixed capability answer.
class FakeTransport final : public transport::DeviceTransport {
 public:
  FakeTransport(std::string name, Result<protocol::DeviceCapabilities> caps)
      : name_(std::move(name)), caps_(std::move(caps)) {}
  Result<protocol::DeviceCapabilities> DeviceCapabilities(const transport::DeviceTarget&) const override {
    return caps_;
  }
  std::string Name() const override { return name_; }
  // Echoes the target, so a test can recognise its own input in the resolved one.
  Result<transport::DeviceTarget> ResolvePort(const transport::DeviceTarget& target) const override { return target; }
  // Accepts and drops the line; the tests here stop at checking or encoding and never look at what
  // was sent.
  Status SendLine(const transport::DeviceTarget&, std::string_view) const override { return Ok(); }

 private:
  std::string name_;
  Result<protocol::DeviceCapabilities> caps_;
};

// A device that states its own limits. They are 4096 bytes, well above the fallback's 1024, so a
// small spec passes them easily.
protocol::DeviceCapabilities DeviceCaps() {
  protocol::DeviceCapabilities c;
  c.Known = true;
  c.Board = "esp32-lilygo-t-display-s3";
  c.NegotiatedProtocolVersion = 2;
  c.SupportsThemeSpecV1 = true;
  c.MaxThemeSpecBytes = 4096;
  c.MaxFrameBytes = 4096;
  return c;
}

Error HelloUnavailable() {
  // The empty operation leaves the message as the bare cause, which the table below expects
  // without a prefix; the code is what makes the fallback apply.
  return NewCommandError("", errcode::kProtocolDeviceHelloUnavailable, NewError("device hello unavailable"));
}

// The stored token goes only to the device it belongs to.
TEST(ThemeTargetTest, AStoredTokenReachesOnlyItsOwnDevice) {
  // The configured address also appears as GD-A with an outdated token, which shows that the
  // configured device is looked up first. The blanks around its token and the slash after GD-B's
  // address check trimming and address comparison.
  runtimeconfig::Config config;
  config.DeviceTarget = "http://192.168.1.10";
  config.DeviceToken = " tok-configured ";
  config.KnownDevices = {{"GD-A", "http://192.168.1.10", "tok-stale"},
                         {"GD-B", "http://192.168.1.20/", "tok-known"},
                         {"GD-C", "http://192.168.1.30", ""}};
  runtimeconfig::Config unpaired;
  unpaired.DeviceToken = "tok-cable";  // a token without a device target

  // A want without a second value expects an empty token. The given flag is separate from the
  // target text so that a blank target can be tested both as absent and as typed.
  struct Case {
    const char* name;
    std::string target;
    bool given;
    const runtimeconfig::Config* config;
    bool loaded;
    transport::DeviceTarget want;
  };
  // The last two rows pass the full configuration with loaded false: it holds a token for that
  // very address, so an empty or typed token in the result proves that it was ignored.
  const Case cases[] = {
      {"no target: the configured device", "", false, &config, true, {"http://192.168.1.10", "tok-configured"}},
      {"the configured device, other spelling", "HTTP://192.168.1.10/", true, &config, true,
       {"http://192.168.1.10", "tok-configured"}},
      {"a known device gets its own token", "192.168.1.20", true, &config, true, {"http://192.168.1.20", "tok-known"}},
      {"another device gets none", "http://192.168.1.99", true, &config, true, {"http://192.168.1.99"}},
      {"a known device without a token gets none", "http://192.168.1.30", true, &config, true,
       {"http://192.168.1.30"}},
      {"a token in the target is kept", "http://192.168.1.10/?token=mine", true, &config, true,
       {"http://192.168.1.10", "mine"}},
      {"no configured target: no token", "http://192.168.1.10", true, &unpaired, true, {"http://192.168.1.10"}},
      {"an explicitly blank target stays blank", "", true, &config, true, {}},
      {"no configuration: unchanged", " http://192.168.1.10 ", true, &config, false, {"http://192.168.1.10"}},
      {"no configuration: the typed token", " http://192.168.1.10/?token=mine ", true, &config, false,
       {"http://192.168.1.10", "mine"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, ResolveStoredDeviceTarget(c.target, c.given, *c.config, c.loaded)) << c.name;
  }
}

TEST(ThemeTransportTest, APortWithoutAnExplicitTransportMeansTheCable) {
  struct Case {
    const char* transport;
    const char* port;
    bool given;
    const char* want;
  };
  // The second and third rows differ in the given flag, apart from blanks: the same port selects
  // the cable against the default but not against a typed "wifi".
  const Case cases[] = {
      {"wifi", "", false, "wifi"},          {"wifi", "/dev/ttyACM0", false, "usb"},
      {" wifi ", "/dev/ttyACM0", true, "wifi"}, {"usb", "", true, "usb"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, ResolveThemeSpecTransportName(c.transport, c.port, c.given));

  // Case and blanks are ignored in the name, and the WiFi target passed along must not end up as
  // the address.
  auto usb = ResolveThemeSpecTransport(" USB ", "http://h", " /dev/ttyACM0 ");
  ASSERT_TRUE(usb);
  EXPECT_EQ("usb", usb->transport->Name());
  EXPECT_EQ("/dev/ttyACM0", usb->target);
  // A blank name means WiFi here even though a port is passed, because choosing the cable from a
  // port is the job of ResolveThemeSpecTransportName.
  auto wifi = ResolveThemeSpecTransport("", " http://h ", "/dev/ttyACM0");
  ASSERT_TRUE(wifi);
  EXPECT_EQ("wifi", wifi->transport->Name());
  EXPECT_EQ("http://h", wifi->target);
  auto bad = ResolveThemeSpecTransport("serial", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ("unsupported transport \"serial\"", bad.error().Message());
}

// Supplies spec files in a temporary directory, so that loading is tested on real files.
class ThemeSpecCheckTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& body) {
    // The counter gives each call its own file, so a later body does not replace one that a table
    // row still refers to.
    const std::string path = dir_ / fmt::format("spec-{}.json", ++files_);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(WriteFilePlain(path, body, 0600));
    return path;
  }

  testing::TempDir dir_{"theme-spec"};
  int files_ = 0;
};

TEST_F(ThemeSpecCheckTest, CapabilityAnswersAndTheFallbackProfile) {
  // Left at its defaults, this is a read that succeeded without known capabilities, as distinct
  // from one that failed.
  protocol::DeviceCapabilities unknown;
  const std::string small = Write(SpecJSON());
  struct Case {
    const char* name;
    Result<protocol::DeviceCapabilities> caps;
    bool allow;
    std::string want_error;  // "" for success
    std::string want_code;
    std::string want_warning;
    std::string want_board;
  };
  // The missing hello and the unknown answer each appear with and without permission, since they
  // take different paths to the fallback and print different warnings. The board name tells whose
  // profile was used, and the last row shows that permission does not cover other failures.
  const Case cases[] = {
      {"a known device", DeviceCaps(), false, "", "", "", "esp32-lilygo-t-display-s3"},
      {"no hello, allowed", Fail(HelloUnavailable()), true, "", "",
       "warning: device hello unavailable; using local fallback capabilities for validation on dev\n",
       "assumed-usb-profile"},
      {"no hello, not allowed", Fail(HelloUnavailable()), false, "device hello unavailable",
       errcode::kProtocolDeviceHelloUnavailable, "", ""},
      {"unknown capabilities, allowed", unknown, true, "", "",
       "warning: capabilities unknown; using local fallback profile on dev\n", "assumed-usb-profile"},
      {"unknown capabilities, not allowed", unknown, false,
       "theme-spec/capabilities: device capabilities unavailable; connect device and retry",
       errcode::kProtocolThemeSpecIncompatible, "", ""},
      {"another failure is never covered", Fail(NewError("get device hello: status=500 body=\"\"")), true,
       "get device hello: status=500 body=\"\"", "", "", ""},
  };
  for (const Case& c : cases) {
    // Named "usb", so warnings show the target "dev" as it is and not in the public form used for
    // WiFi.
    FakeTransport device("usb", c.caps);
    std::ostringstream out;
    auto got = LoadAndValidateThemeSpec(small, &device, {"dev"}, c.allow, out);
    // Compared before the rows split into success and failure, so a refused row also proves that
    // no warning was printed.
    EXPECT_EQ(c.want_warning, out.str()) << c.name;
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(c.want_error, got.error().Message()) << c.name;
      EXPECT_EQ(c.want_code, errcode::Of(got.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(c.want_board, got->caps.Board) << c.name;
    EXPECT_EQ("dev", got->resolved.base);
    // The text has to come back byte for byte, as it is what the apply frame carries.
    EXPECT_EQ(SpecJSON(), got->raw);
  }
}

TEST_F(ThemeSpecCheckTest, TheFallbackProfileHoldsItsLimits) {
  const protocol::DeviceCapabilities p = LocalFallbackProfile("wifi");
  // The name comes from the argument; the protocol version and themes below come from the shared
  // fallback.
  EXPECT_EQ("wifi", p.ActiveTransport);
  EXPECT_EQ(2, p.NegotiatedProtocolVersion);
  EXPECT_EQ((std::vector<std::string>{"classic", "crt", "mini"}), p.BuiltinThemes);

  // Never gives a hello, so each spec below is measured against the fallback's limits instead of a
  // device's.
  FakeTransport silent("wifi", Fail(HelloUnavailable()));
  // The plain spec is 118 bytes long, so 906 blanks bring it to 1024 exactly.
  const std::string at_limit = SpecJSON("mini", 1024 - SpecJSON().size());
  ASSERT_EQ(1024u, at_limit.size());
  // Each limit is tried on both sides: 1024 and 1025 bytes, 32 and 33 primitives. The extra byte
  // is a blank after the document, which shows that the file's length counts and not its content.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {at_limit, ""},
      {at_limit + " ", "theme-spec/capabilities: theme spec payload exceeds device limit: size=1025 limit=1024"},
      {SpecJSON("mini", 0, 32), ""},
      {SpecJSON("mini", 0, 33),
       "theme-spec/capabilities: theme spec primitive count exceeds device limit: count=33 limit=32"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto got = LoadAndValidateThemeSpec(Write(c.body), &silent, {"http://h"}, true, out);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(c.want, got.error().Message());
      // A spec that is valid but does not fit is coded as incompatible; one that is broken in
      // itself is coded as invalid, as the next test checks.
      EXPECT_EQ(errcode::kProtocolThemeSpecIncompatible, errcode::Of(got.error()));
    }
  }
}

TEST_F(ThemeSpecCheckTest, LoadAndSpecFailuresAreCoded) {
  // The device answers with good capabilities, so the failures below come from the file alone.
  FakeTransport device("usb", DeviceCaps());
  // Prefixes are compared because the end of some messages comes from the file system or the JSON
  // parser.
  const struct {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {"  ", "theme-spec/load: missing required --spec path"},
      {dir_ / "absent.json", "theme-spec/load: "},
      {Write("{not json"), "theme-spec/load: parse theme spec: "},
      {Write(R"({"themeSpecVersion":1,"themeId":"aurora","themeRev":3,"primitives":[]})"),
       "theme-spec/validate: at least one primitive is required"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto got = LoadAndValidateThemeSpec(c.path, &device, {"dev"}, false, out);
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
    EXPECT_EQ(errcode::kProtocolThemeSpecInvalid, errcode::Of(got.error())) << c.path;
  }
  std::ostringstream out;
  // The file is valid, so the missing transport is the one thing wrong. The message has no
  // operation prefix, unlike the failures above.
  auto no_transport = LoadAndValidateThemeSpec(Write(SpecJSON()), nullptr, {"dev"}, false, out);
  ASSERT_FALSE(no_transport);
  EXPECT_EQ("device transport is required", no_transport.error().Message());
}

TEST(ThemeApplyFrameTest, CarriesTheSpecInTheNegotiatedVersionWithinTheFrameLimit) {
  // Built by hand, because encoding needs only the raw text, the fallback theme and two of the
  // capabilities.
  CheckedThemeSpec checked;
  checked.raw = SpecJSON("crt");
  checked.spec.FallbackTheme = "crt";
  // Covers both sides of the supported range: 0 and 3 are not versions the frame can carry and
  // become 1.
  const struct {
    int64_t negotiated;
    int64_t want_v;
  } versions[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}};
  for (const auto& c : versions) {
    checked.caps.NegotiatedProtocolVersion = c.negotiated;
    auto line = EncodeThemeApplyFrame(checked);
    ASSERT_TRUE(line);
    EXPECT_EQ(c.want_v, line->version);
    // Compares the whole line, which fixes the order of the keys, the untouched spec text and the
    // single line break at the end.
    EXPECT_EQ(fmt::format("{{\"v\":{},\"theme\":\"crt\",\"themeSpec\":{}}}\n", c.want_v, checked.raw), line->line);
  }

  checked.spec.FallbackTheme.clear();
  checked.caps.MaxFrameBytes = 0;  // no limit given: any length
  auto unlimited = EncodeThemeApplyFrame(checked);
  ASSERT_TRUE(unlimited);
  // The quote before the colon matters: "themeSpec" must still be in the line, while the "theme"
  // key is expected to be absent.
  EXPECT_EQ(std::string::npos, unlimited->line.find("\"theme\":"));
  // Measures the line without a limit first, so the checks below can sit exactly on the boundary
  // whatever its length.
  const auto size = static_cast<int64_t>(unlimited->line.size());

  // A limit equal to the line's length is accepted and one byte less is refused; the length
  // includes the line break.
  checked.caps.MaxFrameBytes = size;
  EXPECT_TRUE(EncodeThemeApplyFrame(checked));
  checked.caps.MaxFrameBytes = size - 1;
  auto over = EncodeThemeApplyFrame(checked);
  ASSERT_FALSE(over);
  EXPECT_EQ(fmt::format("theme-apply/frame-size: encoded frame exceeds maxFrameBytes: frame={} limit={}", size,
                        size - 1),
            over.error().Message());
  EXPECT_EQ(errcode::kProtocolThemeSpecIncompatible, errcode::Of(over.error()));
}

// theme-pack run in this process against files on disk.
class ThemePackTest : public ::testing::Test {
 protected:
  // Holds the outcome with the standard output; the error stream is captured in Pack but not
  // passed on.
  struct Run {
    Status status;
    std::string out;
  };
  // Goes through RunThemePack, so choosing the subcommand and parsing its options are tested
  // together with the command itself.
  Run Pack(Args args) {
    std::ostringstream out, err;
    Io io{out, err};
    Status st = RunThemePack(args, io);
    return {std::move(st), out.str()};
  }

  testing::TempDir dir_{"theme-pack"};
};

TEST_F(ThemePackTest, SubcommandAndSlotMistakesAreRefused) {
  // The first two rows fail at the dispatcher, "Live" at the slot check before anything is
  // installed, and the blank catalog in loading, after its value is trimmed. In each case nothing
  // may have been printed.
  const struct {
    Args args;
    std::string want;
  } cases[] = {
      {{}, "theme-pack subcommand required: catalog, validate or install"},
      {{"Catalog"}, "unknown theme-pack subcommand \"Catalog\": expected catalog, validate, or install"},
      {{"install", "--slot", "Live"}, "unknown slot \"Live\" (expected \"live\" or \"screensaver\")"},
      {{"catalog", "--catalog", "  "}, "missing theme catalog"},
  };
  for (const auto& c : cases) {
    Run r = Pack(c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(c.want, r.status.error().Message());
    EXPECT_EQ("", r.out);
  }
}

TEST_F(ThemePackTest, CatalogListsEveryThemeWithWhatItKnows) {
  // As long as a SHA-256 digest in hex; the catalog is only listed here, so no asset has to match
  // it.
  const std::string digest(64, 'a');
  const std::string catalog = dir_ / "catalog.json";
  // The first theme fills in each field that is printed. The second has a blank title and usage,
  // no description and no revision, which shows what is left out and that the id replaces the
  // title.
  ASSERT_TRUE(WriteFilePlain(catalog,
                             fmt::format(R"({{"schemaVersion":1,"themes":[)"
                                         R"({{"id":"aurora","title":" Aurora ","description":" Northern lights ",)"
                                         R"("usage":"live","themeRev":4,"downloadAsset":"a.zip","sha256":"{0}","bytes":900}},)"
                                         R"({{"id":"plain-saver","title":"  ","usage":" ",)"
                                         R"("downloadAsset":"b.zip","sha256":"{0}","bytes":12}}]}})",
                                         digest),
                             0600));
  // The blanks around the path must be gone both when the file is opened and in the printed
  // source.
  Run r = Pack({"catalog", "--catalog", " " + catalog + " "});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ("theme catalog: themes=2 source=" + catalog +
                "\n"
                "- aurora: Aurora usage=live rev=4 bytes=900\n"
                "  Northern lights\n"
                "- plain-saver: plain-saver bytes=12\n",
            r.out);
}

TEST_F(ThemePackTest, ValidatePrintsThePackAndItsUsage) {
  // Written with short keys, in contrast to SpecJSON, so the theme id and revision printed below
  // also show that this form is read.
  const std::string spec = R"({"v":1,"id":"aurora","rev":3,"p":[{"t":"tx","v":"hi"}]})";
  const std::string zip = dir_ / "pack.zip";
  ASSERT_TRUE(WriteFilePlain(
      zip,
      testing::MakeZip({{"manifest.json",
                         R"({"kind":"glowdeck-theme-pack","schemaVersion":1,"id":"aurora","name":"Aurora \"A\"",)"
                         R"("themeSpec":{"path":"/themes/u/theme.json","file":"theme.json"}})"},
                        {"theme.json", spec}}),
      0600));
  Run r = Pack({"validate", "--pack", zip});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // The quotes in the name come out escaped, and the size is that of theme.json as stored in the
  // archive. The usage is printed as live although the manifest names none.
  EXPECT_EQ(fmt::format("theme-pack valid: id=aurora name=\"Aurora \\\"A\\\"\" usage=live themeId=aurora rev=3 "
                        "assets=0 themeSpecBytes={}\n",
                        spec.size()),
            r.out);
}

TEST(ThemePairingTokenTest, ANewTokenMakesItsDeviceTheConfiguredOne) {
  testing::TempDir dir("theme-token");
  // Home is the temporary directory and the XDG variables are unset, so the settings of the
  // machine running the test do not take part.
  testing::ScopedEnv home("HOME", dir.path());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);

  // The token is blank after trimming, so the call succeeds without creating a configuration file.
  ASSERT_TRUE(SaveThemeInstallPairingToken(dir.path(), "http://10.0.0.5/?token=old#x", "  "));
  EXPECT_FALSE(FileExists(runtimeconfig::ConfigPath(dir.path()))) << "a blank token writes nothing";

  runtimeconfig::Config before;
  // A setting but no device: nothing counts as configured, so the device that pairs is adopted.
  // The theme is there to show that saving a token keeps the other settings.
  before.Theme = "crt";
  ASSERT_TRUE(runtimeconfig::Save(dir.path(), before));
  ASSERT_TRUE(SaveThemeInstallPairingToken(dir.path(), "http://10.0.0.5/?token=old#x", " fresh "));
  auto after = runtimeconfig::Load(dir.path());
  ASSERT_TRUE(after);
  // The typed target had a token and a fragment; neither may be stored with the address.
  EXPECT_EQ("http://10.0.0.5", after->DeviceTarget);
  EXPECT_EQ("fresh", after->DeviceToken);
  EXPECT_EQ("crt", after->Theme);
}

// A re-pair during an install of a remembered device (--target naming it)
// must not make its token the configured device's.
TEST(ThemePairingTokenTest, ATokenStaysWithTheDeviceThatPaired) {
  testing::TempDir dir("theme-token");
  testing::ScopedEnv home("HOME", dir.path());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);

  runtimeconfig::Config before;
  // Two devices are set up, one configured and one remembered, so that a token landing on the
  // wrong one can be seen.
  before.SetActiveDevice("GD-A", "http://10.0.0.5", "tok-a");
  before.RememberDevice("GD-B", "http://10.0.0.6", "tok-b-old");
  ASSERT_TRUE(runtimeconfig::Save(dir.path(), before));
  // Reads the file afresh after each step. If loading fails, the default configuration makes the
  // comparisons below fail instead of reading a missing value.
  auto load = [&] {
    auto c = runtimeconfig::Load(dir.path());
    EXPECT_TRUE(c);
    return c.value_or(runtimeconfig::Config{});
  };

  // The remembered device re-paired: only its entry takes the token.
  ASSERT_TRUE(SaveThemeInstallPairingToken(dir.path(), "http://10.0.0.6/?token=tok-b-old", "tok-b-new"));
  auto after = load();
  // The id, address and token of the configured device are all checked, as storing the token there
  // would redirect later commands to the other device.
  EXPECT_EQ("GD-A", after.DeviceID);
  EXPECT_EQ("http://10.0.0.5", after.DeviceTarget);
  EXPECT_EQ("tok-a", after.DeviceToken);
  ASSERT_TRUE(after.LookupKnownDevice("GD-B"));
  EXPECT_EQ("tok-b-new", after.LookupKnownDevice("GD-B")->DeviceToken);
  EXPECT_EQ("tok-a", after.LookupKnownDevice("GD-A")->DeviceToken);

  // A device neither configured nor remembered keeps no token.
  ASSERT_TRUE(SaveThemeInstallPairingToken(dir.path(), "http://10.0.0.7", "tok-c"));
  after = load();
  EXPECT_EQ("http://10.0.0.5", after.DeviceTarget);
  EXPECT_EQ("tok-a", after.DeviceToken);
  // Still two entries: the unknown device was not added either, although the call reported
  // success.
  EXPECT_EQ(2u, after.KnownDevices.size());

  // The configured device re-paired: its token and its entry change.
  ASSERT_TRUE(SaveThemeInstallPairingToken(dir.path(), "http://10.0.0.5", "tok-a-new"));
  after = load();
  EXPECT_EQ("GD-A", after.DeviceID);
  EXPECT_EQ("tok-a-new", after.DeviceToken);
  // The configured device's token is held twice, and both copies have to change together; GD-B's
  // new token from the first step must survive.
  EXPECT_EQ("tok-a-new", after.LookupKnownDevice("GD-A")->DeviceToken);
  EXPECT_EQ("tok-b-new", after.LookupKnownDevice("GD-B")->DeviceToken);
}

}  // namespace
}  // namespace glowdeck::cli
