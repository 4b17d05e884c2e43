/*
 * Turns port names and hello answers into one port, a device list or a coded error. A resolution
 * checks that the held port is still there, takes resolve_mu_, gathers candidates from the named
 * port or the listing hooks, and lets one shared decision step judge what the prober brings back.
 * Frame resolution probes through the sender itself; control resolution gives ports it does not
 * hold a sender of their own and adopts the winner's. Discovery and the legacy search judge their
 * answers themselves. resolve_mu_ is taken before mu_, which guards a sender's port and hello.
 */
#include "usb/resolve.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "errcode/errcode.hpp"
#include "usb/control.hpp"
#include "usb/sender_internals.hpp"

namespace glowdeck::usb {

namespace {

using std::chrono::milliseconds;

constexpr Duration kDiscoveryLimit = std::chrono::seconds(30);
constexpr Duration kDiscoveryLockPoll = milliseconds(10);

constexpr char kOpResolve[] = "resolve-glowdeck";
constexpr char kRecoveryMultiple[] = "Leave exactly one matching Glowdeck connected and retry.";
constexpr char kRecoveryForeign[] =
    "Disconnect the other serial device and connect Glowdeck with a data-capable Cable.";
constexpr char kRecoveryTooOld[] = "Update Glowdeck over WiFi first, then reconnect the Cable.";
constexpr char kRecoveryNoMatch[] = "Connect the expected Glowdeck by Cable and retry. Foreign serial devices are ignored.";
constexpr char kForeignCause[] = "a non-Glowdeck serial device answered hello";

using Prober = std::function<Result<protocol::DeviceHello>(const std::string& port)>;

std::mutex hooks_mu;
// The caller must hold hooks_mu for as long as it uses the reference. The defaults are built on
// first use.
PortHooks& HooksLocked() {
  static PortHooks hooks = DefaultPortHooks();
  return hooks;
}

// Splits the variable at colons and trims each part, so "/dev/pts/7: /tmp/odd-port" gives two
// names and "a::b" gives "a" and "b". An unset variable gives an empty list.
std::vector<std::string> ExtraPortsFromEnv() {
  std::vector<std::string> out;
  const char* extra = std::getenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
  if (extra == nullptr) return out;
  std::string_view rest = extra;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // Without a further colon, substr(0, npos) takes the whole remainder, and the next line then
    // empties rest to end the loop.
    std::string name = TrimSpace(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// stat follows symbolic links, so a link whose target has gone counts as missing, as does a path
// that cannot be examined for another reason.
bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> SystemDiscover() {
  auto names = ListSerialPortNames();
  if (!names) {
    return Fail(WrapTransportError(errcode::kTransportNoSerialPorts, "discover-ports", "", names.error(),
                                   "Reconnect the board and ensure the serial driver is available, then retry."));
  }
  return names;
}

// Names are stored trimmed and upper-cased, the form ListCablePorts looks them up in. A failed
// listing gives an empty set, which switches the USB filter off rather than hiding ports.
std::set<std::string> ListNonUSBPorts() {
  std::set<std::string> out;
  auto ports = ListSerialPorts();
  if (!ports) return out;
  for (const auto& p : *ports) {
    if (!p.usb) out.insert(ToUpper(TrimSpace(p.name)));
  }
  return out;
}

// Listed ports; paths added through the environment count only while they
// exist, so an unplugged pseudo-terminal is noticed as gone.
Result<std::vector<std::string>> ListAttachedPorts() {
  auto ports = ListSerialPorts();
  if (!ports) return Fail(ports.error());
  std::vector<std::string> extra = ExtraPortsFromEnv();
  std::vector<std::string> out;
  for (const auto& p : *ports) {
    bool from_env = std::find(extra.begin(), extra.end(), p.name) != extra.end();
    if (!from_env || PathExists(p.name)) out.push_back(p.name);
  }
  return out;
}

bool IsSupportedDisplay(const protocol::DeviceHello& h) { return h.Kind == "hello" && IsSupportedCableBoard(h.Board); }

// A hello with a blank board is neither foreign nor supported, so a device that does not name its
// board ends up as "no match" instead of being blamed as another device.
bool IsForeign(const protocol::DeviceHello& h) {
  return h.Kind == "hello" && !TrimSpace(h.Board).empty() && !IsSupportedCableBoard(h.Board);
}

std::string JoinPorts(const std::vector<std::string>& ports) {
  std::string out;
  for (const auto& p : ports) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

Error ResolveError(const char* code, std::string_view path, const Error& cause, std::string recovery) {
  return WrapTransportError(code, kOpResolve, path, cause, std::move(recovery));
}

// Probes every candidate at once and decides from all the answers.
Result<std::string> ResolveCandidatesForControl(const std::vector<std::string>& candidates, const std::string& port,
                                                const std::string& device_id, const Prober& prober,
                                                bool wifi_modes_allowed) {
  // Once the threads are joined, exactly one of the two fields is set.
  struct Probe {
    std::optional<protocol::DeviceHello> hello;
    std::optional<Error> err;
  };
  // Sized before the threads start: each thread writes its own element and the vector never grows,
  // so no mutex is needed. The index i is captured by value because the loop variable moves on.
  std::vector<Probe> probes(candidates.size());
  {
    std::vector<std::thread> tasks;
    tasks.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      tasks.emplace_back([&, i] {
        auto hello = prober(candidates[i]);
        if (hello) {
          probes[i].hello = std::move(*hello);
        } else {
          probes[i].err = hello.error();
        }
      });
    }
    // The decision below needs all the answers, and the threads refer to locals of this function,
    // so they must end here.
    for (auto& t : tasks) t.join();
  }

  std::vector<std::string> matches;
  bool foreign = false;
  std::optional<Error> legacy;
  std::optional<Error> open_err;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Probe& p = probes[i];
    if (p.err) {
      // The last open failure in candidate order is kept: if ports a and b both fail to open, b is
      // reported. Other probe errors, such as a silent port, count merely as no match.
      if (errcode::Of(*p.err) == errcode::kTransportSerialOpen) open_err = p.err;
      continue;
    }
    protocol::DeviceHello hello = protocol::Normalize(*p.hello);
    if (IsForeign(hello)) foreign = true;
    // Here the first one is kept, so with two old displays the message names the firmware of the
    // earlier candidate.
    if (IsLegacyCableHello(hello) && !legacy) legacy = NewLegacyCableFirmwareError(hello);
    if (ControlMatch(device_id, wifi_modes_allowed, hello)) matches.push_back(candidates[i]);
  }

  // The order of these checks is the ranking of outcomes. One match wins whatever else answered;
  // then come ambiguity, a foreign device, old firmware and an open failure, with "no match" last.
  // An old display beside a foreign device is therefore reported as foreign, the reverse of the
  // ranking in DiscoverGlowdecks.
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return Fail(ResolveError(errcode::kTransportMultipleGlowdecks, "",
                             Errorf("multiple matching Glowdecks: {}", JoinPorts(matches)), kRecoveryMultiple));
  }
  if (foreign) return Fail(ResolveError(errcode::kTransportForeignSerialDevice, port, NewError(kForeignCause), kRecoveryForeign));
  if (legacy) return Fail(ResolveError(errcode::kTransportCableFirmwareTooOld, port, *legacy, kRecoveryTooOld));
  if (open_err) return Fail(*open_err);
  Error cause = device_id.empty() ? NewError("no matching Cable Glowdeck answered hello")
                                  : Errorf("Glowdeck deviceId {} was not found", Quote(device_id));
  return Fail(ResolveError(errcode::kTransportNoMatchingGlowdeck, port, cause, kRecoveryNoMatch));
}

// Builds the candidate list for the decision step. A blank port means a search through the
// listing, while a named port becomes the sole candidate.
Result<std::string> ResolveGlowdeckPortForControl(const std::string& asked_port, const std::string& asked_id,
                                                  const Prober& prober, bool wifi_modes_allowed) {
  const std::string port = TrimSpace(asked_port);
  const std::string device_id = TrimSpace(asked_id);
  if (!prober) return Fail(NewError("device hello reader is required"));
  std::vector<std::string> candidates;
  if (!port.empty()) {
    // The user's own choice skips both the USB filter and the name test, so a port whose name
    // contains neither "usb" nor "acm" can still be asked.
    auto explicit_port = ResolvePort(port);
    if (!explicit_port) return Fail(explicit_port.error());
    candidates.push_back(*explicit_port);
  } else {
    auto listed = ListCablePorts();
    if (!listed) return Fail(listed.error());
    candidates = CableSerialCandidates(*listed);
  }
  if (candidates.empty()) {
    return Fail(ResolveError(errcode::kTransportNoUSBSerialPorts, "", NewError("no USB serial candidates found"),
                             "Connect Glowdeck with a data-capable Cable and retry."));
  }
  return ResolveCandidatesForControl(candidates, port, device_id, prober, wifi_modes_allowed);
}

// Runs fn on every candidate at once; results in the order they arrived.
template <class T>
std::vector<T> ProbeAll(const std::vector<std::string>& candidates, const std::function<T(const std::string&)>& fn) {
  std::mutex mu;
  std::vector<T> arrived;
  std::vector<std::thread> tasks;
  tasks.reserve(candidates.size());
  for (const auto& c : candidates) {
    tasks.emplace_back([&, c] {
      T result = fn(c);
      std::lock_guard lock(mu);
      arrived.push_back(std::move(result));
    });
  }
  for (auto& t : tasks) t.join();
  return arrived;
}

}  // namespace

// ---- Errors and hooks --------------------------------------------------------

std::string LegacyCableFirmwareError::Message() const {
  if (Firmware.empty()) return "Glowdeck answered over Cable without a deviceId";
  return "Glowdeck firmware " + Firmware + " answered over Cable without a deviceId";
}

Error NewLegacyCableFirmwareError(const protocol::DeviceHello& hello) {
  return Error(std::make_shared<LegacyCableFirmwareError>(TrimSpace(hello.Board), TrimSpace(hello.Firmware)));
}

PortHooks DefaultPortHooks() {
  return PortHooks{SystemDiscover, ListNonUSBPorts, ListAttachedPorts, [] { return NewSender(); }};
}

// Returns a copy, so callers run the hooks without holding hooks_mu. A slow listing then blocks
// nobody, and a hook may itself read the current hooks.
PortHooks CurrentPortHooks() {
  std::lock_guard lock(hooks_mu);
  return HooksLocked();
}

PortHooks ReplacePortHooks(PortHooks hooks) {
  PortHooks defaults = DefaultPortHooks();
  if (!hooks.discover) hooks.discover = defaults.discover;
  if (!hooks.non_usb_ports) hooks.non_usb_ports = defaults.non_usb_ports;
  if (!hooks.attached_ports) hooks.attached_ports = defaults.attached_ports;
  if (!hooks.new_probe_sender) hooks.new_probe_sender = defaults.new_probe_sender;
  std::lock_guard lock(hooks_mu);
  // Swapping under one lock means a reader sees either the old set or the new one, never a
  // mixture.
  return std::exchange(HooksLocked(), std::move(hooks));
}

// ---- Port names ------------------------------------------------------------

bool IsCOMPortName(std::string_view name) { return ToUpper(TrimSpaceView(name)).starts_with("COM"); }

// Two COM names compare without regard to case, so "COM3" equals " com3". If either name is not a
// COM name the bytes must agree, since "/dev/ttyUSB0" and "/dev/ttyusb0" are different paths.
bool SamePort(std::string_view a, std::string_view b) {
  if (IsCOMPortName(a) && IsCOMPortName(b)) return EqualFold(TrimSpaceView(a), TrimSpaceView(b));
  return TrimSpaceView(a) == TrimSpaceView(b);
}

std::vector<std::string> CableSerialCandidates(const std::vector<std::string>& names) {
  std::vector<std::string> extra = ExtraPortsFromEnv();
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string name = TrimSpace(raw);
    if (name.empty()) continue;
    std::string lower = ToLower(name);
    // Names from the environment must match exactly after trimming. With "/dev/pts/7" listed
    // there, "/dev/pts/7" passes and "/dev/pts/8" does not.
    bool listed = std::find(extra.begin(), extra.end(), name) != extra.end();
    if (lower.find("usb") != std::string::npos || lower.find("acm") != std::string::npos || listed) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

Result<std::vector<std::string>> ListCablePorts() {
  PortHooks hooks = CurrentPortHooks();
  auto names = hooks.discover();
  if (!names) return Fail(names.error());
  std::set<std::string> non_usb = hooks.non_usb_ports();
  // An empty set means nothing is known about the ports, so the list passes unfiltered. With
  // {"COM1"} in the set, a list of COM1 and COM3 shrinks to COM3.
  if (non_usb.empty()) return names;
  std::vector<std::string> out;
  for (const auto& n : *names) {
    if (!non_usb.contains(ToUpper(TrimSpace(n)))) out.push_back(n);
  }
  return out;
}

// Works in two passes so that the order of the entries does not matter: the first collects what
// follows "/dev/cu.", the second drops tty names with the same ending. "/dev/cu.x" and
// "/dev/tty.x" leave the cu name, while a lone "/dev/tty.y" stays.
std::vector<std::string> WithoutTTYAliases(const std::vector<std::string>& ports) {
  constexpr std::string_view kCu = "/dev/cu.", kTty = "/dev/tty.";
  std::set<std::string> cu;
  for (const auto& p : ports) {
    std::string t = TrimSpace(p);
    if (t.starts_with(kCu)) cu.insert(t.substr(kCu.size()));
  }
  std::vector<std::string> out;
  for (const auto& p : ports) {
    std::string t = TrimSpace(p);
    if (t.size() > kCu.size() && t.starts_with(kTty) && cu.contains(t.substr(kTty.size()))) continue;
    out.push_back(p);
  }
  return out;
}

bool ControlMatch(std::string_view device_id, bool wifi_modes_allowed, const protocol::DeviceHello& hello) {
  // A display without a device id is refused even when no id was asked for, which keeps old
  // firmware out of the matches.
  if (!IsSupportedDisplay(hello) || TrimSpace(hello.DeviceID).empty()) return false;
  const auto& transport = hello.Capabilities.Transport;
  if (!EqualFold(transport.Active, "usb")) return false;
  std::string mode = TrimLower(transport.Mode);
  // Frame resolution passes false for wifi_modes_allowed and control resolution true, so a display
  // in WiFi mode can be configured over the Cable but is not chosen for frames.
  bool mode_ok = mode == "cable" || (wifi_modes_allowed && (mode == "wifi" || mode == "legacy-wifi-only"));
  if (!mode_ok) return false;
  std::string_view asked = TrimSpaceView(device_id);
  return asked.empty() || EqualFold(TrimSpaceView(hello.DeviceID), asked);
}

// ---- Sender operations ------------------------------------------------------

std::pair<std::string, bool> Sender::CurrentMatchingPort(const std::string& port, const std::string& device_id,
                                                         bool wifi_modes_allowed) {
  std::lock_guard lock(mu_);
  std::string current = TrimSpace(path_);
  std::string asked = TrimSpace(port);
  std::string id = TrimSpace(device_id);
  // With neither a port nor an id asked for, the answer is no even if a display is open. That
  // forces a full search, which can notice a second display.
  if ((asked.empty() && id.empty()) || !port_ || !hello_seen_ || current.empty()) return {"", false};
  if (!asked.empty() && asked != current) return {"", false};
  if (!ControlMatch(id, wifi_modes_allowed, protocol::Normalize(hello_))) return {"", false};
  return {current, true};
}

std::pair<std::string, bool> Sender::OpenGlowdeckPort() {
  std::string current;
  {
    // The lock is released before CurrentMatchingPort takes it again. Should the open port change
    // in between, the path no longer agrees and the result is "none". Passing the path also meets
    // that method's need for a port or an id.
    std::lock_guard lock(mu_);
    current = TrimSpace(path_);
  }
  if (current.empty()) return {"", false};
  return CurrentMatchingPort(current, "", true);
}

Status Sender::PortVanished(const std::string& path) {
  // A port whose path exists counts as attached: one stat, where the listing
  // walks every entry of /sys/class/tty. The listing is asked only for a
  // path that has gone (a port listed without its device node).
  if (PathExists(TrimSpace(path))) return Ok();
  auto attached = CurrentPortHooks().attached_ports();
  // A failed listing proves nothing about the port, so it counts as still attached.
  if (!attached) return Ok();
  for (const auto& name : *attached) {
    if (SamePort(name, path)) return Ok();
  }
  // Never wait behind a long exchange just to close a dead port.
  if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock()) {
    if (port_ && SamePort(path_, path)) CloseCurrentLocked();
  }
  return Fail(ResolveError(errcode::kTransportSerialPortNotFound, path, NewError("serial port disappeared"),
                           "Reconnect the Glowdeck USB cable and retry."));
}

// Checks the open port if it is the one asked for, or if none was named. The path comes from
// open_path_ instead of from path_ under mu_, so the check does not wait for a running exchange.
Status Sender::OpenPortVanished(const std::string& port) {
  std::string open = open_path_.Load();
  if (open.empty()) return Ok();
  if (!TrimSpace(port).empty() && !SamePort(port, open)) return Ok();
  return PortVanished(open);
}

// cable_path_ still names the last port after a close, so a lost cable keeps being reported until
// its path returns. OpenPortVanished falls silent once the port is closed.
Status Sender::CablePortVanished() {
  std::string cable = cable_path_.Load();
  if (cable.empty()) return Ok();
  return PortVanished(cable);
}

// Moves the open port with its hello and capabilities from a probe into this sender, sparing a
// second open. The caller must be done with the probe's threads.
void Sender::Adopt(Sender& other) {
  std::lock_guard mine(mu_);
  std::lock_guard theirs(other.mu_);
  // The old port has to be closed before port_ is overwritten. The exchanges then leave the other
  // sender without a port, so closing or destroying it cannot close the one just taken over.
  CloseCurrentLocked();
  port_ = std::exchange(other.port_, nullptr);
  path_ = std::exchange(other.path_, "");
  hello_ = std::exchange(other.hello_, {});
  hello_seen_ = std::exchange(other.hello_seen_, false);
  hello_at_ = other.hello_at_;
  capabilities_ = std::exchange(other.capabilities_, BlankCapabilities());
  other.open_path_.Store("");
  // Publishes the new path for the checks that read it without mu_.
  open_path_.Store(path_);
  cable_path_.Store(path_);
}

// With several displays matching, keeping one open would amount to choosing it, so the held port
// is closed. Other errors leave it as it is.
void Sender::ForgetAmbiguousPort(const std::optional<Error>& err) {
  if (!err || errcode::Of(*err) != errcode::kTransportMultipleGlowdecks) return;
  std::lock_guard lock(mu_);
  CloseCurrentLocked();
}

Result<std::string> Sender::ResolvePort(const std::string& port, const std::string& device_id) {
  // Runs before resolve_mu_ is taken, so a lost port is reported without waiting for another
  // resolution to finish.
  if (auto st = OpenPortVanished(port); !st) return Fail(st.error());
  std::lock_guard resolving(resolve_mu_);
  auto [current, found] = CurrentMatchingPort(port, device_id, false);
  std::string chosen = current;
  if (!found) {
    // Every probe goes through this sender, so candidates are asked one
    // after the other, each opened in turn.
    auto resolved = ResolveGlowdeckPortForControl(
        port, device_id, [this](const std::string& p) { return DeviceHello(p); }, false);
    if (!resolved) return Fail(resolved.error());
    chosen = *resolved;
  }
  // The sender holds one port at a time and the probes ran through it, so the last candidate asked
  // may not be the chosen one. This hello goes to the chosen port.
  auto hello = DeviceHelloWithin(chosen, options_.hello_window);
  if (!hello) return Fail(hello.error());
  // The stored hello is checked again because another display may have taken the port, or the mode
  // may have changed, since the choice was made.
  if (!CurrentMatchingPort(chosen, device_id, false).second) {
    return Fail(ResolveError(errcode::kTransportNoMatchingGlowdeck, chosen,
                             NewError("cable identity changed during resolution"),
                             "Connect the expected Glowdeck by Cable and retry."));
  }
  const auto& transport = hello->Capabilities.Transport;
  // A switch towards the cable is confirmed here, and a refusal fails the whole resolution. A
  // pending switch to WiFi is left pending.
  if (transport.TransitionPending && transport.TransitionTo == "cable") {
    if (auto st = ConfirmConnectionMode(Context::Background(), chosen, hello->DeviceID); !st) return Fail(st.error());
  }
  return chosen;
}

// Probes ports in parallel, with a separate sender for each one this sender does not hold.
// resolve_mu_ stays locked until the winner is adopted, so two resolutions cannot exchange the
// port under each other.
Result<std::string> Sender::ResolveControlPortContext(const Context& ctx, const std::string& port,
                                                      const std::string& device_id) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto [child, cancel] = WithCancel(ctx);
  std::mutex probes_mu;
  std::map<std::string, std::unique_ptr<Sender>> probes;  // guarded by probes_mu

