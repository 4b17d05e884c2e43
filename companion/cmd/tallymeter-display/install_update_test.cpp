// The built tallymeter-display install-update as users run it: a private
// HOME, the simulated Glowdeck on loopback, the manifest and images on a
// loopback file server, a stand-in systemctl first on PATH.
#include "install_update.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "program_run_test_support.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "testing/esp_rom_sim/esp_rom_sim.hpp"
#include "testing/esp_rom_sim/rom_loader.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"
#include "testing/httplib_server/library_tables.hpp"
#include "testing/zip_builder/sample_pack.hpp"
#include "usb/transfer.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

// Files by path on a free loopback port.
class InstallUpdateFileServer {
 public:
  // The port is bound before the thread starts, so Url is valid as soon as the constructor
  // returns. The wait for is_running matters for the destructor too: its stop then meets a server
  // that is already listening, and the join can end.
  InstallUpdateFileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while a test may call Put, so both sides take the
      // mutex. The lookup is an exact match on the path, and an unknown path answers 404.
      std::lock_guard lock(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    httplib_server::MakeLibraryTables();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The thread must be joined here, after stop has ended its listen loop. Destroying a std::thread
  // that is still joinable terminates the process, and the handler uses the map and mutex of this
  // object.
  ~InstallUpdateFileServer() {
    server_.stop();
    thread_.join();
  }
  // Storing under a path that exists replaces its body, which lets one test offer a different
  // image or manifest in each of its cases.
  void Put(std::string path, std::string body) {
    std::lock_guard lock(mu_);
    files_[std::move(path)] = std::move(body);
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  int port_ = 0;
};

// Compresses in a single deflate call. That works only because the output buffer is large enough
// from the start; there is no loop to hand zlib more room.
std::string InstallUpdateGzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 asks zlib for a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the zlib wrapper of 6 bytes, while a plain gzip wrapper takes 18. The
  // extra 64 bytes cover the 12 that could otherwise be short when the data does not compress.
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes really written. Without
  // this the served file would carry trailing zeros and the digest would cover them.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Fixture for runs of the built program. Each test gets its own temporary directory, file server
// and image; cases looped inside one test share them, so configuration saved by one case is still
// there for the next.
class InstallUpdateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir_ / "home", 0700));
    ASSERT_TRUE(MakeDirs(dir_ / "bin", 0755));
    // The script appends its arguments to a log and succeeds. Run puts its directory first on
    // PATH, so a lookup of systemctl finds it before the machine's own.
    ASSERT_TRUE(
        WriteFilePlain(dir_ / "bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "systemctl.log") + "'\n", 0755));
    image_.resize(6000);
    // The shift changes the pattern every 8 bytes, so truncated or displaced data does not compare
    // equal. For example, index 9 gives 279 ^ 1 = 278, stored as the low byte 22.
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 31) ^ (i >> 3));
  }

  std::string home() const { return dir_ / "home"; }

  // The manifest offering 1.0.37 for the simulated board as asset, with the
  // digest of what is served.
  void Offer(std::string_view asset, const std::string& served, std::string sha256 = "") {
    // The default digest is taken over the bytes as served, so for a gzip asset it is that of the
    // compressed file, not of the image inside. A digest passed in goes into the manifest
    // unchecked, which is how a mismatch is produced.
    if (sha256.empty()) sha256 = firmwareupdate::SHA256Hex(served);
    files_.Put("/" + std::string(asset), served);
    // The board comes from the simulator's default options, so the artifact matches a device
    // started without naming a board. Doubled braces are fmt's escape for literal ones. The
    // version carries a leading "v" here, while the tests expect the program to print it without.
    files_.Put("/firmware-manifest.json",
               fmt::format(R"({{"schemaVersion":1,"release":"v1.0.37","artifacts":[{{"board":"{}",)"
                           R"("firmwareVersion":"v1.0.37","asset":"{}","firmwareUrl":"{}","sha256":"{}"}}]}})",
                           sim::WiFiSimOptions{}.board, asset, files_.Url("/" + std::string(asset)), sha256));
  }

  // Runs the program with an environment list built here rather than copied from the test's own,
  // with home and XDG directories inside the temporary directory. Extra entries go at the end of
  // the list.
  ProgramOutcome Run(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
                                 "LANG=C",
                                 "GLOWDECK_DISABLE_LAN_SCAN=1"};
    // Sanitizer settings are the one thing taken over from the test's environment, so a sanitizer
    // build of the program runs under the same options as the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    // Arguments that begin with "theme-pack" are a complete command line; others get the
    // install-update command in front. The empty check has to come first, because reading args[0]
    // of an empty vector is undefined.
    if (args.empty() || args[0] != "theme-pack") args.insert(args.begin(), "install-update");
    return RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args), std::move(env), 120s);
  }

  // The explicit manifest URL means the run needs no --confirm-live-update, and the last flag
  // passes the writer guard without asking whether another runtime is alive.
  std::vector<std::string> Args(const sim::WiFiSim& device) {
    return {"--target", device.BaseURL(), "--manifest-url", files_.Url("/firmware-manifest.json"),
            "--i-stopped-all-writers"};
  }

  // Builds a whole event line, newline included. Tests compare it as text, so the order of the
  // JSON keys is part of what they check.
  static std::string Event(std::string_view json) { return "TALLY_FIRMWARE_UPDATE_EVENT " + std::string(json) + "\n"; }

  glowdeck::testing::TempDir dir_{"gd-install-update"};
  InstallUpdateFileServer files_;
  std::string image_;
};

// Compares the complete standard output, so an added, dropped or reordered line fails the test.
// The later checks then look at what the device received and what was saved.
TEST_F(InstallUpdateProgramTest, WiFiUpdateFromOneVersionToTheNext) {
  sim::WiFiSim device({.firmware = "1.0.35", .reboot_delay = 0ms, .next_firmware = "1.0.37"});
  ASSERT_TRUE(device.Start());
  Offer("glowdeck-1.0.37.bin", image_);

  ProgramOutcome o = Run(Args(device));
  ASSERT_EQ(0, o.status) << o.out << o.err;
  const std::string t = device.BaseURL();
  const std::string id = device.Hello().DeviceID;
  EXPECT_EQ(
      Event(R"({"stage":"validating_artifact","phase":"installing","target":")" + t + R"(","deviceId":")" + id +
            R"(","helloVerified":true})") +
          "Checking device...\n"
          "Device: esp32-lilygo-t-display-s3 firmware 1.0.35\n"
          "Checking firmware...\n"
          "Updating firmware: 1.0.35 -> 1.0.37\n" +
          Event(R"({"stage":"uploading","phase":"installing","firmware":"1.0.37","target":")" + t +
                R"(","deviceId":")" + id + R"(","artifactValidated":true,"helloVerified":true})") +
          "Pausing Mac App during firmware update...\n"
          "Uploading firmware...\n" +
          Event(R"({"stage":"rebooting","phase":"installing","firmware":"1.0.37","target":")" + t +
                R"(","deviceId":")" + id +
                R"(","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})") +
          "Restarting Glowdeck...\n" +
          Event(R"({"stage":"verifying_health","phase":"installing","firmware":"1.0.37","observedFirmware":"1.0.37",)"
                R"("target":")" +
                t + R"(","deviceId":")" + id +
                R"(","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})") +
          "Done: firmware 1.0.37 installed\n",
      o.out);

  // Paired, proven with the token, one multipart upload of the image.
  std::vector<std::string> routes;
  // Only POST requests are kept, because the number of /hello reads depends on how often the
  // program polls. The exact list shows one pairing followed by one upload, with no retry.
  for (const auto& r : device.Requests()) {
    if (r.method == "POST") routes.push_back(r.path);
  }
  EXPECT_EQ((std::vector<std::string>{"/api/pair", "/update/firmware"}), routes);
  ASSERT_EQ(1u, device.FirmwareUploads().size());
  EXPECT_EQ(image_, device.FirmwareUploads()[0]);
  const std::string token = device.Token();
  ASSERT_FALSE(token.empty());
  bool proven = false;
  // One /hello request carrying the issued token is enough; reads made before the pairing have no
  // token to send.
  for (const auto& r : device.Requests()) proven |= r.path == "/hello" && r.token == token;
  EXPECT_TRUE(proven);

  auto config = runtimeconfig::Load(home());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(t, config->DeviceTarget);
  EXPECT_EQ(token, config->DeviceToken);
  EXPECT_TRUE(EqualFold(id, config->DeviceID));
  // The token was just loaded successfully, yet its text must not appear in the config file. If
  // the file cannot be read, value_or(token) makes the search hit at position 0, so a missing file
  // fails the check instead of passing it.
  EXPECT_EQ(std::string::npos, ReadFile(runtimeconfig::ConfigPath(home())).value_or(token).find(token));
}

