/*
 * Seals and opens secrets with a key kept in a file, reading it from disk when a call needs it and
 * wiping it from memory afterwards. Protect creates the key when the file is missing, then lays
 * out magic, nonce, ciphertext and tag in one string; Unprotect walks the same layout back. Calls
 * share no key in memory, so threads and processes meet at the key file, where link() decides a
 * race. DefaultKeyPath works out where that file lives and ForHome wraps it in a protector.
 */
#include "dataprotect/dataprotect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::dataprotect {

namespace {

namespace fs = std::filesystem;

// The explicit length keeps the trailing NUL: seven characters plus the NUL make 8 bytes, where a
// view built from the literal alone would stop at 7.
constexpr std::string_view kMagic("GDPROT1\0", 8);
constexpr size_t kKeySize = crypto::kAesKeySize;
constexpr size_t kNonceSize = crypto::kGcmNonceSize;
constexpr size_t kTagSize = crypto::kGcmTagSize;

// Wipes the key when it leaves scope, whatever the way out.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { crypto::Cleanse(bytes.data(), bytes.size()); }
};

// Owns one descriptor, with a negative value meaning none. Release hands it over so CreateKey can
// check close() itself without a second close here.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads the key file. nullopt when it does not exist; an error when it
// cannot be read or does not hold exactly one key.
Result<bool> ReadKey(const std::string& path, Key& key) {
  if (path.empty()) return Fail(NewError("data protection key location is unavailable"));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Just ENOENT counts as no key yet; other failures, such as ENOTDIR, stay errors so Protect
    // does not go on to create a key.
    if (errno == ENOENT) return false;
    return Fail(Wrap("read data protection key", PathError("open", path, errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Wrap("read data protection key", PathError("stat", path, errno)));
  // Checked on the open descriptor, so the size belongs to the file being read even if the path is
  // replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    return Fail(Errorf("data protection key {} is malformed", path));
  }
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("read data protection key", PathError("read", path, errno)));
    }
    if (n == 0) return Fail(Errorf("data protection key {} is malformed", path));
    got += static_cast<size_t>(n);
  }
  return true;
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return Ok();
}

// Writes a fresh key to a private temporary file and links it into place.
// link() fails when the name exists, so of two racing processes exactly one
// key is published and the loser reads the winner's.
Status CreateKey(const std::string& path, Key& key) {
  const std::string dir = fs::path(path).parent_path().string();
  auto fail = [](Error e) -> Status { return Fail(Wrap("create data protection key", e)); };
  if (auto st = MakeDirs(dir, 0700); !st) return fail(st.error());
  if (::chmod(dir.c_str(), 0700) != 0) return fail(PathError("chmod", dir, errno));

  Key fresh;
  if (!crypto::RandomBytes(fresh.bytes)) return fail(NewError("random source failed"));
  // Made in the key's own folder because link() cannot cross filesystems; mkostemp fills in the
  // X's in place.
  std::string tmp = (fs::path(dir) / ".data-protection.key.tmp-XXXXXX").string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(PathError("create temp file", dir, errno));
  // Removes the temporary name on each way out. After a successful link the key stays, since path
  // is a second name for the same file.
  struct Unlinker {
    const std::string& p;
    ~Unlinker() { ::unlink(p.c_str()); }
  } unlink_tmp{tmp};
  if (::fchmod(fd.get(), 0600) != 0) return fail(PathError("chmod", tmp, errno));
  size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::write(fd.get(), fresh.bytes.data() + done, kKeySize - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  // The content is synced before link() gives it the final name, so a crash should not leave a
  // published key that is empty or cut short.
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (::close(fd.Release()) != 0) return fail(PathError("close", tmp, errno));

  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) return fail(PathError("link", path, errno));
    // The winner linked a fully written file, so it can be read at once. False here means the key
    // was removed between the link attempt and this read.
    auto existing = ReadKey(path, key);
    if (!existing) return Fail(existing.error());
    if (!*existing) return fail(PathError("open", path, ENOENT));
    return Ok();
  }
  key.bytes = fresh.bytes;
  if (auto st = SyncDir(dir); !st) return fail(st.error());
  return Ok();
}

}  // namespace

