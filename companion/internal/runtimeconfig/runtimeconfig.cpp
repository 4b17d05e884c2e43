/*
 * Keeps the runtime config record on disk as JSON, with device tokens sealed in the file and plain
 * in memory. Loading tightens permissions, reads the file, parses it, opens the tokens and
 * normalises; saving normalises and seals copies, then swaps the file in by rename. CachedLoader
 * skips the decoding while the file's bytes and the key file's stamp are unchanged. Load and Save
 * take no config lock themselves, so a read-change-save sequence belongs inside WithConfigLock. A
 * device selection journal holds a config that recovery writes back before removing the journal.
 */
#include "runtimeconfig/runtimeconfig.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/encoding.hpp"
#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "runtimepaths/runtimepaths.hpp"
#include "theme/registry.hpp"

namespace glowdeck::runtimeconfig {

namespace {

// Sealed tokens are stored as this marker followed by base64 of the blob;
// anything else is taken as a plain token from an older file.
constexpr std::string_view kSealedTokenPrefix = "glowdeck-protected:v1:";

Error HomeEmpty() { return NewError("home directory is empty"); }

// ---- tokens at rest ---------------------------------------------------------

Result<std::string> SealToken(const std::string& token, const dataprotect::DataProtector& protector) {
  // An empty token stays empty, so a config without a device can be stored without using the
  // protector. Any other input must be plain: the marker is not looked for here, and a sealed
  // token would be sealed a second time.
  if (token.empty()) return std::string();
  auto blob = protector.Protect(token);
  if (!blob) return Fail(Wrap("protect device token", blob.error()));
  return std::string(kSealedTokenPrefix) + Base64Encode(*blob);
}

// Works in place with three outcomes. A token without the marker is left exactly as it is, an
// undecodable one is cleared and still counts as success so the rest of the config loads, and a
// protector failure is an error.
Status OpenToken(std::string& token, const dataprotect::DataProtector& protector) {
  std::string_view stored = TrimSpaceView(token);
  if (!stored.starts_with(kSealedTokenPrefix)) return Ok();
  // Sealed tokens are written on one line; one with a line break is as
  // broken as any other undecodable one.
  std::string_view sealed = stored.substr(kSealedTokenPrefix.size());
  auto blob = Base64Decode(sealed);
  if (!blob || sealed.find_first_of("\r\n") != std::string_view::npos) {
    token.clear();
    return Ok();
  }
  auto plain = protector.Unprotect(*blob);
  if (!plain) return Fail(Wrap("unprotect device token", plain.error()));
  // The protector may succeed and yet return no value; the token then becomes empty, as an
  // undecodable one does.
  token = plain->value_or(std::string());
  return Ok();
}

// Stops at the first failure, which can leave some tokens open and others sealed. Callers must
// discard the record on error.
Status OpenTokens(Config& c, const dataprotect::DataProtector& protector) {
  if (auto st = OpenToken(c.DeviceToken, protector); !st) return st;
  for (auto& d : c.KnownDevices) {
    if (auto st = OpenToken(d.DeviceToken, protector); !st) return st;
  }
  return Ok();
}

// Overwrites the tokens in c, so it has to be given a copy, as Encode does; otherwise the caller's
// live config would end up holding sealed text.
Status SealTokens(Config& c, const dataprotect::DataProtector& protector) {
  auto token = SealToken(c.DeviceToken, protector);
  if (!token) return Fail(token.error());
  c.DeviceToken = std::move(*token);
  for (auto& d : c.KnownDevices) {
    auto sealed = SealToken(d.DeviceToken, protector);
    if (!sealed) return Fail(sealed.error());
    d.DeviceToken = std::move(*sealed);
  }
  return Ok();
}

// The record as stored (tokens still sealed).
Result<Config> ParseConfig(std::string_view text) {
  auto root = ParseJSON(text);
  if (!root) return Fail(root.error());
  return record::FromJson<Config>(*root);
}

// ---- files --------------------------------------------------------------------

std::string CleanHome(std::string_view home) { return TrimSpace(home); }

// Returns null when the caller supplied a protector. Otherwise the result must be kept alive for
// as long as the reference taken from it is in use.
std::unique_ptr<dataprotect::DataProtector> OwnedProtector(const std::string& home,
                                                           const dataprotect::DataProtector* given) {
  if (given != nullptr) return nullptr;
  return dataprotect::ForHome(home);
}

// chmod where a missing file is fine.
Status ChmodIfExists(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) == 0 || errno == ENOENT) return Ok();
  return Fail(PathError("chmod", path, errno));
}