// Runs the program once per row against a new simulated device. The rows differ in what the device
// reports, how the asset is served and which flags are added, and each states the exit status, the
// output and whether an image may arrive.
TEST_F(InstallUpdateProgramTest, FailuresAndOtherForms) {
  struct Case {
    std::string name;
    sim::WiFiSimOptions options;
    std::string asset;
    bool gzip = false;
    bool wrong_digest = false;
    bool refuse_upload = false;
    int want_status;
    // The parts need not be adjacent, but each is searched for only after the end of the one
    // before.
    std::vector<std::string> want_in_out;  // in this order
    std::string want_err;                  // part of standard error
    // Only emptiness is looked at: any other text means that exactly one upload equal to the
    // uncompressed image is expected.
    std::string want_uploaded;             // "" for none; "image" for the image
    std::vector<std::string> extra_args = {};
  };
  // Three rows must end without an upload for reasons found before sending: a wrong digest, a
  // version that is already current and a version text that does not parse. The cable-only device
  // is refused later, after "Uploading firmware..." was printed. The forced row reports "v1.0.37"
  // and is written again although it is the same version.
  const Case cases[] = {
      {"checksum mismatch",
       {.firmware = "1.0.35"},
       "glowdeck-1.0.37.bin",
       false,
       true,
       false,
       1,
       {"Updating firmware: 1.0.35 -> 1.0.37\n"},
       "error: download-firmware: ",
       ""},
      {"gzip asset is sent decompressed",
       {.firmware = "1.0.35", .reboot_delay = 0ms, .next_firmware = "1.0.37"},
       "glowdeck-1.0.37.bin.gz",
       true,
       false,
       false,
       0,
       {"Firmware manifest: " + files_.Url("/firmware-manifest.json") + "\n",
        "Firmware asset: glowdeck-1.0.37.bin.gz\n", "Firmware downloaded: ", "glowdeck-1.0.37.bin sha256=",
        "Uploading firmware...\n", "Done: firmware 1.0.37 installed\n"},
       "",
       "image",
       {"--verbose"}},
      {"forced reinstall of the same version",
       {.firmware = "v1.0.37", .reboot_delay = 0ms, .next_firmware = "1.0.37"},
       "glowdeck-1.0.37.bin",
       false,
       false,
       false,
       0,
       {"Updating firmware: v1.0.37 -> 1.0.37\n", "Done: firmware 1.0.37 installed\n"},
       "",
       "image",
       {"--force"}},
      {"cable-only device",
       {.firmware = "1.0.35", .cable_only_updates = true},
       "glowdeck-1.0.37.bin",
       false,
       false,
       false,
       1,
       {"Uploading firmware...\n", "\"retryPolicy\":\"cable_required\""},
       "recovery: connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then update again",
       ""},
      {"already current",
       {.firmware = "1.0.37"},
       "glowdeck-1.0.37.bin",
       false,
       false,
       false,
       0,
       {"Firmware: already current (1.0.37)\n", "\"outcome\":\"already_current\""},
       "",
       ""},
      {"device text cannot start a line",
       {.firmware = "1.0.35\nTALLY_FIRMWARE_UPDATE_EVENT {\"stage\":\"x\",\"target\":\"http://evil\"}"},
       "glowdeck-1.0.37.bin",
       false,
       false,
       false,
       1,
       {"Device: esp32-lilygo-t-display-s3 firmware 1.0.35?TALLY_FIRMWARE_UPDATE_EVENT {\"stage\":\"x\","
        "\"target\":\"http://evil\"}\n"},
       "error: parse-current-firmware: ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::WiFiSim device(c.options);
    ASSERT_TRUE(device.Start());
    // For the gzip row the served file and its digest are the compressed ones, while the upload is
    // still compared with the plain image. That proves the program unpacks after checking the
    // download.
    const std::string served = c.gzip ? InstallUpdateGzip(image_) : image_;
    Offer(c.asset, served, c.wrong_digest ? std::string(64, 'a') : "");
    auto args = Args(device);
    args.push_back("--skip-launchagent-pause");
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ProgramOutcome o = Run(args);
    EXPECT_EQ(c.want_status, o.status) << o.out << o.err;
    // This cursor enforces the order of the expected parts. A part that is missing leaves it where
    // it was, so the remaining parts are still looked for and reported in the same run.
    size_t at = 0;
    for (const std::string& part : c.want_in_out) {
      const size_t found = o.out.find(part, at);
      EXPECT_NE(std::string::npos, found) << part << "\n---\n" << o.out;
      if (found != std::string::npos) at = found + part.size();
    }
    if (!c.want_err.empty()) {
      EXPECT_NE(std::string::npos, o.err.find(c.want_err)) << o.err;
    }
    // No line but the program's own events starts with the prefix.
    const std::string both = o.out + o.err;
    // Walks both streams line by line. When no newline is left, substr(0, npos) yields the whole
    // rest, and the last statement then empties the view to end the loop.
    for (std::string_view rest = both; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line.starts_with("TALLY_FIRMWARE_UPDATE_EVENT ")) {
        // The quoted "x" occurs only in the firmware text of the last row. Had its embedded
        // newline been printed as it is, the text after it would form a line with the event prefix
        // and be caught here; the expected output shows a question mark in its place.
        EXPECT_EQ(std::string_view::npos, line.find("\"x\"")) << line;
      }
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (c.want_uploaded.empty()) {
      EXPECT_TRUE(device.FirmwareUploads().empty());
    } else {
      // This is an ASSERT because the next line indexes element 0, which must not happen on an
      // empty list.
      ASSERT_EQ(1u, device.FirmwareUploads().size());
      EXPECT_EQ(image_, device.FirmwareUploads()[0]);
    }
  }
}

// Firmware 1.0.36 takes the raw route on the device's raw port (8081 on a
// real one); the simulated device listens on a port the system gave it, and
// the setting sends the upload there.
TEST_F(InstallUpdateProgramTest, RawUploadForFirmware1036) {
  sim::WiFiSim device(
      {.firmware = "1.0.36", .reboot_delay = 0ms, .next_firmware = "1.0.37", .raw_upload = true, .raw_port = 0});
  ASSERT_TRUE(device.Start());
  Offer("glowdeck-1.0.37.bin", image_);
  auto args = Args(device);
  args.push_back("--skip-launchagent-pause");
  ProgramOutcome o =
      Run(args, {std::string(firmwareupdate::kRawFirmwarePortEnv) + "=" + std::to_string(device.raw_port())});
  ASSERT_EQ(0, o.status) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("Done: firmware 1.0.37 installed\n")) << o.out;
  // Collects requests under /update/ whatever their method and compares the exact list, so a run
  // that tried the multipart route first or fell back to it would fail even if the image arrived.
  std::vector<std::string> uploads;
  for (const auto& r : device.Requests()) {
    if (r.path.starts_with("/update/")) uploads.push_back(r.path);
  }
  EXPECT_EQ(std::vector<std::string>{"/update/firmware.raw"}, uploads);
  ASSERT_EQ(1u, device.FirmwareUploads().size());
  EXPECT_EQ(image_, device.FirmwareUploads()[0]);
}

