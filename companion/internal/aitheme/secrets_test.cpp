#include "aitheme/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::aitheme {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string GetText(SecretStore& s, std::string_view provider) {
  auto r = s.Get(provider);
  if (!r) return Is(r.error(), ErrCredentialNotConfigured()) ? "<none>" : "error: " + r.error().Message();
  return *r;
}

TEST(MemorySecretsTest, HoldsOneKeyForTheAdmittedProviderOnly) {
  MemorySecrets s;
  EXPECT_EQ("<none>", GetText(s, "openai"));
  ASSERT_TRUE(s.Set("openai", "sk-first-key-123456"));
  EXPECT_EQ("sk-first-key-123456", GetText(s, "openai"));

  for (std::string_view other : {"anthropic", "OpenAI", "", "openai "}) {
    SCOPED_TRACE(other);
    auto set = s.Set(other, "x");
    ASSERT_FALSE(set);
    EXPECT_TRUE(Is(set.error(), ErrCredentialNotConfigured()));
    EXPECT_EQ("<none>", GetText(s, other));
    auto del = s.Delete(other);
    ASSERT_FALSE(del);
    EXPECT_TRUE(Is(del.error(), ErrCredentialNotConfigured()));
  }
  // Refusals leave the admitted key alone; an empty key reads as none.
  EXPECT_EQ("sk-first-key-123456", GetText(s, "openai"));
  ASSERT_TRUE(s.Set("openai", ""));
  EXPECT_EQ("<none>", GetText(s, "openai"));
  ASSERT_TRUE(s.Set("openai", "again-a-key-0000"));
  ASSERT_TRUE(s.Delete("openai"));
  EXPECT_EQ("<none>", GetText(s, "openai"));
}

class ProtectedFileSecretsTest : public ::testing::Test {
 protected:
  std::shared_ptr<dataprotect::DataProtector> Protector(std::string_view user) {
    return std::make_shared<dataprotect::KeyFileProtector>(tmp_.Join(std::string(user) + "/data-protection.key"));
  }
  std::string Dir() const { return tmp_.Join("root/tallymeter-display"); }
  std::string KeyFile() const { return Dir() + "/ai-theme-openai.key"; }

  glowdeck::testing::TempDir tmp_{"gd-aitheme-secrets"};
};

TEST_F(ProtectedFileSecretsTest, SealsTheKeyInAPrivateFile) {
  ProtectedFileSecrets s(Dir(), Protector("alice"));
  EXPECT_EQ("<none>", GetText(s, "openai"));
  ASSERT_TRUE(s.Set("openai", "sk-live-secret-0123456789"));
  EXPECT_EQ("sk-live-secret-0123456789", GetText(s, "openai"));
  EXPECT_EQ(0700u, ModeOf(Dir()));
  EXPECT_EQ(0600u, ModeOf(KeyFile()));
  auto raw = ReadFile(KeyFile());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(dataprotect::HasProtectedMagic(*raw));
  EXPECT_EQ(std::string::npos, raw->find("sk-live-secret"));
  // Only the key file: no temporary is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir())) ++entries;
  EXPECT_EQ(1, entries);
  // Every Get reads the file again: a new store over the folder sees it.
  ProtectedFileSecrets again(Dir(), Protector("alice"));
  EXPECT_EQ("sk-live-secret-0123456789", GetText(again, "openai"));
}

TEST_F(ProtectedFileSecretsTest, UnreadableFilesReadAsNotConfigured) {
  ProtectedFileSecrets s(Dir(), Protector("alice"));
  ASSERT_TRUE(s.Set("openai", "sk-live-secret-0123456789"));
  auto blob = ReadFile(KeyFile());
  ASSERT_TRUE(blob);

  struct Case {
    const char* name;
    std::string content;
  };
  std::string flipped = *blob;
  flipped[flipped.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"altered byte", flipped},
      {"cut short", blob->substr(0, blob->size() - 3)},
      {"empty file", ""},
      {"plain text", "sk-live-secret-0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFilePlain(KeyFile(), c.content, 0600));
    EXPECT_EQ("<none>", GetText(s, "openai"));
  }
  // A file sealed for another user (another protection key).
  ProtectedFileSecrets bob(Dir(), Protector("bob"));
  ASSERT_TRUE(bob.Set("openai", "sk-bobs-key-0123456789"));
  EXPECT_EQ("<none>", GetText(s, "openai"));
  // No folder at all.
  ProtectedFileSecrets nowhere("", Protector("alice"));
  EXPECT_EQ("<none>", GetText(nowhere, "openai"));
}

TEST_F(ProtectedFileSecretsTest, EmptyKeyAndDeleteWithoutFile) {
  ProtectedFileSecrets s(Dir(), Protector("alice"));
  auto del = s.Delete("openai");
  ASSERT_FALSE(del);
  EXPECT_TRUE(Is(del.error(), ErrCredentialNotConfigured()));

  ASSERT_TRUE(s.Set("openai", "sk-kept-key-0123456789"));
  auto before = ReadFile(KeyFile());
  auto empty = s.Set("openai", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrCredentialNotConfigured()));
  EXPECT_EQ(*before, *ReadFile(KeyFile()));
  EXPECT_EQ("sk-kept-key-0123456789", GetText(s, "openai"));

  ASSERT_TRUE(s.Delete("openai"));
  EXPECT_FALSE(FileExists(KeyFile()));
  EXPECT_EQ("<none>", GetText(s, "openai"));
}

TEST_F(ProtectedFileSecretsTest, ReplacesAWiderOldFileAndRefusesOddProviderIds) {
  ASSERT_TRUE(MakeDirs(Dir(), 0700));
  ASSERT_TRUE(WriteFilePlain(KeyFile(), "old", 0644));
  ProtectedFileSecrets s(Dir(), Protector("alice"));
  ASSERT_TRUE(s.Set("openai", "sk-new-key-0123456789"));
  EXPECT_EQ(0600u, ModeOf(KeyFile()));
  EXPECT_EQ("sk-new-key-0123456789", GetText(s, "openai"));

  for (std::string_view id : {"../openai", "open/ai", "OpenAI", "", "open ai", "a.b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(s.KeyPath(id));
    EXPECT_FALSE(s.Set(id, "sk-new-key-0123456789"));
    EXPECT_EQ("<none>", GetText(s, id));
  }
  EXPECT_TRUE(s.KeyPath("my_provider-2"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.Join("root"))) ++entries;
  EXPECT_EQ(1, entries);
}

}  // namespace
}  // namespace glowdeck::aitheme