std::vector<std::string> MatchingFiles(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;  // nothing to match, as a glob finds nothing
  const std::string pat(pattern);
  while (const dirent* e = ::readdir(d)) {
    // FNM_PERIOD keeps a leading wildcard from matching names that start with a dot.
    if (::fnmatch(pat.c_str(), e->d_name, FNM_PERIOD) == 0) out.push_back(filepath::Join({dir, e->d_name}));
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes the order of work, and so the first error
  // reported, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The mutex is held during the permission work itself, so a second caller for the same root waits
// for the outcome instead of reading files that are not yet restricted.
struct PermissionEntry {
  std::mutex mu;
  bool done = false;
};

PermissionEntry& PermissionEntryFor(const std::string& root) {
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::unique_ptr<PermissionEntry>> table;
  // This lock covers only the table. Entries are never removed, so the returned reference stays
  // valid after the lock is released.
  std::lock_guard lock(table_mu);
  auto& slot = table[root];
  if (!slot) slot = std::make_unique<PermissionEntry>();
  return *slot;
}

// A missing folder or file is no error, since a first run has neither. The folder is closed to
// others first, then the config, the journal and the backups found by pattern.
Status RestrictPermissionsOnce(const std::string& root) {
  if (::chmod(root.c_str(), 0700) != 0 && errno != ENOENT) {
    return Fail(Wrap("restrict runtime config dir permissions", PathError("chmod", root, errno)));
  }
  auto file_error = [](const Error& e) { return Fail(Wrap("restrict runtime config file permissions", e)); };
  for (std::string_view name : {kConfigFileName, kDeviceSelectionJournalName}) {
    if (auto st = ChmodIfExists(filepath::Join({root, name}), 0600); !st) return file_error(st.error());
  }
  for (std::string_view pattern : ConfigBackupFilePatterns) {
    for (const std::string& path : MatchingFiles(root, pattern)) {
      if (auto st = ChmodIfExists(path, 0600); !st) return file_error(st.error());
    }
  }
  return Ok();
}

// Writes data to "<path>.tmp-<ns>" (0600, fsynced) and renames it over path.
Status ReplaceFile(const std::string& path, std::string_view data) {
  // Saves of one file run under its config lock, so a temporary of that
  // file a minute old is a killed save's. TemporaryPathFor removes the
  // hour-old temporaries other writers of the folder left.
  RemoveStaleTemporaries(filepath::Dir(path), path.substr(path.find_last_of('/') + 1) + ".tmp-");
  const std::string tmp = TemporaryPathFor(path, SystemClock().Now());
  // O_EXCL refuses a name that already exists, so another writer's temporary is never overwritten.
  // For the same reason a failure here returns without unlinking anything.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("write temp runtime config", PathError("open", tmp, errno)));
  // Callers build the error, and with it read errno, before this runs, so the close and unlink
  // cannot overwrite the cause.
  auto fail_tmp = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap("write temp runtime config", e));
  };
  // The mode given to open is reduced by the umask; this sets exactly 0600 whatever the umask is.
  if (::fchmod(fd, 0600) != 0) return fail_tmp(PathError("chmod", tmp, errno));
  if (auto st = WriteAll(fd, data, tmp); !st) return fail_tmp(st.error());
  // The data must reach the disk before the rename, or a crash could leave the config's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail_tmp(PathError("sync", tmp, errno));
  // fd becomes -1 before the result is checked, so fail_tmp does not close the same descriptor
  // twice if close reports an error.
  int rc = ::close(std::exchange(fd, -1));
  if (rc != 0) return fail_tmp(PathError("close", tmp, errno));
  // The rename replaces the old file in one step: a reader sees the old config or the new one,
  // never a half-written mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("replace runtime config", PathError("rename", path, err)));
  }
  return Ok();
}

}  // namespace

