/*
 * Exercises the settings file code against real files in a temporary folder, with the environment
 * variables that lead to it pointed there for each test. Most rewrite tests pass in a stub
 * protector whose output is readable, so the expected bytes can be written out; two go through the
 * user's real data protector instead. Checks usually come in pairs: the exact content or error
 * message, and that no temporary file stays behind. The last tests bring in a competing writer,
 * first simulated inside a callback and then as a fake command line tool run from two threads.
 */
#include "tallymeter/settings_file.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "childproc/childproc.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "tallymeter/command_line.hpp"
#include "testing/fake_tallymeter/fake_tallymeter.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::tallymeter {
namespace {

namespace fs = std::filesystem;

std::string B64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. "sealed:{}" has 9 bytes, so the buffer is 13 long and n is 12.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnB64(std::string_view in) {
  std::string out(3 * in.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" yields n = 3, and taking off 2 leaves the
  // single byte "A".
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A protector double: "sealed:" + plain.
Result<std::string> StubProtect(std::string_view plain) { return "sealed:" + std::string(plain); }
// Rejects anything StubProtect did not make, the empty string included, which gives tests a
// predictable unprotect error.
Result<std::string> StubUnprotect(std::string_view blob) {
  if (!blob.starts_with("sealed:")) return Fail(NewError("not sealed"));
  return std::string(blob.substr(7));
}

// Gives each test its own root folder. The settings folder is not created here, so a test starts
// without one unless it calls WriteSettings or EnsureConfig.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ::unsetenv("TALLYMETER_CONFIG");
    // Spelled out by hand rather than taken from SettingsPath, so that the first test can compare
    // the two.
    dir_ = root_ + "/config/Tallymeter";
    path_ = dir_ + "/settings.json";
  }
  void TearDown() override {
    std::error_code ec;
    // Some tests never create the folder, or put a file in its parent's place; the error code
    // overload keeps that from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);  // so the folder can be removed
  }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not
  // the calling test.
  void WriteSettings(std::string_view content) {
    ASSERT_TRUE(MakeDirs(dir_, 0700).has_value());
    ASSERT_TRUE(WriteFilePlain(path_, content).has_value());
  }
  // The placeholder makes a vanished file show up as a plain mismatch in comparisons.
  std::string Settings() { return ReadFile(path_).value_or("<missing>"); }
  // Names in the settings folder other than settings.json.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      if (e.path().filename() != "settings.json") out.push_back(e.path().filename());
    }
    return out;
  }

  glowdeck::testing::TempDir tmp_{"gd-settings"};
  std::string root_, dir_, path_;
};

TEST_F(SettingsFileTest, BootstrapCreatesFolderAndExactFile) {
  EXPECT_EQ(path_, SettingsPath());
  ConfigBootstrap boot = EnsureConfig();
  ASSERT_FALSE(boot.err.has_value()) << boot.err->Message();
  EXPECT_EQ(path_, boot.path);
  EXPECT_EQ("{\"enabled_providers\":[]}\n", Settings());
  // The size guards the final newline as well: 24 characters of JSON plus one.
  EXPECT_EQ(25u, Settings().size());
  struct stat st;
  ASSERT_EQ(0, ::stat(dir_.c_str(), &st));
  // The mask removes the file type bits, leaving the permissions to compare.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SettingsFileTest, BootstrapLeavesAnExistingFileByteIdentical) {
  // Deliberately not JSON: the bootstrap must not parse or repair what it finds. Its link fails
  // with EEXIST, which counts as success.
  const std::string odd = "\xEF\xBB\xBF not json {{\n";
  WriteSettings(odd);
  for (int i = 0; i < 3; ++i) {
    ConfigBootstrap boot = EnsureConfig();
    ASSERT_FALSE(boot.err.has_value());
  }
  EXPECT_EQ(odd, Settings());
  EXPECT_TRUE(Leftovers().empty());
}

// Each thread stages its own temporary and tries to link it to the same name. One link creates the
// file, the others get EEXIST, and all must report success.
TEST_F(SettingsFileTest, ConcurrentBootstrapsAgreeOnOneFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (EnsureConfig().err) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(std::string(kBootstrapSettings), Settings());
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SettingsFileTest, NoConfigFolderMeansNoPath) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With both variables unset, the home folder could still come from the password database, so
  // that lookup is made to return nothing.
  auto previous = runtimepaths::detail::SwapPasswdHomeLookup([] { return std::string(); });
  ConfigBootstrap boot = EnsureConfig();
  // Restored before the checks, because a failing ASSERT would return early and leave the
  // replacement in place for later tests.
  runtimepaths::detail::SwapPasswdHomeLookup(previous);
  EXPECT_EQ("", boot.path);
  ASSERT_TRUE(boot.err.has_value());
  EXPECT_EQ("APPDATA is not set", boot.err->Message());
}