  if (auto st = OpenPortVanished(port); !st) {
    cancel();
    return Fail(st.error());
  }
  std::unique_lock resolving(resolve_mu_);
  const std::string asked_id = TrimSpace(device_id);
  Prober prober = [&, child = child](const std::string& p) -> Result<protocol::DeviceHello> {
    Result<protocol::DeviceHello> hello = Fail(NewError("not probed"));
    // A port opens for one sender at a time, so the port held here must be asked through this
    // sender.
    if (SamePort(p, open_path_.Load())) {
      hello = DeviceHelloContext(child, p);
    } else {
      Sender* probe;
      {
        // Probers run on several threads, and the map may be changed by one of them at a time. The
        // lock is dropped before the hello, otherwise the probes would run one after another.
        std::lock_guard lock(probes_mu);
        auto& slot = probes[p];
        slot = std::make_unique<Sender>(options_);
        probe = slot.get();
      }
      hello = probe->DeviceHelloContext(child, p);
    }
    // The display asked for answered: end the other probes early.
    if (hello && !asked_id.empty() && ControlMatch(asked_id, true, protocol::Normalize(*hello))) cancel();
    return hello;
  };

  Result<std::string> resolved = Fail(NewError("not resolved"));
  if (auto [current, found] = CurrentMatchingPort(port, device_id, true); found) {
    // The open port still goes through the decision step with a fresh hello. If it no longer
    // matches, the resolution fails without searching the other ports.
    resolved = ResolveCandidatesForControl({current}, current, asked_id, prober, true);
  } else {
    resolved = ResolveGlowdeckPortForControl(port, device_id, prober, true);
    ForgetAmbiguousPort(resolved ? std::nullopt : std::optional<Error>(resolved.error()));
  }