// ---- record rules -------------------------------------------------------------

std::string NormalizeConnectionMode(std::string_view mode) {
  std::string m = TrimLower(mode);
  return m == "wifi" || m == "cable" ? m : std::string();
}

std::string NormalizeTheme(std::string_view theme) { return theme::Normalize(theme); }

// True for blank text and the four words, whatever their case or padding, so " Off " counts too.
bool ClearThemeValue(std::string_view theme) {
  const std::string t = TrimLower(theme);
  return t.empty() || t == "off" || t == "auto" || t == "none" || t == "default";
}

// A pending Wi-Fi transition comes first and keeps usb even when a target is already stored. After
// that an explicit mode decides, and only without one does a non-blank DeviceTarget mean wifi.
std::string ActiveTransport(const Config& c) {
  if (c.WiFiTransitionPending()) return "usb";
  const std::string mode = NormalizeConnectionMode(c.ConnectionMode);
  if (mode == "wifi") return "wifi";
  if (mode == "cable") return "usb";
  return TrimSpaceView(c.DeviceTarget).empty() ? "usb" : "wifi";
}

// The first occurrence of an id keeps its place: "Codex", " ", "claude", "codex" becomes "codex",
// "claude".
void ProviderDisplayConfig::Normalize() {
  Mode = TrimLower(Mode);
  std::vector<std::string> ids;
  for (const auto& raw : ProviderIDs) {
    std::string id = TrimLower(raw);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  ProviderIDs = std::move(ids);
}

// Pending needs all four conditions, so either device change ends it: SetActiveDevice turns
// CableAutoBindDisabled off, and ResetDeviceBinding asks for a mode choice and clears DeviceID.
bool Config::WiFiTransitionPending() const {
  return NormalizeConnectionMode(ConnectionMode).empty() && CableAutoBindDisabled && !ConnectionModeChoiceRequired &&
         !TrimSpaceView(DeviceID).empty();
}

void Config::Normalize() {
  Theme = NormalizeTheme(Theme);
  ConnectionMode = NormalizeConnectionMode(ConnectionMode);
  // The start time has meaning only during a transition. Clearing it here keeps an old time from
  // being taken for the start of a later one.
  if (!WiFiTransitionPending()) WiFiTransitionStartedAt = 0;
  DeviceTarget = TrimSpace(DeviceTarget);
  DeviceToken = TrimSpace(DeviceToken);
  DeviceID = TrimSpace(DeviceID);
  if (ProviderDisplay) ProviderDisplay->Normalize();
  // Only 30, 60 and 300 are kept; 45, for instance, becomes 0.
  if (DisplayRotateSeconds != 30 && DisplayRotateSeconds != 60 && DisplayRotateSeconds != 300) {
    DisplayRotateSeconds = 0;
  }
  for (auto& t : DeviceTransports) t = TrimLower(t);
  // Rebuilding the list through RememberDevice drops entries without an id and merges ids that
  // differ only in case. An entry "A" with a token followed by "a" with a target leaves one entry
  // "a" holding both, in the first one's place.
  std::vector<KnownDevice> former = std::move(KnownDevices);
  KnownDevices.clear();
  for (const auto& d : former) RememberDevice(d.DeviceID, d.Target, d.DeviceToken);
  // The active device goes last, so its non-empty target and token win over older values in the
  // list.
  if (!DeviceID.empty()) RememberDevice(DeviceID, DeviceTarget, DeviceToken);
}

std::optional<KnownDevice> Config::LookupKnownDevice(std::string_view device_id) const {
  std::string_view id = TrimSpaceView(device_id);
  if (id.empty()) return std::nullopt;
  for (const auto& d : KnownDevices) {
    if (EqualFold(d.DeviceID, id)) return d;
  }
  return std::nullopt;
}

// Blank targets and tokens mean "unknown" and keep the remembered values, so this method can
// replace a value but never erase one. Without an id nothing is stored.
void Config::RememberDevice(std::string_view device_id, std::string_view target, std::string_view token) {
  KnownDevice next{TrimSpace(device_id), TrimSpace(target), TrimSpace(token)};
  if (next.DeviceID.empty()) return;
  for (auto& d : KnownDevices) {
    if (!EqualFold(d.DeviceID, next.DeviceID)) continue;
    if (next.Target.empty()) next.Target = d.Target;
    if (next.DeviceToken.empty()) next.DeviceToken = d.DeviceToken;
    d = std::move(next);
    return;
  }
  KnownDevices.push_back(std::move(next));
}

// An id alone is enough; without one, both a target and a token are needed.
bool Config::HasPairedDevice() const {
  if (!TrimSpaceView(DeviceID).empty()) return true;
  return !TrimSpaceView(DeviceTarget).empty() && !TrimSpaceView(DeviceToken).empty();
}

// An unset flag is answered from the pairing state: a paired config without the flag counts as set
// up, an unpaired one does not.
bool Config::ProviderSelectionSetupIsComplete() const {
  return ProviderSelectionSetupComplete ? *ProviderSelectionSetupComplete : HasPairedDevice();
}

void Config::SetProviderSelectionSetupComplete(bool complete) { ProviderSelectionSetupComplete = complete; }

bool Config::ProviderDisplayPredatesSetup() const {
  return !ProviderDisplay && !ProviderSelectionSetupComplete && HasPairedDevice();
}

void Config::SetActiveDevice(std::string_view device_id, std::string_view target, std::string_view token) {
  // Copied before any field changes, since the arguments may be views into this config's own
  // strings.
  std::string id = TrimSpace(device_id);
  std::string t = TrimSpace(target);
  std::string k = TrimSpace(token);
  // Must run before the new device is stored. Afterwards HasPairedDevice would be true, and an
  // unset flag would make a first pairing look as if provider selection were already complete.
  if (!ProviderSelectionSetupComplete && !HasPairedDevice()) ProviderSelectionSetupComplete = false;
  CableAutoBindDisabled = false;
  ConnectionModeChoiceRequired = false;
  DeviceID = id;
  DeviceTarget = t;
  DeviceToken = k;
  // With a blank token the active DeviceToken ends up empty, while the remembered entry keeps its
  // earlier token.
  RememberDevice(id, t, k);
}

void Config::ResetDeviceBinding() {
  // Read before the fields below change, because setting ConnectionModeChoiceRequired or clearing
  // DeviceID would make the answer false. The former id is saved for the same reason.
  const bool transition = WiFiTransitionPending();
  const std::string former = TrimSpace(DeviceID);
  if (!former.empty()) RememberDevice(DeviceID, DeviceTarget, DeviceToken);
  CableAutoBindDisabled = true;
  ConnectionModeChoiceRequired = true;
  DeviceTarget.clear();
  DeviceToken.clear();
  DeviceID.clear();
  DeviceTransports.clear();
  // A reset in the middle of a transition also forgets the former device's target but keeps its
  // token. The list is edited directly because RememberDevice would treat a blank target as "keep
  // the old one".
  if (transition) {
    for (auto& d : KnownDevices) {
      if (EqualFold(d.DeviceID, former)) d.Target.clear();
    }
  }
}

// ---- file form ------------------------------------------------------------------

Result<std::string> Encode(const Config& c, const dataprotect::DataProtector& protector) {
  Config sealed = c;
  if (auto st = SealTokens(sealed, protector); !st) return Fail(st.error());
  auto compact = record::Marshal(sealed);
  if (!compact) return Fail(compact.error());
  auto indented = IndentJSON(*compact, "", "  ");
  if (!indented) return Fail(indented.error());
  return *indented + "\n";
}

// Opens the tokens but does not normalise, unlike Load; the fields come back as they were stored.
Result<Config> Decode(std::string_view text, const dataprotect::DataProtector& protector) {
  auto c = ParseConfig(text);
  if (!c) return Fail(c.error());
  if (auto st = OpenTokens(*c, protector); !st) return Fail(st.error());
  return c;
}

// ---- file operations ------------------------------------------------------------

std::string ConfigPath(std::string_view home) { return runtimepaths::Path(TrimSpace(home), kConfigFileName); }

std::string DeviceSelectionJournalPath(std::string_view home) {
  return runtimepaths::Path(TrimSpace(home), kDeviceSelectionJournalName);
}

Status RestrictPermissions(std::string_view home_in) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return Fail(HomeEmpty());
  const std::string root = runtimepaths::Root(home);
  if (root.empty()) return Fail(NewError("user config directory is unavailable"));
  // The work is done once per root for the life of the process. A failure leaves done unset, so
  // the next call tries again.
  PermissionEntry& entry = PermissionEntryFor(root);
  std::lock_guard lock(entry.mu);
  if (entry.done) return Ok();
  if (auto st = RestrictPermissionsOnce(root); !st) return st;
  entry.done = true;
  return Ok();
}

