/*
 * Runs the recovery against a simulated device, against an address where nothing should answer
 * and, for the health watch, against a scripted round trip. The client's clock is a StepClock,
 * whose recorded waits one test compares. Verdicts are checked by their text and by which error Is
 * finds in them. The theme restore returns nothing, so its tests go by the requests the device saw
 * and the text collected in printed_.
 */
#include "firmwareupdate/interrupted_upload.hpp"

#include <gtest/gtest.h>

#include "testing/fakes/fake_clock.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::firmwareupdate {
namespace {

using namespace std::chrono_literals;

class InterruptedUploadTest : public ::testing::Test {
 protected:
  // recovery_ points to waiter_, which points to client_, so the members must stay declared in
  // that order. The clock and the print hook can still be set here because they are read through
  // those pointers at call time.
  InterruptedUploadTest() : waiter_(client_), recovery_(waiter_) {
    client_.clock = &clock_;
    client_.print = [this](std::string_view text) { printed_ += text; };
  }
  // An upload failure that counts as interrupted, so the recovery asks the device instead of
  // returning it unchanged. Its message reappears inside the verdicts.
  static Status Reset() {
    return Fail(WrapWithMessage("firmware upload may have written data: read: Connection reset by peer",
                                ErrFirmwareUploadMayHaveWritten()));
  }

  testing::StepClock clock_;
  FirmwareDeviceClient client_;
  RebootWaiter waiter_;
  InterruptedUploadRecovery recovery_;
  std::string printed_;
};

TEST_F(InterruptedUploadTest, Verdicts) {
  struct Case {
    std::string name;
    std::string device_firmware;
    std::string device_id;  // expected by the caller
    bool device_down;
    Status upload;
    std::string want;  // "" for success
    // At most one of the two flags is set in a row: the restart verdict wraps its own error, while
    // the others keep the upload's.
    bool must_restart;
    bool may_have_written;
  };
  // The second row expects the id in lower case while the device reports it in upper case;
  // reaching the restart verdict shows that case is ignored.
  const Case cases[] = {
      {"new firmware after a reset", "v1.0.37", "GD-SIM-0001", false, Reset(), "", false, false},
      {"old firmware must restart", "1.0.35", "gd-sim-0001", false, Reset(),
       "Glowdeck must restart before another firmware upload: interrupted upload left firmware 1.0.35 installed on "
       "device GD-SIM-0001: firmware upload may have written data: read: Connection reset by peer",
       true, false},
      {"another device answers", "1.0.35", "GD-OTHER", false, Reset(),
       "firmware upload may have written data: read: Connection reset by peer; Glowdeck identity changed after "
       "interrupted upload: expected=\"GD-OTHER\" got=\"GD-SIM-0001\"",
       false, true},
      {"not interrupted is unchanged", "1.0.35", "GD-SIM-0001", false,
       Fail(NewError("POST /update/firmware returned 401 Unauthorized body=\"\"")),
       "POST /update/firmware returned 401 Unauthorized body=\"\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so its request log holds this case alone.
    sim::WiFiSim device({.firmware = c.device_firmware});
    ASSERT_TRUE(device.Start());
    auto st = recovery_.RecoverInterruptedFirmwareUpload(Context::Background(), device.BaseURL(), "1.0.37", c.device_id,
                                                         c.upload);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // A success has no error for the checks below to read.
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(c.want, st.error().Message());
    EXPECT_EQ(c.must_restart, Is(st.error(), ErrFirmwareMustRestart()));
    EXPECT_EQ(c.may_have_written, Is(st.error(), ErrFirmwareUploadMayHaveWritten()));
    // Among the failing rows, only the one that is not interrupted has neither flag, and there the
    // device must not have been contacted at all.
    if (!c.must_restart && !c.may_have_written) {
      EXPECT_TRUE(device.Requests().empty());
    }
  }
}

// Relies on nothing listening on port 9 of the local machine. The end of the message is the
// connection error, whose wording can vary by platform, so only the fixed middle part is searched
// for.
TEST_F(InterruptedUploadTest, DeviceThatNeverAnswersCannotBeVerified) {
  auto st =
      recovery_.RecoverInterruptedFirmwareUpload(Context::Background(), "http://127.0.0.1:9", "1.0.37", "GD", Reset());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFirmwareUploadMayHaveWritten()));
  EXPECT_NE(std::string::npos, st.error().Message().find("; could not verify Glowdeck after interrupted upload: "))
      << st.error().Message();
}