  // The probing threads have ended, so probes_mu is not needed. When the winner is the port this
  // sender already held, the map has no entry for it and nothing is adopted.
  for (auto& [probed, sender] : probes) {
    if (resolved && probed == *resolved) {
      Adopt(*sender);
    } else {
      sender->Close();
    }
  }
  resolving.unlock();
  cancel();
  return resolved;
}

Result<std::string> Sender::ResolveControlPort(const std::string& port, const std::string& device_id) {
  return ResolveControlPortContext(Context::Background(), port, device_id);
}

// ---- Module-level functions ---------------------------------------------------

Result<std::vector<std::string>> ListPorts() { return CurrentPortHooks().discover(); }

// Returns the spelling of the listing for COM names, so "com3" becomes "COM3". The unfiltered
// listing is searched, which lets the user name a port not known as USB.
Result<std::string> ResolvePort(const std::string& port) {
  constexpr char kOp[] = "resolve-explicit-port";
  const std::string name = TrimSpace(port);
  auto fail = [&](const Error& cause, const char* recovery) {
    return Fail(WrapTransportError(errcode::kTransportSerialPortNotFound, kOp, name, cause, recovery));
  };
  if (name.empty()) {
    return fail(NewError("an explicit serial port is required for recovery"),
                "Pass the exact recovery port from `ls /dev/cu.usb*`.");
  }
  if (IsCOMPortName(name)) {
    auto listed = CurrentPortHooks().discover();
    if (!listed) return Fail(listed.error());
    for (const auto& p : *listed) {
      if (SamePort(p, name)) return p;
    }
    return fail(NewError("serial port not found"), "List serial ports and pass an available port via --port.");
  }
  struct stat st{};
  // Tests existence alone: "/dev/null" passes, and whether it works as a serial port shows when it
  // is opened.
  if (::stat(name.c_str(), &st) != 0) {
    return fail(PathError("stat", name, errno), "Run `ls /dev/cu.usb*` and pass an existing port path.");
  }
  return name;
}