bool HasProtectedMagic(std::string_view data) { return data.substr(0, kMagic.size()) == kMagic; }

Result<std::string> KeyFileProtector::Protect(std::string_view plain) const {
  Key key;
  auto have = ReadKey(key_path_, key);
  if (!have) return Fail(Wrap("protect data", have.error()));
  if (!*have) {
    if (auto st = CreateKey(key_path_, key); !st) return Fail(Wrap("protect data", st.error()));
  }

  // 8 + 12 + 16 bytes surround the text, so a 10-byte secret gives a 46-byte blob: nonce at 8,
  // body at 20, tag at 30.
  std::string out(kMagic.size() + kNonceSize + plain.size() + kTagSize, '\0');
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::span<uint8_t, kNonceSize> nonce(base + kMagic.size(), kNonceSize);
  unsigned char* body = nonce.data() + kNonceSize;
  std::span<uint8_t, kTagSize> tag(body + plain.size(), kTagSize);
  if (!crypto::RandomBytes(nonce)) return Fail(NewError("protect data: random source failed"));
  // The magic is the additional data.
  if (!crypto::SealAes256Gcm(key.bytes, nonce, kMagic, plain, body, tag)) {
    return Fail(NewError("protect data: encryption failed"));
  }
  return out;
}

Result<std::optional<std::string>> KeyFileProtector::Unprotect(std::string_view blob) const {
  constexpr size_t overhead = kMagic.size() + kNonceSize + kTagSize;
  // Exactly 36 bytes is still accepted: it holds an empty secret.
  if (!HasProtectedMagic(blob) || blob.size() < overhead) return std::optional<std::string>();
  Key key;
  auto have = ReadKey(key_path_, key);
  if (!have) return Fail(Wrap("unprotect data", have.error()));
  if (!*have) return std::optional<std::string>();

  const auto* base = reinterpret_cast<const unsigned char*>(blob.data());
  std::span<const uint8_t, kNonceSize> nonce(base + kMagic.size(), kNonceSize);
  const size_t body_size = blob.size() - overhead;
  std::string_view body = blob.substr(kMagic.size() + kNonceSize, body_size);
  std::span<const uint8_t, kTagSize> tag(nonce.data() + kNonceSize + body_size, kTagSize);

  std::string plain(body_size, '\0');
  if (!crypto::OpenAes256Gcm(key.bytes, nonce, kMagic, body, tag, reinterpret_cast<unsigned char*>(plain.data()))) {
    // Decryption may have written text before the tag check failed, so the buffer is wiped rather
    // than just dropped.
    crypto::Cleanse(plain.data(), plain.size());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(plain));
}

std::string DefaultKeyPath(std::string_view home) {
  auto real = runtimepaths::UserHomeDir();
  const std::string real_home = real ? *real : std::string();
  std::string data_dir;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && filepath::IsAbs(x)) {
    data_dir = x;
  } else if (!real_home.empty()) {
    data_dir = filepath::Join({real_home, ".local", "share"});
  } else {
    // ReadKey turns the empty path into an error.
    return {};
  }
  // Same re-rooting as the runtime root, so a stand-in home holds the key too.
  const std::string stand_in = TrimSpace(home);
  std::string base = data_dir;
  if (!stand_in.empty() && filepath::Clean(stand_in) != filepath::Clean(real_home)) {
    auto rel = filepath::Rel(real_home, data_dir);
    if (real_home.empty() || !rel || *rel == ".." || rel->starts_with("../")) {
      base = stand_in;
    } else {
      base = filepath::Join({stand_in, *rel});
    }
  }
  return filepath::Join({base, "tallymeter-display", "keys", "data-protection.key"});
}

std::unique_ptr<DataProtector> ForHome(std::string_view home) {
  return std::make_unique<KeyFileProtector>(DefaultKeyPath(home));
}

}  // namespace glowdeck::dataprotect
