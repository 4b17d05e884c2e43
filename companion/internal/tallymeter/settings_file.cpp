/*
 * Puts one boolean flag into a JSON settings file that another program also writes, without
 * disturbing the members around it. Content is split into a map from member name to raw value
 * text, changed there and joined again; in the protected form the same split and join runs once on
 * the outer object and once on the decrypted inner one. Creating and rewriting both stage the
 * bytes in a temporary file in the settings folder, sync and close it, and only then give it the
 * real name. Failures come back as values with the step named in front.
 */
#include "tallymeter/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "dataprotect/dataprotect.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::tallymeter {
namespace {

// A file created exclusively in dir, named after pattern with "*" replaced by
// random digits.
struct TempFile {
  // -1 means no open file. Whoever receives the struct must close fd and remove path; there is no
  // destructor to do it.
  int fd = -1;
  std::string path;
};

// The pattern must contain a "*". For example ".glowdeck-settings-*" may become
// ".glowdeck-settings-4242".
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  // One generator per thread, so concurrent callers need no lock around it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto star = pattern.find('*');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}{}{}", pattern.substr(0, star), static_cast<uint32_t>(rng()),
                                   pattern.substr(star + 1));
    std::string path = filepath::Join({dir, name});
    // O_EXCL makes the call fail when the name is taken, so a file belonging to another thread or
    // process is never opened here. Mode 0600 keeps the content to the owner.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    // Only a name collision is worth another random number; a missing folder or a denied
    // permission would fail the same way each time.
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  return Fail(PathError("open", filepath::Join({dir, std::string(pattern)}), EEXIST));
}

// The result of close is checked because some file systems report a failed write only at this
// point.
Status CloseFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

// ---- JSON objects with raw member values ---------------------------------

using RawObject = std::map<std::string, std::string>;  // name -> compact raw JSON; byte order of names

// Parses text whose strings may hold invalid UTF-8 (the tool does not
// always write clean text); each bad byte reads as U+FFFD.
Result<Json> ParseLenientUTF8(std::string_view text) {
  if (ValidUTF8(text)) return ParseJSON(text);
  return ParseJSON(ToValidUTF8(text));
}

