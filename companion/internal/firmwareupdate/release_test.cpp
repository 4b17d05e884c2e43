/*
 * Checks how firmware releases are named, chosen, downloaded, unpacked and paced. The first tests
 * are pure: names and versions go in, text or an error comes out. The download tests drive a
 * ReleaseClient against a fake release host, where a manifest leads to an artifact, the artifact
 * to a download, and its digest decides whether the file may replace a cached one. They compare
 * full folder listings and request counts, because a stray temporary file or an unwanted request
 * would not show in the returned value. The pacing tests use a fake clock and never sleep.
 */
#include "firmwareupdate/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "firmwareupdate/rescue_marker.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/release_host/release_host.hpp"

namespace glowdeck::firmwareupdate {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compresses in memory. Equal input gives equal bytes, so a test may call this again for the same
// data and compare contents or digests.
std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper limit for the compressed size, so a single deflate call with Z_FINISH
  // can write everything and no loop is needed.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes produced. total_out must be read before deflateEnd closes the
  // stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

template <class T>
std::string ErrorOf(const Result<T>& r) {
  // Success becomes "ok", so a call that wrongly succeeds shows as a plain text difference instead
  // of reading an error that is not there.
  return r ? "ok" : r.error().Message();
}
std::string ErrorOf(const Status& r) { return r ? "ok" : r.error().Message(); }

// ---- Names, versions and addresses ------------------------------------------

TEST(ReleaseNamesTest, RepositoriesAndVersions) {
  struct Case {
    const char* in;
    const char* want;  // "" for a refusal
  } repos[] = {
      {"owner/name", "owner/name"},
      {" owner/name.git ", "owner/name"},
      {"/owner/name/", "owner/name"},
      {"https://code.example/owner/name", "owner/name"},
      {"https://code.example/owner/name.git", "owner/name"},
      {"owner", ""},
      {"owner/name/extra", ""},
      {"owner/ ", ""},
      {"", ""},
  };
  for (const Case& c : repos) {
    auto got = NormalizeReleaseRepo(c.in);
    if (*c.want) {
      EXPECT_EQ(c.want, got ? *got : got.error().Message()) << c.in;
    } else {
      // The message quotes the input as given, blanks included, so "owner/ " is shown with its
      // trailing space.
      EXPECT_EQ("invalid repository " + Quote(c.in), ErrorOf(got)) << c.in;
    }
  }
  // Surrounding blanks and one lower-case "v" are removed, no more: "V1.2.3" stays as it is and
  // "vv1.2.3" keeps its second v.
  EXPECT_EQ("1.2.3", NormalizeReleaseVersion("v1.2.3"));
  EXPECT_EQ("1.2.3", NormalizeReleaseVersion(" 1.2.3\t"));
  EXPECT_EQ("V1.2.3", NormalizeReleaseVersion("V1.2.3"));
  EXPECT_EQ("v1.2.3", NormalizeReleaseVersion("vv1.2.3"));

  // Trailing slashes of the base go, and the tag is trimmed before escaping. The slash inside the
  // asset becomes %2F, so the asset stays one path segment.
  EXPECT_EQ("https://code.example/o/n/releases/download/v1.0%20beta/a%2Fb.bin",
            GithubReleaseAssetURL("https://code.example//", "o/n", " v1.0 beta ", "a/b.bin"));
}

TEST(ReleaseNamesTest, DownloadNamesAreOnePathElement) {
  struct Case {
    const char* asset;
    const char* want;  // a refusal starts "invalid download file name" or "parse"
  } cases[] = {
      {"fw.bin", "fw.bin"},
      {"dist/fw.bin.gz", "fw.bin.gz"},
      {"https://cdn.example/a/fw.bin?sig=1#x", "fw.bin"},
      {"https://cdn.example/a/fw%20v2.bin", "fw v2.bin"},
      {"", "invalid download file name \"\""},
      {"..", "invalid download file name \"..\""},
      {"dist/.", "invalid download file name \".\""},
      {"dist/", "invalid download file name \"dist/\""},
      {"..\\..\\fw.bin", "invalid download file name \"..\\\\..\\\\fw.bin\""},
      {"https://cdn.example/a/..%2F..%2Ffw.bin", "invalid download file name \"../../fw.bin\""},
      {"https://cdn.example/a/%2e%2e", "invalid download file name \"..\""},
      {"https://cdn.example/a/fw%00.bin", "invalid download file name \"fw\\x00.bin\""},
      {"https://cdn.example/", "invalid download file name \"https://cdn.example/\""},
      {"https://cdn.example/%zz", "parse \"https://cdn.example/%zz\": invalid URL escape \"%zz\""},
  };
  // For an address the query and fragment are dropped, the last segment is taken, and only then
  // are escapes decoded. So "..%2F..%2Ffw.bin" is judged as "../../fw.bin" and refused, where a
  // check before decoding would have let it through. Backslashes and zero bytes are refused too.
  for (const Case& c : cases) {
    auto got = DownloadFileName(c.asset);
    EXPECT_EQ(c.want, got ? *got : got.error().Message()) << c.asset;
  }
}

// ---- Choosing an artifact ----------------------------------------------------------

ReleaseFirmwareArtifact Art(std::string env, std::string board, std::string version, std::string asset,
                            std::string sha = "ab") {
  // The choosing tests need just a non-blank digest, so the short default serves them; callers
  // that download pass the digest of real bytes.
  ReleaseFirmwareArtifact a;
  a.FirmwareEnv = std::move(env);
  a.Board = std::move(board);
  a.FirmwareVersion = std::move(version);
  a.Asset = std::move(asset);
  a.SHA256 = std::move(sha);
  return a;
}

TEST(ArtifactChoiceTest, ByEnvironmentJudgesOnlyTheFirstMatch) {
  ReleaseFirmwareManifest m;
  // The same environment appears twice on purpose: an older entry first, then the newer one that a
  // request for 1.0.41 might be expected to find.
  m.Artifacts = {Art("lilygo_t_display_s3", "esp32", "1.0.41", "s3.bin"),
                 Art("esp8266_smalltv_st7789", "esp8266", "v1.0.40", "old.bin"),
                 Art("esp8266_smalltv_st7789", "esp8266", "1.0.41", "new.bin"),
                 Art("no_asset", "b", "1.0.41", " "), Art("no_sha", "b", "1.0.41", "x.bin", "")};
  struct Case {
    const char* env;
    const char* version;
    const char* want;  // the asset, or the error
  } cases[] = {
      {"esp8266_smalltv_st7789", "", "old.bin"},
      {" esp8266_smalltv_st7789 ", "v1.0.40", "old.bin"},
      {"esp8266_smalltv_st7789", "1.0.41",
       "manifest artifact for esp8266_smalltv_st7789 has firmware version \"v1.0.40\", expected \"1.0.41\""},
      {"ESP8266_SMALLTV_ST7789", "", "no firmware artifact for env \"ESP8266_SMALLTV_ST7789\" in release manifest"},
      {"no_asset", "", "manifest artifact for no_asset has empty asset"},
      {"no_sha", "1.0.41", "manifest artifact for no_sha has empty sha256"},
  };
  // Asking for 1.0.41 fails although a later entry has it, since the first match alone is judged.
  // The environment is trimmed but compared with case, unlike the board in the next test.
  for (const Case& c : cases) {
    auto got = SelectReleaseFirmwareArtifact(m, c.env, c.version);
    EXPECT_EQ(c.want, got ? got->Asset : got.error().Message()) << c.env << " " << c.version;
  }
}

TEST(ArtifactChoiceTest, ByBoardTakesTheHighestValidVersion) {
  ReleaseFirmwareManifest m;
  // The list mixes letter case, a leading "v", a tie, a pre-release and a version that is no
  // number, so each rule of the choice has an entry that would win if the rule were dropped.
  m.Artifacts = {Art("e", "esp8266-smalltv-st7789", "1.0.40", "a"),
                 Art("e", "ESP8266-SmallTV-ST7789", "v1.0.41", "b"),
                 Art("e", "esp8266-smalltv-st7789", "beta", "c"),
                 Art("e", "esp8266-smalltv-st7789", "1.0.41", "d"),
                 Art("e", "esp8266-smalltv-st7789", "1.0.41-rc1", "e"),
                 Art("e", "esp32-lilygo-t-display-s3", "2.0.0", "f"),
                 Art("e", "nosha", "1.0.0", "g", " "),
                 Art("e", "onlybeta", "beta", "h")};
  struct Case {
    const char* board;
    const char* want;
  } cases[] = {
      {"esp8266-smalltv-st7789", "b"},  // the earlier of two 1.0.41s
      {"  Esp8266-SmallTV-ST7789 ", "b"},
      {"esp32-lilygo-t-display-s3", "f"},
      {"onlybeta", "no firmware artifact for board \"onlybeta\""},
      {"other", "no firmware artifact for board \"other\""},
      {"NoSha", "manifest artifact for board \"nosha\" has empty sha256"},
      {" ", "device board is empty"},
  };
  // Versions that do not parse are passed over: "onlybeta" has an entry, yet reports none. The
  // digest is checked on the chosen entry, and the message shows the board trimmed and in lower
  // case.
  for (const Case& c : cases) {
    auto got = SelectLatestFirmwareArtifactForBoard(m, c.board);
    EXPECT_EQ(c.want, got ? got->Asset : got.error().Message()) << c.board;
  }
}

// ---- Against the fake release host ------------------------------------------------

class ReleaseDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a host that
    // did not start.
    ASSERT_TRUE(host_.Start());
    // Works on a copy of the production client, so its other settings stay in force and the
    // original is not altered.
    auto http = std::make_shared<httpclient::Client>(*ReleaseHTTPClient());
    // A proxy named in the developer's environment would otherwise receive requests meant for the
    // local host.
    http->proxy_from_environment = false;
    // Adds the fake host's certificate authority to a copy of each request and then uses the real
    // curl transport, so TLS and redirects are exercised instead of being mocked.
    http->round_trip = [ca = host_.ca_pem()](const httpclient::Request& r) {
      httpclient::Request trusted = r;
      trusted.ca_pem = ca;
      return httpclient::CurlRoundTrip(trusted);
    };
    client_.http = http;
    // Both addresses lead to the fake host. The repository is the one used when a manifest gives
    // an asset by plain name.
    client_.settings = {host_.Base(), host_.Base(), "maker/glowdeck-firmware"};
  }

  std::string Dl(std::string_view path) const { return fmt::format("/maker/fw/releases/download/{}", path); }
  // The files in a folder, sorted.
  std::vector<std::string> Files(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code a missing folder gives an empty list instead of an exception, so the
    // comparison fails readably.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Root() const { return home_.path() + "/.config/tallymeter-display"; }

  testing::TempDir home_{"releasedl"};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ReleaseHost host_;
  ReleaseClient client_;
};