namespace {

// config.json's bytes for a clean, non-blank home; empty for a missing file.
Result<std::string> ReadConfigText(const std::string& home) {
  // Permissions are tightened before the first read, and a failure to do so stops the load.
  if (auto st = RestrictPermissions(home); !st) return Fail(st.error());
  auto text = ReadFile(ConfigPath(home));
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return std::string();
    return Fail(Wrap("read runtime config", text.error()));
  }
  return text;
}

// The record of non-empty file bytes, tokens opened, normalised.
Result<Config> DecodeConfigText(const std::string& home, std::string_view text,
                                const dataprotect::DataProtector* protector) {
  auto parsed = ParseConfig(text);
  if (!parsed) return Fail(Wrap("parse runtime config", parsed.error()));
  // Must stay in scope while p is used, as p may refer to it. It is created only after the text
  // has parsed, so malformed JSON fails without a protector being built.
  auto owned = OwnedProtector(home, protector);
  const dataprotect::DataProtector& p = protector != nullptr ? *protector : *owned;
  if (auto st = OpenTokens(*parsed, p); !st) return Fail(Wrap("read runtime config", st.error()));
  parsed->Normalize();
  return parsed;
}

// What the key file is right now: its identity and times, "absent" when
// there is none, "" when it cannot be told (nothing may be reused then).
// A key put in its place, or written again, changes it.
std::string KeyFileStamp(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "absent" : "";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

// Lets a caller tell whether the config or its default key file has changed without reading
// either. An empty result means "unknown" and must not be compared as equal to an earlier one; a
// missing file still gives a usable stamp, "absent".
std::string ConfigFileStamp(std::string_view home_in) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return {};
  // Without the change time: the first load of a process tightens the
  // file's mode, which is no change of what it says.
  const std::string path = ConfigPath(home);
  if (path.empty()) return {};
  std::string file;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    file = fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  } else if (errno == ENOENT) {
    file = "absent";
  }
  const std::string key = KeyFileStamp(dataprotect::DefaultKeyPath(home));
  // One unknown half makes the whole stamp unknown, so an unexpected stat error cannot pass for
  // "unchanged".
  if (file.empty() || key.empty()) return {};
  return file + "|" + key;
}