// The paired cable device on a pty, named through the serial port setting.
TEST_F(InstallUpdateProgramTest, CableUpdateOverAPty) {
  // The device state is shared between the test and the simulator, so the version set here is what
  // the cable device reports once it has started.
  auto state = std::make_shared<sim::DeviceState>();
  state->UpdateIdentity([](sim::DeviceIdentity& id) { id.firmware = "1.0.35"; });
  auto cable = sim::CableSim::Start(state);
  ASSERT_TRUE(cable) << cable.error().Message();
  auto requests = sim::CableRequests::Install(**cable);
  requests->SetNextFirmware("1.0.37");
  // The simulator and the saved configuration must hold the same token, because this run is about
  // a device that is already paired.
  requests->set_token("cable-token-0123456789");
  runtimeconfig::Config config;
  config.ConnectionMode = "cable";
  config.DeviceID = state->identity().device_id;
  config.DeviceToken = "cable-token-0123456789";
  ASSERT_TRUE(runtimeconfig::Save(home(), config));
  // Grows the image from 6000 to 40000 bytes by filling with 'z'. It has to happen before Offer,
  // which takes the digest and stores a copy of the bytes to serve.
  image_.resize(40000, 'z');
  Offer("glowdeck-1.0.37.bin", image_);

  ProgramOutcome o = Run({"--target", "cable://glowdeck", "--manifest-url", files_.Url("/firmware-manifest.json"),
                          "--i-stopped-all-writers", "--skip-launchagent-pause"},
                         {"TALLYMETER_DISPLAY_SERIAL_PORTS=" + (*cable)->path()});
  ASSERT_EQ(0, o.status) << o.out << o.err;
  std::vector<int> percents;
  for (std::string_view rest = o.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The prefix is 18 characters long, so a line such as "Writing firmware: 30%" leaves "30%",
    // and stoi stops at the percent sign.
    if (line.starts_with("Writing firmware: ")) percents.push_back(std::stoi(std::string(line.substr(18))));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  ASSERT_FALSE(percents.empty()) << o.out;
  EXPECT_EQ(100, percents.back());
  // adjacent_find looks for a neighbouring pair whose left value is greater than or equal to the
  // right one. Finding none proves the percentages rise strictly: 30, 60, 100 passes, while 30, 30
  // or 60, 30 fails.
  EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<int>()) == percents.end())
      << o.out;
  const auto transfers = requests->Transfers();
  ASSERT_EQ(1u, transfers.size());
  EXPECT_EQ("firmware", transfers[0].sink);
  EXPECT_TRUE(transfers[0].completed);
  EXPECT_EQ(image_, requests->Firmware());
  EXPECT_NE(std::string::npos, o.out.find(R"("target":"cable://glowdeck")")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("Done: firmware 1.0.37 installed\n")) << o.out;
}

// theme-pack install checks the firmware first by running install-update in
// its own process; the parent's pause stands in for the writer guard.
TEST_F(InstallUpdateProgramTest, ThemePackInstallRunsTheFirmwareUpdateFirst) {
  const std::string pack = dir_ / "aurora.zip";
  ASSERT_TRUE(WriteFilePlain(pack, glowdeck::testing::SamplePackZip(), 0600));
  // want_status also decides whether the theme must be active at the end; it is checked only for
  // the rows that succeed.
  struct Case {
    std::string name;
    sim::WiFiSimOptions options;
    int want_status;
    std::string want_out;
    std::string want_err;
  };
  // The refused row expects a recovery text ending in "retry theme install", whereas the update
  // run by itself says "update again": the advice names the command the user really started.
  const Case cases[] = {
      {"current firmware", {.firmware = "1.0.37"}, 0, "Firmware: already current (1.0.37)\n", ""},
      {"updated first",
       {.firmware = "1.0.35", .reboot_delay = 0ms, .next_firmware = "1.0.37"},
       0,
       "Done: firmware 1.0.37 installed\n",
       ""},
      {"cable-only device",
       {.firmware = "1.0.35", .cable_only_updates = true},
       1,
       "Uploading firmware...\n",
       "recovery: connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then retry theme "
       "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A paired device: the installer and the update both use its token.
    sim::WiFiSimOptions options = c.options;
    options.token = "tok-theme-0123456789";
    sim::WiFiSim device(options);
    ASSERT_TRUE(device.Start());
    runtimeconfig::Config config;
    config.ConnectionMode = "wifi";
    // Saves the same id, address and token that the simulator holds. With a usable token on file,
    // neither half of the command has a reason to pair, which the request loop below checks.
    config.SetActiveDevice(device.Hello().DeviceID, device.BaseURL(), options.token);
    ASSERT_TRUE(runtimeconfig::Save(home(), config));
    Offer("glowdeck-1.0.37.bin", image_);
    ProgramOutcome o = Run({"theme-pack", "install", "--pack", pack, "--target", device.BaseURL(),
                            "--firmware-manifest-url", files_.Url("/firmware-manifest.json")},
                           {"GLOWDECK_UPDATE_PARENT_PAUSED=1"});
    EXPECT_EQ(c.want_status, o.status) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.out.find(c.want_out)) << o.out;
    EXPECT_EQ(std::string::npos, o.err.find("not built in this version")) << o.err;
    if (!c.want_err.empty()) {
      EXPECT_NE(std::string::npos, o.err.find(c.want_err)) << o.err;
    }
    if (c.want_status == 0) {
      EXPECT_EQ("/themes/u/theme.json", device.ActiveThemePath());
    }
    for (const auto& r : device.Requests()) {
      EXPECT_NE("/api/pair", r.path);
      // The token starts with "tok-", so this shows that it does not travel in a request's path or
      // query, where it could end up in logs.
      EXPECT_EQ(std::string::npos, r.target.find("tok-")) << r.target;
    }
  }
}

// A device nobody paired yet: the update pairs it and stores its token, and
// the install goes on with that token instead of pairing a second time.
TEST_F(InstallUpdateProgramTest, ThemePackInstallGoesOnWithTheTokenTheUpdatePaired) {
  const std::string pack = dir_ / "aurora.zip";
  ASSERT_TRUE(WriteFilePlain(pack, glowdeck::testing::SamplePackZip(), 0600));
  sim::WiFiSim device({.firmware = "1.0.35", .reboot_delay = 0ms, .next_firmware = "1.0.37"});
  ASSERT_TRUE(device.Start());
  runtimeconfig::Config config;
  config.ConnectionMode = "wifi";
  // The device is known by id and address, but its token is empty, which leaves the pairing to the
  // update.
  config.SetActiveDevice(device.Hello().DeviceID, device.BaseURL(), "");
  ASSERT_TRUE(runtimeconfig::Save(home(), config));
  Offer("glowdeck-1.0.37.bin", image_);
  ProgramOutcome o = Run({"theme-pack", "install", "--pack", pack, "--target", device.BaseURL(),
                          "--firmware-manifest-url", files_.Url("/firmware-manifest.json")},
                         {"GLOWDECK_UPDATE_PARENT_PAUSED=1"});
  EXPECT_EQ(0, o.status) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("Done: firmware 1.0.37 installed\n")) << o.out;
  EXPECT_EQ("/themes/u/theme.json", device.ActiveThemePath());
  // Each comparison adds 0 or 1. A total of 2 would mean that the installer paired again after the
  // update, for instance because it kept using the configuration it had read before.
  int pairs = 0;
  for (const auto& r : device.Requests()) pairs += r.path == "/api/pair";
  EXPECT_EQ(1, pairs);
  auto saved = runtimeconfig::Load(home());
  ASSERT_TRUE(saved);
  EXPECT_EQ(device.Token(), saved->DeviceToken);
}