TEST_F(ReleaseDownloadTest, LatestReleaseWithTheCodeHostsHeaders) {
  host_.PutLatestRelease("maker/fw", "v1.0.41");
  auto got = client_.FetchLatestReleaseVersion(Context::Background(), "maker/fw");
  ASSERT_TRUE(got) << got.error().Message();
  // The first value is the tag as published, needed for addresses; the second has the "v" removed,
  // for comparing versions.
  EXPECT_EQ("v1.0.41", got->first);
  EXPECT_EQ("1.0.41", got->second);
  auto requests = host_.Requests();
  // Exactly one request: the version comes from the latest-release answer alone.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/repos/maker/fw/releases/latest", requests[0].path);
  EXPECT_EQ("tallymeter-display-upgrade", requests[0].user_agent);
  EXPECT_EQ("application/vnd.github+json", requests[0].accept);
  EXPECT_EQ("2022-11-28", requests[0].api_version);

  EXPECT_EQ(fmt::format("GET {}/repos/maker/none/releases/latest returned 404 Not Found", host_.Base()),
            ErrorOf(client_.FetchLatestReleaseVersion(Context::Background(), "maker/none")));
  // A tag of blanks counts as missing, so it cannot reach an address or a folder name.
  host_.Put("/repos/maker/blank/releases/latest", R"({"tag_name":"  "})");
  EXPECT_EQ("latest release response for maker/blank did not include tag_name",
            ErrorOf(client_.FetchLatestReleaseVersion(Context::Background(), "maker/blank")));
  // The code host's JSON is bounded.
  host_.PutGenerated("/repos/maker/huge/releases/latest", (1 << 20) + 1);
  // The body is 1048577 bytes, one more than the limit of 1 << 20.
  EXPECT_EQ(fmt::format("GET {}/repos/maker/huge/releases/latest returned more than 1048576 bytes", host_.Base()),
            ErrorOf(client_.FetchLatestReleaseVersion(Context::Background(), "maker/huge")));

  // The blank base address is caught up front, and the message names the variable that sets it.
  client_.settings.api_base = "";
  EXPECT_EQ("the code host's API address is not configured (set TALLYMETER_DISPLAY_RELEASE_API_BASE)",
            ErrorOf(client_.FetchLatestReleaseVersion(Context::Background(), "maker/fw")));
}