TEST_F(SettingsFileTest, BlockedFolderCreation) {
  // A regular file named "config" makes it impossible to create the Tallymeter folder beneath it.
  ASSERT_TRUE(WriteFilePlain(root_ + "/config", "a file where the folder belongs").has_value());
  ConfigBootstrap boot = EnsureConfig();
  EXPECT_EQ("", boot.path);
  ASSERT_TRUE(boot.err.has_value());
  EXPECT_TRUE(boot.err->Message().starts_with("create Tallymeter config directory: ")) << boot.err->Message();
}

// Runs body in a child process as an unprivileged user when the tests run as
// root (root writes anywhere), so permission bits are honoured.
template <class Body>
void AsUnprivileged(Body body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  // The group is dropped before the user, since setgid would no longer be permitted afterwards.
  // Failed expectations in the child do not reach the parent, so they travel as the exit code: 1
  // for a failed check, 2 when the privileges could not be dropped.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsFileTest, ReadOnlyFolderIsNotWritable) {
  WriteSettings("{}");
  // Execute permission for group and others lets the unprivileged user walk down to the settings
  // folder, so that the failure comes from creating a file there and not from reaching it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root_ + "/config", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The owner loses write permission too, which covers a run where the tests' own user is not
  // root.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  const std::string dir = dir_, path = path_;
  AsUnprivileged([&] {
    ConfigBootstrap boot = EnsureConfig();
    EXPECT_EQ(path, boot.path);
    ASSERT_TRUE(boot.err.has_value());
    const std::string want = "Tallymeter config directory is not writable: open " + dir + "/.glowdeck-write-check-";
    // The name ends in random digits, so only the text before and after them is compared.
    EXPECT_TRUE(boot.err->Message().starts_with(want)) << boot.err->Message();
    EXPECT_TRUE(boot.err->Message().ends_with(": permission denied")) << boot.err->Message();
  });
}

TEST_F(SettingsFileTest, PlainRewrites) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"sorted and compacted", "{\"b\": 1, \"a\": [1, 2 ,3]}",
       R"({"a":[1,2,3],"b":1,"claude_allow_reading_claude_code_credentials":true})"},
      {"byte order mark and blank lines", "\xEF\xBB\xBF\n\n  {\"enabled_providers\": [\"codex\"]}\n\n",
       R"({"claude_allow_reading_claude_code_credentials":true,"enabled_providers":["codex"]})"},
      {"flag false", R"({"claude_allow_reading_claude_code_credentials": false})",
       R"({"claude_allow_reading_claude_code_credentials":true})"},
      {"flag already true", R"({"claude_allow_reading_claude_code_credentials":true})",
       R"({"claude_allow_reading_claude_code_credentials":true})"},
      {"other format text", R"({"format":"v2","x":"<tag>"})",
       R"({"claude_allow_reading_claude_code_credentials":true,"format":"v2","x":"\u003ctag\u003e"})"},
      {"numeric format", R"({"format":7})", R"({"claude_allow_reading_claude_code_credentials":true,"format":7})"},
      {"tricky strings and nesting", R"({"z\u00e9": "x}y,", "a\"b" : {"d": [1, "]\"", {}]}, "c": null})",
       R"({"a\"b":{"d":[1,"]\"",{}]},"c":null,"claude_allow_reading_claude_code_credentials":true,"zé":"x}y,"})"},
      {"repeated member keeps the last", R"({"a":1,"a":{"z" : 2}})",
       R"({"a":{"z":2},"claude_allow_reading_claude_code_credentials":true})"},
      {"invalid UTF-8 in an untouched member", "{\"label\": [\"caf\xE9\", \"\xFF<\"], \"a\":1}",
       "{\"a\":1,\"claude_allow_reading_claude_code_credentials\":true,\"label\":[\"caf\xE9\",\"\xFF\\u003c\"]}"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.before);
    auto s = RewriteSettingsFile(path_, StubUnprotect, StubProtect);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    EXPECT_EQ(c.after, Settings()) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
  }
}