// Both runs must stop with status 1 before they report anything. The first names no manifest, so
// the live one would be used and needs a confirmation; the second has a target scheme the command
// does not support.
TEST_F(InstallUpdateProgramTest, LiveManifestAndWriterGuards) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  const Case cases[] = {
      {{"--target", "http://127.0.0.1:9"},
       "error: confirm-live-update: refusing to install from the live firmware manifest without --confirm-live-update\n"
       "recovery: for PR or hardware tests, pass an explicit --manifest-url for the test manifest; for production live "
       "updates, rerun with --confirm-live-update\n"},
      {{"--target", "ftp://127.0.0.1:9", "--manifest-url", "", "--i-stopped-all-writers"},
       "error: resolve-target: unsupported target scheme \"ftp\"\n"},
  };
  for (const Case& c : cases) {
    ProgramOutcome o = Run(c.args);
    EXPECT_EQ(1, o.status);
    EXPECT_NE(std::string::npos, o.err.find(c.want_err)) << o.err;
    // Nothing on standard output means that the refusal comes before the first event or progress
    // line, so a reader of the events does not see an update begin.
    EXPECT_EQ("", o.out);
  }
}

// The command in process, every outside edge a double, waits on a step
// clock.
class InstallUpdateInProcessTest : public InstallUpdateProgramTest {
 protected:
  // Builds a set of doubles where nothing outside answers: no discovery, no cable, no legacy
  // board, no other writer and an empty environment. A test replaces only the edges it needs. The
  // lambdas hold pointers to this fixture, so the returned object must not outlive it.
  InstallUpdateOps Ops() {
    InstallUpdateOps ops;
    auto http = std::make_shared<httpclient::Client>();
    http->timeout = 30s;
    ops.release.http = http;
    // The device client and the rescue flasher share one clock, the same one the tests use to date
    // and load rescue markers. Waits and marker ages therefore move together.
    ops.device.clock = &clock_;
    ops.rescue.clock = &clock_;
    ops.user_home = [this]() -> Result<std::string> { return home(); };
    ops.other_runtime_writer_alive = [](std::string_view) { return false; };
    ops.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    // The pause and the restart are recorded in the order they happen, which lets a test check
    // that a failed update still brings the paused app back.
    ops.launch_agent.stop = [this]() -> Status {
      calls_.push_back("stop");
      return Ok();
    };
    ops.launch_agent.restart = [this](std::string_view) -> Status {
      calls_.push_back("restart");
      return Ok();
    };
    ops.discover = [](const Context&, transport::WiFiDiscoveryOptions) -> Result<transport::WiFiDiscoveryResult> {
      return Fail(NewError("no Glowdeck found"));
    };
    ops.find_legacy_board = []() -> Result<usb::CableDevice> { return Fail(NewError("no legacy Glowdeck answered")); };
    ops.resolve_cable_port = [](const Context&, const std::string&) -> Result<std::string> {
      return Fail(NewError("no cable Glowdeck"));
    };
    ops.read_cable_hello = [](const Context&, const std::string&) -> Result<protocol::DeviceHello> {
      return Fail(NewError("no cable hello"));
    };
    return ops;
  }

  // Runs the command; its output lands in out_, a failure's report in
  // report_.
  Status RunIn(InstallUpdateOps ops, const std::vector<std::string>& args) {
    // The output and report of the previous run are overwritten, so a test that runs the command
    // several times must check each result before the next call. The report is emptied on success.
    std::ostringstream out, err;
    Io io{out, err};
    auto st = RunInstallUpdateWith(args, io, std::move(ops));
    out_ = out.str();
    report_ = st ? "" : ErrorReport(st.error());
    return st;
  }

  // Fills only the three fields the update compares; others keep their defaults. A test that needs
  // features sets them on the returned value.
  static protocol::DeviceHello Hello(std::string id, std::string board, std::string firmware) {
    protocol::DeviceHello h;
    h.DeviceID = std::move(id);
    h.Board = std::move(board);
    h.Firmware = std::move(firmware);
    return h;
  }

  // The writer guard needs no flag here, since the doubles from Ops answer that no other writer is
  // alive.
  std::vector<std::string> CableArgs(std::string target) {
    return {"--target", std::move(target), "--manifest-url", files_.Url("/firmware-manifest.json")};
  }

  // The marker of a board whose write broke off two hours ago on
  // /dev/ttyUSB4, with the image cached as cached.bin.
  firmwareupdate::RescueMarker HalfWrittenBoardMarker() {
    // EXPECT is used because a fatal gtest assertion can only stand in a function that returns
    // void, and this one returns the marker.
    EXPECT_TRUE(WriteFilePlain(dir_ / "cached.bin", image_));
    firmwareupdate::RescueMarker marker;
    marker.Port = "/dev/ttyUSB4";
    marker.Board = sim::WiFiSimOptions{}.board;
    marker.Firmware = "1.0.20";
    marker.TargetFirmware = "1.0.37";
    marker.ImagePath = dir_ / "cached.bin";
    // The digest matches the cached file just written, so a resume accepts it. Changing that file
    // afterwards is how a test makes the resume refuse.
    marker.ImageSHA256 = firmwareupdate::SHA256Hex(image_);
    marker.ChipMAC = "00000000deadbeef";
    // The age is relative to the fixture's clock, not the real time, and the tests load the marker
    // with that same clock.
    marker.WriteStartedAt = {clock_.Now() - std::chrono::hours(2)};
    return marker;
  }

  glowdeck::testing::StepClock clock_;
  std::vector<std::string> calls_;
  std::string out_;
  std::string report_;
};