TEST_F(ReleaseDownloadTest, UpgradeDownloadsTheManifestAndAGzipImage) {
  const std::string image = "\xE9" + std::string(5000, 'x');
  const std::string packed = Gzip(image);
  // The digest covers the compressed file, not the image inside. It is written in capitals, and
  // the extension is ".GZ", to show that the case of either does not matter.
  host_.Put(Dl("v1.0.41/firmware-manifest-v1.0.41.json"),
            fmt::format(R"({{"schemaVersion":1,"release":"v1.0.41","artifacts":[)"
                        R"({{"firmwareEnv":"esp8266_smalltv_st7789","firmwareVersion":"1.0.41",)"
                        R"("asset":"glowdeck-esp8266.bin.GZ","sha256":"{}"}}]}})",
                        ToUpper(SHA256Hex(packed))));
  host_.Put(Dl("v1.0.41/glowdeck-esp8266.bin.GZ"), packed);
  // The tag is blank and the version is given, which selects the manifest name that carries the
  // version. The tests that pass a tag instead are served from plain firmware-manifest.json.
  auto got = client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "", "v1.0.41",
                                             "esp8266_smalltv_st7789");
  ASSERT_TRUE(got) << got.error().Message();
  const std::string folder = Root() + "/releases/firmware/v1.0.41";
  EXPECT_EQ(folder + "/glowdeck-esp8266.bin", got->image_path);
  EXPECT_EQ(folder + "/firmware-manifest-v1.0.41.json", got->manifest_path);
  EXPECT_EQ(image, *ReadFile(got->image_path));
  EXPECT_EQ(packed, *ReadFile(folder + "/glowdeck-esp8266.bin.GZ")) << "the download stays";
  // The image, its compressed download and the manifest remain, and no temporary file.
  EXPECT_EQ((std::vector<std::string>{"firmware-manifest-v1.0.41.json", "glowdeck-esp8266.bin",
                                      "glowdeck-esp8266.bin.GZ"}),
            Files(folder));
  for (const auto& r : host_.Requests()) EXPECT_EQ("tallymeter-display-upgrade", r.user_agent);
}

