/*
 * Drives the config record, its file form and its locks through the module's public functions,
 * with real files in a temporary folder. The fixture gives each file test its own home and a token
 * key lying outside it, while the rules tests work on plain Config values without touching the
 * disk. A typical file test saves a record, checks raw text, modes and folder entries, then loads
 * it back and compares whole records. Failing and counting protectors take the place of the key
 * file where an error's path or the number of opened tokens matters. Many error texts are compared
 * exactly or by prefix, so rewording a message in the module breaks these checks.
 */
#include "runtimeconfig/runtimeconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::runtimeconfig {
namespace {

namespace fs = std::filesystem;

// Start of every sealed token in the file. MaskSealed and the tampering test locate tokens by it,
// so it has to match what KeyFileProtector writes.
constexpr std::string_view kSealPrefix = "glowdeck-protected:v1:";

// A protector that cannot seal, and one whose key cannot be read.
class FailingProtector final : public dataprotect::DataProtector {
 public:
  Result<std::string> Protect(std::string_view) const override { return Fail(NewError("key store offline")); }
  // An error is a different outcome from an empty optional: an empty optional makes the token load
  // as absent, while an error fails the whole Load.
  Result<std::optional<std::string>> Unprotect(std::string_view) const override {
    return Fail(NewError("key store offline"));
  }
};

// Holds one home and one key per test. The key sits beside the home rather than in the runtime
// root, so listings of the root show only what the module itself put there.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder for every run of a test: the permission pass is done
    // once per process and root, so a reused root would skip it.
    ASSERT_FALSE(dir_.path().empty());
    base_ = dir_.path();
    home_ = (base_ / "home").string();
    fs::create_directories(home_);
    key_ = std::make_unique<dataprotect::KeyFileProtector>((base_ / "keys" / "alice.key").string());
  }

  std::string Root() const { return runtimepaths::Root(home_); }
  std::string ConfigFile() const { return ConfigPath(home_); }
  // Any read failure gives "<missing>", so a text comparison then fails with a readable value.
  std::string FileText() const {
    auto r = ReadFile(ConfigFile());
    return r ? *r : "<missing>";
  }
  // The assertions inside return from this helper only; after a failure the calling test is marked
  // failed but keeps running.
  void WriteRootFile(const std::string& name, std::string_view text, mode_t mode = 0644) {
    ASSERT_TRUE(MakeDirs(Root(), 0755));
    const std::string path = Root() + "/" + name;
    ASSERT_TRUE(WriteFilePlain(path, text, mode));
    // The mode given at creation is cut by the umask and does not apply to a file that already
    // exists, so it is set again explicitly.
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  }
  // Lists whatever lies in the root, leftover temporary files included, which is why tests use it
  // to show that a save cleaned up. Sorted because directory iteration has no fixed order.
  std::vector<std::string> RootEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Root())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A null p means the fixture's key_, not the module's default protector of home_. A failed load
  // is recorded and yields an empty record, so later checks still run.
  Config LoadOK(const dataprotect::DataProtector* p = nullptr) {
    auto r = Load(home_, p ? p : key_.get());
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Config{};
  }

  glowdeck::testing::TempDir dir_{"gd-runtimeconfig"};
  fs::path base_;
  std::string home_;
  std::unique_ptr<dataprotect::KeyFileProtector> key_;
};

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so
// the result compares directly with 0600 or 0700.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// Replaces every sealed token in text by "<sealed>".
std::string MaskSealed(std::string text) {
  // The search resumes at the same position: the replacement does not contain the prefix, so the
  // loop still moves forward. The end of a token is the closing quote of its JSON string.
  for (size_t at = text.find(kSealPrefix); at != std::string::npos; at = text.find(kSealPrefix, at)) {
    size_t end = text.find('"', at);
    text.replace(at, end - at, "<sealed>");
  }
  return text;
}

// Deliberately not normalised, so that one save exercises many rules: " Standard " becomes
// "classic", "WiFi" becomes "wifi", and the ids {"Codex", " claude", "", "codex"} shrink to codex
// and claude. GD-01 is active but missing from KnownDevices, so Normalize has to append it.
Config FullConfig() {
  Config c;
  c.Theme = " Standard ";
  c.ConnectionMode = "WiFi";
  c.DeviceTarget = " http://glowdeck.local ";
  c.DeviceToken = "tok-active-5e1f";
  c.DeviceID = "GD-01";
  c.DeviceTransports = {"USB", " wifi "};
  c.KnownDevices = {{"GD-00", "", "tok-old-77aa"}};
  c.CableAutoBindDisabled = true;
  c.ConnectionModeChoiceRequired = true;
  c.LegacyWiFiDeviceID = "GD-00";
  c.ProviderDisplay = ProviderDisplayConfig{" Fixed", {"Codex", " claude", "", "codex"}};
  // False but present: the optional is written whenever it holds a value, unlike a plain bool,
  // which is left out when false.
  c.ProviderSelectionSetupComplete = false;
  c.DisplayRotateSeconds = 60;
  return c;
}