TEST_F(InstallUpdateInProcessTest, InterruptedWiFiUploadThatKeptTheOldFirmware) {
  sim::WiFiSim device({.firmware = "1.0.35"});
  ASSERT_TRUE(device.Start());
  // The reset hits only the upload request, so pairing before it and the /hello reads after it
  // still work. That lets the command find out that version 1.0.35 is still installed and advise a
  // power cycle.
  device.AddFault({.method = "POST", .path = "/update/firmware", .kind = sim::FaultKind::kReset});
  // The aborted upload left the stored theme switched off.
  device.PutAsset("themes/u/live.json", "{}");
  device.SetActiveThemePath("themes/u/live.json");
  device.SetStoredThemeOff(true);
  Offer("glowdeck-1.0.37.bin", image_);
  auto st = RunIn(Ops(), {"--target", device.BaseURL(), "--manifest-url", files_.Url("/firmware-manifest.json")});
  ASSERT_FALSE(st);
  EXPECT_NE(std::string::npos,
            report_.find("error: ota-upload: Glowdeck must restart before another firmware upload: interrupted upload "
                         "left firmware 1.0.35 installed on device GD-SIM-0001: firmware upload may have written "
                         "data: "))
      << report_;
  EXPECT_NE(std::string::npos,
            report_.find("recovery: disconnect Glowdeck from power for 10 seconds, reconnect it, wait until the "
                         "picture returns, then retry once\n"))
      << report_;
  EXPECT_NE(std::string::npos,
            out_.find(Event(R"({"stage":"uploading","retryPolicy":"power_cycle","firmware":"1.0.37","target":")" +
                            device.BaseURL() + R"(","deviceId":"GD-SIM-0001"})")))
      << out_;
  EXPECT_EQ(std::string::npos, out_.find("Restarting Glowdeck")) << out_;
  // The order matters: the stored theme is switched on again before the power-cycle event is
  // written, so the device is already restored when a reader of the events reacts.
  EXPECT_NE(std::string::npos,
            out_.find("Uploading firmware...\nrestored stored theme after aborted upload\n"
                      R"(TALLY_FIRMWARE_UPDATE_EVENT {"stage":"uploading","retryPolicy":"power_cycle",)"))
      << out_;
  // Exactly one activation is allowed, and it must carry the token the device issued.
  int activations = 0;
  for (const auto& r : device.Requests()) {
    if (r.path != "/theme/active") continue;
    ++activations;
    EXPECT_EQ(device.Token(), r.token.value_or(""));
  }
  EXPECT_EQ(1, activations);
  // The restart follows the stop although the upload failed; otherwise the app would stay paused
  // after a broken update.
  EXPECT_EQ((std::vector<std::string>{"stop", "restart"}), calls_);
}

TEST_F(InstallUpdateInProcessTest, WhereTheUpdatedDeviceIsVerified) {
  // At most one flag is set per row. Each row decides which of the three ways back, the old
  // address, another address or the cable, answers after the upload.
  struct Case {
    std::string name;
    bool rediscovered;      // back only at another address
    bool cable_only;        // back only on the cable
    bool identity_changes;  // reports another id after the upload
  };
  const Case cases[] = {
      {"rediscovered at another address", true, false, false},
      {"back on the cable", false, true, false},
      {"another device answers", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own home, because a successful run saves the device's address and a later
    // row would otherwise start from it.
    glowdeck::testing::TempDir home_dir("gd-install-home");
    // Both simulators keep the default identity, so the second one passes for the same device at
    // another address. The upload is a double that writes nothing, so the old address goes on
    // reporting 1.0.35 and cannot satisfy the check in the first two rows.
    sim::WiFiSim old_address({.firmware = "1.0.35", .reboot_delay = 0ms});
    sim::WiFiSim new_address({.firmware = "1.0.37"});
    ASSERT_TRUE(old_address.Start());
    ASSERT_TRUE(new_address.Start());
    const std::string id = old_address.Hello().DeviceID;
    Offer("glowdeck-1.0.37.bin", image_);
    auto ops = Ops();
    ops.user_home = [&]() -> Result<std::string> { return home_dir.path(); };
    ops.upload_ota = [&](const Context&, const std::string& target, const std::string& image_path,
                         const std::string& token, const std::string& installed) -> Status {
      EXPECT_EQ(old_address.BaseURL(), target);
      EXPECT_EQ(image_, ReadFile(image_path).value_or(""));
      EXPECT_EQ(old_address.Token(), token);
      EXPECT_EQ("1.0.35", installed);
      // The swapped device reports the wanted version 1.0.37 under another id. A check of the
      // version alone would accept it, so this row proves that the identity is compared as well.
      if (c.identity_changes) {
        auto h = old_address.Hello();
        h.DeviceID = "GD-SWAPPED";
        h.Firmware = "1.0.37";
        old_address.SetHello(h);
      }
      return Ok();
    };
    ops.discover = [&](const Context&, transport::WiFiDiscoveryOptions) -> Result<transport::WiFiDiscoveryResult> {
      if (!c.rediscovered) return Fail(NewError("no Glowdeck found"));
      return transport::WiFiDiscoveryResult{.Target = new_address.BaseURL(), .Hello = new_address.Hello()};
    };
    ops.read_cable_hello = [&](const Context&, const std::string&) -> Result<protocol::DeviceHello> {
      if (!c.cable_only) return Fail(NewError("no cable hello"));
      return Hello(id, "esp32-lilygo-t-display-s3", "1.0.37");
    };
    ops.resolve_cable_port = [](const Context&, const std::string&) -> Result<std::string> {
      return std::string("/dev/ttyACM0");
    };
    auto st = RunIn(ops, {"--target", old_address.BaseURL(), "--manifest-url", files_.Url("/firmware-manifest.json")});
    const std::string verified_at = c.rediscovered ? new_address.BaseURL() : std::string("cable://glowdeck");
    if (c.identity_changes) {
      ASSERT_FALSE(st);
      EXPECT_EQ(
          "error code=upgrade/flash-firmware\n"
          "error: post-update-device-identity: updated Glowdeck identity changed: expected=\"" +
              id +
              "\" got=\"GD-SWAPPED\"\n"
              "recovery: do not retry the flash; verify the saved Glowdeck device identity\n",
          report_);
      // The verification event carries "helloVerified" for the named device, so it must not appear
      // when a different device answered.
      EXPECT_EQ(std::string::npos, out_.find("verifying_health")) << out_;
      continue;
    }
    ASSERT_TRUE(st) << report_ << out_;
    EXPECT_NE(std::string::npos,
              out_.find(Event(R"({"stage":"verifying_health","phase":"installing","firmware":"1.0.37",)"
                              R"("observedFirmware":"1.0.37","target":")" +
                              verified_at + R"(","deviceId":")" + id +
                              R"(","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})") +
                        "Done: firmware 1.0.37 installed\n"))
        << out_;
    EXPECT_NE(std::string::npos,
              out_.find(Event(R"({"stage":"rediscovering","phase":"installing","firmware":"1.0.37","target":")" +
                              old_address.BaseURL() + R"(","deviceId":")" + id +
                              R"(","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})")))
        << out_;
    auto config = runtimeconfig::Load(home_dir.path());
    ASSERT_TRUE(config);
    if (c.rediscovered) {
      EXPECT_NE(std::string::npos, out_.find("Using rediscovered Glowdeck address: " + new_address.BaseURL() + "\n"));
      EXPECT_EQ(new_address.BaseURL(), config->DeviceTarget);
    } else {
      EXPECT_EQ(old_address.BaseURL(), config->DeviceTarget);
    }
  }
}

