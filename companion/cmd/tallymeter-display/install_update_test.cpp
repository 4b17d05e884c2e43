// The built tallymeter-display install-update as users run it: a private
// HOME, the simulated Glowdeck on loopback, the manifest and images on a
// loopback file server, a stand-in systemctl first on PATH.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "childproc/childproc.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "httpserve/library_tables.hpp"
#include "program_run_test_support.hpp"
#include "runtimeconfig/runtimeconfig.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/glowdeck_wifi_sim/wifi_sim.hpp"

namespace glowdeck::cli {
namespace {

using namespace std::chrono_literals;

// Files by path on a free loopback port.
class InstallUpdateFileServer {
 public:
  InstallUpdateFileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    httpserve::MakeLibraryTables();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~InstallUpdateFileServer() {
    server_.stop();
    thread_.join();
  }
  void Put(std::string path, std::string body) {
    std::lock_guard lock(mu_);
    files_[std::move(path)] = std::move(body);
  }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  int port_ = 0;
};

std::string InstallUpdateGzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class InstallUpdateProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir_ / "home", 0700));
    ASSERT_TRUE(MakeDirs(dir_ / "bin", 0755));
    ASSERT_TRUE(WriteFilePlain(dir_ / "bin/systemctl",
                               "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "systemctl.log") + "'\n", 0755));
    image_.resize(6000);
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 31) ^ (i >> 3));
  }

  std::string home() const { return dir_ / "home"; }

  // The manifest offering 1.0.37 for the simulated board as asset, with the
  // digest of what is served.
  void Offer(std::string_view asset, const std::string& served, std::string sha256 = "") {
    if (sha256.empty()) sha256 = firmwareupdate::SHA256Hex(served);
    files_.Put("/" + std::string(asset), served);
    files_.Put("/firmware-manifest.json",
               fmt::format(R"({{"schemaVersion":1,"release":"v1.0.37","artifacts":[{{"board":"{}",)"
                           R"("firmwareVersion":"v1.0.37","asset":"{}","firmwareUrl":"{}","sha256":"{}"}}]}})",
                           sim::WiFiSimOptions{}.board, asset, files_.Url("/" + std::string(asset)), sha256));
  }

  ProgramOutcome Run(std::vector<std::string> args) {
    std::vector<std::string> env{"HOME=" + home(),
                                 "XDG_CONFIG_HOME=" + home() + "/.config",
                                 "XDG_DATA_HOME=" + home() + "/.local/share",
                                 "PATH=" + (dir_ / "bin") + ":/usr/bin:/bin",
                                 "LANG=C",
                                 "GLOWDECK_DISABLE_LAN_SCAN=1"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    args.insert(args.begin(), "install-update");
    return RunProgramToEnd(TALLYMETER_DISPLAY_BIN, std::move(args), std::move(env), 120s);
  }

  std::vector<std::string> Args(const sim::WiFiSim& device) {
    return {"--target", device.BaseURL(), "--manifest-url", files_.Url("/firmware-manifest.json"),
            "--i-stopped-all-writers"};
  }

  static std::string Event(std::string_view json) { return "TALLY_FIRMWARE_UPDATE_EVENT " + std::string(json) + "\n"; }

  glowdeck::testing::TempDir dir_{"gd-install-update"};
  InstallUpdateFileServer files_;
  std::string image_;
};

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
                R"(","deviceId":")" + id + R"(","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})") +
          "Restarting Glowdeck...\n" +
          Event(R"({"stage":"verifying_health","phase":"installing","firmware":"1.0.37","observedFirmware":"1.0.37",)"
                R"("target":")" + t + R"(","deviceId":")" + id +
                R"(","artifactValidated":true,"uploadAccepted":true,"helloVerified":true})") +
          "Done: firmware 1.0.37 installed\n",
      o.out);

  // Paired, proven with the token, one multipart upload of the image.
  std::vector<std::string> routes;
  for (const auto& r : device.Requests()) {
    if (r.method == "POST") routes.push_back(r.path);
  }
  EXPECT_EQ((std::vector<std::string>{"/api/pair", "/update/firmware"}), routes);
  ASSERT_EQ(1u, device.FirmwareUploads().size());
  EXPECT_EQ(image_, device.FirmwareUploads()[0]);
  const std::string token = device.Token();
  ASSERT_FALSE(token.empty());
  bool proven = false;
  for (const auto& r : device.Requests()) proven |= r.path == "/hello" && r.token == token;
  EXPECT_TRUE(proven);

  auto config = runtimeconfig::Load(home());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(t, config->DeviceTarget);
  EXPECT_EQ(token, config->DeviceToken);
  EXPECT_TRUE(EqualFold(id, config->DeviceID));
  EXPECT_EQ(std::string::npos, ReadFile(runtimeconfig::ConfigPath(home())).value_or(token).find(token));
}