TEST_F(InterruptedUploadTest, StoredThemeRestore) {
  struct Case {
    std::string name;
    std::string path;
    bool off;
    bool activation_ignored;
    int want_activations;
    std::string want_printed;
  };
  const Case cases[] = {
      {"inactive theme is switched on", "themes/u/live.json", true, false, 1,
       "restored stored theme after aborted upload\n"},
      {"active theme is left alone", "themes/u/live.json", false, false, 0, ""},
      {"no stored theme", "", false, false, 0, ""},
      {"activation without effect", "themes/u/live.json", true, true, 1,
       "warning: stored theme activation did not take effect after aborted upload (path=themes/u/live.json, "
       "err=<nil>)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture, and with it printed_, is shared by all rows of the table.
    printed_.clear();
    sim::WiFiSim device({.token = "tok"});
    ASSERT_TRUE(device.Start());
    if (!c.path.empty()) {
      device.PutAsset(c.path, "{}");
      device.SetActiveThemePath(c.path);
    }
    device.SetStoredThemeOff(c.off);
    if (c.activation_ignored) {
      // The canned 200 takes the place of the real activation, so the theme stays off although the
      // POST succeeds; only the health read afterwards can tell.
      device.AddFault({.method = "POST", .path = "/theme/active", .status = 200, .body = R"({"ok":true})"});
    }
    recovery_.RestoreStoredThemeAfterAbortedUpload(Context::Background(), device.BaseURL(), "tok");
    int activations = 0;
    for (const auto& r : device.Requests()) {
      if (r.path != "/theme/active") continue;
      ++activations;
      // The path must go back to the device exactly as its health reported it, along with the
      // caller's token.
      EXPECT_EQ("{\"path\":\"" + c.path + "\"}", r.body);
      EXPECT_EQ("tok", r.token.value_or(""));
    }
    EXPECT_EQ(c.want_activations, activations);
    EXPECT_EQ(c.want_printed, printed_);
  }
}

TEST_F(InterruptedUploadTest, RestoreGivesUpWhenTheDeviceDoesNotReturn) {
  recovery_.RestoreStoredThemeAfterAbortedUpload(Context::Background(), "http://127.0.0.1:9", "tok");
  // The default of 60 s prints as "1m0s". The exact match also shows that no second warning
  // follows: the method stops before it reads the health.
  EXPECT_EQ("warning: could not check stored theme after aborted upload: Glowdeck did not return within 1m0s\n",
            printed_);
}

TEST_F(InterruptedUploadTest, HealthWatchEndsWhenTheBootIdChanges) {
  int reads = 0;
  auto c = std::make_shared<httpclient::Client>();
  c->round_trip = [&](const httpclient::Request&) -> Result<httpclient::Response> {
    ++reads;
    httpclient::Response res;
    res.status = 200;
    // Doubled braces are literal ones for fmt. The path stays empty so that a theme shown as off
    // cannot end the watch early; the boot id changes from the fourth read on.
    res.body = fmt::format(R"({{"system":{{"bootId":"{}"}},"display":{{"themeSpec":{{"path":"","active":false}}}}}})",
                           reads < 4 ? "boot-a" : "boot-b");
    return res;
  };
  client_.http = c;
  auto [reading, err] = recovery_.WatchStoredThemeAfterAbortedUpload(Context::Background(), "http://127.0.0.1:9");
  EXPECT_FALSE(err);
  EXPECT_EQ("boot-b", reading.boot_id);
  EXPECT_EQ(4, reads);
  // Four reads take only two pauses: the first two follow each other directly, then come 2 s, the
  // third, 2 s and the fourth.
  EXPECT_EQ(std::vector<Duration>(2, 2s), clock_.waits());
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