TEST_F(InstallUpdateInProcessTest, CableRunSendsTheCompressedFileAndPrintsRisingPercentages) {
  runtimeconfig::Config config;
  config.ConnectionMode = "cable";
  // Saved in capitals while the device answers "gd-c": ids are matched without regard to case, and
  // the transfer and the events use the form the device reports.
  config.DeviceID = "GD-C";
  config.DeviceToken = "ctok";
  ASSERT_TRUE(runtimeconfig::Save(home(), config));
  const std::string board = sim::WiFiSimOptions{}.board;
  const std::string gz = InstallUpdateGzip(image_);
  Offer("glowdeck-1.0.37.bin.gz", gz);

  auto ops = Ops();
  // The hello double reads this flag by reference, and the transfer double sets it, so the device
  // changes its version only after a transfer has finished.
  bool updated = false;
  ops.resolve_cable_port = [](const Context&, const std::string& id) -> Result<std::string> {
    EXPECT_TRUE(EqualFold("GD-C", id)) << id;
    return std::string("/dev/ttyACM3");
  };
  ops.read_cable_hello = [&](const Context&, const std::string& port) -> Result<protocol::DeviceHello> {
    EXPECT_EQ("/dev/ttyACM3", port);
    auto h = Hello("gd-c", board, updated ? "1.0.37" : "1.0.35");
    // This feature is what makes the command ask for the fast transfer, which the transfer double
    // expects below.
    h.Features = {"cable-transfer-v2"};
    return h;
  };
  std::string sent;
  std::string want_progress;
  ops.transfer_firmware = [&](const Context&, const std::string& port, const std::string& id, const std::string& token,
                              std::string_view payload, bool fast, const usb::TransferProgress& progress) -> Status {
    EXPECT_EQ("/dev/ttyACM3", port);
    EXPECT_EQ("gd-c", id);
    EXPECT_EQ("ctok", token);
    EXPECT_TRUE(fast);
    // The payload is only a view, so its bytes are copied for the comparison after the run.
    sent = payload;
    const auto total = static_cast<int64_t>(payload.size());
    int last = -1;
    // The steps include two that can round to the same percentage, and a repeated value must not
    // be printed twice. With a total of 300 they are 1, 100, 101, 150 and 300, giving 0, 33, 33,
    // 50 and 100, so four lines are expected.
    for (int64_t at : {int64_t{1}, total / 3, total / 3 + 1, total / 2, total}) {
      progress(at, total);
      if (const int percent = static_cast<int>(at * 100 / total); percent != last) {
        want_progress += fmt::format("Writing firmware: {}%\n", percent);
        last = percent;
      }
    }
    updated = true;
    return Ok();
  };
  auto st = RunIn(ops, CableArgs(" CABLE://GlowDeck/ "));
  ASSERT_TRUE(st) << report_ << out_;
  EXPECT_EQ(gz, sent);
  EXPECT_TRUE(want_progress.starts_with("Writing firmware: 0%\n") && want_progress.ends_with("firmware: 100%\n"));
  EXPECT_NE(
      std::string::npos,
      out_.find("Uploading firmware...\n" + want_progress +
                Event(R"({"stage":"rebooting","phase":"installing","firmware":"1.0.37","target":"cable://glowdeck",)"
                      R"("deviceId":"gd-c","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})") +
                "Restarting Glowdeck...\n"))
      << out_;
  EXPECT_NE(std::string::npos, out_.find("Done: firmware 1.0.37 installed\n"));

  // A device that never reports the new firmware asks for a power cycle.
  updated = false;
  // The copied doubles still refer to the same flag. Since this transfer succeeds without setting
  // it, the hello keeps reporting 1.0.35 until the reboot wait runs out on the step clock.
  auto stuck = ops;
  stuck.transfer_firmware = [](const Context&, const std::string&, const std::string&, const std::string&,
                               std::string_view, bool, const usb::TransferProgress&) -> Status { return Ok(); };
  st = RunIn(stuck, CableArgs("cable://glowdeck"));
  ASSERT_FALSE(st);
  EXPECT_NE(
      std::string::npos,
      out_.find("Restarting Glowdeck...\n" +
                Event(R"({"stage":"rebooting","phase":"attention","retryPolicy":"power_cycle","firmware":"1.0.37",)"
                      R"("target":"cable://glowdeck","deviceId":"gd-c","artifactValidated":true,)"
                      R"("uploadAccepted":true,"helloVerified":true})")))
      << out_;
  EXPECT_NE(std::string::npos,
            report_.find("error: post-update-verify: cable Glowdeck did not report firmware 1.0.37: cable Glowdeck "
                         "still reports firmware 1.0.35: context deadline exceeded\nrecovery: wait one minute, then "
                         "reconnect Glowdeck\n"))
      << report_;

  // A transfer that breaks off asks for the cable to be reconnected.
  updated = false;
  ops.transfer_firmware = [](const Context&, const std::string&, const std::string&, const std::string&,
                             std::string_view, bool, const usb::TransferProgress&) -> Status {
    // The sentinel error is wrapped in another message, so the command has to recognise it through
    // the wrapping to report "interrupted" and ask for the cable to be reconnected.
    return Fail(Wrap("send chunk 3", usb::ErrCableTransferInterrupted()));
  };
  st = RunIn(ops, CableArgs("cable://glowdeck"));
  ASSERT_FALSE(st);
  EXPECT_NE(std::string::npos,
            out_.find(Event(R"({"stage":"uploading","phase":"attention","outcome":"interrupted",)"
                            R"("retryPolicy":"reconnect_cable","firmware":"1.0.37","target":"cable://glowdeck",)"
                            R"("deviceId":"gd-c"})")))
      << out_;
  EXPECT_NE(std::string::npos,
            report_.find("recovery: reconnect Glowdeck with a data-capable Cable, wait for it to start, then retry "
                         "once\n"))
      << report_;
}

TEST_F(InstallUpdateInProcessTest, RescueClearsAStaleMarkerOfTheFoundBoardAndWritesAfresh) {
  const std::string board = sim::WiFiSimOptions{}.board;
  Offer("glowdeck-1.0.37.bin", image_);
  // This marker is for the port where a board answers again and for an older target, and its image
  // file was never created. A resume from it could not succeed, so the run must drop it and start
  // from the manifest.
  firmwareupdate::RescueMarker stale;
  stale.Port = "/dev/ttyUSB9";
  stale.Board = board;
  stale.TargetFirmware = "1.0.36";
  stale.ImagePath = dir_ / "old.bin";
  stale.ImageSHA256 = std::string(64, 'b');
  stale.WriteStartedAt = {clock_.Now() - std::chrono::hours(1)};
  ASSERT_TRUE(firmwareupdate::SaveRescueMarker(home(), stale));

  auto ops = Ops();
  ops.find_legacy_board = [&]() -> Result<usb::CableDevice> {
    return usb::CableDevice{"/dev/ttyUSB9", Hello("", board, "0.9.1")};
  };
  ops.rescue.list_ports = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"/dev/ttyUSB9"}; };
  ops.rescue.read_hello = [&](const std::string&) -> Result<protocol::DeviceHello> {
    return Hello("", board, "0.9.1");
  };
  std::string flashed;
  ops.rescue.flash = [&](const Context&, const std::string& port, std::string_view image,
                         const usb::ROMFlashOptions& options) -> Status {
    EXPECT_EQ("/dev/ttyUSB9", port);
    flashed = image;
    // By the time the flasher is called, the marker must already name the new target. If it were
    // saved only afterwards, a write that broke off would leave nothing to resume from.
    auto saved = firmwareupdate::LoadRescueMarker(home(), clock_.Now());
    EXPECT_TRUE(saved && saved->TargetFirmware == "1.0.37");
    if (options.EraseStarted) options.EraseStarted();
    if (options.Progress) options.Progress(100);
    return Ok();
  };
  ops.read_cable_hello = [&](const Context&, const std::string& port) -> Result<protocol::DeviceHello> {
    EXPECT_EQ("/dev/ttyUSB9", port);
    return Hello("GD-NEW", board, "1.0.37");
  };
  auto st = RunIn(ops, CableArgs("cable-rescue://glowdeck"));
  ASSERT_TRUE(st) << report_ << out_;
  EXPECT_EQ(image_, flashed);
  EXPECT_NE(std::string::npos,
            out_.find("Cable rescue: cleared the stale rescue marker of /dev/ttyUSB9; the Glowdeck there answers "
                      "again\n"))
      << out_;
  EXPECT_NE(std::string::npos,
            out_.find(Event(R"({"stage":"verifying_health","phase":"installing","firmware":"1.0.37",)"
                            R"("observedFirmware":"1.0.37","target":"cable://glowdeck","deviceId":"GD-NEW",)"
                            R"("artifactValidated":true,"uploadAccepted":true,"helloVerified":true})")))
      << out_;
  EXPECT_FALSE(firmwareupdate::LoadRescueMarker(home(), clock_.Now()));
}

