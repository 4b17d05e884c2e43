/*
 * Exercises loading a theme pack from zip bytes, from a reader callback and from a location, then
 * checking a loaded pack against a device. A typical case takes one small valid pack, changes a
 * single thing and compares the full error text, with "ok" for success. Archives come from
 * MakeZip; PatchCentral and ReplaceAll then edit the bytes so that directory and content disagree.
 * Manifest rules run on an in-memory map of files instead, without an archive. The device tests
 * fill a Pack directly, past the loader. Expected strings pin the order of the checks as well as
 * their wording.
 */
#include "themepack/themepack.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/text.hpp"
#include "testing/fakes/temp_dir.hpp"
#include "testing/zip_builder/zip_builder.hpp"

namespace glowdeck::themepack {
namespace {

// ---- Archives made by the test --------------------------------------------------

using testing::MakeZip;
using testing::ZipItem;

// Writes little-endian, the byte order of ZIP headers: 10 becomes 0a 00 00 00. It overwrites four
// existing bytes, so the string must already reach at + 4, and later offsets in the archive stay
// valid.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites a field of the central directory record of the entry with the
// given name (offsets within the record: 16 CRC, 24 uncompressed size).
void PatchCentral(std::string& zip, std::string_view name, size_t field, uint32_t value) {
  const std::string sig("PK\x01\x02", 4);
  for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4)) {
    // The name length is a 16-bit little-endian field at offset 28. Without the casts a byte above
    // 127 would be sign-extended where char is signed and spoil the result.
    const size_t name_len = static_cast<uint8_t>(zip[at + 28]) | static_cast<uint8_t>(zip[at + 29]) << 8;
    // The name follows the 46 fixed bytes of the record. Comparing exactly name_len bytes with the
    // whole name means a mere prefix does not match.
    if (zip.compare(at + 46, name_len, name) == 0) {
      // Only the central record changes. The local header and the data stay as MakeZip wrote them,
      // and that is how the archive comes to contradict itself.
      Put32(zip, at + field, value);
      return;
    }
  }
  // A mistyped name fails the test here, instead of leaving an unpatched archive to be loaded as
  // if it had been changed.
  ADD_FAILURE() << "no central record for " << name;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. On an archive both strings must have the same length, or the offsets stored in
// it would no longer fit.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// ---- A valid pack ------------------------------------------------------------------

constexpr std::string_view kSpec =
    R"({"v":1,"id":"demo","rev":1,"p":[{"t":"sp","a":"/themes/u/a.tmi","w":3,"h":1},{"t":"tx","v":"hi"}]})";
// The header says 3 by 1, and the single row "3a" covers three pixels. Both this size and the path
// in kSpec have to agree with the manifests below.
constexpr std::string_view kSprite = "TMI1\n3 1\n1\n#000000\n3a\n";

// The arguments go into the JSON as they are. A non-empty extra must end with a comma because
// "themeSpec" follows it, and a backslash in spec_file must already be escaped for JSON.
std::string ManifestJson(std::string_view extra = "", std::string_view spec_file = "theme.json",
                     std::string_view assets = R"([{"path":"/themes/u/a.tmi","file":"assets/a.tmi"}])") {
  return fmt::format(
      R"({{"kind":"glowdeck-theme-pack","schemaVersion":1,"id":"demo-pack","name":"Demo",{})"
      R"("themeSpec":{{"path":"/themes/u/theme.json","file":"{}"}},"assets":{}}})",
      extra, spec_file, assets);
}

// The order is part of the contract: tests below reach the manifest as items[0] and the sprite as
// items[2]. The manifest does not mention NOTICE.md, so each successful load also shows that an
// unlisted file does no harm.
std::vector<ZipItem> PackItems(std::string manifest = ManifestJson()) {
  return {{"manifest.json", std::move(manifest)},
          {"theme.json", std::string(kSpec)},
          {"assets/a.tmi", std::string(kSprite)},
          {"NOTICE.md", "notes"}};
}

// Folds both outcomes into one string, so a single comparison covers success and the exact
// failure. "memory" is the archive name that turns up in errors about opening it.
std::string LoadError(std::string_view zip) {
  auto p = LoadZipBytes("memory", zip);
  return p ? "ok" : p.error().Message();
}

TEST(ThemePackZipTest, LoadsAValidPack) {
  const std::string zip = MakeZip(PackItems());
  auto pack = LoadZipBytes("memory", zip);
  // ASSERT rather than EXPECT: the lines below dereference the pack, which must not happen when
  // loading failed.
  ASSERT_TRUE(pack.has_value()) << pack.error().Message();
  EXPECT_EQ(pack->manifest.ID, "demo-pack");
  // The spec is kept byte for byte, both as the raw text and as the data of its file entry.
  EXPECT_EQ(pack->ThemeSpecRaw, kSpec);
  EXPECT_EQ(pack->ThemeSpecFile.Data, kSpec);
  EXPECT_EQ(pack->ThemeSpecFile.Entry.Path, "/themes/u/theme.json");
  ASSERT_EQ(pack->Assets.size(), 1u);
  EXPECT_EQ(pack->Assets[0].Entry.File, "assets/a.tmi");
  EXPECT_EQ(pack->Assets[0].Data, kSprite);
  // The spec writes the short type "sp"; the parsed primitive carries the long name.
  EXPECT_EQ(pack->ThemeSpec.Primitives[0].Type, "sprite");
}

TEST(ThemePackZipTest, ArchiveBounds) {
  EXPECT_EQ(LoadError(""), "theme pack zip is empty");
  // Only the start is compared, since the rest depends on the error code that libzip reports.
  EXPECT_TRUE(LoadError("not a zip").starts_with("open theme pack zip memory: ")) << LoadError("not a zip");

  // 256 entries, directories included, pass the count; 257 do not.
  auto items = PackItems();
  // Four pack items and this folder make five. The loop then adds pad/5.bin to pad/255.bin, 251
  // files, to arrive at 256; using the current size as the number keeps the names distinct.
  items.push_back({"dir/", "", true});
  while (items.size() < 256) items.push_back({fmt::format("pad/{}.bin", items.size()), "x"});
  EXPECT_EQ(LoadError(MakeZip(items)), "ok");
  // The 257th entry is a folder, which shows that folders count here although the size check skips
  // them.
  items.push_back({"dir2/", "", true});
  EXPECT_EQ(LoadError(MakeZip(items)), "theme pack ZIP has too many entries: got=257 limit=256");

  // Declared sizes are refused before anything is decompressed.
  std::string big = MakeZip({{"manifest.json", ManifestJson()}, {"a.bin", "a"}, {"b.bin", "b"}});
  // 20 MiB and 13 MiB each fit the 32 MiB limit, but together they are 34603008 bytes against
  // 33554432. The archive has no theme.json, so getting the size error also proves that this check
  // comes before the manifest is followed.
  PatchCentral(big, "a.bin", 24, 20u << 20);
  PatchCentral(big, "b.bin", 24, 13u << 20);
  EXPECT_EQ(LoadError(big), "theme pack ZIP expands beyond limit: got>33554432 limit=33554432");
  std::string one = MakeZip({{"manifest.json", ManifestJson()}, {"a.bin", "a"}});
  // One byte over the limit in a single entry. The check of each entry precedes the running total,
  // so the message can name the entry.
  PatchCentral(one, "a.bin", 24, (32u << 20) + 1);
  EXPECT_EQ(LoadError(one), "theme pack ZIP entry a.bin is too large: got=33554433 limit=33554432");
}

TEST(ThemePackZipTest, ArchiveOfExactlyTheLimit) {
  auto with_pad = [](size_t n) {
    auto items = PackItems();
    items.push_back({"pad.bin", std::string(n, 'p'), false, true});
    return MakeZip(items);
  };
  // An archive with an empty pad gives the cost of everything else. The sum works only if each pad
  // byte adds exactly one byte to the archive, and the ASSERT on the size below stops the test if
  // it does not.
  const size_t overhead = with_pad(0).size();
  std::string zip = with_pad(static_cast<size_t>(kMaxArchiveBytes) - overhead);
  ASSERT_EQ(zip.size(), static_cast<size_t>(kMaxArchiveBytes));
  EXPECT_EQ(LoadError(zip), "ok");
  // One trailing byte makes 33554433. The length is checked before libzip gets the buffer, so the
  // answer is the size error and not a complaint about the format.
  zip += '\0';
  EXPECT_EQ(LoadError(zip), "theme pack zip too large: got=33554433 limit=33554432");
}

// The archives here open normally and their small declared sizes pass the limits. The lie comes to
// light only when the loader asks for the entry, which is why each message names the step and the
// file being read.
TEST(ThemePackZipTest, EntriesThatLie) {
  // A stored entry that holds more than its header declares.
  std::string lying = MakeZip(PackItems());
  PatchCentral(lying, "theme.json", 24, 10);
  EXPECT_EQ(LoadError(lying), "themeSpec: read theme.json: zip: not a valid zip file");

  // A deflated megabyte declared as 100 bytes: reading stops at once.
  auto items = PackItems(ManifestJson("", "theme.json",
                                  R"([{"path":"/themes/u/a.tmi","file":"assets/a.tmi"},)"
                                  R"({"path":"/themes/u/z.bin","file":"zeros.bin"}])"));
  // The file has to be listed in the manifest, because entries are decompressed only on request.
  // The first chunk read already exceeds the declared 100 bytes, so the full 1048576 are not
  // collected.
  items.push_back({"zeros.bin", std::string(1 << 20, '\0')});
  std::string bomb = MakeZip(items);
  PatchCentral(bomb, "zeros.bin", 24, 100);
  EXPECT_EQ(LoadError(bomb), "assets[1]: read zeros.bin: zip: not a valid zip file");

  std::string crc = MakeZip(PackItems());
  // The declared size stays correct, which leaves the checksum as the only thing that can fail.
  PatchCentral(crc, "assets/a.tmi", 16, 0x12345678);
  EXPECT_EQ(LoadError(crc), "assets[0]: read assets/a.tmi: zip: checksum error");
}

TEST(ThemePackZipTest, EntryNames) {
  // The later of two equal names wins, whether equal as stored or cleaned.
  auto items = PackItems();
  // Stored under another name of equal length and renamed in the finished bytes. ReplaceAll
  // reaches the local header and the central record alike, and no offset moves.
  items.push_back({"theme.jsoX", R"({"v":1,"id":"later","rev":1,"p":[{"t":"tx","v":"x"}]})"});
  std::string zip = MakeZip(items);
  ReplaceAll(zip, "theme.jsoX", "theme.json");
  auto pack = LoadZipBytes("memory", zip);
  ASSERT_TRUE(pack.has_value()) << pack.error().Message();
  // The first theme.json has the id "demo", so the id tells which of the two entries was read.
  EXPECT_EQ(pack->ThemeSpec.ThemeID, "later");

  items = PackItems();
  // This name differs as stored but cleans to "theme.json", so it takes over the same slot in the
  // lookup table.
  items.push_back({"./theme.json", R"({"v":1,"id":"dotted","rev":1,"p":[{"t":"tx","v":"x"}]})"});
  pack = LoadZipBytes("memory", MakeZip(items));
  ASSERT_TRUE(pack.has_value()) << pack.error().Message();
  EXPECT_EQ(pack->ThemeSpec.ThemeID, "dotted");

  // Backslashes are separators; names that leave the pack are not entries.
  items = PackItems();
  // The manifest still asks for "assets/a.tmi", so the sprite is found only if the backslash was
  // turned into a slash.
  items[2].name = "assets\\a.tmi";
  EXPECT_EQ(LoadError(MakeZip(items)), "ok");
  items = PackItems(ManifestJson("", "evil.json"));
  // The entry is dropped, not shortened to "evil.json"; otherwise the manifest's request for that
  // name would succeed.
  items.push_back({"../evil.json", std::string(kSpec)});
  EXPECT_EQ(LoadError(MakeZip(items)), "themeSpec: read evil.json: open evil.json: file does not exist");

  items = PackItems();
  // The manifest must lie at the root of the archive; a copy in a subfolder is not searched for.
  items[0].name = "sub/manifest.json";
  EXPECT_EQ(LoadError(MakeZip(items)), "read manifest.json: open manifest.json: file does not exist");
}

TEST(ThemePackZipTest, ManifestFileNames) {
  struct Case {
    std::string file, want;
  };
  // What counts is where a path ends up: "sub/../theme.json" stays inside the pack, while
  // "a/../../theme.json" climbs one level above it. The row with four backslashes is two in the
  // JSON and one after parsing, which then reads as a leading slash.
  const Case cases[] = {
      {"sub/../theme.json", "ok"},
      {"./theme.json", "ok"},
      {"..", "themeSpec: unsafe file path: .."},
      {"../theme.json", "themeSpec: unsafe file path: ../theme.json"},
      {"a/../../theme.json", "themeSpec: unsafe file path: a/../../theme.json"},
      {"/theme.json", "themeSpec: file path must be relative: /theme.json"},
      {"\\\\theme.json", "themeSpec: file path must be relative: /theme.json"},
      {" ", "themeSpec: file is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(MakeZip(PackItems(ManifestJson("", c.file)))), c.want) << c.file;
  // Assets pass through the same path rule as the spec; only the prefix with the index differs.
  EXPECT_EQ(LoadError(MakeZip(PackItems(ManifestJson("", "theme.json", R"([{"path":"/themes/u/a.tmi","file":"../a"}])")))),
            "assets[0]: unsafe file path: ../a");
}

// ---- Loading through the pack-file reader ----------------------------------------

std::string ReaderError(std::map<std::string, std::string> files) {
  auto p = LoadFromReader([&files](const std::string& name) -> Result<std::string> {
    auto it = files.find(name);
    if (it == files.end()) return Fail(Errorf("open {}: file does not exist", name));
    return it->second;
  });
  return p ? "ok" : p.error().Message();
}

std::map<std::string, std::string> Files(std::string manifest, std::string spec = std::string(kSpec)) {
  return {{"manifest.json", std::move(manifest)}, {"theme.json", std::move(spec)}, {"assets/a.tmi", std::string(kSprite)}};
}

// Counterpart of ManifestJson with a fixed spec file and a variable device path. The head is
// pasted in front of "themeSpec", so it must end with a comma, and nothing is escaped.
std::string ManifestWith(std::string_view head, std::string_view spec_path = "/themes/u/theme.json",
                         std::string_view assets = R"([{"path":"/themes/u/a.tmi","file":"assets/a.tmi"}])") {
  return fmt::format(R"({{{}"themeSpec":{{"path":"{}","file":"theme.json"}},"assets":{}}})", head, spec_path, assets);
}

// Ends with a comma so that a test can append further fields, each with its own trailing comma.
constexpr std::string_view kHead = R"("kind":"glowdeck-theme-pack","schemaVersion":1,"id":"demo","name":"Demo",)";

TEST(ThemePackLoadTest, ManifestFields) {
  struct Case {
    std::string head, want;
  };
  // Some rows check two rules at once: " demo " with a blank name reports the name, so the id was
  // trimmed and accepted first. An empty want marks a parse failure, where only the prefix is
  // compared because the rest is the JSON parser's text.
  const Case cases[] = {
      {std::string(kHead), "ok"},
      {R"("kind":"Glowdeck-theme-pack","schemaVersion":1,"id":"demo","name":"x",)",
       R"(manifest kind "Glowdeck-theme-pack" unsupported (expected "glowdeck-theme-pack"))"},
      {R"("kind":"glowdeck-theme-pack","schemaVersion":2,"id":"demo","name":"x",)",
       "schemaVersion=2 unsupported (expected 1)"},
      {R"("kind":"glowdeck-theme-pack","schemaVersion":1,"id":"De","name":"x",)", "id must match [a-z0-9-_]{3,64}"},
      {R"("kind":"glowdeck-theme-pack","schemaVersion":1,"id":" demo ","name":" ",)", "name is required"},
      {std::string(kHead) + R"("requiredCapabilities":[" Color-Stops-V1 "],)", "ok"},
      {std::string(kHead) + R"("requiredCapabilities":["theme-spec-v1"],)",
       R"(required capability "theme-spec-v1" is unsupported)"},
      {std::string(kHead) + R"("usage":"Screensaver",)", R"(usage "Screensaver" unsupported (expected "live" or "screensaver"))"},
      {std::string(kHead) + R"("schemaVersion":"1",)", ""},
  };
  for (const auto& c : cases) {
    const std::string got = ReaderError(Files(ManifestWith(c.head)));
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("parse manifest.json: ")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.head;
    }
  }
  EXPECT_TRUE(ReaderError(Files("{")).starts_with("parse manifest.json: "));
}

// A "." or ".." element names a folder, never a file: written there, the
// spec or an asset would replace that folder (on the device, in the preview
// cache). Refused wherever it stands, for the spec and for assets.
TEST(ThemePackLoadTest, DotElementsInDevicePathsAreRefused) {
  const std::string head(kHead);
  // Covers "." and ".." as the last element and in the middle, at both folder levels.
  const std::string_view refused[] = {
      "/themes/u/aurora/.", "/themes/.", "/themes/./t.json", "/themes/u/./t.json", "/themes/u/.",
      "/themes/u/..",       "/themes/u/a/../t", "/themes/..",
  };
  for (std::string_view path : refused) {
    EXPECT_EQ(ReaderError(Files(ManifestWith(head, std::string(path)))),
              fmt::format("themeSpec: unsafe device path: {}", path))
        << path;
    // The spec gets a valid path here, so the refusal can come only from the asset, whose error
    // has a different prefix.
    const std::string assets = fmt::format(R"([{{"path":"{}","file":"assets/a.tmi"}}])", path);
    EXPECT_EQ(ReaderError(Files(ManifestWith(head, "/themes/u/t.json", assets))),
              fmt::format("assets[0]: unsafe device path: {}", path))
        << path;
  }
  // Names that merely begin or end with a dot are names.
  for (std::string_view path : {"/themes/u/.t.json", "/themes/u/t.", "/themes/.u/t.json"}) {
    EXPECT_EQ(ReaderError(Files(ManifestWith(head, std::string(path)))), "ok") << path;
  }
}

TEST(ThemePackLoadTest, EntriesAndPaths) {
  const std::string head(kHead);
  // Computed from kSpec, so editing the spec does not mean updating a digest by hand.
  const std::string spec_entry_sha = SHA256Hex(kSpec);
  struct Case {
    std::string manifest, want;
  };
  // The limit is 31 bytes: "/themes/u/" takes 10, so 21 more characters pass and 22 give the 32/31
  // error. Rows expecting "ok" list the sprite because kSpec refers to it; rows that fail on the
  // spec entry can omit it, since that entry is checked first. A byte count of -1 is accepted, a
  // wrong positive one is not. "/themes/sun/" is allowed in a live pack because the reserved
  // prefix includes its final slash.
  const Case cases[] = {
      {ManifestWith(head, "/themes/u/0123456789abcdef01234"), "ok"},  // 31 bytes
      {ManifestWith(head, "/themes/u/0123456789abcdef012345"),
       "themeSpec: device path too long for ESP8266 LittleFS: /themes/u/0123456789abcdef012345 (32/31)"},
      {ManifestWith(head, ""), "themeSpec: device path is required"},
      {ManifestWith(head, "/Themes/u/t.json"), "themeSpec: device path must start with /themes/: /Themes/u/t.json"},
      {ManifestWith(head, "/themes//t.json"), "themeSpec: unsafe device path: /themes//t.json"},
      {ManifestWith(head, "/themes/u/../t"), "themeSpec: unsafe device path: /themes/u/../t"},
      {ManifestWith(head, "/themes/u\\\\t"), "themeSpec: unsafe device path: /themes/u\\t"},
      {ManifestWith(head, "/themes/u/"), "themeSpec: unsafe device path: /themes/u/"},
      {ManifestWith(head, "/themes/u/t.GIF"), "themeSpec: device path extension must be lowercase: /themes/u/t.GIF"},
      {ManifestWith(head, "/themes/u/t.Tma"), "themeSpec: device path extension must be lowercase: /themes/u/t.Tma"},
      {ManifestWith(head, "/themes/u/t.TMI"), "ok"},
      {ManifestWith(head, "/themes/u/t"), "ok"},
      // Sizes and digests of one file.
      {fmt::format(R"({{{}"themeSpec":{{"path":"/themes/u/t.json","file":"theme.json","bytes":{}}},"assets":[{{"path":"/themes/u/a.tmi","file":"assets/a.tmi","bytes":-1}}]}})",
                   head, kSpec.size()),
       "ok"},
      {fmt::format(R"({{{}"themeSpec":{{"path":"/themes/u/t.json","file":"theme.json","bytes":3}}}})", head),
       fmt::format("themeSpec: theme.json byte size mismatch: got={} expected=3", kSpec.size())},
      {fmt::format(R"({{{}"themeSpec":{{"path":"/themes/u/t.json","file":"theme.json","sha256":" {} "}},"assets":[{{"path":"/themes/u/a.tmi","file":"assets/a.tmi"}}]}})",
                   head, ToUpper(spec_entry_sha)),
       "ok"},
      {fmt::format(R"({{{}"themeSpec":{{"path":"/themes/u/t.json","file":"theme.json","sha256":"abc"}}}})", head),
       fmt::format("themeSpec: theme.json sha256 mismatch: got={} expected=abc", spec_entry_sha)},
      {ManifestWith(head, "/themes/u/t.json", R"([{"path":"/themes/u/t.json","file":"assets/a.tmi"}])"),
       "assets[0]: duplicate device path /themes/u/t.json"},
      {ManifestWith(head, "/themes/u/t.json", R"([{"path":"/themes/u/a.tmi","file":"missing.tmi"}])"),
       "assets[0]: read missing.tmi: open missing.tmi: file does not exist"},
      // Slots.
      {ManifestWith(head + R"("usage":" screensaver ",)", "/themes/u/t.json",
                    R"([{"path":"/themes/s/a.tmi","file":"assets/a.tmi"}])"),
       "device path /themes/u/t.json must start with /themes/s/ in a screensaver pack"},
      {ManifestWith(head, "/themes/s/t.json"), "device path /themes/s/t.json is reserved for screensaver packs"},
      {ManifestWith(head, "/themes/sun/t.json"), "ok"},
      // Referenced assets.
      {ManifestWith(head, "/themes/u/t.json", "[]"),
       "primitives[0] references /themes/u/a.tmi, but manifest assets do not include it"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReaderError(Files(c.manifest)), c.want) << c.manifest;

  // The text primitive also names an absent file, yet the error is about primitives[1]: "a" on a
  // "tx" is not treated as a reference.
  const std::string states =
      R"({"v":1,"id":"demo","rev":1,"p":[{"t":"tx","a":"/themes/u/none.tmi","v":"x"},{"t":"sp","sa":{"idle":"/themes/u/i.tmi"}}]})";
  EXPECT_EQ(ReaderError(Files(ManifestWith(head), states)),
            "primitives[1].stateAssets[idle] references /themes/u/i.tmi, but manifest assets do not include it");
  // The plain "a" asset is present, so only the provider variant can trigger the error.
  const std::string providers =
      R"({"v":1,"id":"demo","rev":1,"p":[{"t":"sp","a":"/themes/u/a.tmi","pa":{"codex":"/themes/u/c.tmi"}}]})";
  EXPECT_EQ(ReaderError(Files(ManifestWith(head), providers)),
            "primitives[0].providerAssets[codex] references /themes/u/c.tmi, but manifest assets do not include it");
  // Spec and sprite failures come through unchanged.
  EXPECT_EQ(ReaderError(Files(ManifestWith(head), R"({"v":2,"id":"demo","rev":1,"p":[{"t":"tx","v":"x"}]})")),
            "themeSpecVersion=2 unsupported (expected 1)");
  auto bad_sprite = Files(ManifestWith(head));
  // The row covers two pixels while the header asks for three. The message gives the device path,
  // not the name of the file in the pack.
  bad_sprite["assets/a.tmi"] = "TMI1\n3 1\n1\n#000000\n2a\n";
  EXPECT_EQ(ReaderError(bad_sprite), "sprite asset /themes/u/a.tmi row 0 has width 2, want 3");
}

TEST(ThemePackLoadTest, ArchiveDigestAndSize) {
  const std::string zip = MakeZip(PackItems());
  const std::string sha = SHA256Hex(zip);
  const auto n = static_cast<int64_t>(zip.size());
  auto err = [&](std::string_view s, int64_t size) {
    auto st = VerifyPackArchive(zip, s, size);
    return st ? "ok" : st.error().Message();
  };
  // Surrounding spaces and upper-case hex digits are accepted in the expected digest.
  EXPECT_EQ(err(" " + ToUpper(sha) + " ", n), "ok");
  // Zero is an expected size like any other here, not a way of saying that the size is unknown.
  EXPECT_EQ(err(sha, 0), fmt::format("theme pack byte size mismatch: got={} expected=0", n));
  EXPECT_EQ(err("", n), "theme pack expected sha256 is invalid");
  // The length of 64 is right but "g" is not a hex digit, so the form is checked as well as the
  // length. The next case is well formed and gets as far as the comparison.
  EXPECT_EQ(err(std::string(64, 'g'), n), "theme pack expected sha256 is invalid");
  EXPECT_EQ(err(std::string(64, 'a'), n),
            fmt::format("theme pack sha256 mismatch: got={} expected={}", sha, std::string(64, 'a')));
  EXPECT_TRUE(LoadZipBytesVerified(zip, sha, n).has_value());
}

TEST(ThemePackLoadTest, Locations) {
  auto err = [](std::string_view loc, std::string_view sha, int64_t size) {
    auto p = LoadVerified(loc, sha, size);
    return p ? "ok" : p.error().Message();
  };
  EXPECT_EQ(err("  ", "", 0), "missing theme pack path");
  // The scheme is recognised in upper case too. This call lacks a usable size and the next one a
  // digest: a remote pack needs both.
  EXPECT_EQ(err("HTTPS://example.com/p.zip", "abc", 0), "remote theme pack requires catalog sha256 and byte size");
  EXPECT_EQ(err("https://example.com/p.zip", " ", 10), "remote theme pack requires catalog sha256 and byte size");
  // With digest and size given, the catalog check passes and the plain http scheme is refused
  // next.
  EXPECT_EQ(err("http://example.com/p.zip", std::string(64, 'a'), 10),
            "download theme pack zip: remote theme downloads require HTTPS");

  glowdeck::testing::TempDir dir("themepack");
  // The steps below write under this directory, so the test stops if it has no path.
  ASSERT_FALSE(dir.path().empty());
  EXPECT_EQ(err(dir.Join("missing.zip"), "", 0), fmt::format("stat {}: no such file or directory", dir.Join("missing.zip")));

  // A folder pack loads whatever digest and size come with it.
  std::filesystem::create_directories(dir.Join("folder/assets"));
  // The key "assets/a.tmi" needs its folder to exist already, as ofstream creates none. Each
  // temporary stream closes at the end of its statement, so the files are complete before loading.
  for (const auto& [name, data] : Files(ManifestJson())) std::ofstream(dir.Join("folder/" + name)) << data;
  EXPECT_EQ(err(" " + dir.Join("folder") + " ", "whatever", 7), "ok");

  const std::string zip = MakeZip(PackItems());
  std::ofstream(dir.Join("pack.zip"), std::ios::binary) << zip;
  const auto n = static_cast<int64_t>(zip.size());
  // No digest and a size of 0 together mean that nothing is expected, and the file loads
  // unverified. Either value alone turns verification on, and the missing one then fails, as the
  // next two cases show.
  EXPECT_EQ(err(dir.Join("pack.zip"), "", 0), "ok");
  EXPECT_EQ(err(dir.Join("pack.zip"), "", n), "theme pack expected sha256 is invalid");
  EXPECT_EQ(err(dir.Join("pack.zip"), SHA256Hex(zip), 0),
            fmt::format("theme pack byte size mismatch: got={} expected=0", n));
  EXPECT_EQ(err(dir.Join("pack.zip"), SHA256Hex(zip), n), "ok");
  std::ofstream(dir.Join("junk.zip")) << "junk";
  // For a file on disk the prefix carries no name, unlike the in-memory route with its "open theme
  // pack zip memory: ".
  EXPECT_TRUE(err(dir.Join("junk.zip"), "", 0).starts_with("open theme pack zip: ")) << err(dir.Join("junk.zip"), "", 0);

  EXPECT_TRUE(IsHTTPURL("HTTP://x"));
  EXPECT_FALSE(IsHTTPURL("ftp://x"));
  EXPECT_FALSE(IsHTTPURL("/themes/pack.zip"));
}

TEST(ThemePackLoadTest, Slots) {
  // Usage stays unset, which counts as a live pack.
  Manifest m;
  m.ID = "demo";
  auto err = [&](std::string_view slot) {
    auto st = m.CheckSlot(slot);
    return st ? "ok" : st.error().Message();
  };
  EXPECT_EQ(err("live"), "ok");
  // Slot names must match exactly, whereas the usage in the manifest is trimmed, as shown below.
  EXPECT_EQ(err("Live"), R"(unknown install slot "Live")");
  EXPECT_EQ(err("screensaver"), R"(theme pack "demo" is a live pack and cannot be installed into the screensaver slot)");
  m.Usage = " screensaver ";
  EXPECT_EQ(err("screensaver"), "ok");
  EXPECT_EQ(m.PackUsage(), "screensaver");
}

// ---- Against a device -----------------------------------------------------------------

std::string TinyGif() {
  // 1x1, 2-colour global table, one image: clear, 0, end at 3 bits.
  std::string g("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
  // The two colours of the global table, three bytes each.
  g += std::string(6, '\0');
  // The explicit length is required: the data contains zero bytes, and without it the string would
  // end at the first one.
  g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 16);
  return g;
}

// Builds a pack without the loader, so neither paths, digests nor references are checked. That is
// what lets a test hold a malformed GIF or refer to one that is not there.
Pack GifPack(std::vector<std::pair<std::string, std::string>> gifs, std::string_view prims) {
  Pack p;
  auto parsed = themespec::Parse(fmt::format(R"({{"v":1,"id":"demo","rev":1,"p":[{}]}})", prims));
  EXPECT_TRUE(parsed.has_value());
  p.ThemeSpec = parsed->spec;
  p.ThemeSpecRaw = parsed->raw;
  for (auto& [path, data] : gifs) p.Assets.push_back(File{FileEntry{path, "f", 0, "", ""}, data});
  return p;
}

// The least a device must report for a plain pack to pass. The GIF limits keep their defaults, and
// the tests lower them one at a time.
protocol::DeviceCapabilities Device() {
  protocol::DeviceCapabilities c;
  c.Known = c.SupportsThemeSpecV1 = true;
  return c;
}

TEST(ThemePackCapabilitiesTest, RequiredCapabilitiesAndGifs) {
  EXPECT_EQ(ValidateAgainstCapabilities(nullptr, Device()).error().Message(), "theme pack is nil");
  const std::string gif = TinyGif();

  auto err = [](const Pack& p, const protocol::DeviceCapabilities& c) {
    auto st = ValidateAgainstCapabilities(&p, c);
    return st ? "ok" : st.error().Message();
  };
  Pack p = GifPack({{"/themes/u/a.gif", gif}}, R"({"t":"g","a":"/themes/u/a.gif","w":1,"h":1})");
  EXPECT_EQ(err(p, Device()), "ok");
  // A default-constructed value plays the part of a device that has not reported anything.
  protocol::DeviceCapabilities unknown;
  EXPECT_EQ(err(p, unknown), "device capabilities unavailable; connect device and retry");

  // The name is trimmed and lowercased before the lookup. It is a known capability that this
  // device lacks; "bogus" below is not known at all and gets a different message.
  p.manifest.RequiredCapabilities = {" Color-Stops-V1 "};
  EXPECT_EQ(err(p, Device()), "device does not advertise required capability color-stops-v1");
  p.manifest.RequiredCapabilities = {"bogus"};
  EXPECT_EQ(err(p, Device()), R"(theme pack requires unsupported capability "bogus")");
  // Cleared so that the capability check no longer hides the GIF limits tested next.
  p.manifest.RequiredCapabilities.clear();

  auto c = Device();
  // A limit equal to the file size passes, so the bound is inclusive; one byte less is refused.
  c.MaxThemeGifBytes = static_cast<int64_t>(gif.size());
  EXPECT_EQ(err(p, c), "ok");
  c.MaxThemeGifBytes -= 1;
  EXPECT_EQ(err(p, c), fmt::format("GIF asset /themes/u/a.gif exceeds device limit: size={} limit={}", gif.size(),
                                   gif.size() - 1));
  c = Device();
  // TinyGif uses codes of 3 bits, one more than this device takes.
  c.MaxThemeGifLzwBits = 2;
  EXPECT_EQ(err(p, c), "GIF asset /themes/u/a.gif requires LZW code width 3 bits, device supports at most 2 bits");

  // The path that sorts first is reported; one GIF named twice is walked once.
  Pack two = GifPack({{"/themes/u/b.gif", "bad"}, {"/themes/u/a.gif", "GIF89a"}},
                     R"({"t":"g","a":"/themes/u/b.gif","w":1,"h":1},{"t":"g","sa":{"idle":"/themes/u/a.gif"},"w":1,"h":1})");
  // Both files are broken, and b.gif comes first in the spec and in the assets, yet a.gif is
  // reported. It is named only through "sa", so state variants are examined too.
  EXPECT_EQ(err(two, Device()), "GIF asset /themes/u/a.gif is malformed: truncated header or logical screen descriptor");
  Pack missing = GifPack({}, R"({"t":"g","a":"/themes/u/a.gif","w":1,"h":1})");
  EXPECT_EQ(err(missing, Device()), "referenced GIF asset /themes/u/a.gif is missing");
}

}  // namespace
}  // namespace glowdeck::themepack