TEST_F(RuntimeConfigTest, SavesEveryFieldInOrderAndLoadsItBack) {
  ASSERT_TRUE(Save(home_, FullConfig(), key_.get()));
  const std::string text = FileText();
  // Pins the member order of JsonFields as well as the values. The empty "target" of GD-00 appears
  // because that field lacks kOmitEmpty, and GD-01 comes second because normalising appends the
  // active device after the stored ones.
  EXPECT_EQ(R"({
  "theme": "classic",
  "connectionMode": "wifi",
  "deviceTarget": "http://glowdeck.local",
  "deviceToken": "<sealed>",
  "deviceId": "GD-01",
  "deviceTransports": [
    "usb",
    "wifi"
  ],
  "knownDevices": [
    {
      "deviceId": "GD-00",
      "target": "",
      "deviceToken": "<sealed>"
    },
    {
      "deviceId": "GD-01",
      "target": "http://glowdeck.local",
      "deviceToken": "<sealed>"
    }
  ],
  "cableAutoBindDisabled": true,
  "connectionModeChoiceRequired": true,
  "legacyWifiDeviceId": "GD-00",
  "providerDisplay": {
    "mode": "fixed",
    "providerIds": [
      "codex",
      "claude"
    ]
  },
  "providerSelectionSetupComplete": false,
  "displayRotateSeconds": 60
}
)",
            MaskSealed(text));
  // Both tokens in FullConfig begin with "tok-", so a single search covers the active token and
  // the known-device entries.
  EXPECT_EQ(std::string::npos, text.find("tok-"));

  Config want = FullConfig();
  want.Normalize();
  // The comparison includes the plain tokens, so every sealed copy must have opened to its
  // original value.
  EXPECT_EQ(want, LoadOK());
  EXPECT_EQ("tok-active-5e1f", LoadOK().DeviceToken);
  EXPECT_EQ(0600u, Mode(ConfigFile()));
  EXPECT_EQ(0700u, Mode(Root()));
  // The temporary file has been renamed over config.json, so no second entry remains.
  EXPECT_EQ(std::vector<std::string>{"config.json"}, RootEntries());
}

TEST_F(RuntimeConfigTest, LeavesEmptyValuesOut) {
  ASSERT_TRUE(Save(home_, Config{}, key_.get()));
  EXPECT_EQ("{}\n", FileText());

  Config c;
  // An optional holding an empty value counts as present, so providerDisplay is written with an
  // empty mode and an empty list; only an absent one is left out.
  c.ProviderDisplay = ProviderDisplayConfig{};
  c.KnownDevices = {{"gd-9", "", ""}};
  c.DisplayRotateSeconds = 45;  // not an allowed period
  c.Theme = "neon";             // not a built-in theme
  ASSERT_TRUE(Save(home_, c, key_.get()));
  EXPECT_EQ(R"({
  "knownDevices": [
    {
      "deviceId": "gd-9",
      "target": ""
    }
  ],
  "providerDisplay": {
    "mode": "",
    "providerIds": []
  }
}
)",
            FileText());
  // 300 is one of the allowed periods and survives, where 45 above was turned into 0 and therefore
  // left out.
  c.DisplayRotateSeconds = 300;
  ASSERT_TRUE(Save(home_, c, key_.get()));
  EXPECT_EQ(300, LoadOK().DisplayRotateSeconds);
}