// The real rescue flasher writes through the simulated ESP8266 ROM loader on
// a pty.
TEST_F(InstallUpdateInProcessTest, RescueThroughTheROMLoader) {
  auto model = std::make_shared<sim::RomLoaderModel>();
  auto rom = sim::EspRomSim::Start(model);
  ASSERT_TRUE(rom) << rom.error().Message();
  const std::string port = (*rom)->path();
  const std::string board = "esp8266-smalltv-st7789";
  image_.assign(2500, '\0');
  // The added i >> 8 breaks the 256-byte repetition of the product: index 0 gives 0, and index 256
  // gives 1. Blocks written twice or in the wrong order therefore show up in the comparison.
  for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
  // Set after the loop, which would otherwise overwrite it with the 0 it computes for index 0.
  image_[0] = '\xE9';
  files_.Put("/glowdeck-1.0.37.bin", image_);
  // The manifest is written out here because Offer names the WiFi simulator's default board, and
  // this test uses another one.
  files_.Put("/firmware-manifest.json",
             fmt::format(R"({{"schemaVersion":1,"artifacts":[{{"board":"{}","firmwareVersion":"1.0.37",)"
                         R"("asset":"glowdeck-1.0.37.bin","firmwareUrl":"{}","sha256":"{}"}}]}})",
                         board, files_.Url("/glowdeck-1.0.37.bin"), firmwareupdate::SHA256Hex(image_)));

  auto ops = Ops();
  // Only the detection is a double. The flash operation keeps its default, so the bytes really
  // pass through the pty to the loader model.
  ops.find_legacy_board = [&]() -> Result<usb::CableDevice> {
    return usb::CableDevice{port, Hello("", board, "0.9.0")};
  };
  ops.rescue.list_ports = [&]() -> Result<std::vector<std::string>> { return std::vector<std::string>{port}; };
  ops.rescue.read_hello = [](const std::string&) -> Result<protocol::DeviceHello> {
    return Fail(NewError("the loader does not say hello"));
  };
  ops.read_cable_hello = [&](const Context&, const std::string& p) -> Result<protocol::DeviceHello> {
    EXPECT_EQ(port, p);
    return Hello("gd-rescued-7", board, "1.0.37");
  };
  auto st = RunIn(ops, CableArgs("cable-rescue://glowdeck"));
  ASSERT_TRUE(st) << report_ << out_;
  std::string padded = image_;
  // The write works in whole blocks: the 2500 bytes occupy three, and the unused end of the last
  // one is expected to hold 0xFF, the value of erased flash.
  padded.resize(3 * usb::kROMFlashBlockSize, '\xFF');
  EXPECT_EQ(padded, model->flash());
  EXPECT_NE(std::string::npos, out_.find("Uploading firmware...\nCable rescue write 1/2 at the standard baud rate\n"
                                         "Writing firmware: 30%\nWriting firmware: 60%\nWriting firmware: 100%\n"))
      << out_;
  EXPECT_NE(std::string::npos,
            out_.find(Event(R"({"stage":"validating_artifact","phase":"installing","target":"cable://glowdeck",)"
                            R"("helloVerified":true})")))
      << out_;
  EXPECT_NE(std::string::npos, out_.find(R"("target":"cable://glowdeck","deviceId":"gd-rescued-7",)")) << out_;
  EXPECT_FALSE(firmwareupdate::LoadRescueMarker(home(), clock_.Now()));
}

TEST_F(InstallUpdateInProcessTest, RescueResumesAHalfWrittenBoardFromItsMarker) {
  const std::string board = sim::WiFiSimOptions{}.board;
  {
    // No manifest or image is offered in this test, so the run can succeed only with the cached
    // file and the data in the marker.
    ASSERT_TRUE(firmwareupdate::SaveRescueMarker(home(), HalfWrittenBoardMarker()));
    auto ops = Ops();
    ops.rescue.list_ports = []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"/dev/ttyUSB4"};
    };
    ops.rescue.read_hello = [](const std::string&) -> Result<protocol::DeviceHello> {
      return Fail(NewError("no answer"));
    };
    int flashes = 0;
    ops.rescue.flash = [&](const Context&, const std::string& port, std::string_view image,
                           const usb::ROMFlashOptions& options) -> Status {
      ++flashes;
      EXPECT_EQ("/dev/ttyUSB4", port);
      EXPECT_EQ(image_, image);
      // The chip id stored in the marker is handed to the flasher as the one to expect, so a
      // resume is tied to the board whose write broke off and not just to its port.
      EXPECT_EQ("00000000deadbeef", options.ExpectedChipID);
      return Ok();
    };
    ops.read_cable_hello = [&](const Context&, const std::string&) -> Result<protocol::DeviceHello> {
      return Hello("GD-R", board, "v1.0.37");
    };
    auto st = RunIn(ops, CableArgs("cable-rescue://glowdeck"));
    // The marker is used only after the three probes for a board that still answers have failed.
    EXPECT_NE(std::string::npos, out_.find("Cable rescue probe 1/3 failed: no legacy Glowdeck answered\n"
                                           "Cable rescue probe 2/3 failed: no legacy Glowdeck answered\n"
                                           "Cable rescue probe 3/3 failed: no legacy Glowdeck answered\n"))
        << out_;
    // A half-written board cannot report its version, so this line comes from the marker: 1.0.20
    // is the version noted before the write, 1.0.37 the one being resumed.
    EXPECT_NE(std::string::npos, out_.find("Device: " + board + " firmware 1.0.20\nResuming firmware write: 1.0.37\n"))
        << out_;
    EXPECT_EQ(std::string::npos, out_.find("Checking firmware...")) << out_;
    ASSERT_TRUE(st) << report_;
    EXPECT_EQ(1, flashes);
    EXPECT_FALSE(firmwareupdate::LoadRescueMarker(home(), clock_.Now()));
  }
}