TEST_F(SettingsFileTest, RewriteRemovesATemporaryLeftByAKilledOne) {
  WriteSettings("{}");
  // Half-written JSON under the prefix that rewrites use, as a process killed in mid-write would
  // leave it.
  ASSERT_TRUE(WriteFilePlain(dir_ + "/.glowdeck-settings-4242", "{\"a\""));
  // Dated five minutes back so that it looks like the remains of an earlier run and not a file in
  // use.
  fs::last_write_time(dir_ + "/.glowdeck-settings-4242", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(RewriteSettingsFile(path_, StubUnprotect, StubProtect));
  EXPECT_TRUE(Leftovers().empty());
}

// The cases follow the order of the steps: the outer object, the payload member, base64,
// unprotect, then the inner object. The prefix of each message shows which step refused.
TEST_F(SettingsFileTest, RefusedContentLeavesTheFileAlone) {
  struct Case {
    std::string before;
    std::string error;
  } cases[] = {
      {"null", "Tallymeter settings are empty"},
      {"[1,2]", "parse Tallymeter settings: json: cannot unmarshal array into a settings object"},
      {R"({"format":"tallymeter.secure-file"})", "parse Tallymeter settings payload: unexpected end of JSON input"},
      {R"({"format":"tallymeter.secure-file","payload":"!!!!"})",
       "decode Tallymeter settings payload: illegal base64 data at input byte 0"},
      {R"({"format":"tallymeter.secure-file","payload":""})", "unprotect Tallymeter settings: not sealed"},
      {R"({"format":"tallymeter.secure-file","payload":")" + B64("sealed:[1]") + "\"}",
       "parse protected Tallymeter settings: json: cannot unmarshal array into a settings object"},
      {R"({"format":"tallymeter.secure-file","payload":")" + B64("sealed:null") + "\"}",
       "Tallymeter settings are empty"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.before);
    auto s = RewriteSettingsFile(path_, StubUnprotect, StubProtect);
    ASSERT_FALSE(s.has_value()) << c.before;
    EXPECT_EQ(c.error, s.error().Message()) << c.before;
    EXPECT_EQ(c.before, Settings());
    EXPECT_TRUE(Leftovers().empty());
  }
  // Fails at the last step before a temporary is made, after the flag has already been set in
  // memory. The file must still hold the old sealed content.
  auto failing_protect = [](std::string_view) -> Result<std::string> { return Fail(NewError("no key")); };
  const std::string sealed = R"({"format":"tallymeter.secure-file","payload":")" + B64("sealed:{}") + "\"}";
  WriteSettings(sealed);
  auto s = RewriteSettingsFile(path_, StubUnprotect, failing_protect);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ("protect Tallymeter settings: no key", s.error().Message());
  EXPECT_EQ(sealed, Settings());
}

TEST_F(SettingsFileTest, ProtectedFormThroughTheUserKey) {
  // Sealed with the same function the grant uses, and the environment stays the same in between,
  // so the key fits.
  auto inner = DataProtect(R"({"enabled_providers":["claude"],"token":"s3cret"})");
  ASSERT_TRUE(inner.has_value()) << inner.error().Message();
  WriteSettings(R"({"version":3,"format":"tallymeter.secure-file","payload":")" + B64(*inner) + "\"}");

  auto s = GrantClaudeCredentials();
  ASSERT_TRUE(s.has_value()) << s.error().Message();

  auto outer = ParseJSON(Settings());
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(3, (*outer)["version"]);
  EXPECT_EQ("tallymeter.secure-file", (*outer)["format"]);
  // The flag belongs in the inner object; in the outer one it would sit beside the payload instead
  // of among the settings.
  EXPECT_EQ(nullptr, FindMember(*outer, kClaudeCredentialsFlag));
  // The token was only ever inside the payload, so finding it in the file would mean the inner
  // object was written unprotected.
  EXPECT_EQ(std::string::npos, Settings().find("s3cret"));
  auto plain = DataUnprotect(UnB64((*outer)["payload"].get<std::string>()));
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(R"({"claude_allow_reading_claude_code_credentials":true,"enabled_providers":["claude"],"token":"s3cret"})",
            *plain);
}

TEST_F(SettingsFileTest, ProtectedPayloadThatDoesNotOpen) {
  // Valid base64, so decoding succeeds and the failure comes from the protector. Only the start of
  // the message is compared, as the rest depends on how the protector refuses.
  WriteSettings(R"({"format":"tallymeter.secure-file","payload":")" + B64("sealed by someone else") + "\"}");
  auto s = GrantClaudeCredentials();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("unprotect Tallymeter settings: DPAPI unprotect: ")) << s.error().Message();

  WriteSettings(R"({"format":"tallymeter.secure-file","payload":""})");
  s = GrantClaudeCredentials();
  ASSERT_FALSE(s.has_value());
  // An empty payload is turned down before any key is looked up, so this message is fixed and can
  // be compared whole.
  EXPECT_EQ("unprotect Tallymeter settings: DPAPI unprotect: empty payload", s.error().Message());
}