Result<std::string> ResolveGlowdeckPort(const std::string& port, const std::string& device_id) {
  return DefaultSender().ResolvePort(port, device_id);
}

Result<std::string> ResolveGlowdeckControlPort(const std::string& port, const std::string& device_id) {
  return DefaultSender().ResolveControlPort(port, device_id);
}

Result<std::string> ResolveGlowdeckControlPortContext(const Context& ctx, const std::string& port,
                                                      const std::string& device_id) {
  return DefaultSender().ResolveControlPortContext(ctx, port, device_id);
}

Result<std::vector<CableDevice>> DiscoverGlowdecks(const Context& parent) {
  constexpr char kOp[] = "discover-glowdecks";
  auto [ctx, cancel] = WithTimeout(parent, kDiscoveryLimit);
  auto listed = ListCablePorts();
  if (!listed) {
    cancel();
    return Fail(listed.error());
  }
  Sender& shared = DefaultSender();
  // Held during all the probes, so the default sender cannot open or close a port meanwhile.
  // Polling with try_lock lets the context end the wait, which a plain lock would not.
  std::unique_lock lock(SenderInternals::ExchangeLock(shared), std::defer_lock);
  while (!lock.try_lock()) {
    if (auto st = ctx.Sleep(kDiscoveryLockPoll); !st) {
      cancel();
      return Fail(st.error());
    }
  }
  const std::string open_path = SenderInternals::Path(shared);
  const bool has_port = SenderInternals::HasPort(shared);
  // Called from several probe threads at once, so a replacement hook must allow for that.
  auto new_probe_sender = CurrentPortHooks().new_probe_sender;

  struct Answer {
    std::string port;
    Result<protocol::DeviceHello> hello;
  };
  std::vector<Answer> answers = ProbeAll<Answer>(
      CableSerialCandidates(*listed), [&](const std::string& port) -> Answer {
        // The default sender's open port is asked under the lock held here.
        if (has_port && SamePort(port, open_path)) {
          return {port, SenderInternals::DeviceHelloLocked(shared, ctx, port, shared.options().hello_window)};
        }
        auto probe = new_probe_sender();
        auto hello = probe->DeviceHelloContext(ctx, port);
        probe->Close();
        return {port, std::move(hello)};
      });
  // The probe threads relied on this lock being held; ProbeAll has joined them by now.
  lock.unlock();
  cancel();

  std::vector<CableDevice> devices;
  std::set<std::string> seen;
  bool foreign = false;
  std::optional<Error> legacy;
  for (auto& a : answers) {
    // Ports that failed or stayed silent are skipped, open failures included. If nothing else
    // answers, the result is an empty list and not an error.
    if (!a.hello) continue;
    protocol::DeviceHello hello = protocol::Normalize(*a.hello);
    if (IsForeign(hello)) {
      foreign = true;
    } else if (IsLegacyCableHello(hello)) {
      if (!legacy) legacy = NewLegacyCableFirmwareError(hello);
    } else if (ControlMatch("", true, hello)) {
      // The first answer wins when one display is listed twice.
      if (seen.insert(ToLower(hello.DeviceID)).second) devices.push_back(CableDevice{TrimSpace(a.port), hello});
    }
  }
  // Answers arrive in varying order, so sorting makes the list repeatable. Ignoring case puts
  // "GD-A" before "gd-b".
  std::stable_sort(devices.begin(), devices.end(), [](const CableDevice& a, const CableDevice& b) {
    return ToLower(a.Hello.DeviceID) < ToLower(b.Hello.DeviceID);
  });
  if (!devices.empty()) return devices;
  // A display that needs an update is worth more to the user here than a
  // foreign device.
  if (legacy) return Fail(WrapTransportError(errcode::kTransportCableFirmwareTooOld, kOp, "", *legacy, kRecoveryTooOld));
  if (!foreign) return devices;
  return Fail(WrapTransportError(errcode::kTransportForeignSerialDevice, kOp, "", NewError(kForeignCause),
                                 kRecoveryForeign));
}