TEST_F(ReleaseDownloadTest, UpgradeFailures) {
  const std::string base = host_.Base();
  // No manifest on the host.
  EXPECT_EQ(fmt::format("download manifest: GET {}/maker/fw/releases/download/v2.0.0/firmware-manifest.json "
                        "returned 404 Not Found",
                        base),
            ErrorOf(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "v2.0.0", "",
                                                    "esp8266_smalltv_st7789")));
  // Blanks are trimmed before the test, so " " counts as empty for both values.
  EXPECT_EQ("release tag or firmware version cannot be empty",
            ErrorOf(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", " ", " ", "e")));

  // A checksum that does not match: the image it would replace stays, and
  // nothing of the download is left.
  host_.Put(Dl("v1.0.42/firmware-manifest.json"),
            R"({"artifacts":[{"firmwareEnv":"e","firmwareVersion":"1.0.42","asset":"fw.bin","sha256":" AB "}]})");
  host_.Put(Dl("v1.0.42/fw.bin"), "\xE9payload");
  const std::string v42 = Root() + "/releases/firmware/v1.0.42";
  const std::string cached = std::string("\xE9") + "cached";
  ASSERT_TRUE(MakeDirs(v42));
  ASSERT_TRUE(WriteFilePlain(v42 + "/fw.bin", cached));
  // The manifest's " AB " is shown as "ab": the expected digest is trimmed and put in lower case
  // before it is compared.
  EXPECT_EQ("sha256 mismatch for fw.bin: expected ab actual " + SHA256Hex("\xE9payload"),
            ErrorOf(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "v1.0.42", "", "e")));
  EXPECT_EQ(cached, *ReadFile(v42 + "/fw.bin"));
  // The manifest had already arrived and stays; the rejected image does not replace the cached
  // one.
  EXPECT_EQ((std::vector<std::string>{"firmware-manifest.json", "fw.bin"}), Files(v42));

  // A manifest that is not JSON.
  host_.Put(Dl("v1.0.43/firmware-manifest.json"), "<html>");
  EXPECT_THAT(ErrorOf(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "v1.0.43", "", "e")),
              StartsWith("parse firmware manifest: invalid character '<'"));

  // An asset name that would leave the folder.
  host_.Put(Dl("v1.0.44/firmware-manifest.json"),
            R"({"artifacts":[{"firmwareEnv":"e","asset":"..\\evil.bin","sha256":"ab"}]})");
  EXPECT_EQ("invalid download file name \"..\\\\evil.bin\"",
            ErrorOf(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "v1.0.44", "", "e")));

  // A tag (from the code host's latest release) that would name the parent
  // folder or the folder itself: nothing is fetched or written.
  const size_t asked = host_.Requests().size();
  // The tag becomes a folder name under releases/firmware, so ".." would lead to releases and "."
  // to the firmware folder itself.
  for (const char* tag : {"..", " . "}) {
    EXPECT_EQ(fmt::format("release tag: {} cannot name a folder", Quote(TrimSpaceView(tag))),
              ErrorOf(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", tag, "", "e")));
  }
  // An unchanged request count shows that the refusal comes before any network access.
  EXPECT_EQ(asked, host_.Requests().size());
  // These are the two places where the manifest would have landed with ".." and ".".
  EXPECT_FALSE(FileExists(Root() + "/releases/firmware-manifest.json"));
  EXPECT_FALSE(FileExists(Root() + "/releases/firmware/firmware-manifest.json"));
}

TEST_F(ReleaseDownloadTest, ManifestOverTheInstallUpdateLimitStillServesUpgrade) {
  // 140 * 1024 is 143360 bytes, already over the 131072 that the by-address fetch accepts.
  const std::string note(140 * 1024, 'n');
  const std::string manifest = fmt::format(
      R"({{"release":"v1.0.45","artifacts":[{{"firmwareEnv":"e","board":"b","firmwareVersion":"1.0.45",)"
      R"("message":"{}","asset":"fw.bin","sha256":"{}"}}]}})",
      note, SHA256Hex("\xE9x"));
  host_.Put(Dl("v1.0.45/firmware-manifest.json"), manifest, "application/json");
  host_.Put(Dl("v1.0.45/fw.bin"), "\xE9x");
  const std::string manifest_url = host_.Url(Dl("v1.0.45/firmware-manifest.json"));
  // The same manifest is refused here and accepted below: this limit belongs to the fetch by
  // address, not to the manifest format.
  EXPECT_EQ(fmt::format("firmware manifest {} is larger than 131072 bytes", manifest_url),
            ErrorOf(client_.FetchReleaseFirmwareManifestURL(Context::Background(), manifest_url)));
  auto got =
      client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "v1.0.45", "", "e");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(note, got->artifact.Message);
}