TEST(RuntimeConfigRules, ModesThemesAndTransports) {
  EXPECT_EQ("wifi", NormalizeConnectionMode(" WiFi "));
  EXPECT_EQ("cable", NormalizeConnectionMode("CABLE"));
  // "usb" is a transport name, not a connection mode, so it normalises to no choice.
  EXPECT_EQ("", NormalizeConnectionMode("usb"));
  for (const char* clear : {"", "  ", "Default", "off", " AUTO ", "none"}) EXPECT_TRUE(ClearThemeValue(clear)) << clear;
  EXPECT_FALSE(ClearThemeValue("classic"));

  struct Case {
    const char* name;
    Config config;
    std::string want;
  };
  // Meets all four conditions of a pending transition: no mode, auto-bind disabled, no choice
  // required, and a device id. The two cases copied from it each break exactly one condition, and
  // the target then no longer loses to "usb".
  Config pending;
  pending.CableAutoBindDisabled = true;
  pending.DeviceID = "gd-1";
  pending.DeviceTarget = "http://glowdeck.local";
  Config wifi_mode = pending;
  wifi_mode.ConnectionMode = "wifi";
  Config cable_mode;
  cable_mode.ConnectionMode = "cable";
  cable_mode.DeviceTarget = "http://glowdeck.local";
  Config target_only;
  target_only.DeviceTarget = " http://glowdeck.local ";
  // With the transition ruled out and no mode set, the rule falls through to the known target,
  // which gives "wifi".
  Config choice_required = pending;
  choice_required.ConnectionModeChoiceRequired = true;
  const Case cases[] = {
      {"transition pending, even with a target", pending, "usb"},
      {"wifi mode", wifi_mode, "wifi"},
      {"cable mode", cable_mode, "usb"},
      {"no mode, target", target_only, "wifi"},
      {"no mode, no target", Config{}, "usb"},
      {"choice required is no transition", choice_required, "wifi"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ActiveTransport(c.config)) << c.name;
}

TEST(RuntimeConfigRules, TransitionStartKeptOnlyWhilePending) {
  Config c;
  c.CableAutoBindDisabled = true;
  // The padding shows that the pending check already holds for an id that has not been trimmed
  // yet.
  c.DeviceID = " gd-1 ";
  c.WiFiTransitionStartedAt = 1767225600;
  EXPECT_TRUE(c.WiFiTransitionPending());
  c.Normalize();
  EXPECT_EQ(1767225600, c.WiFiTransitionStartedAt);
  // Choosing a mode ends the transition at once, but the start time stays in the record until the
  // next Normalize clears it.
  c.ConnectionMode = "wifi";
  EXPECT_FALSE(c.WiFiTransitionPending());
  c.Normalize();
  EXPECT_EQ(0, c.WiFiTransitionStartedAt);
}

TEST(RuntimeConfigRules, KnownDevicesMergeWithoutRegardToCase) {
  Config c;
  // "ABC" and "abc" merge into the first position: the later spelling wins, while its blank target
  // and token keep t1 and k1. The entry with the blank id is dropped and "Straße" stays, so with
  // the appended active device three entries remain.
  c.KnownDevices = {{"ABC", "t1", "k1"}, {" ", "t-none", "k-none"}, {"abc", "", ""}, {"Straße", "t2", ""}};
  c.DeviceID = "STRASSE";  // full case folding is not simple folding: a new device
  c.DeviceTarget = "t3";
  c.Normalize();
  ASSERT_EQ(3u, c.KnownDevices.size());
  EXPECT_EQ((KnownDevice{"abc", "t1", "k1"}), c.KnownDevices[0]);
  EXPECT_EQ((KnownDevice{"Straße", "t2", ""}), c.KnownDevices[1]);
  EXPECT_EQ((KnownDevice{"STRASSE", "t3", ""}), c.KnownDevices[2]);

  auto found = c.LookupKnownDevice(" ABC ");
  ASSERT_TRUE(found);
  EXPECT_EQ("t1", found->Target);
  EXPECT_FALSE(c.LookupKnownDevice(""));
  EXPECT_FALSE(c.LookupKnownDevice("abd"));

  c.RememberDevice("Abc", "t9", " ");  // newest spelling, blank token keeps the old one
  // The merge happens in place, so the entry stays first in the list.
  EXPECT_EQ((KnownDevice{"Abc", "t9", "k1"}), c.KnownDevices[0]);
}

TEST(RuntimeConfigRules, PairingAndProviderSetupFlag) {
  Config fresh;
  EXPECT_FALSE(fresh.ProviderSelectionSetupIsComplete());
  // The padded arguments are stored trimmed, and the device is added to the known ones in the same
  // call.
  fresh.SetActiveDevice(" gd-1 ", " http://glowdeck.local ", " tok ");
  ASSERT_TRUE(fresh.ProviderSelectionSetupComplete.has_value());
  EXPECT_FALSE(*fresh.ProviderSelectionSetupComplete);
  EXPECT_EQ("gd-1", fresh.DeviceID);
  EXPECT_EQ("tok", fresh.DeviceToken);
  EXPECT_EQ((std::vector<KnownDevice>{{"gd-1", "http://glowdeck.local", "tok"}}), fresh.KnownDevices);

  Config legacy;  // paired before the flag existed
  // No device id here: a target together with a token is enough to count as paired.
  legacy.DeviceTarget = "http://glowdeck.local";
  legacy.DeviceToken = "tok";
  EXPECT_TRUE(legacy.ProviderSelectionSetupIsComplete());
  EXPECT_TRUE(legacy.ProviderDisplayPredatesSetup());
  legacy.CableAutoBindDisabled = true;
  legacy.ConnectionModeChoiceRequired = true;
  // A device was already paired, so this is no first pairing and the flag stays absent. Both cable
  // and choice switches are cleared, since picking a device settles them.
  legacy.SetActiveDevice("gd-2", "", "");
  EXPECT_FALSE(legacy.ProviderSelectionSetupComplete.has_value());
  EXPECT_FALSE(legacy.CableAutoBindDisabled);
  EXPECT_FALSE(legacy.ConnectionModeChoiceRequired);

  Config done;
  done.SetProviderSelectionSetupComplete(true);
  // This is a first pairing too, but a flag that is already present is not overwritten.
  done.SetActiveDevice("gd-3", "", "");
  EXPECT_EQ(std::optional<bool>(true), done.ProviderSelectionSetupComplete);
  EXPECT_FALSE(done.ProviderDisplayPredatesSetup());
}

TEST(RuntimeConfigRules, ResetForgetsTargetOnlyDuringTransition) {
  Config base;
  base.ConnectionMode = "cable";
  base.Theme = "crt";
  base.SetActiveDevice("gd-1", "http://glowdeck.local", "tok");
  base.DeviceTransports = {"usb"};

  Config outside = base;
  // The connection mode is "cable", so no transition is pending: the active fields are cleared
  // while the known device keeps its target and token. Theme and mode are not part of the binding
  // and stay.
  outside.ResetDeviceBinding();
  EXPECT_EQ("", outside.DeviceID);
  EXPECT_EQ("", outside.DeviceToken);
  EXPECT_TRUE(outside.DeviceTransports.empty());
  EXPECT_TRUE(outside.CableAutoBindDisabled);
  EXPECT_TRUE(outside.ConnectionModeChoiceRequired);
  EXPECT_EQ("cable", outside.ConnectionMode);
  EXPECT_EQ("crt", outside.Theme);
  EXPECT_EQ((std::vector<KnownDevice>{{"gd-1", "http://glowdeck.local", "tok"}}), outside.KnownDevices);

  Config during = base;
  // Clearing the mode and disabling auto-bind, with the id already set, makes the transition
  // pending. The remembered entry then loses its target but keeps its token.
  during.ConnectionMode = "";
  during.CableAutoBindDisabled = true;
  ASSERT_TRUE(during.WiFiTransitionPending());
  during.ResetDeviceBinding();
  EXPECT_EQ((std::vector<KnownDevice>{{"gd-1", "", "tok"}}), during.KnownDevices);
}

TEST_F(RuntimeConfigTest, TokensAreSealedAndAWrongKeyLoadsThemAsAbsent) {
  Config c;
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-1");
  c.RememberDevice("gd-0", "http://old.local", "tok-secret-0");
  ASSERT_TRUE(Save(home_, c, key_.get()));
  EXPECT_EQ(std::string::npos, FileText().find("tok-secret"));

  dataprotect::KeyFileProtector other_user((base_ / "keys" / "bob.key").string());
  ASSERT_TRUE(other_user.Protect("x"));  // bob has a key of his own
  Config seen = LoadOK(&other_user);
  EXPECT_EQ("", seen.DeviceToken);
  EXPECT_EQ("gd-1", seen.DeviceID);
  for (const auto& d : seen.KnownDevices) {
    EXPECT_EQ("", d.DeviceToken) << d.DeviceID;
    // Only tokens are sealed, so ids and targets read normally under any key.
    EXPECT_FALSE(d.Target.empty()) << d.DeviceID;
  }
  // Loading under the wrong key wrote nothing back, so the right key still opens the token.
  EXPECT_EQ("tok-secret-1", LoadOK().DeviceToken);
}

TEST_F(RuntimeConfigTest, TamperedTokensLoadAsAbsent) {
  Config c;
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-1");
  ASSERT_TRUE(Save(home_, c, key_.get()));
  const std::string good = FileText();
  // First character after the prefix of the first sealed token. That is the active device's,
  // because deviceToken precedes knownDevices in the file.
  const size_t at = good.find(kSealPrefix) + kSealPrefix.size();

  struct Case {
    const char* name;
    std::string text;
  };
  std::string flipped = good;
  // Always swaps in a different letter that is still valid base64: an 'A' becomes 'B', anything
  // else becomes 'A'. The text therefore decodes, and the change has to be noticed when the token
  // is opened.
  flipped[at + 20] = flipped[at + 20] == 'A' ? 'B' : 'A';
  std::string bad_base64 = good;
  bad_base64.replace(at, 4, "!!!!");
  // Eight characters are two whole base64 groups, so the remainder keeps a valid length.
  std::string cut = good;
  cut.erase(at, 8);
  std::string empty = good;
  // Removes everything up to the closing quote, leaving the bare prefix.
  empty.erase(at, good.find('"', at) - at);
  const Case cases[] = {{"flipped", flipped}, {"not base64", bad_base64}, {"cut", cut}, {"empty", empty}};
  for (const auto& tc : cases) {
    WriteRootFile("config.json", tc.text, 0600);
    Config got = LoadOK();
    // The copy of the token in knownDevices is untouched, so this also shows that the active token
    // is not refilled from there.
    EXPECT_EQ("", got.DeviceToken) << tc.name;
    EXPECT_EQ("gd-1", got.DeviceID) << tc.name;
  }
}

TEST_F(RuntimeConfigTest, PlainTokensLoadAndAreSealedByTheNextSave) {
  WriteRootFile("config.json", R"({"deviceToken":" plain-tok-1 ","deviceId":"gd-1","deviceTarget":"http://glowdeck.local",
    "knownDevices":[{"deviceId":"gd-0","target":"http://old.local","deviceToken":"plain-tok-0"}]})");
  // The file lists only gd-0 as known; normalising adds gd-1 with its trimmed token, which is why
  // three sealed tokens are expected after the save.
  Config plain = LoadOK();
  EXPECT_EQ("plain-tok-1", plain.DeviceToken);
  ASSERT_TRUE(plain.LookupKnownDevice("gd-0"));
  EXPECT_EQ("plain-tok-0", plain.LookupKnownDevice("gd-0")->DeviceToken);

  ASSERT_TRUE(Save(home_, plain, key_.get()));
  EXPECT_EQ(std::string::npos, FileText().find("plain-tok"));
  const std::string masked = MaskSealed(FileText());
  size_t sealed = 0;
  // The text is only read here, so each search must start one past the last hit to move on.
  for (size_t at = masked.find("<sealed>"); at != std::string::npos; at = masked.find("<sealed>", at + 1)) ++sealed;
  EXPECT_EQ(3u, sealed);  // the active device and both known devices
  EXPECT_EQ(plain, LoadOK());
}

