/*
 * Checks how a repair failure becomes an HTTP answer, which device a repair accepts, and how
 * repairs are tried, retried and shared. The first four tests use free functions and RepairFlights
 * directly; the later ones share a fixture with a DeviceManager whose sleep is replaced, so retry
 * gaps land in waits and cost no time. Backup files go to a temporary folder with chosen
 * modification times. Network failures come from a loopback port or from a simulated device that
 * refuses the token.
 */
#include "devicemgmt/repair.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "devicemgmt/manager.hpp"
#include "devicemgmt/pairing.hpp"
#include "devicemgmt/search.hpp"
#include "devicemgmt/target.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::devicemgmt {
namespace {

using namespace std::chrono_literals;

// Identity errors win over the stage that carries them: a changed identity inside the "discovery"
// stage gives 409, while the setup mode failure of that same stage gives 404. The first row wraps
// its error to show that the type is found through the chain, not just at the top.
TEST(RepairRefusal, StageToAnswerTable) {
  // Both "pair" rows share this 401 cause and differ only in firmware, so the reported version
  // alone decides the code: 1.4.2 gives connect_failed, 1.0.38 gives
  // legacy_pairing_recovery_required.
  auto pair_cause = NewPairingAuthorizationError(401, NewError("saved pairing token was rejected or is missing"));
  struct Case {
    Error err;
    int status;
    std::string code, message, next;
  } cases[] = {
      {Wrap("search", Error(std::make_shared<InvalidTargetError>("x"))), 400, "invalid_device_target",
       "Glowdeck target is invalid.",
       "Enter the IP address shown on the Glowdeck screen without a path, username, password, query, or fragment."},
      {NewMultipleDevicesError({"http://a", "http://b"}), 409, "multiple_devices_found",
       "Multiple Glowdeck devices were found.", "Enter the IP address shown on the Glowdeck screen, then search again."},
      {NewRepairStageError("discovery", "", ErrDeviceIdentityChanged()), 409, "device_identity_changed",
       "That address answered as a different Glowdeck.", "Check the IP on the Glowdeck screen, then try again."},
      {NewRepairStageError("pair", "1.4.2", pair_cause), 409, "connect_failed", "", ""},
      {NewRepairStageError("pair", "1.0.38", pair_cause), 409, "legacy_pairing_recovery_required",
       "This Glowdeck uses an older recovery method.",
       "Follow the recovery steps in Control Center, then press Connect."},
      {NewRepairStageError("config", "", NewError("disk full")), 500, "internal_error",
       "The companion could not complete the request.", "Restart the companion and retry."},
      {NewRepairStageError("display-render", "device is reachable but not ready"), 502, "display_render_repair_failed",
       "Glowdeck did not render a fresh image.", "Keep Glowdeck powered on, then retry Fix connection."},
      {NewRepairStageError("display-stream", "Display stream is not ready."), 502, "display_stream_repair_failed",
       "Mac App could not refresh the Glowdeck display stream.",
       "Run setup again or restart the Mac App, then retry Fix connection."},
      {NewRepairStageError("discovery", "Glowdeck is still in Wi-Fi setup mode"), 404, "device_not_found",
       "No Glowdeck device was found.",
       "Restart Glowdeck, wait until it shows WiFi connected, then run setup again."},
      {NewError("get hello: connection refused"), 404, "device_not_found", "No Glowdeck device was found.", ""},
      {DeadlineExceeded(), 404, "device_not_found", "No Glowdeck device was found.", ""},
  };
  for (const auto& c : cases) {
    Refusal r = RepairRefusal(c.err);
    EXPECT_EQ(c.status, r.Status) << c.err.Message();
    EXPECT_EQ(c.code, r.Code) << c.err.Message();
    // An empty expected text means the row leaves that field unchecked, not that the answer must
    // be blank. The same holds for next below.
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, r.Message) << c.err.Message();
    }
    if (!c.next.empty()) {
      EXPECT_EQ(c.next, r.NextAction) << c.err.Message();
    }
  }
  // The stage's text and its cause.
  Error staged = NewRepairStageError("pair", "1.4.2", pair_cause);
  // The firmware travels with the error but stays out of its text.
  EXPECT_EQ("pair: saved pairing token was rejected or is missing", staged.Message());
  // The status is read through the stage wrapper, so tagging a failure with a stage must not hide
  // its cause.
  EXPECT_EQ(std::optional<int>(401), PairingAuthorizationStatus(staged));
  // Without a cause the separator stays, and the text ends in a colon and a space.
  EXPECT_EQ("display-stream: ", NewRepairStageError("display-stream", "", std::nullopt).Message());
}