TEST_F(ReleaseDownloadTest, InstallUpdateManifestFetch) {
  host_.Put("/m.json", R"({"schemaVersion":2,"release":"v1.0.41","protocolVersion":3,"artifacts":[{"board":"b"}]})"
                       "\n\n",
            "application/json");
  // Blanks around the address are trimmed. The schema number 2 and the newlines after the JSON do
  // not stop the parse.
  auto got = client_.FetchReleaseFirmwareManifestURL(Context::Background(), " " + host_.Url("/m.json") + " ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(2, got->SchemaVersion);
  EXPECT_EQ("v1.0.41", got->Release);
  ASSERT_EQ(1u, got->Artifacts.size());
  // This path names itself differently from the upgrade path, so the host's log can tell them
  // apart.
  EXPECT_EQ("tallymeter-display-update", host_.Requests().back().user_agent);

  // Here the error carries the quoted reply body, which the upgrade path's 404 messages leave out.
  EXPECT_EQ(fmt::format("GET {} returned 404 Not Found body=\"{{\\\"message\\\":\\\"Not Found\\\"}}\"",
                        host_.Url("/none.json")),
            ErrorOf(client_.FetchReleaseFirmwareManifestURL(Context::Background(), host_.Url("/none.json"))));
  EXPECT_EQ("manifest URL cannot be empty", ErrorOf(client_.FetchReleaseFirmwareManifestURL(Context::Background(), "  ")));
}

TEST_F(ReleaseDownloadTest, InstallUpdateManifestUpToItsCap) {
  // Padding inside the manifest brings it to exactly the cap, then one byte past.
  const std::string head = R"({"release":"v1.0.41","artifacts":[],"notes":")";
  const std::string tail = R"("})";
  // The padding is the cap less the text around it, so the whole is exactly 131072 bytes and still
  // valid JSON.
  const std::string at_cap = head + std::string(kMaxFirmwareManifestBytes - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(131072u, at_cap.size());
  host_.Put("/at-cap.json", at_cap, "application/json");
  // One more "n" inside the string gives 131073 bytes. It would still parse, so nothing but the
  // size can cause the refusal.
  host_.Put("/past-cap.json", head + "n" + at_cap.substr(head.size()), "application/json");
  auto got = client_.FetchReleaseFirmwareManifestURL(Context::Background(), host_.Url("/at-cap.json"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ("v1.0.41", got->Release);
  EXPECT_EQ(fmt::format("firmware manifest {} is larger than 131072 bytes", host_.Url("/past-cap.json")),
            ErrorOf(client_.FetchReleaseFirmwareManifestURL(Context::Background(), host_.Url("/past-cap.json"))));
}

TEST_F(ReleaseDownloadTest, AnImageThatFailsItsChecksIsNeverCommitted) {
  // The cached image a half-written board is rescued from, and its
  // compressed download.
  const std::string cached = "\xE9 good image";
  const std::string folder = Root() + "/updates/firmware/1.0.41";
  ASSERT_TRUE(MakeDirs(folder));
  // Both files must survive the failed attempts below, the image as well as the compressed
  // download it came from.
  ASSERT_TRUE(WriteFilePlain(folder + "/fw.bin", cached));
  ASSERT_TRUE(WriteFilePlain(folder + "/fw.bin.gz", Gzip(cached)));
  const std::vector<std::string> before = Files(folder);

  // A megabyte of zeros packs into very little, so the download itself is small while the output
  // is 16 times the limit of 65536 set below.
  const std::string bomb = Gzip(std::string(1 << 20, '\0'));
  host_.Put("/other.bin.gz", Gzip("\xE9 other bytes"));
  host_.Put("/bomb.bin.gz", bomb);
  // Lowered for this test so that a small input can exceed it.
  client_.max_image_bytes = 65536;
  struct Case {
    const char* name;
    std::string path;
    std::string sha256;
    std::string want;
  } cases[] = {
      {"other bytes than the manifest names", "/other.bin.gz", SHA256Hex(Gzip(cached)),
       "sha256 mismatch for fw.bin.gz: expected " + SHA256Hex(Gzip(cached)) + " actual " +
           SHA256Hex(Gzip("\xE9 other bytes"))},
      {"a gzip bomb with the right digest", "/bomb.bin.gz", SHA256Hex(bomb),
       "decompress firmware image: decompressed image is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    ReleaseFirmwareManifest m;
    ReleaseFirmwareArtifact a = Art("e", "b", "1.0.41", "fw.bin.gz", c.sha256);
    // The address says where to fetch and the asset says what to call the result, so other.bin.gz
    // would be stored as fw.bin.gz, right over the cached file.
    a.FirmwareURL = host_.Url(c.path);
    EXPECT_EQ(c.want, ErrorOf(client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), m, a)))
        << c.name;
    // The listing catches leftovers; the two content checks catch a file replaced before
    // verification had finished.
    EXPECT_EQ(before, Files(folder)) << c.name << ": no temporary file stays";
    EXPECT_EQ(cached, *ReadFile(folder + "/fw.bin")) << c.name;
    EXPECT_EQ(Gzip(cached), *ReadFile(folder + "/fw.bin.gz")) << c.name;
  }

  // A version that would name the parent folder is refused before any request.
  const size_t asked = host_.Requests().size();
  // Removing the leading "v" leaves "..", so the folder check must come after the version is
  // normalised.
  ReleaseFirmwareArtifact a = Art("e", "b", "v..", "fw.bin", SHA256Hex(cached));
  a.FirmwareURL = host_.Url("/other.bin.gz");
  EXPECT_EQ("firmware version: \"..\" cannot name a folder",
            ErrorOf(client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), {}, a)));
  EXPECT_EQ(asked, host_.Requests().size());
}