TEST_F(RuntimeConfigTest, FailingProtectorFailsTheSaveAndKeepsTheOldFile) {
  Config c;
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-1");
  ASSERT_TRUE(Save(home_, c, key_.get()));
  const std::string before = FileText();

  FailingProtector failing;
  c.Theme = "mini";
  auto st = Save(home_, c, &failing);
  ASSERT_FALSE(st);
  // Each layer puts its own context in front, so the text reads from the failed operation inwards
  // to the cause.
  EXPECT_EQ("marshal runtime config: protect device token: key store offline", st.error().Message());
  // Sealing happens before config.json is replaced, so its failure leaves the old bytes in place
  // and no temporary file behind.
  EXPECT_EQ(before, FileText());
  EXPECT_EQ(std::vector<std::string>{"config.json"}, RootEntries());

  // Failing to read the key is no "absent" token: loading fails, nothing is lost.
  auto loaded = Load(home_, &failing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ("read runtime config: unprotect device token: key store offline", loaded.error().Message());

  // Without tokens nothing needs sealing.
  ASSERT_TRUE(Save(home_, Config{.Theme = "mini"}, &failing));
}

// Counts the tokens it is asked to open.
class CountingProtector final : public dataprotect::DataProtector {
 public:
  // Keeps only a reference, so the inner protector must outlive this object.
  explicit CountingProtector(const dataprotect::DataProtector& inner) : inner_(inner) {}
  Result<std::string> Protect(std::string_view plain) const override { return inner_.Protect(plain); }
  Result<std::optional<std::string>> Unprotect(std::string_view blob) const override {
    ++opened;
    return inner_.Unprotect(blob);
  }
  // Mutable because Unprotect is const. A plain int is enough, as each loader here is used from
  // one thread.
  mutable int opened = 0;

 private:
  const dataprotect::DataProtector& inner_;
};

TEST_F(RuntimeConfigTest, CachedLoaderOpensTokensAgainOnlyWhenTheFileOrTheKeyChanged) {
  Config c;
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-1");
  c.RememberDevice("gd-0", "http://old.local", "tok-secret-0");
  ASSERT_TRUE(Save(home_, c, key_.get()));
  CountingProtector counting(*key_);
  // The loader gets the same key file that key_ uses; otherwise the key changes below would go
  // unseen.
  CachedLoader loader(&counting, key_->key_path());
  auto load = [&] {
    auto r = loader.Load(home_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Config{};
  };

  const Config first = load();
  EXPECT_EQ("tok-secret-1", first.DeviceToken);
  const int per_load = counting.opened;
  EXPECT_EQ(3, per_load);  // the active device, remembered twice
  EXPECT_EQ(first, load());
  EXPECT_EQ(first, load());
  EXPECT_EQ(per_load, counting.opened) << "an unchanged file and key are not opened again";

  // Saved again (other bytes, same key): read afresh.
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-2");
  ASSERT_TRUE(Save(home_, c, key_.get()));
  EXPECT_EQ("tok-secret-2", load().DeviceToken);
  // Running total: 3 for the first load and 3 for the changed file, so 6. The repeated load after
  // it adds nothing.
  EXPECT_EQ(2 * per_load, counting.opened);
  EXPECT_EQ("tok-secret-2", load().DeviceToken);
  EXPECT_EQ(2 * per_load, counting.opened);

  // A new key in place of the old one, file unchanged: the tokens sealed
  // under the old key no longer open.
  ASSERT_EQ(0, ::unlink(key_->key_path().c_str()));
  // Protect creates a new key where the old one was removed, while config.json keeps its bytes.
  ASSERT_TRUE(key_->Protect("x"));
  EXPECT_EQ("", load().DeviceToken);
  EXPECT_EQ(3 * per_load, counting.opened);
  // A key gone altogether is a change too.
  ASSERT_EQ(0, ::unlink(key_->key_path().c_str()));
  // A missing key makes the tokens absent rather than failing the load; the total is now 4 times
  // 3, that is 12.
  EXPECT_EQ("", load().DeviceToken);
  EXPECT_EQ(4 * per_load, counting.opened);

  // As Load: a missing file is an empty record.
  ASSERT_EQ(0, ::unlink(ConfigFile().c_str()));
  EXPECT_EQ(Config{}, load());

  // A key file that cannot be looked at (here its folder is a file) may
  // have changed unseen: nothing is taken from the cache.
  ASSERT_TRUE(Save(home_, c, key_.get()));
  ASSERT_TRUE(WriteFilePlain((base_ / "not-a-dir").string(), "x", 0600));
  CountingProtector blind(*key_);
  CachedLoader unstamped(&blind, (base_ / "not-a-dir" / "alice.key").string());
  for (int i = 0; i < 2; ++i) {
    auto r = unstamped.Load(home_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ("tok-secret-2", r->DeviceToken);
  }
  // Two loads of three tokens each give 6: without a stamp for the key, even an unchanged file is
  // opened in full every time.
  EXPECT_EQ(2 * per_load, blind.opened);
}

// The stamp a reader compares instead of reading the file again: every
// save changes it, even with the same bytes; reading leaves it alone.
TEST_F(RuntimeConfigTest, FileStampChangesWithEverySaveAndNothingElse) {
  // Neither file exists yet, and still the stamp is not empty: "missing" is a state that can be
  // compared, while "" means that nothing can be told.
  const std::string none = ConfigFileStamp(home_);
  EXPECT_NE("", none);
  Config c;
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-1");
  // Saved with the default protector, because the stamp covers the default key file of the home
  // and not the fixture's key_.
  ASSERT_TRUE(Save(home_, c));
  const std::string first = ConfigFileStamp(home_);
  EXPECT_NE(none, first);
  EXPECT_TRUE(Load(home_));
  EXPECT_EQ(first, ConfigFileStamp(home_));
  ASSERT_TRUE(Save(home_, c));
  const std::string second = ConfigFileStamp(home_);
  EXPECT_NE(first, second);
  // A new key under the same file opens its tokens differently.
  ASSERT_EQ(0, ::unlink(dataprotect::DefaultKeyPath(home_).c_str()));
  EXPECT_NE(second, ConfigFileStamp(home_));
  EXPECT_EQ("", ConfigFileStamp(" "));
}

TEST_F(RuntimeConfigTest, DefaultProtectorKeepsItsKeyOutsideTheRuntimeRoot) {
  Config c;
  c.SetActiveDevice("gd-1", "http://glowdeck.local", "tok-secret-1");
  ASSERT_TRUE(Save(home_, c));
  const std::string key = dataprotect::DefaultKeyPath(home_);
  EXPECT_TRUE(fs::exists(key)) << key;
  // The added slash keeps a sibling folder whose name merely starts like the root from matching.
  EXPECT_FALSE(key.starts_with(Root() + "/"));
  EXPECT_TRUE(key.starts_with(home_ + "/"));
  auto loaded = Load(home_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ("tok-secret-1", loaded->DeviceToken);
}

TEST_F(RuntimeConfigTest, LoadReadsLenientlyAndReportsBadFiles) {
  EXPECT_EQ(Config{}, LoadOK());  // missing
  // Zero bytes count as an empty record, whereas a file with only a line feed or spaces, further
  // down, is a parse error.
  WriteRootFile("config.json", "");
  EXPECT_EQ(Config{}, LoadOK());

  // Member names match without regard to case, an unknown member is skipped with its whole value,
  // and null leaves the theme empty.
  WriteRootFile("config.json", R"({"DeviceID":" gd-1 ","CONNECTIONMODE":"Cable","unknown":{"x":1},"theme":null})");
  Config c = LoadOK();
  EXPECT_EQ("gd-1", c.DeviceID);
  EXPECT_EQ("cable", c.ConnectionMode);
  EXPECT_EQ((std::vector<KnownDevice>{{"gd-1", "", ""}}), c.KnownDevices);

  struct Case {
    const char* text;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"\n", "parse runtime config: "},
      {"   ", "parse runtime config: "},
      {R"({"deviceId":5})", "parse runtime config: json: cannot unmarshal number into field deviceId"},
      {R"({"knownDevices":{}})", "parse runtime config: json: cannot unmarshal object into field knownDevices"},
      {R"({"providerSelectionSetupComplete":"yes"})", "parse runtime config: json: cannot unmarshal string"},
      {"[]", "parse runtime config: json: cannot unmarshal array"},
  };
  for (const auto& tc : cases) {
    WriteRootFile("config.json", tc.text);
    auto r = Load(home_, key_.get());
    ASSERT_FALSE(r) << tc.text;
    EXPECT_TRUE(r.error().Message().starts_with(tc.want_prefix)) << r.error().Message();
  }
  // Nesting no stack could recurse through reads as a bad file too.
  for (const std::string& deep : {std::string(1 << 20, '['), std::string(300000, '[') + std::string(300000, ']')}) {
    // The first text is about a million brackets never closed. The second is balanced and so
    // well-formed JSON, which means only the depth limit can refuse it.
    WriteRootFile("config.json", deep);
    auto r = Load(home_, key_.get());
    ASSERT_FALSE(r);
    EXPECT_EQ("parse runtime config: invalid character '[' exceeded max depth", r.error().Message());
  }

  fs::remove(ConfigFile());
  // A folder in place of the file is neither missing nor empty, so it must be reported instead of
  // loading as an empty record.
  fs::create_directories(ConfigFile());
  auto r = Load(home_, key_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ("read runtime config: read " + ConfigFile() + ": is a directory", r.error().Message());
}

TEST_F(RuntimeConfigTest, BlankHomeIsAnError) {
  // The home is trimmed before the check, so two spaces fail just like "". ConfigPath differs:
  // there a blank home means the real one.
  for (std::string home : {"", "  "}) {
    EXPECT_EQ("home directory is empty", Load(home).error().Message());
    EXPECT_EQ("home directory is empty", Save(home, Config{}).error().Message());
    EXPECT_EQ("home directory is empty", RestrictPermissions(home).error().Message());
    EXPECT_EQ("home directory is empty", RecoverPendingDeviceSelection(home).error().Message());
    EXPECT_EQ("home directory is empty", CommitDeviceSelection(home).error().Message());
  }
}

TEST_F(RuntimeConfigTest, SaveTightensModesAndCleansUpAFailedRename) {
  WriteRootFile("config.json", "{}", 0644);
  ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
  ASSERT_TRUE(Save(home_, Config{.Theme = "crt"}, key_.get()));
  EXPECT_EQ(0600u, Mode(ConfigFile()));
  EXPECT_EQ(0700u, Mode(Root()));

  // config.json replaced by a non-empty folder: the rename cannot succeed.
  fs::remove(ConfigFile());
  // A file cannot be renamed over a folder. The inner folder serves to show afterwards that the
  // failed save left the target alone.
  fs::create_directories(fs::path(ConfigFile()) / "inside");
  auto st = Save(home_, Config{.Theme = "mini"}, key_.get());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("replace runtime config: rename " + ConfigFile() + ": "))
      << st.error().Message();
  // The temporary file is removed when the rename fails, so only the folder named config.json is
  // listed.
  EXPECT_EQ(std::vector<std::string>{"config.json"}, RootEntries());
  EXPECT_TRUE(fs::exists(fs::path(ConfigFile()) / "inside"));

  // The folder cannot be made.
  const std::string blocked = (base_ / "blocked").string();
  ASSERT_TRUE(WriteFilePlain(blocked, "x"));
  // The parent is a regular file, so no folder can be created below it and the save ends before
  // writing anything.
  auto made = Save(blocked + "/sub", Config{}, key_.get());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Message().starts_with("create config dir: ")) << made.error().Message();
}

TEST_F(RuntimeConfigTest, SaveRemovesATemporaryLeftByAKilledSave) {
  // Broken off in the middle of a value, as when the writing process is killed.
  WriteRootFile("config.json.tmp-1765000000000000000", "{\"theme\":", 0600);
  // Dated five minutes back, so it cannot pass for the temporary file of a save going on now.
  fs::last_write_time(Root() + "/config.json.tmp-1765000000000000000",
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(Save(home_, Config{.Theme = "crt"}, key_.get()));
  EXPECT_EQ(std::vector<std::string>{"config.json"}, RootEntries());
}

TEST_F(RuntimeConfigTest, LoadRestrictsRootConfigJournalAndBackupsOnce) {
  for (const char* name : {"config.json", "device-selection-pending.json", "config.before-upgrade.json",
                           "config.backup-2026.json", "config.json.backup-1", "config.json.bak", "timeline.json"}) {
    // Every file starts out readable by others and holds valid JSON, since the Load below also has
    // to parse config.json.
    WriteRootFile(name, "{}", 0644);
  }
  ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
  ASSERT_TRUE(Load(home_, key_.get()));
  EXPECT_EQ(0700u, Mode(Root()));
  for (const char* name : {"config.json", "device-selection-pending.json", "config.before-upgrade.json",
                           "config.backup-2026.json", "config.json.backup-1"}) {
    EXPECT_EQ(0600u, Mode(Root() + "/" + name)) << name;
  }
  // Lacks the "backup-" that the closest pattern, "config.json.backup-*", asks for, so its mode is
  // left alone.
  EXPECT_EQ(0644u, Mode(Root() + "/config.json.bak"));
  EXPECT_EQ(0644u, Mode(Root() + "/timeline.json"));

  // Done once per process and root.
  ASSERT_EQ(0, ::chmod((Root() + "/config.before-upgrade.json").c_str(), 0644));
  ASSERT_TRUE(RestrictPermissions(home_));
  EXPECT_EQ(0644u, Mode(Root() + "/config.before-upgrade.json"));
}

TEST_F(RuntimeConfigTest, PendingDeviceSelectionIsAppliedOnce) {
  auto none = RecoverPendingDeviceSelection(home_, key_.get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(CommitDeviceSelection(home_));

  // An older selection, to show that the journal takes the place of the stored record.
  WriteRootFile("config.json", R"({"deviceId":"gd-old"})");
  WriteRootFile("device-selection-pending.json",
                R"({"connectionMode":"wifi","deviceTarget":"http://glowdeck.local","deviceToken":"tok-journal","deviceId":"gd-new"})");
  auto applied = RecoverPendingDeviceSelection(home_, key_.get());
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(fs::exists(DeviceSelectionJournalPath(home_)));
  // The journal held a plain token; applying it goes through Save, which seals it.
  EXPECT_EQ(std::string::npos, FileText().find("tok-journal"));
  Config c = LoadOK();
  EXPECT_EQ("gd-new", c.DeviceID);
  EXPECT_EQ("tok-journal", c.DeviceToken);
  EXPECT_FALSE(*RecoverPendingDeviceSelection(home_, key_.get()));

  WriteRootFile("device-selection-pending.json", "{");
  auto bad = RecoverPendingDeviceSelection(home_, key_.get());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse device selection journal: ")) << bad.error().Message();
  // An unreadable journal is kept, and config.json still holds the previous selection.
  EXPECT_TRUE(fs::exists(DeviceSelectionJournalPath(home_)));
  EXPECT_EQ("gd-new", LoadOK().DeviceID);

  FailingProtector failing;
  WriteRootFile("device-selection-pending.json", R"({"deviceId":"gd-x","deviceToken":"tok"})");
  auto unsaved = RecoverPendingDeviceSelection(home_, &failing);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ("restore device selection config: marshal runtime config: protect device token: key store offline",
            unsaved.error().Message());
  // The journal is deleted only after the save has succeeded, so a failed save can be tried again
  // from it.
  EXPECT_TRUE(fs::exists(DeviceSelectionJournalPath(home_)));
}

TEST_F(RuntimeConfigTest, ConfigLockSerialisesOnePathOnly) {
  // nullptr becomes an empty function: nothing runs and the result is success.
  EXPECT_TRUE(WithConfigLock(home_, nullptr));
  auto st = WithConfigLock(home_, [] { return Status(Fail(NewError("inner failure"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ("inner failure", st.error().Message());

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(WithConfigLock(" " + home_ + " ", [&] {
        // fetch_add returns the earlier count, so anything but 0 means the other thread is inside
        // the lock as well. The yield that follows gives it a chance to get in if the lock did not
        // hold.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Ok();
      }));
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);

  // An exception leaves the lock free; another home's lock is independent.
  EXPECT_THROW((void)WithConfigLock(home_, []() -> Status { throw std::runtime_error("boom"); }), std::runtime_error);
  // held tells the main thread that the lock is really taken before it tries the others; release
  // lets the holder leave.
  std::promise<void> held, release;
  std::thread holder([&] {
    (void)WithConfigLock(home_, [&] {
      held.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  held.get_future().wait();
  auto other = std::async(std::launch::async, [&] { return WithConfigLock(home_ + "-other", [] { return Ok(); }); });
  // Ten seconds is only an upper bound for a slow machine; the call does not wait for the holder.
  EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
  auto same = std::async(std::launch::async, [&] { return WithConfigLock(home_, [] { return Ok(); }); });
  // Must still be waiting after 50 ms. The holder cannot leave before release is set, so a slow
  // machine cannot make this check fail.
  EXPECT_EQ(std::future_status::timeout, same.wait_for(std::chrono::milliseconds(50)));
  // Has to come before the join, because the holder waits for it while keeping the lock.
  release.set_value();
  holder.join();
  EXPECT_TRUE(same.get());
}

}  // namespace
}  // namespace glowdeck::runtimeconfig