Result<Config> Load(std::string_view home_in, const dataprotect::DataProtector* protector) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return Fail(HomeEmpty());
  auto text = ReadConfigText(home);
  if (!text) return Fail(text.error());
  // A missing file and an empty one both give a default config, not an error.
  if (text->empty()) return Config{};
  return DecodeConfigText(home, *text, protector);
}

// key_path matters only together with a protector; without one the home's default key file is
// watched. A protector given with an empty path yields no stamp, so every load decodes afresh.
CachedLoader::CachedLoader(const dataprotect::DataProtector* protector, std::string key_path)
    : protector_(protector), key_path_(std::move(key_path)) {}

Result<Config> CachedLoader::Load(std::string_view home_in) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return Fail(HomeEmpty());
  // Taken before the tokens are opened: a key replaced meanwhile shows at
  // the next load, never the other way round.
  const std::string stamp = KeyFileStamp(protector_ != nullptr ? key_path_ : dataprotect::DefaultKeyPath(home));
  auto text = ReadConfigText(home);
  if (!text) return Fail(text.error());
  if (text->empty()) return Config{};
  {
    std::lock_guard lock(mu_);
    // The file is read on each call, and comparing its bytes catches any change whatever its
    // timestamps say. The key stamp is needed as well, because a new key can change the outcome
    // for the same bytes.
    if (last_ && !stamp.empty() && last_->home == home && last_->key_stamp == stamp && last_->text == *text) {
      return last_->config;
    }
  }
  // Decoded without holding mu_, so slow token work does not block other threads. Two threads may
  // decode at once; each returns its own result and the later one stays cached.
  auto config = DecodeConfigText(home, *text, protector_);
  if (!config) return config;
  std::lock_guard lock(mu_);
  last_ = Last{home, std::move(*text), stamp, *config};
  return config;
}