TEST_F(ReleaseDownloadTest, DownloadsRemoveTemporariesThatKilledRunsLeft) {
  auto killed = [](const std::string& path, std::chrono::minutes age) {
    EXPECT_TRUE(WriteFilePlain(path, "cut short"));
    // Cleanup goes by modification time, so the file is backdated after writing.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  };
  const std::string updates = Root() + "/updates/firmware/1.0.41";
  const std::string releases = Root() + "/releases/firmware/v1.0.46";
  ASSERT_TRUE(MakeDirs(updates));
  ASSERT_TRUE(MakeDirs(releases));
  // Ages lie on both sides of the cutoff: 61 minutes is old enough to remove, 30 minutes is not.
  killed(updates + "/glowdeck.bin.tmp-1765000000000000000", std::chrono::minutes(61));
  killed(updates + "/glowdeck.bin.gz.tmp-1765000000000000001", std::chrono::minutes(120));
  killed(updates + "/glowdeck.bin.tmp-1765000000000000002", std::chrono::minutes(30));  // may be a live run's
  killed(releases + "/firmware-manifest.json.tmp-1765000000000000003", std::chrono::minutes(90));

  const std::string image = "\xE9 image";
  host_.Put("/glowdeck.bin.gz", Gzip(image));
  ReleaseFirmwareArtifact a = Art("e", "b", "1.0.41", "glowdeck.bin.gz", SHA256Hex(Gzip(image)));
  a.FirmwareURL = host_.Url("/glowdeck.bin.gz");
  ASSERT_TRUE(client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), {}, a));
  // The 30-minute temporary stays although it belongs to the very image just downloaded: age
  // decides, not the name.
  EXPECT_EQ((std::vector<std::string>{"glowdeck.bin", "glowdeck.bin.gz", "glowdeck.bin.tmp-1765000000000000002"}),
            Files(updates));

  host_.Put(Dl("v1.0.46/firmware-manifest.json"),
            fmt::format(R"({{"artifacts":[{{"firmwareEnv":"e","firmwareVersion":"1.0.46","asset":"fw.bin",)"
                        R"("sha256":"{}"}}]}})",
                        SHA256Hex(image)));
  host_.Put(Dl("v1.0.46/fw.bin"), image);
  ASSERT_TRUE(client_.DownloadReleaseFirmware(Context::Background(), home_.path(), "maker/fw", "v1.0.46", "", "e"));
  // The upgrade path cleans its own folder too, here a stale temporary of the manifest.
  EXPECT_EQ((std::vector<std::string>{"firmware-manifest.json", "fw.bin"}), Files(releases));
}

TEST_F(ReleaseDownloadTest, InstallUpdateDownloadsByAddressAndFollowsARedirect) {
  const std::string image = "\xE9 the image";
  host_.PutRedirect("/dl/fw-1.0.41.bin", host_.Url("/files/fw-1.0.41.bin"));
  host_.Put("/files/fw-1.0.41.bin", image);
  ReleaseFirmwareManifest m;
  // The asset is itself an address and no firmware address is set, so the asset is fetched. Its
  // query is not part of the stored name.
  ReleaseFirmwareArtifact a = Art("e", "b", "v1.0.41", host_.Url("/dl/fw-1.0.41.bin?sig=abc"), SHA256Hex(image));
  auto got = client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), m, a);
  ASSERT_TRUE(got) << got.error().Message();
  // The folder is named after the version without its "v", while the upgrade path uses the tag
  // with it.
  EXPECT_EQ(Root() + "/updates/firmware/1.0.41/fw-1.0.41.bin", *got);
  EXPECT_EQ(image, *ReadFile(*got));
  EXPECT_EQ(std::vector<std::string>{"fw-1.0.41.bin"}, Files(Root() + "/updates/firmware/1.0.41"));

  // A release file of the maker's repository, and a plain name for a blank asset.
  host_.Put("/maker/glowdeck-firmware/releases/download/v1.0.41/fw%20s3.bin", image);
  m.Release = "v1.0.41";
  a.Asset = "fw s3.bin";
  // A plain asset name needs the manifest's release tag: tag, repository and escaped name together
  // form the address. The file on disk keeps its space.
  got = client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), m, a);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Root() + "/updates/firmware/1.0.41/fw s3.bin", *got);
  a.Asset = "";
  a.FirmwareURL = host_.Url("/files/fw-1.0.41.bin");
  a.FirmwareVersion = "1.0 beta";
  got = client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), m, a);
  ASSERT_TRUE(got) << got.error().Message();
  // With no asset the name is built from the version made path-safe, so "1.0 beta" gives the
  // folder "1.0_beta" and the file "firmware-1.0_beta.bin".
  EXPECT_EQ(Root() + "/updates/firmware/1.0_beta/firmware-1.0_beta.bin", *got);

  a.FirmwareURL = "";
  m.Release = "";
  a.Asset = "fw.bin";
  // The asset alone is not enough: without a release tag no address can be formed from it.
  EXPECT_EQ("manifest artifact has no firmwareUrl or downloadable asset",
            ErrorOf(client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), m, a)));
  a.FirmwareURL = host_.Url("/files/fw-1.0.41.bin");
  a.SHA256 = " ";
  // A blank digest is refused even with a working address, since the image could not be verified.
  EXPECT_EQ("manifest artifact has empty sha256",
            ErrorOf(client_.DownloadManifestFirmwareArtifact(Context::Background(), home_.path(), m, a)));
}

