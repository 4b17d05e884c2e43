/*
 * Pins down the decisions and texts of the theme install steps: target stripping, pairing
 * detection, upload errors, slot clean-up, health rules, retry classes and the install screen
 * frame. The tests call those functions directly with hand-built errors, snapshots and
 * capabilities, so no device or network takes part. Many expectations compare whole messages,
 * which means that rewording one in the install code has to be matched here. Small helpers build a
 * valid starting value, and a case then changes just what it is about.
 */
#include "themeinstall/steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "usb/transport_error.hpp"

namespace glowdeck::themeinstall {
namespace {

TEST(TargetsTest, Credentials) {
  // The first pair loses its outer spaces, query and fragment, the second its user info and query
  // while port and path stay. The third does not parse as a URL and has to come back as it went
  // in.
  const std::pair<const char*, const char*> stripped[] = {
      {" http://192.168.1.40/?token=abc#frag ", "http://192.168.1.40/"},
      {"http://user:pw@192.168.1.40:8080/base?x=1&token=t", "http://192.168.1.40:8080/base"},
      {"http://[bad", "http://[bad"},
  };
  for (auto [in, want] : stripped) EXPECT_EQ(want, StripTargetCredentials(in)) << in;
}

TEST(TargetsTest, AuthorisationFailures) {
  // The mixed upper and lower case matters: AuthRequired lowers the text before it searches, so
  // the device's spelling does not count.
  for (const char* text : {"post asset /x: status=401 body=\"\"", "Pairing Token Required", "device said Unauthorized"}) {
    EXPECT_TRUE(AuthRequired(NewError(text))) << text;
  }
  // AuthRequired looks for the substring status=401. A 403 therefore does not ask for pairing,
  // while status=4010 contains the substring and matches; the comparison with the text yields the
  // expected value for both.
  for (const char* text : {"post asset /x: status=403 body=\"\"", "status=4010"}) {
    EXPECT_EQ(std::string_view(text) == "status=4010", AuthRequired(NewError(text))) << text;
  }
}

TEST(UploadErrorTest, TextsKeepTheCauseOnlyWhenVerbose) {
  // The arguments are path, expected size, actual size, found flag and optional cause. The third
  // error has the same size and flag as the second, so only its cause turns "is missing" into
  // "asset list failed".
  const Error verify(std::make_shared<UploadAssetVerifyError>("/themes/u/a.tmi", 10, 9, true, std::nullopt));
  const Error missing(std::make_shared<UploadAssetVerifyError>("/themes/u/a.tmi", 10, 0, false, std::nullopt));
  const Error list(std::make_shared<UploadAssetVerifyError>("/themes/u/a.tmi", 10, 0, false, NewError("EOF")));
  const Error health(std::make_shared<UploadHealthError>("/themes/u/a.tmi", NewError("get health: EOF")));
  EXPECT_EQ("uploaded asset /themes/u/a.tmi has size 9 bytes, expected 10", verify.Message());
  EXPECT_EQ("uploaded asset /themes/u/a.tmi is missing on Glowdeck", missing.Message());
  EXPECT_EQ("device asset list failed after uploading /themes/u/a.tmi: EOF", list.Message());
  EXPECT_EQ("device did not answer health check after uploading /themes/u/a.tmi", health.Message());

  // The health error sits inside another wrapper here, which shows that UploadError searches the
  // whole chain for a known type and not just the outermost error. An error of no known type adds
  // nothing to the text.
  const std::pair<Error, std::string> quiet[] = {
      {verify, "theme upload did not finish for /p: uploaded asset /themes/u/a.tmi has size 9 bytes, expected 10"},
      {Wrap("wrapped", health), "theme upload did not finish for /p: device health check failed after upload"},
      {NewError("post asset /p: EOF"), "theme upload did not finish for /p"},
  };
  for (const auto& [err, want] : quiet) {
    const Error e = UploadError("/p", err, false);
    EXPECT_EQ(want, e.Message());
    // The quiet form is a new error without a link to its cause, so Is cannot find the original.
    // The verbose form below keeps that link.
    EXPECT_FALSE(Is(e, err));
  }
  const Error loud = UploadError("/p", health, true);
  EXPECT_EQ("upload failed for /p: device did not answer health check after uploading /themes/u/a.tmi", loud.Message());
  EXPECT_TRUE(Is(loud, health));
}

TEST(CleanupTest, SlotPathsToDelete) {
  transport::DeviceAssetsSnapshot assets;
  // /themes/uu/x begins like the live slot's folder name but belongs to another folder, so no
  // sweep may list it.
  for (const char* p : {"/themes/u/old.gif", "/themes/u/new.json", "/themes/s/saver.json", "/themes/mini/mini.gif",
                        "/themes/uu/x", "/other"}) {
    assets.Assets.push_back({p, 1});
  }
  // The old mini GIF lies outside the live slot's folder and is still swept with it. The kept path
  // carries spaces to show that it is trimmed before it is compared.
  EXPECT_EQ((std::vector<std::string>{"/themes/mini/mini.gif", "/themes/u/old.gif"}),
            CleanupSlotAssetPaths(assets, kLiveSlotPrefix, {" /themes/u/new.json "}));
  // A kept path from the other slot changes nothing here, and the mini GIF is not added for the
  // screensaver slot.
  EXPECT_EQ((std::vector<std::string>{"/themes/s/saver.json"}),
            CleanupSlotAssetPaths(assets, kScreensaverSlotPrefix, {"/themes/u/new.json"}));
  EXPECT_TRUE(CleanupSlotAssetPaths(assets, kScreensaverSlotPrefix, {"/themes/s/saver.json"}).empty());
  EXPECT_TRUE(ThemePackDevicePaths(nullptr).empty());
}

// Names b.gif twice and a.gif and c.gif once each, the latter two through the "sa" and "pa" maps,
// plus one blank entry and a text element. Three distinct paths remain.
themespec::Spec GifSpec() {
  auto parsed = themespec::Parse(
      R"({"v":1,"id":"gifs","rev":2,"p":[{"t":"gif","x":0,"y":0,"w":10,"h":10,"a":"/themes/u/b.gif",)"
      R"("sa":{"idle":"/themes/u/a.gif","busy":" "}},{"t":"gif","x":0,"y":0,"w":10,"h":10,"a":"/themes/u/b.gif",)"
      R"("pa":{"codex":"/themes/u/c.gif"}},{"t":"tx","v":"x"}]})");
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // and an empty spec returned instead of reading a missing result.
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed ? parsed->spec : themespec::Spec{};
}

TEST(HealthTest, RequiredGifsAreSortedAndUnique) {
  EXPECT_EQ((std::vector<std::string>{"/themes/u/a.gif", "/themes/u/b.gif", "/themes/u/c.gif"}),
            RequiredGIFAssets(GifSpec()));
  EXPECT_EQ((std::set<std::string>{"a", "b"}), StringSet({" a", "", "b ", "  ", "a"}));
  EXPECT_EQ("boom", GifHealthLastError(" boom ", "decode"));
  EXPECT_EQ("decode", GifHealthLastError(" ", " decode "));
}

TEST(HealthTest, SnapshotRules) {
  // Returns a fresh snapshot on each call, so a case can spoil one field without affecting the
  // next.
  auto healthy = [] {
    transport::DeviceHealthSnapshot h;
    h.Display.ActiveTheme = "spec";
    h.Display.ThemeSpec = {.Active = true, .Path = "/themes/u/t.json", .RenderOk = true};
    h.Display.Gif = {.ActivePath = "/themes/u/b.gif", .FilePresent = true, .DecoderAllocated = true, .DecoderOpen = true};
    return h;
  };
  const std::set<std::string> gifs{"/themes/u/a.gif", "/themes/u/b.gif"};
  EXPECT_TRUE(ValidateThemeHealthSnapshot(" /themes/u/t.json ", gifs, healthy()));
  // With no path and no GIFs expected, the snapshot passes although it reports a spec path and a
  // playing GIF.
  EXPECT_TRUE(ValidateThemeHealthSnapshot("", {}, healthy()));

  auto broken = healthy();
  broken.Display.ThemeSpec.RenderOk = false;
  broken.Display.ThemeSpec.RenderError = "asset missing";
  broken.Display.ThemeSpec.RenderErrorAsset = "/themes/u/a.gif";
  auto st = ValidateThemeHealthSnapshot("/themes/u/t.json", gifs, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      R"(theme render not healthy: active=true path="/themes/u/t.json" renderOk=false renderError="asset missing" )"
      R"(renderErrorAsset="/themes/u/a.gif" activeTheme="spec")",
      st.error().Message());
  EXPECT_TRUE(Is(st.error(), ErrThemeRenderNotHealthy()));

  // Another spec in place reads the same way but is no render fault.
  st = ValidateThemeHealthSnapshot("/themes/u/other.json", gifs, healthy());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("theme render not healthy: active=true path="));
  EXPECT_FALSE(Is(st.error(), ErrThemeRenderNotHealthy()));
  // A spec that is not active fails the check too, but like the other path above it does not count
  // as a render fault.
  auto inactive = healthy();
  inactive.Display.ThemeSpec.Active = false;
  EXPECT_FALSE(Is(ValidateThemeHealthSnapshot("", {}, inactive).error(), ErrThemeRenderNotHealthy()));

