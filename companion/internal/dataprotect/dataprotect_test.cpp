/*
 * Runs the protector against real key files in a temporary folder, checking both what callers see
 * and what is left on disk. The fixture gives each test its own folder and turns the three
 * outcomes of Unprotect into plain strings, so a case table can compare them directly. One test
 * forks real processes to race for the first key, and the last one changes HOME and XDG_DATA_HOME
 * under guards that put the old values back.
 */
#include "dataprotect/dataprotect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::dataprotect {
namespace {

namespace fs = std::filesystem;

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  std::string KeyPath(const std::string& user = "alice") const {
    return (dir_ / user / "tallymeter-display" / "keys" / "data-protection.key").string();
  }

  // Gives the opened text, a marker for absent, or the message after an error prefix, so a failed
  // read of the key cannot pass for an absent secret.
  static std::string Open(const DataProtector& p, std::string_view blob) {
    auto r = p.Unprotect(blob);
    if (!r) return "error: " + r.error().Message();
    return r->has_value() ? **r : "<absent>";
  }

  glowdeck::testing::TempDir tmp_{"gd-dataprotect"};
  fs::path dir_;
};

// Drops the file type bits but keeps setuid, setgid and sticky along with the permissions, so an
// unexpected special bit fails the comparison too.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

TEST_F(DataProtectTest, RoundTripCreatesPrivateKeyOnceAndHidesPlainText) {
  KeyFileProtector p(KeyPath());
  const std::string secret = "tok-7f3a9c";
  auto blob = p.Protect(secret);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_TRUE(HasProtectedMagic(*blob));
  EXPECT_EQ(std::string::npos, blob->find(secret));
  EXPECT_EQ(secret, Open(p, *blob));

  EXPECT_EQ(0600u, Mode(KeyPath()));
  EXPECT_EQ(0700u, Mode(fs::path(KeyPath()).parent_path().string()));
  EXPECT_EQ(32u, fs::file_size(KeyPath()));
  auto key_before = ReadFile(KeyPath());

  // Later seals reuse the key, use fresh nonces, and an empty secret works.
  auto again = p.Protect(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*blob, *again);
  EXPECT_EQ(*key_before, *ReadFile(KeyPath()));
  auto empty = p.Protect("");
  ASSERT_TRUE(empty);
  EXPECT_EQ("", Open(p, *empty));

  // Only the key file is left in the folder (no temporary files).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(KeyPath()).parent_path())) ++entries;
  EXPECT_EQ(1u, entries);
}