TEST_F(ReleaseDownloadTest, FailedDownloadsLeaveNoFile) {
  const std::string dir = home_.Join("dl");
  const std::string path = dir + "/fw.bin";
  ASSERT_TRUE(MakeDirs(dir));
  // An earlier file holds the target name, so each failure must leave its content as it was.
  ASSERT_TRUE(WriteFilePlain(path, "previous"));
  const std::string body(200000, 'b');
  host_.PutCut("/cut.bin", body, 70000);
  // The first address is acceptable; the scheme has to be checked again after the redirect, or a
  // host could point the client at a local file.
  host_.PutRedirect("/to-file", "file:///etc/hostname");
  // 65 << 20 is 68157440 bytes, against a cap of 67108864, which is 64 << 20.
  host_.PutGenerated("/huge.bin", (65 << 20));
  host_.PutStall("/stall.bin");
  const std::string base = host_.Base();
  struct Case {
    const char* name;
    std::string url;
    Context ctx;
    std::string want;
  } cases[] = {
      {"404", host_.Url("/missing.bin"), Context::Background(), fmt::format("GET {}/missing.bin returned 404 Not Found", base)},
      {"cut connection", host_.Url("/cut.bin"), Context::Background(), fmt::format("Get \"{}/cut.bin\": unexpected EOF", base)},
      {"redirect to a file", host_.Url("/to-file"), Context::Background(),
       "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {"file address", "file:///etc/hostname", Context::Background(),
       "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {"over the cap", host_.Url("/huge.bin"), Context::Background(),
       fmt::format("GET {}/huge.bin returned more than 67108864 bytes", base)},
  };
  for (const Case& c : cases) {
    const size_t before = host_.Requests().size();
    EXPECT_EQ(c.want, ErrorOf(client_.DownloadURLToFile(c.ctx, c.url, path, 0644, kMaxFirmwareImageBytes))) << c.name;
    EXPECT_EQ("previous", *ReadFile(path)) << c.name;
    EXPECT_EQ(std::vector<std::string>{"fw.bin"}, Files(dir)) << c.name << ": no temporary file stays";
    // Leaves out the redirect case, whose first request does reach the host.
    if (c.url.starts_with("file:")) {
      EXPECT_EQ(before, host_.Requests().size()) << "refused before any request";
    }
  }
  // A host that stalls: the caller gives up.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The capture gives the thread its own copy of cancel, which is a structured binding.
  std::thread giving_up([&, cancel = cancel] {
    // Waiting for the stall first makes sure that the cancel hits a download in progress, not one
    // that has yet to begin.
    if (host_.WaitStalled(1)) cancel();
  });
  EXPECT_EQ(fmt::format("Get \"{}/stall.bin\": context canceled", base),
            ErrorOf(client_.DownloadURLToFile(ctx, host_.Url("/stall.bin"), path, 0644, kMaxFirmwareImageBytes)));
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread ends the program.
  giving_up.join();
  cancel();
  EXPECT_EQ("previous", *ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{"fw.bin"}, Files(dir));
  host_.ReleaseStalls();

  // The same download succeeds once the host serves it whole.
  host_.Put("/cut.bin", body);
  // Replaces the earlier file, so both content and mode must be those of this download.
  ASSERT_TRUE(client_.DownloadURLToFile(Context::Background(), host_.Url("/cut.bin"), path, 0600, kMaxFirmwareImageBytes));
  EXPECT_EQ(body, *ReadFile(path));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ReleaseDownloadTest, TemporaryNameCarriesTheTimeInNanoseconds) {
  // A time with 42 ns shows the padding: the name ends in 1767225600 followed by 000000042.
  testing::StepClock clock(FromUnix(1767225600, 42));
  // The client keeps a pointer to this local clock, so it must not be used once the test body has
  // ended.
  client_.clock = &clock;
  host_.Put("/fw.bin", "\xE9");
  // The final name is taken by a folder, so the rename names the temporary.
  const std::string path = home_.Join("taken");
  // A file cannot be renamed over a folder, so the download succeeds and the last step fails,
  // which puts the temporary name into the error.
  ASSERT_TRUE(MakeDirs(path + "/inside"));
  EXPECT_THAT(ErrorOf(client_.DownloadURLToFile(Context::Background(), host_.Url("/fw.bin"), path, 0644, 100)),
              StartsWith("rename " + path + ".tmp-1767225600000000042 " + path + ": "));
  // The temporary is removed after a failed rename as well.
  EXPECT_FALSE(FileExists(path + ".tmp-1767225600000000042"));
}