  auto elsewhere = healthy();
  // The active GIF must be one of the expected set. No last error is set, so the message falls
  // back to the stage, "open".
  elsewhere.Display.Gif.ActivePath = "/themes/u/z.gif";
  elsewhere.Display.Gif.LastErrorStage = "open";
  EXPECT_EQ(
      R"(gif playback not healthy: activePath="/themes/u/z.gif" expected=[/themes/u/a.gif /themes/u/b.gif] )"
      R"(filePresent=true decoderAllocated=true decoderOpen=true lastError="open")",
      ValidateThemeHealthSnapshot("/themes/u/t.json", gifs, elsewhere).error().Message());
  // The right file is not enough: with its decoder closed, playback still counts as unhealthy.
  auto closed = healthy();
  closed.Display.Gif.DecoderOpen = false;
  EXPECT_FALSE(ValidateThemeHealthSnapshot("/themes/u/t.json", gifs, closed));
}

TEST(RetryTest, Classification) {
  struct Case {
    const char* text;
    bool install;
    bool reboot;
  };
  // Statuses and timeouts are retryable without hinting at a reboot, dropped connections are both,
  // and an unreachable host only hints at a reboot. A 404 is neither.
  const Case cases[] = {
      {"post theme activation: status=503 body=\"busy\"", true, false},
      {"status=408", true, false},
      {"status=429", true, false},
      {"status=500", true, false},
      {"status=504", true, false},
      {"status=404", false, false},
      {"Client.Timeout exceeded", true, false},
      {"context deadline exceeded", true, false},
      {"temporary failure in name resolution", true, false},
      {"read: connection reset by peer", true, true},
      {"connect: connection refused", true, true},
      {"write: broken pipe", true, true},
      {"http: server closed idle connection", true, true},
      {"Post \"x\": EOF", true, true},
      {"unexpected EOF", true, true},
      {"connect: no route to host", false, true},
      {"connect: network is unreachable", false, true},
      {"connect: host is down", false, true},
  };
  for (const auto& c : cases) {
    const Error e = NewError(c.text);
    EXPECT_EQ(c.install, ThemeInstallRetryableError(e)) << c.text;
    EXPECT_EQ(c.reboot, ActivationErrorSuggestsDeviceReboot(e)) << c.text;
    // Activation is repeated only for errors that do not look like a reboot: status=503 gives
    // true, while connection refused is retryable for the install but gives false here.
    EXPECT_EQ(c.install && !c.reboot, ThemeActivationRetryableError(e)) << c.text;
  }
}

protocol::DeviceCapabilities Caps(int64_t version, int64_t max_frame) {
  protocol::DeviceCapabilities c;
  c.Known = true;
  c.SupportsThemeSpecV1 = true;
  c.NegotiatedProtocolVersion = version;
  c.MaxFrameBytes = max_frame;
  return c;
}

TEST(InstallScreenTest, FixedSpecAndFrame) {
  EXPECT_EQ(291u, InstallScreenSpec().size());
  EXPECT_EQ(
      R"({"v":1,"id":"installing","rev":1,"p":[{"t":"r","x":0,"y":0,"w":240,"h":240,"c":"#111111"},)"
      R"({"t":"tx","x":28,"y":58,"v":"INSTALLING","s":2,"c":"#B6FF00"},{"t":"tx","x":36,"y":94,"v":"NEW THEME",)"
      R"("s":2,"c":"#FFFFFF"},{"t":"p","x":34,"y":150,"w":172,"h":18,"b":"s","c":"#B6FF00","bg":"#303030"}]})",
      InstallScreenSpec());
  std::vector<std::string> sent;
  auto send = [&](std::string_view line) -> Status {
    sent.emplace_back(line);
    return Ok();
  };
  auto want = [](int version) {
    return R"({"v":)" + std::to_string(version) +
           R"(,"provider":"glowdeck","label":"Installing","session":45,"weekly":45,"usageMode":"remaining",)"
           R"("themeSpec":)" + std::string(InstallScreenSpec()) + "}\n";
  };
  // Each pair holds the negotiated version and the one written into the frame. Only 2 is passed on
  // as it is; 0 and the unknown 3 fall back to 1.
  for (auto [version, shown] : {std::pair{0, 1}, {1, 1}, {2, 2}, {3, 1}}) {
    sent.clear();
    ASSERT_TRUE(SendInstallingThemeFrameLine(send, Caps(version, 0)));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(want(shown), sent[0]) << version;
  }
  // The limit counts the line without its line feed; none given means 512.
  const int64_t size = static_cast<int64_t>(want(2).size()) - 1;
  EXPECT_EQ(fmt::format("install screen frame exceeds device limit: size={} limit=300", size),
            SendInstallingThemeFrameLine(send, Caps(2, 300)).error().Message());
  // The limit is inclusive. The version 2 frame has 403 bytes without its line feed, so 403
  // passes, 402 fails, and the default of 512 leaves room.
  EXPECT_TRUE(SendInstallingThemeFrameLine(send, Caps(2, size)));
  EXPECT_FALSE(SendInstallingThemeFrameLine(send, Caps(2, size - 1)));
  auto old = Caps(2, 1024);
  old.SupportsThemeSpecV1 = false;
  EXPECT_EQ("device does not support theme-spec-v1", SendInstallingThemeFrameLine(send, old).error().Message());
  EXPECT_EQ("send install screen frame: EOF",
            SendInstallingThemeFrameLine([](std::string_view) -> Status { return Fail(NewError("EOF")); },
                                         Caps(2, 1024))
                .error()
                .Message());
}

}  // namespace
}  // namespace glowdeck::themeinstall