// The unprotect callback runs after the file was read and before it is compared again, which makes
// it the place to slip in a foreign write without any timing.
TEST_F(SettingsFileTest, ChangeWrittenDuringTheRewriteIsKept) {
  auto sealed_file = [](std::string_view inner) {
    return R"({"format":"tallymeter.secure-file","payload":")" + B64("sealed:" + std::string(inner)) + "\"}";
  };
  WriteSettings(sealed_file(R"({"enabled_providers":["codex","claude"]})"));
  // The tool disables codex while the companion is between its read and its
  // replace.
  int calls = 0;
  const std::string path = path_;
  auto racing_unprotect = [&](std::string_view blob) -> Result<std::string> {
    // Only the first call writes. The first attempt then sees different content and starts over,
    // and the second finds the file unchanged and replaces it.
    if (calls++ == 0) {
      if (!WriteFilePlain(path, sealed_file(R"({"enabled_providers":["claude"]})"))) std::abort();
    }
    return StubUnprotect(blob);
  };
  auto s = RewriteSettingsFile(path_, racing_unprotect, StubProtect);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // One unprotect per attempt: the first on the old payload, the second on the one written
  // meanwhile.
  EXPECT_EQ(2, calls);
  auto outer = ParseJSON(Settings());
  ASSERT_TRUE(outer.has_value());
  // Only "claude" is left: a result built from the first read would have brought "codex" back.
  EXPECT_EQ("sealed:{\"claude_allow_reading_claude_code_credentials\":true,\"enabled_providers\":[\"claude\"]}",
            UnB64((*outer)["payload"].get<std::string>()));
  EXPECT_TRUE(Leftovers().empty());
}

// An enable of "claude" (credential grant, then the tool's enable) and a
// disable of "codex" racing each other both keep their change.
TEST_F(SettingsFileTest, ConcurrentEnableAndDisableKeepBothChanges) {
  const std::string scenario = root_ + "/scenario.json";
  ASSERT_TRUE(glowdeck::testing::FakeTallymeterScenario().WriteTo(scenario).has_value());
  ::setenv(::glowdeck::testing::kFakeTallymeterScenarioEnv, scenario.c_str(), 1);
  const std::string cli = ::glowdeck::testing::FakeTallymeterPath();

  // Returns the error text, or an empty string on success, so the threads can hand their result to
  // the main thread for checking.
  auto switch_provider = [&](bool enable, const std::string& id) {
    // Held over both the grant and the command. Otherwise one side could read the file, the other
    // replace it, and the first then write its older copy back, losing the flag or a provider
    // change.
    std::lock_guard lock(ProviderSwitchingLock());
    if (enable && id == "claude") {
      if (auto s = GrantClaudeCredentials(); !s) return s.error().Message();
    }
    CommandOutcome run = RunUsageCommand(Context::Background(), std::chrono::seconds(20), cli,
                                         {"config", enable ? "enable" : "disable", id});
    return run.err ? run.err->Message() : std::string();
  };
  // Either thread may get the lock first, so the race is repeated from the same starting file.
  // Both orders must end in the same state.
  for (int round = 0; round < 10; ++round) {
    WriteSettings(R"({"enabled_providers":["codex"],"theme":"dark"})");
    // One string per thread, read only after both joins, so they need no lock.
    std::string enable_err, disable_err;
    std::thread enabler([&] { enable_err = switch_provider(true, "claude"); });
    std::thread disabler([&] { disable_err = switch_provider(false, "codex"); });
    enabler.join();
    disabler.join();
    ASSERT_EQ("", enable_err);
    ASSERT_EQ("", disable_err);
    auto j = ParseJSON(Settings());
    ASSERT_TRUE(j.has_value()) << Settings();
    // Holds only if both changes survived: "claude" added and "codex" removed.
    EXPECT_EQ(Json::array({"claude"}), (*j)["enabled_providers"]) << "round " << round << ": " << Settings();
    EXPECT_EQ(true, (*j)[kClaudeCredentialsFlag]) << "round " << round;
    EXPECT_EQ("dark", (*j)["theme"]);
  }
}

}  // namespace
}  // namespace glowdeck::tallymeter