// ---- gzip --------------------------------------------------------------------------

TEST(GunzipTest, DecompressesWholeStreamsOnly) {
  testing::TempDir dir("gunzip");
  const std::string src = dir.Join("a.gz");
  // The "out" folder does not exist yet, so a successful call must create it.
  const std::string dst = dir.Join("out/a");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the output, or the error
  } cases[] = {
      {"one member", Gzip("hello firmware"), "hello firmware"},
      {"two members", Gzip("hello ") + Gzip("again"), "hello again"},
      {"empty output", Gzip(""), ""},
      {"not gzip", "plain bytes", "error: gzip: invalid header"},
      {"cut", Gzip(std::string(10000, 'z')).substr(0, 12), "error: unexpected EOF"},
      {"empty file", "", "error: EOF"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFilePlain(src, c.bytes));
    // Starts each case without output, so a result from the previous case cannot pass for this
    // one.
    std::filesystem::remove_all(dir.Join("out"));
    auto st = GunzipFile(src, dst, 0644);
    if (st) {
      EXPECT_EQ(c.want, *ReadFile(dst)) << c.name;
    } else {
      // The 12 bytes of the "cut" case reach past the ten-byte gzip header, so it fails as a
      // truncated stream, not as a bad header. An empty file fails too, whereas a packed empty
      // text gives an empty output.
      EXPECT_EQ(c.want, "error: " + st.error().Message()) << c.name;
      EXPECT_FALSE(FileExists(dst)) << c.name;
    }
    EXPECT_EQ(c.bytes, *ReadFile(src)) << c.name << ": the source stays";
  }
  // A bomb stops at the limit, leaving nothing.
  ASSERT_TRUE(WriteFilePlain(src, Gzip(std::string(1 << 20, '\0'))));
  EXPECT_EQ("decompressed image is larger than 65536 bytes", ErrorOf(GunzipFile(src, dst, 0644, 65536)));
  // Checks the whole folder, so a partly written temporary would be noticed as well as a partial
  // result.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("out")));
}

// ---- Pacing ------------------------------------------------------------------------

TEST(RateLimitedReaderTest, PiecesOf4096At32768BytesPerSecond) {
  testing::StepClock clock;
  const Time start = clock.Now();
  int64_t left = 65536;
  std::vector<size_t> asked;
  RateLimitedReader reader(
      [&](const Context&, std::span<char> buf) -> Result<size_t> {
        // Records the size the reader asks for, which shows the splitting into pieces even though
        // the caller offers one large buffer.
        asked.push_back(buf.size());
        const size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(left));
        left -= static_cast<int64_t>(n);
        return n;
      },
      32768, clock);
  std::vector<char> buf(65536);
  int64_t total = 0;
  for (;;) {
    auto n = reader.Read(Context::Background(), buf);
    ASSERT_TRUE(n);
    // Zero bytes mark the end of the data.
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(65536, total);
  // 65536 / 4096 is 16 pieces; one more request of the same size finds the end.
  EXPECT_EQ(std::vector<size_t>(17, 4096), asked);  // 16 pieces, then the end
  // 4096 bytes at 32768 per second take 125 ms. The final empty read adds no wait, so 16 waits
  // make the two seconds below.
  EXPECT_EQ(std::vector<Duration>(16, std::chrono::milliseconds(125)), clock.waits());
  EXPECT_EQ(std::chrono::seconds(2), clock.Now() - start);
}

TEST(RateLimitedReaderTest, WaitsOnlyForWhatIsAheadAndPassesErrorsOn) {
  testing::StepClock clock;
  int calls = 0;
  RateLimitedReader reader(
      [&](const Context&, std::span<char> buf) -> Result<size_t> {
        ++calls;
        if (calls == 3) return Fail(NewError("read image: boom"));
        // The source could give 1000 bytes, but the buffer of 100 limits each read.
        return std::min<size_t>(buf.size(), 1000);
      },
      1000, clock);
  std::vector<char> small(100);
  ASSERT_EQ(100u, *reader.Read(Context::Background(), small));  // 100 ms due
  // The time due counts from the start for all bytes so far: 200 bytes at 1000 per second are due
  // at 200 ms, 100 ms have passed, so only the other 100 ms are waited.
  ASSERT_EQ(100u, *reader.Read(Context::Background(), small));  // 200 ms due, 100 ms passed
  EXPECT_EQ("read image: boom", ErrorOf(reader.Read(Context::Background(), small)));
  // The failed third read added neither a wait nor any bytes to the total.
  EXPECT_EQ((std::vector<Duration>{std::chrono::milliseconds(100), std::chrono::milliseconds(100)}), clock.waits());
  EXPECT_EQ(200, reader.sent());
}

}  // namespace
}  // namespace glowdeck::firmwareupdate