TEST_F(DataProtectTest, AnythingThatDoesNotOpenReadsAsAbsent) {
  KeyFileProtector p(KeyPath());
  auto blob = p.Protect("secret-value");
  ASSERT_TRUE(blob);
  const size_t n = blob->size();

  struct Case {
    const char* name;
    std::string blob;
  };
  // Changes one bit in a copy. The 12-byte secret gives 8 + 12 + 12 + 16 = 48 bytes, so offsets 8,
  // 20 and 47 hit the nonce, the ciphertext and the last tag byte.
  auto flip = [&](size_t at) {
    std::string b = *blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // The truncated blob keeps 47 bytes, above the 36-byte minimum, so it reaches decryption with a
  // shifted tag; the last three cases are turned away before the key is read.
  const Case cases[] = {
      {"magic", flip(0)},
      {"nonce", flip(8)},
      {"ciphertext", flip(8 + 12)},
      {"tag", flip(n - 1)},
      {"truncated", blob->substr(0, n - 1)},
      {"magic only", blob->substr(0, 8)},
      {"plain text", "secret-value"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ("<absent>", Open(p, c.blob)) << c.name;

  // Sealed under another user's key.
  KeyFileProtector other(KeyPath("bob"));
  EXPECT_EQ("<absent>", Open(other, *blob));
  // The key file gone: absent, and opening never creates a key.
  fs::remove(KeyPath());
  EXPECT_EQ("<absent>", Open(p, *blob));
  EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(DataProtectTest, KeyFileFaultsAreErrorsNotAbsence) {
  // A parent that is a file: neither read nor create can work.
  WriteFilePlain((dir_ / "blocker").string(), "x").value();
  KeyFileProtector blocked((dir_ / "blocker" / "keys" / "data-protection.key").string());
  EXPECT_FALSE(blocked.Protect("s"));
  // Unprotect needs a well-formed blob here, since one without the magic or too short reads as
  // absent before the key file is opened.
  auto r = blocked.Unprotect(*KeyFileProtector(KeyPath()).Protect("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ENOTDIR, ErrnoOf(r.error()));

  // A key file of the wrong size is refused and left alone, not replaced.
  KeyFileProtector p(KeyPath());
  auto blob = p.Protect("s");
  ASSERT_TRUE(blob);
  WriteFilePlain(KeyPath(), "short", 0600).value();
  auto sealed = p.Protect("s");
  ASSERT_FALSE(sealed);
  EXPECT_EQ("protect data: data protection key " + KeyPath() + " is malformed", sealed.error().Message());
  EXPECT_EQ("error: unprotect data: data protection key " + KeyPath() + " is malformed", Open(p, *blob));
  EXPECT_EQ("short", *ReadFile(KeyPath()));

  KeyFileProtector nowhere("");
  EXPECT_EQ("protect data: data protection key location is unavailable", nowhere.Protect("s").error().Message());
}

TEST_F(DataProtectTest, RacingProcessesEndWithOneKey) {
  constexpr int kProcs = 8;
  // The pipe serves as a starting gate. A read returns end of file once no write end is open, so
  // each child closes its inherited copy and the parent's close lets them go together.
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released when the parent closes the pipe
      auto blob = KeyFileProtector(KeyPath()).Protect("secret-" + std::to_string(i));
      // _exit skips the exit handlers and stdio flushing inherited from the test process. Status 2
      // means sealing failed, 3 that the blob could not be written.
      if (!blob) ::_exit(2);
      ::_exit(WriteFilePlain((dir_ / ("blob-" + std::to_string(i))).string(), *blob) ? 0 : 3);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  KeyFileProtector p(KeyPath());
  for (int i = 0; i < kProcs; ++i) {
    // A child that sealed under a key other than the published one would show up here as absent.
    EXPECT_EQ("secret-" + std::to_string(i), Open(p, *ReadFile((dir_ / ("blob-" + std::to_string(i))).string())));
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(KeyPath()).parent_path())) ++entries;
  EXPECT_EQ(1u, entries);
}

// Remembers a variable when built and puts it back when destroyed. A disengaged old_ means it was
// unset, which is kept apart from set to an empty string. The name is held as a pointer, so it
// must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void Set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultKeyPathTest, FollowsDataFolderAndStandInHome) {
  EnvGuard home("HOME");
  EnvGuard xdg("XDG_DATA_HOME");
  struct Case {
    const char* home_env;
    const char* xdg_env;
    const char* stand_in;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u", nullptr, "", "/home/u/.local/share/tallymeter-display/keys/data-protection.key"},
      {"/home/u", "relative/data", "", "/home/u/.local/share/tallymeter-display/keys/data-protection.key"},
      {"/home/u", "/srv/data/", "", "/srv/data/tallymeter-display/keys/data-protection.key"},
      {"/home/u", "/home/u/.data", "", "/home/u/.data/tallymeter-display/keys/data-protection.key"},
      // A stand-in home takes the data folder's place under it...
      {"/home/u", nullptr, " /tmp/sandbox ", "/tmp/sandbox/.local/share/tallymeter-display/keys/data-protection.key"},
      {"/home/u", "/home/u/.data", "/tmp/sb", "/tmp/sb/.data/tallymeter-display/keys/data-protection.key"},
      // ...or the stand-in itself when the data folder lies outside home.
      {"/home/u", "/srv/data", "/tmp/sb", "/tmp/sb/tallymeter-display/keys/data-protection.key"},
      // The real home given explicitly is no stand-in.
      {"/home/u", nullptr, "/home/u/", "/home/u/.local/share/tallymeter-display/keys/data-protection.key"},
  };
  for (const auto& c : cases) {
    home.Set(c.home_env);
    xdg.Set(c.xdg_env);
    EXPECT_EQ(c.want, DefaultKeyPath(c.stand_in)) << c.home_env << " " << (c.xdg_env ? c.xdg_env : "-") << " "
                                                  << c.stand_in;
  }
}

}  // namespace
}  // namespace glowdeck::dataprotect