// Keys must be equal for repairs that mean the same device, or they would not share a run. Ids are
// therefore trimmed and lower-cased, and targets normalised, before they go into the key.
TEST(RepairFlightKey, IdThenTargetThenActiveDevice) {
  EXPECT_EQ("true|device:gd-1", RepairFlightKey("http://10.0.0.2", " GD-1 ", true, "GD-2"));
  // The configured id beats even a named target when no expected id is given; the target counts
  // only once both ids are blank.
  EXPECT_EQ("false|device:gd-2", RepairFlightKey("http://10.0.0.2", "", false, " GD-2"));
  EXPECT_EQ("false|target:http://10.0.0.2", RepairFlightKey("10.0.0.2/", "", false, ""));
  EXPECT_EQ("true|active-device", RepairFlightKey(" ", "", true, ""));
}

// The hello answers as GD-1 throughout; only the named flag, the two ids and, at the end, the
// network mode change.
TEST(ValidateRepairIdentity, SetupModeAndOtherDevices) {
  protocol::DeviceHello h;
  h.Kind = "hello";
  h.DeviceID = "GD-1";
  EXPECT_TRUE(ValidateRepairIdentity(false, "gd-1", "gd-1", h));
  EXPECT_TRUE(ValidateRepairIdentity(true, "", "GD-9", h));  // a named address may hold another device
  // With no target named, the configured id becomes binding, so the same hello that passed above
  // is now refused.
  EXPECT_TRUE(Is(ValidateRepairIdentity(false, "", "GD-9", h).error(), ErrDeviceIdentityChanged()));
  // An expected id binds even for a named address; naming a target only lifts the check against
  // the configured id.
  EXPECT_TRUE(Is(ValidateRepairIdentity(true, "GD-9", "", h).error(), ErrDeviceIdentityChanged()));
  // Case and surrounding blanks in the mode must not matter. With both ids blank below, setup mode
  // is the only thing left that can fail.
  h.NetworkMode = " Setup ";
  auto setup = ValidateRepairIdentity(true, "", "", h);
  ASSERT_FALSE(setup);
  EXPECT_EQ("discovery: Glowdeck is still in Wi-Fi setup mode", setup.error().Message());
}

// Thread a owns the run, b waits for it to the end, and c leaves early. The release flag holds the
// repair open until the others have joined, so the sharing does not depend on timing.
TEST(RepairFlights, IdenticalRepairsShareOneRunAndItsFailure) {
  RepairFlights flights;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto repair = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return RepairFlights::Outcome{DeviceInfo{}, NewError("device did not answer")};
  };
  RepairFlights::Outcome first, second;
  std::thread a([&] { first = flights.Run(Context::Background(), "true|device:gd-1", repair); });
  while (flights.Running() == 0) std::this_thread::sleep_for(1ms);
  std::thread b([&] { second = flights.Run(Context::Background(), "true|device:gd-1", repair); });
  // A waiter whose context ends leaves without the result and without
  // stopping the run.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the closure by name because a structured binding cannot be captured
  // by a plain [&] before C++20.
  std::thread c([&, ctx = ctx] {
    auto out = flights.Run(ctx, "true|device:gd-1", repair);
    EXPECT_TRUE(out.err && Is(*out.err, ContextCanceled()));
  });
  cancel();
  c.join();
  while (flights.Waiters("true|device:gd-1") < 2) std::this_thread::sleep_for(1ms);
  // Released only after two callers have joined. The count includes c although it has left, so b
  // is in the flight by now; had b come after the end of the run, it would have started a second
  // one.
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(1, runs);
  // Both outcomes are written by other threads; the joins above make reading them here free of a
  // race.
  ASSERT_TRUE(first.err && second.err);
  EXPECT_EQ("device did not answer", second.err->Message());
  EXPECT_EQ(0u, flights.Running());
  // Another key runs on its own.
  flights.Run(Context::Background(), "false|device:gd-1", repair);
  // The release flag is still set, so this run returned at once. Only the force part of the key
  // differs, and that is enough for a separate flight.
  EXPECT_EQ(2, runs);
}