// The half-written hint sends the user back for a rescue, so it stands only
// while a rescue marker still holds.
TEST_F(InstallUpdateInProcessTest, TheHalfWrittenHintOnlyWhileTheRescueMarkerHolds) {
  const std::string board = sim::WiFiSimOptions{}.board;
  const std::string half_written =
      "recovery: Glowdeck was left half-written; keep it connected by Cable and update again, the next attempt "
      "rescues it automatically\n";
  const std::string reconnect =
      "recovery: reconnect Glowdeck with a data-capable Cable, wait for it to start, then retry once\n";
  Offer("glowdeck-1.0.37.bin", image_);
  // erase_began says whether the flasher reports that erasing started, and write_takes how far the
  // clock moves before the failure. Together with the error they decide whether a marker still
  // holds when the hint is chosen.
  struct Case {
    const char* name;
    bool erase_began;
    Duration write_takes;
    Error failure;
    std::string want_hint;
  } cases[] = {
      {"the write broke off after the erase began", true, 0s, NewError("read timeout"), half_written},
      {"nothing was written, so the marker went", false, 0s, Wrap("sync", usb::ErrStoppedBeforeFlashErase()),
       reconnect},
      {"the marker ran out while the write went on", true, std::chrono::hours(15 * 24), NewError("read timeout"),
       reconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that fails after the erase leaves its marker in the shared home. Without clearing it,
    // the next row would find that marker instead of starting fresh.
    ASSERT_TRUE(firmwareupdate::ClearRescueMarker(home()));
    auto ops = Ops();
    ops.find_legacy_board = [&]() -> Result<usb::CableDevice> {
      return usb::CableDevice{"/dev/ttyUSB7", Hello("", board, "0.9.1")};
    };
    ops.rescue.list_ports = []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"/dev/ttyUSB7"};
    };
    ops.rescue.read_hello = [](const std::string&) -> Result<protocol::DeviceHello> {
      return Fail(NewError("no answer"));
    };
    ops.rescue.flash = [&](const Context&, const std::string&, std::string_view,
                           const usb::ROMFlashOptions& options) -> Status {
      if (c.erase_began && options.EraseStarted) options.EraseStarted();
      if (c.write_takes > Duration::zero()) {
        // Moves the step clock forward without real waiting. For the last row that is 15 days,
        // long enough for the marker saved before the write to run out, so the rescue hint would
        // promise something the next run could not do.
        EXPECT_TRUE(clock_.Sleep(Context::Background(), c.write_takes));
      }
      return Fail(c.failure);
    };
    ASSERT_FALSE(RunIn(ops, CableArgs("cable-rescue://glowdeck")));
    EXPECT_NE(std::string::npos, report_.find("error: ota-upload: " + c.failure.Message() + "\n")) << report_;
    // The hint has to be the end of the report, so a second recovery text after it would fail as
    // well.
    EXPECT_TRUE(report_.ends_with(c.want_hint)) << report_;
  }

  // A resumed write whose cached image changed after the marker was judged:
  // nothing is written, and the marker still holds.
  ASSERT_TRUE(firmwareupdate::SaveRescueMarker(home(), HalfWrittenBoardMarker()));
  auto ops = Ops();
  ops.rescue.list_ports = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"/dev/ttyUSB4"}; };
  ops.rescue.read_hello = [](const std::string&) -> Result<protocol::DeviceHello> {
    return Fail(NewError("no answer"));
  };
  ops.rescue.flash = [](const Context&, const std::string&, std::string_view, const usb::ROMFlashOptions&) -> Status {
    ADD_FAILURE() << "a changed image is never written";
    return Ok();
  };
  // The pause runs after the marker has been judged and before the write, so changing the file
  // here hits exactly that gap. The run must check the image's digest again just before writing.
  ops.launch_agent.stop = [&]() -> Status { return WriteFilePlain(dir_ / "cached.bin", "other bytes"); };
  ASSERT_FALSE(RunIn(ops, CableArgs("cable-rescue://glowdeck")));
  EXPECT_NE(std::string::npos,
            report_.find("error: ota-upload: the cached firmware image changed since the failed write; nothing was "
                         "written\n"))
      << report_;
  EXPECT_TRUE(report_.ends_with(half_written)) << report_;
  // Nothing was written, but the board is still half-written from the earlier attempt, so its
  // marker must survive this failure.
  EXPECT_TRUE(firmwareupdate::LoadRescueMarker(home(), clock_.Now()));
}

TEST_F(InstallUpdateInProcessTest, WriterGuard) {
  struct Case {
    std::optional<std::string> parent_paused;
    bool writers_stopped_flag;
    bool writer_alive;
    // The step at which the run fails. "device-hello" means the guard let it through, since the
    // run then goes on to a port where no device answers.
    std::string want_op;
  };
  // Only the exact value "1" counts as the parent's pause; "true" still leads to the check. The
  // last row has neither flag nor variable and passes because no writer is alive.
  const Case cases[] = {
      {std::nullopt, false, true, "quiesce-device-writers"},
      {"true", false, true, "quiesce-device-writers"},
      {"1", false, true, "device-hello"},
      {std::nullopt, true, true, "device-hello"},
      {std::nullopt, false, false, "device-hello"},
  };
  for (const Case& c : cases) {
    auto ops = Ops();
    ops.getenv = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == kParentPausedEnv ? c.parent_paused : std::nullopt;
    };
    int asked = 0;
    ops.other_runtime_writer_alive = [&](std::string_view) {
      ++asked;
      return c.writer_alive;
    };
    std::vector<std::string> args{"--target", "127.0.0.1:9", "--confirm-live-update"};
    if (c.writers_stopped_flag) args.push_back("--i-stopped-all-writers");
    auto st = RunIn(ops, args);
    ASSERT_FALSE(st);
    EXPECT_NE(std::string::npos, report_.find("error: " + c.want_op + ": ")) << report_;
    // The conditional covers the whole left side: with the flag or the value "1" the writer check
    // must not be made at all, otherwise exactly once. An unset optional compares unequal to "1".
    EXPECT_EQ(c.writers_stopped_flag || c.parent_paused == "1" ? 0 : 1, asked);
  }
}

TEST(InstallUpdateWriterCheck, RuntimeHealthAnswers) {
  struct Case {
    int status;
    std::string body;
    bool want_alive;
  };
  // Only an explicit false for displayWriter clears a runtime, even when the status is 503. A
  // missing field, null or text that is not JSON counts as a writer, so an unclear answer blocks
  // the update.
  const Case cases[] = {
      {200, R"({"ok":true,"displayWriter":false})", false},
      {503, R"({"displayWriter":false})", false},
      {200, R"({"displayWriter":true})", true},
      {200, R"({"ok":true})", true},
      {200, R"({"displayWriter":null})", true},
      {200, "not json", true},
  };
  glowdeck::testing::TempDir home("gd-writer-check");
  for (const Case& c : cases) {
    httplib::Server server;
    server.Get("/v1/runtime-health", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    // The origin is passed with a trailing slash, which must not spoil the request path, since the
    // server answers only at /v1/runtime-health. The home is empty, so it holds no published
    // origin that could change the result.
    EXPECT_EQ(c.want_alive, OtherRuntimeWriterAlive(home.path(), 5s, "http://127.0.0.1:" + std::to_string(port) + "/"))
        << c.body;
    // The server is a local of the loop body, so it is stopped and its thread joined before the
    // next row; leaving the thread joinable would end the process.
    server.stop();
    t.join();
  }
  // Nobody answering means no writer.
  EXPECT_FALSE(OtherRuntimeWriterAlive(home.path(), 5s, "http://127.0.0.1:9"));
}

}  // namespace
}  // namespace glowdeck::cli