Status Save(std::string_view home_in, const Config& config, const dataprotect::DataProtector* protector) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return Fail(HomeEmpty());
  // Normalising a copy leaves the caller's config as it was, so it can differ from what was
  // written until it is loaded again.
  Config c = config;
  c.Normalize();
  const std::string path = ConfigPath(home);
  if (path.empty()) return Fail(Wrap("create config dir", NewError("user config directory is unavailable")));
  const std::string dir = filepath::Dir(path);
  if (auto st = MakeDirs(dir, 0700); !st) return Fail(Wrap("create config dir", st.error()));
  // Sets the mode even if the folder already existed with a wider one.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Wrap("create config dir", PathError("chmod", dir, errno)));
  auto owned = OwnedProtector(home, protector);
  auto data = Encode(c, protector != nullptr ? *protector : *owned);
  if (!data) return Fail(Wrap("marshal runtime config", data.error()));
  if (auto st = ReplaceFile(path, *data); !st) return st;
  if (::chmod(path.c_str(), 0600) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

// Serialises work on one config within this process only; other processes are not held off. The
// mutex is not recursive, so fn must not call this again for the same home, but it may call Load
// and Save, which do not take it.
Status WithConfigLock(std::string_view home, const std::function<Status()>& fn) {
  if (!fn) return Ok();
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* mu = nullptr;
  {
    // The table lock is released before waiting for the config's own lock, so long work on one
    // home does not hold up the others.
    std::lock_guard lock(table_mu);
    auto& slot = table[ConfigPath(home)];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  std::lock_guard lock(*mu);
  return fn();
}

// Returns false when there is no journal and true once its config has been put back.
Result<bool> RecoverPendingDeviceSelection(std::string_view home_in, const dataprotect::DataProtector* protector) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return Fail(HomeEmpty());
  if (auto st = RestrictPermissions(home); !st) return Fail(st.error());
  const std::string path = DeviceSelectionJournalPath(home);
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return false;
    return Fail(Wrap("read device selection journal", text.error()));
  }
  auto parsed = ParseConfig(*text);
  if (!parsed) return Fail(Wrap("parse device selection journal", parsed.error()));
  auto owned = OwnedProtector(home, protector);
  const dataprotect::DataProtector& p = protector != nullptr ? *protector : *owned;
  if (auto st = OpenTokens(*parsed, p); !st) return Fail(Wrap("read device selection journal", st.error()));
  // The config is saved before the journal is removed. If the process stops in between, the
  // journal is still there and the next recovery simply writes the same config again. Save also
  // does the normalising that was skipped above.
  if (auto st = Save(home, *parsed, &p); !st) return Fail(Wrap("restore device selection config", st.error()));
  if (auto st = CommitDeviceSelection(home); !st) return Fail(st.error());
  return true;
}

// Removing the journal is what settles a selection, since recovery then finds nothing to restore.
// A journal already gone counts as success, so a repeated call does no harm.
Status CommitDeviceSelection(std::string_view home_in) {
  const std::string home = CleanHome(home_in);
  if (home.empty()) return Fail(HomeEmpty());
  const std::string path = DeviceSelectionJournalPath(home);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("remove device selection journal", PathError("remove", path, errno)));
  }
  return Ok();
}

}  // namespace glowdeck::runtimeconfig