class RepairDiscoveryTest : public ::testing::Test {
 protected:
  RepairDiscoveryTest() : m(httpclient::NewClient(std::chrono::seconds(2))) {
    // Returning Ok tells the manager that the wait ended normally, so its retry loop goes on at
    // once while the requested gap is kept for the assertions.
    m.sleep = [this](const Context&, Duration d) -> Status {
      waits.push_back(d);
      return Ok();
    };
  }
  void Touch(const std::string& name, const std::string& body, int64_t mtime) {
    std::string path = dir.path() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement. The time must be
    // set after that, since a later write would replace it with the current time.
    std::ofstream(path) << body;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  glowdeck::testing::TempDir dir;
  DeviceManager m;
  std::vector<Duration> waits;
};

TEST_F(RepairDiscoveryTest, CandidateLists) {
  runtimeconfig::Config c;
  // A named target stands alone: there is no trailing empty entry, which in the lists below stands
  // for the general discovery.
  EXPECT_EQ((std::vector<std::string>{"http://192.168.1.20"}), m.RepairTargetCandidates(" 192.168.1.20 ", c));
  c.DeviceTarget = "10.0.0.5/";
  // A configured target keeps the recovered ones out of the list.
  EXPECT_EQ((std::vector<std::string>{"http://10.0.0.5", ""}), m.RepairTargetCandidates("", c));
  c.DeviceTarget.clear();
  m.recoveredDeviceTargets = [] {
    return std::vector<std::string>{"http://10.0.0.7", "http://10.0.0.8", "http://10.0.0.7"};
  };
  EXPECT_EQ((std::vector<std::string>{"http://10.0.0.7", "http://10.0.0.8", ""}), m.RepairTargetCandidates("", c));
}

TEST_F(RepairDiscoveryTest, BackupsNewestFirstAndUnusableOnesSkipped) {
  Touch("config.before-1.json", R"({"deviceTarget":"http://10.0.0.1"})", 1000);
  Touch("config.backup-2.json", R"({"deviceTarget":" http://10.0.0.2 "})", 3000);
  Touch("config.json.backup-3", R"({"deviceTarget":"http://10.0.0.1"})", 2000);
  Touch("config.backup-4.json", "not json", 4000);
  Touch("config.backup-5.json", R"({"deviceTarget":"  "})", 5000);
  Touch("config.json", R"({"deviceTarget":"http://10.0.0.9"})", 6000);
  mkdir((dir.path() + "/config.before-6.json").c_str(), 0700);
  EXPECT_EQ((std::vector<std::string>{"http://10.0.0.2", "http://10.0.0.1"}), RecoveredConfigDeviceTargets(dir.path()));
  EXPECT_TRUE(RecoveredConfigDeviceTargets("").empty());
}

TEST_F(RepairDiscoveryTest, AttemptsAndTheReportedFailure) {
  // Nothing listens on these loopback ports' device: every attempt fails.
  runtimeconfig::Config c;
  auto unreachable = m.DiscoverForRepair(Context::Background(), "http://127.0.0.1:9", c);
  EXPECT_FALSE(unreachable);
  // Three attempts have two gaps between them; there is no wait after the last failure.
  EXPECT_EQ((std::vector<Duration>{1200ms, 1200ms}), waits);

  waits.clear();
  auto invalid = m.DiscoverForRepair(Context::Background(), "ftp://10.0.0.1", c);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(As<InvalidTargetError>(invalid.error()));
  // An invalid target cannot get better by waiting, so it ends after the first attempt.
  EXPECT_TRUE(waits.empty());

  // The general discovery with a token configured is tried once.
  c.DeviceToken = "tok";
  c.DeviceTarget = "http://127.0.0.1:9";
  EXPECT_FALSE(m.DiscoverForRepair(Context::Background(), "", c));
  EXPECT_TRUE(waits.empty());

  // Every candidate fails: a refused token is what is reported, not the
  // failures after it.
  sim::WiFiSim refusing;
  ASSERT_TRUE(refusing.Start());
  refusing.AddFault({.path = "/hello", .kind = sim::FaultKind::kWrongToken, .times = -1});
  // The refusing device comes first and the dead port after it, so the 401 below can only be
  // reported if a later connection failure does not replace it.
  m.recoveredDeviceTargets = [&] { return std::vector<std::string>{refusing.BaseURL(), "http://127.0.0.1:9"}; };
  auto refused = m.DiscoverRepairTarget(Context::Background(), "", runtimeconfig::Config{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(401, DeviceHTTPStatus(refused.error())) << refused.error().Message();
}

}  // namespace
}  // namespace glowdeck::devicemgmt