// A JSON object with each member's value kept as raw text; nullopt for the
// JSON null. A repeated member keeps its last value. Values keep their bytes,
// invalid UTF-8 included: members we do not touch are written back as read.
Result<std::optional<RawObject>> DecodeRawObject(std::string_view text) {
  // This parse checks the whole text and its top-level type. The values are then cut from the
  // original text, because the parsed copy may already have bad bytes replaced.
  auto parsed = ParseLenientUTF8(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::optional<RawObject>();
  if (!parsed->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a settings object", JSONTypeName(*parsed)));
  }
  RawObject members;
  // The callback can only return a bool, so its error is carried out through this variable.
  Status status = Ok();
  ForEachJSONMember(text, [&](std::string_view quoted, std::string_view value) {
    auto key = ParseLenientUTF8(quoted);
    if (!key || !key->is_string()) {
      status = Fail(NewError("invalid JSON"));
      return false;
    }
    auto compact = CompactJSONKeepingBytes(value);
    if (!compact) {
      status = Fail(compact.error());
      return false;
    }
    members.insert_or_assign(key->get<std::string>(), std::move(*compact));
    return true;
  });
  if (!status) return Fail(status.error());
  return std::optional<RawObject>(std::move(members));
}

std::string EncodeRawObject(const RawObject& members) {
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    AppendJSONString(out, name);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

// A JSON null arrives as nullopt and is refused, while {} is accepted and ends up holding just the
// flag. An earlier value of the flag is overwritten, whatever its type.
Result<std::string> SetJSONFlag(std::optional<RawObject> object) {
  if (!object) return Fail(NewError("Tallymeter settings are empty"));
  (*object)[kClaudeCredentialsFlag] = "true";
  return EncodeRawObject(*object);
}

// Unwraps payload from base64 and protection, sets the flag in the inner object and wraps it
// again. The flag never goes into the outer object, whose other members are carried over.
Result<std::string> AllowInProtectedForm(RawObject outer, const ProtectFunc& unprotect, const ProtectFunc& protect) {
  std::string payload_text;
  auto raw = outer.find("payload");
  if (raw == outer.end()) {
    return Fail(Wrap("parse Tallymeter settings payload", NewError("unexpected end of JSON input")));
  }
  auto payload = ParseJSON(raw->second);
  if (!payload) return Fail(Wrap("parse Tallymeter settings payload", payload.error()));
  if (payload->is_string()) {
    payload_text = payload->get<std::string>();
  } else if (!payload->is_null()) {
    // A null payload passes this check and leaves payload_text empty, so it is handled just like
    // "".
    return Fail(Wrap("parse Tallymeter settings payload",
                     Errorf("json: cannot unmarshal {} into a string", JSONTypeName(*payload))));
  }
  auto blob = Base64Decode(payload_text);
  if (!blob) return Fail(Wrap("decode Tallymeter settings payload", blob.error()));
  auto plain = unprotect(*blob);
  if (!plain) return Fail(Wrap("unprotect Tallymeter settings", plain.error()));
  auto inner = DecodeRawObject(*plain);
  if (!inner) return Fail(Wrap("parse protected Tallymeter settings", inner.error()));
  auto inner_content = SetJSONFlag(std::move(*inner));
  if (!inner_content) return Fail(inner_content.error());
  auto sealed = protect(*inner_content);
  if (!sealed) return Fail(Wrap("protect Tallymeter settings", sealed.error()));
  outer["payload"] = JSONString(Base64Encode(*sealed));
  return EncodeRawObject(outer);
}

// Resolved at every call: the key's place follows the environment.
std::unique_ptr<dataprotect::DataProtector> UserProtector() { return dataprotect::ForHome(); }

}  // namespace

std::string SettingsPath() {
  auto dir = runtimepaths::UserConfigDir();
  // A config folder made only of blanks counts as none, so no relative path is built from it.
  if (!dir || TrimSpace(*dir).empty()) return "";
  return filepath::Join({TrimSpace(*dir), kSettingsFolderName, kSettingsFileName});
}

ConfigBootstrap EnsureConfig() {
  const std::string path = SettingsPath();
  // The message names the Windows variable on purpose: callers match it.
  if (path.empty()) return {"", NewError("APPDATA is not set")};
  const std::string dir = filepath::Dir(path);
  // From here on, failures return the path as well, since the folder exists.
  if (auto s = MakeDirs(dir, 0700); !s) return {"", Wrap("create Tallymeter config directory", s.error())};

  // One temporary serves two ends: creating it proves the folder is writable, and it then holds
  // the initial content for the link below.
  auto temp = CreateTemp(dir, ".glowdeck-write-check-*");
  if (!temp) return {path, Wrap("Tallymeter config directory is not writable", temp.error())};
  // Runs on every return below. After a successful link it drops only the temporary name; the data
  // stays reachable as the settings file.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove_temp{temp->path};

  if (auto s = WriteAll(temp->fd, kBootstrapSettings, temp->path); !s) {
    ::close(temp->fd);
    return {path, Wrap("stage Tallymeter provider selection", s.error())};
  }
  if (::fsync(temp->fd) != 0) {
    // The error is built before close, which may overwrite errno.
    Error e = PathError("sync", temp->path, errno);
    ::close(temp->fd);
    return {path, Wrap("stage Tallymeter provider selection", e)};
  }
  if (auto s = CloseFile(temp->fd, temp->path); !s) {
    return {path, Wrap("close Tallymeter provider selection", s.error())};
  }
  // A second name for the finished file: the settings file appears complete
  // or not at all, and an existing one is left alone.
  if (::link(temp->path.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    int err = errno;
    return {path, Wrap("initialize Tallymeter provider selection",
                       NewError(fmt::format("link {} {}: {}", temp->path, path, ErrnoText(err))))};
  }
  return {path, std::nullopt};
}

std::mutex& ProviderSwitchingLock() {
  static std::mutex mu;
  return mu;
}

Result<std::string> AllowClaudeCredentials(std::string_view content, const ProtectFunc& unprotect,
                                           const ProtectFunc& protect) {
  // Trimming comes first, so a byte order mark behind leading blanks is found too. Blanks after
  // the mark are left to the JSON parser, which skips them.
  std::string_view text = TrimSpaceView(content);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto object = DecodeRawObject(text);
  if (!object) return Fail(Wrap("parse Tallymeter settings", object.error()));
  std::string format;
  if (*object) {
    if (auto f = (*object)->find("format"); f != (*object)->end()) {
      // A format that is not a string, such as 7, leaves the variable empty and the content is
      // treated as plain.
      if (auto v = ParseJSON(f->second); v && v->is_string()) format = v->get<std::string>();
    }
  }
  if (format != kProtectedFormat) return SetJSONFlag(std::move(*object));
  // The double dereference relies on the check above: format can only match when the object was
  // present.
  return AllowInProtectedForm(std::move(**object), unprotect, protect);
}

// The rename is the only step that changes the settings file, so any earlier failure leaves it as
// it was.
Status RewriteSettingsFile(const std::string& path, const ProtectFunc& unprotect, const ProtectFunc& protect) {
  // The tool may write the file while we work on it; a few retries cover a
  // burst of its writes.
  constexpr int kAttempts = 5;
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto updated = AllowClaudeCredentials(*content, unprotect, protect);
    if (!updated) return Fail(updated.error());

    // Rewrites run under the provider-switching lock; a temporary of a
    // killed rewrite is removed by the next one.
    RemoveStaleTemporaries(filepath::Dir(path), ".glowdeck-settings-");
    auto temp = CreateTemp(filepath::Dir(path), ".glowdeck-settings-*");
    if (!temp) return Fail(temp.error());
    // Also runs on continue, so each attempt cleans up its own temporary. After a successful
    // rename the old name is gone and the unlink has no effect.
    struct Remove {
      std::string p;
      ~Remove() { ::unlink(p.c_str()); }
    } remove_temp{temp->path};
    if (auto s = WriteAll(temp->fd, *updated, temp->path); !s) {
      ::close(temp->fd);
      return Fail(s.error());
    }
    if (::fsync(temp->fd) != 0) {
      Error e = PathError("sync", temp->path, errno);
      ::close(temp->fd);
      return Fail(e);
    }
    if (auto s = CloseFile(temp->fd, temp->path); !s) return Fail(s.error());

    // Read again as late as possible, after the slow work of protecting and syncing, and compared
    // byte for byte with what the update was made from.
    auto current = ReadFile(path);
    if (!current) return Fail(current.error());
    if (*current != *content) {
      // The fresh content becomes the input of the next attempt, which therefore needs no read of
      // its own.
      content = std::move(current);
      continue;
    }
    if (::rename(temp->path.c_str(), path.c_str()) != 0) {
      int err = errno;
      return Fail(NewError(fmt::format("rename {} {}: {}", temp->path, path, ErrnoText(err))));
    }
    return Ok();
  }
  return Fail(NewError("rewrite Tallymeter settings: the file kept changing"));
}

// The bootstrap runs first, so a missing file is created and then gets the flag like an existing
// one.
Status GrantClaudeCredentials() {
  ConfigBootstrap boot = EnsureConfig();
  if (boot.err) return Fail(*boot.err);
  return RewriteSettingsFile(boot.path, DataUnprotect, DataProtect);
}

Result<std::string> DataProtect(std::string_view plain) {
  auto protector = UserProtector();
  if (!protector) return Fail(Wrap("DPAPI protect", NewError("no data protection key")));
  auto sealed = protector->Protect(plain);
  if (!sealed) return Fail(Wrap("DPAPI protect", sealed.error()));
  return std::move(*sealed);
}

Result<std::string> DataUnprotect(std::string_view blob) {
  if (blob.empty()) return Fail(NewError("DPAPI unprotect: empty payload"));
  auto protector = UserProtector();
  if (!protector) return Fail(Wrap("DPAPI unprotect", NewError("no data protection key")));
  auto plain = protector->Unprotect(blob);
  if (!plain) return Fail(Wrap("DPAPI unprotect", plain.error()));
  // Unprotect has three outcomes: an error, no value when the key does not fit, or the plain text.
  // The middle one is turned into an error here.
  if (!*plain) return Fail(Wrap("DPAPI unprotect", NewError("the data does not open with this user's key")));
  return std::move(**plain);
}

}  // namespace glowdeck::tallymeter