// Uses the decision order of the resolver, without the foreign and firmware cases: one match,
// several, an open failure, then none. No context is passed, so the time limit is that of
// ReadHello.
Result<CableDevice> FindLegacyCableGlowdeck() {
  constexpr char kOp[] = "find-legacy-glowdeck";
  auto listed = ListCablePorts();
  if (!listed) return Fail(listed.error());
  auto new_probe_sender = CurrentPortHooks().new_probe_sender;
  struct Answer {
    std::string port;
    protocol::DeviceHello hello;
    std::optional<Error> err;
  };
  std::vector<Answer> answers =
      ProbeAll<Answer>(CableSerialCandidates(*listed), [&](const std::string& port) -> Answer {
        auto probe = new_probe_sender();
        auto hello = probe->ReadHello(port);
        probe->Close();
        if (!hello) return {port, {}, hello.error()};
        return {port, protocol::Normalize(*hello), std::nullopt};
      });
  std::vector<CableDevice> matches;
  std::optional<Error> open_err;
  for (auto& a : answers) {
    if (a.err && errcode::Of(*a.err) == errcode::kTransportSerialOpen) open_err = a.err;
    // Other supported boards with old firmware are passed over: two ESP8266 displays and one ESP32
    // count as two matches, and a lone ESP32 as none.
    if (IsLegacyCableHello(a.hello) && EqualFold(TrimSpaceView(a.hello.Board), "esp8266-smalltv-st7789")) {
      matches.push_back(CableDevice{a.port, a.hello});
    }
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return Fail(WrapTransportError(errcode::kTransportMultipleGlowdecks, kOp, "",
                                   NewError("more than one Glowdeck with pre-Cable firmware answered hello"),
                                   "Leave exactly one Glowdeck connected and retry."));
  }
  // An unopened port may be the very display searched for, so its error tells the user more than
  // "no match".
  if (open_err) return Fail(*open_err);
  return Fail(WrapTransportError(errcode::kTransportNoMatchingGlowdeck, kOp, "",
                                 NewError("no Glowdeck with pre-Cable firmware answered hello"),
                                 "Connect the Glowdeck that needs the update by Cable and retry."));
}

Status OpenCablePortVanished() { return DefaultSender().CablePortVanished(); }

std::pair<std::string, bool> OpenGlowdeckPort() { return DefaultSender().OpenGlowdeckPort(); }

}  // namespace glowdeck::usb