TEST_F(InstallUpdateProgramTest, FailuresAndOtherForms) {
  struct Case {
    std::string name;
    sim::WiFiSimOptions options;
    std::string asset;
    bool gzip = false;
    bool wrong_digest = false;
    bool refuse_upload = false;
    int want_status;
    std::vector<std::string> want_in_out;  // in this order
    std::string want_err;                  // part of standard error
    std::string want_uploaded;             // "" for none; "image" for the image
  };
  const Case cases[] = {
      {"checksum mismatch", {.firmware = "1.0.35"}, "glowdeck-1.0.37.bin", false, true, false, 1,
       {"Updating firmware: 1.0.35 -> 1.0.37\n"},
       "error: download-firmware: ",
       ""},
      {"gzip asset is sent decompressed", {.firmware = "1.0.35", .reboot_delay = 0ms, .next_firmware = "1.0.37"},
       "glowdeck-1.0.37.bin.gz", true, false, false, 0,
       {"Uploading firmware...\n", "Done: firmware 1.0.37 installed\n"},
       "",
       "image"},
      {"cable-only device", {.firmware = "1.0.35", .cable_only_updates = true}, "glowdeck-1.0.37.bin", false, false,
       false, 1,
       {"Uploading firmware...\n", "\"retryPolicy\":\"cable_required\""},
       "recovery: connect Glowdeck to this Mac with the USB cable, switch to USB-C in Settings, then update again",
       ""},
      {"already current", {.firmware = "1.0.37"}, "glowdeck-1.0.37.bin", false, false, false, 0,
       {"Firmware: already current (1.0.37)\n", "\"outcome\":\"already_current\""},
       "",
       ""},
      {"device text cannot start a line",
       {.board = "esp32\nTALLY_FIRMWARE_UPDATE_EVENT {\"stage\":\"x\",\"target\":\"http://evil\"}",
        .firmware = "1.0.35"},
       "glowdeck-1.0.37.bin", false, false, false, 1,
       // The hello's board arrives lower-cased.
       {"Device: esp32?tally_firmware_update_event {\"stage\":\"x\",\"target\":\"http://evil\"} firmware "
        "1.0.35\n"},
       "error: select-firmware: ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::WiFiSim device(c.options);
    ASSERT_TRUE(device.Start());
    const std::string served = c.gzip ? InstallUpdateGzip(image_) : image_;
    Offer(c.asset, served, c.wrong_digest ? std::string(64, 'a') : "");
    auto args = Args(device);
    args.push_back("--skip-launchagent-pause");
    ProgramOutcome o = Run(args);
    EXPECT_EQ(c.want_status, o.status) << o.out << o.err;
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
    for (std::string_view rest = both; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line.starts_with("TALLY_FIRMWARE_UPDATE_EVENT ")) {
        EXPECT_EQ(std::string_view::npos, line.find("\"x\"")) << line;
      }
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (c.want_uploaded.empty()) {
      EXPECT_TRUE(device.FirmwareUploads().empty());
    } else {
      ASSERT_EQ(1u, device.FirmwareUploads().size());
      EXPECT_EQ(image_, device.FirmwareUploads()[0]);
    }
  }
}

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
    EXPECT_EQ("", o.out);
  }
}

}  // namespace
}  // namespace glowdeck::cli
