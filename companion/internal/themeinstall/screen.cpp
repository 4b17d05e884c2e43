// What the device shows during and after an install: the install screen,
// the live and clear frames, the restore of the previous theme, and the
// activation of the new one proved by the device's health.
#include <algorithm>

#include "base/text.hpp"
#include "themeinstall/steps.hpp"

namespace glowdeck::themeinstall {
namespace {

// Drawn while the files travel: a dark screen, two lines of text and a bar
// bound to the session value the frame sets to 45.
constexpr std::string_view kInstallScreenSpec =
    R"({"v":1,"id":"installing","rev":1,"p":[)"
    R"({"t":"r","x":0,"y":0,"w":240,"h":240,"c":"#111111"},)"
    R"({"t":"tx","x":28,"y":58,"v":"INSTALLING","s":2,"c":"#B6FF00"},)"
    R"({"t":"tx","x":36,"y":94,"v":"NEW THEME","s":2,"c":"#FFFFFF"},)"
    R"({"t":"p","x":34,"y":150,"w":172,"h":18,"b":"s","c":"#B6FF00","bg":"#303030"}]})";

// Passes a negotiated version of 1 or 2 through; anything else, such as 0 or 3, falls back to 1,
// so a frame never carries another version.
int64_t FrameVersion(const protocol::DeviceCapabilities& caps) {
  const int64_t v = caps.NegotiatedProtocolVersion;
  return v == 1 || v == 2 ? v : 1;
}

// A limit of zero or less falls back to 512 bytes, so SendFrame has a positive limit to compare
// with.
int64_t FrameLimit(const protocol::DeviceCapabilities& caps) {
  return caps.MaxFrameBytes < 1 ? 512 : caps.MaxFrameBytes;
}

// Encodes, checks the device's limit and sends; what names the frame in the
// messages ("install screen", "live", "clear-theme").
Status SendFrame(const protocol::Frame& frame, const protocol::DeviceCapabilities& caps, std::string_view what,
                 const LineSender& send) {
  auto line = protocol::MarshalLine(frame);
  if (!line) return Fail(Wrapf(line.error(), "build {} frame", what));
  // The size is measured without surrounding whitespace, while the line itself is sent untrimmed.
  // The limit is inclusive: at 512, a frame of 512 bytes goes out and one of 513 is refused before
  // anything reaches the device.
  const int64_t size = static_cast<int64_t>(TrimSpaceView(*line).size());
  const int64_t limit = FrameLimit(caps);
  if (size > limit) return Fail(Errorf("{} frame exceeds device limit: size={} limit={}", what, size, limit));
  if (auto st = send(*line); !st) return Fail(Wrapf(st.error(), "send {} frame", what));
  return Ok();
}

// The current usage, aged to now, carrying usage only.
Result<protocol::Frame> UsageFrame(Session& s) {
  // Calling an empty std::function would throw, so a session without a usage source becomes an
  // ordinary error that the callers can report.
  if (!s.fetch) return Fail(Wrap("fetch current usage", NewError("no usage source")));
  auto f = s.fetch(s.ctx);
  if (!f) return Fail(Wrap("fetch current usage", f.error()));
  const Time now = s.clock->Now();
  protocol::Frame frame = protocol::ApplyResetTrust(*f, now, now, true);
  frame.V = FrameVersion(s.caps);
  // Whatever theme fields the fetched frame held are dropped here, so a live frame cannot switch
  // the theme. SendClearThemeSpecFrame sets the two it needs again afterwards.
  frame.Theme.clear();
  frame.ThemeSpec.clear();
  frame.ConfirmClearThemeSpec = false;
  return frame;
}

// The target is copied into the sender but the session is held by reference, so the sender must
// not outlive the session.
LineSender SendTo(Session& s, const transport::DeviceTarget& target) {
  return [&s, target](std::string_view line) { return s.transport.SendLine(target, line); };
}

// Only the message is lowered, not the words, so every word passed in must be lower case to match.
// A hit anywhere in the text counts.
bool ContainsAny(const Error& err, std::initializer_list<std::string_view> words) {
  const std::string text = ToLower(err.Message());
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

std::string Bool(bool b) { return b ? "true" : "false"; }

Error ActivationFailure(std::string op, Error cause) {
  return Error(std::make_shared<ThemeActivationError>(std::move(op), std::move(cause)));
}

}  // namespace

// One shared instance, built on first use, gives ValidateThemeHealthSnapshot the same error to
// wrap every time and also supplies the start of its message text.
const Error& ErrThemeRenderNotHealthy() {
  static const Error err = NewError("theme render not healthy");
  return err;
}

std::string_view InstallScreenSpec() { return kInstallScreenSpec; }

Status SendInstallingThemeFrameLine(const LineSender& send, const protocol::DeviceCapabilities& caps) {
  // Checked before anything is built or sent, so a device without theme spec support gets no frame
  // from this step.
  if (!caps.SupportsThemeSpecV1) return Fail(NewError("device does not support theme-spec-v1"));
  protocol::Frame f;
  f.V = FrameVersion(caps);
  f.Provider = "glowdeck";
  f.Label = "Installing";
  f.Session = 45;
  f.Weekly = 45;
  f.UsageMode = "remaining";
  f.ThemeSpec = std::string(kInstallScreenSpec);
  return SendFrame(f, caps, "install screen", send);
}

// Sends to the target it is given, not to s.target, so the pair retry decides which credentials
// apply. Usage is fetched again on every call, so a second run after pairing sends a newly fetched
// frame.
Status SendLiveThemeFrame(Session& s, const transport::DeviceTarget& target) {
  auto f = UsageFrame(s);
  if (!f) return Fail(f.error());
  return SendFrame(*f, s.caps, "live", SendTo(s, target));
}

Status SendClearThemeSpecFrame(Session& s, const transport::DeviceTarget& target) {
  auto f = UsageFrame(s);
  if (!f) return Fail(f.error());
  // This is the four-letter text null, unlike the empty string UsageFrame leaves behind. It
  // travels together with the confirm flag, which only this frame sets.
  f->ThemeSpec = "null";
  f->ConfirmClearThemeSpec = true;
  return SendFrame(*f, s.caps, "clear-theme", SendTo(s, target));
}

// A failure ends here as a progress line and false, so a missing usage frame does not stop an
// activation or a restore.
bool SendLiveThemeFrameWithPairRetry(Session& s) {
  auto st = WithPairRetry(s, [&](const transport::DeviceTarget& t) { return SendLiveThemeFrame(s, t); });
  if (!st) {
    s.Line(fmt::format("Live usage frame: skipped ({})", st.error().Message()));
    return false;
  }
  s.Line("Live usage frame: refreshed");
  return true;
}

Status SendClearThemeSpecFrameWithPairRetry(Session& s) {
  return WithPairRetry(s, [&](const transport::DeviceTarget& t) { return SendClearThemeSpecFrame(s, t); });
}

// ---- Restore --------------------------------------------------------------------

Result<std::string> CurrentStoredThemePath(Session& s) {
  auto health = s.transport.DeviceHealthSnapshot(s.target);
  if (!health) return Fail(health.error());
  const std::string path = health->LiveThemeSpecPath();
  // Both cases are a success with an empty path, not an error. RestoreThemeInstallScreen takes
  // such a path as nothing to activate and goes straight to clearing the screen.
  if (path.empty() || EqualFold(TrimSpace(health->Display.ActiveTheme), "installing")) return std::string();
  return path;
}

void RestoreThemeInstallScreen(Session& s, std::string_view snapshot_path) {
  if (!TrimSpaceView(snapshot_path).empty()) {
    s.Line("Restoring previous theme...");
    // Activation alone decides whether the restore worked: health is not polled, and a skipped
    // live frame still counts as restored. A failed activation falls through to the clear frame
    // below.
    if (auto st = ActivateThemeWithPairRetry(s, snapshot_path); st) {
      s.Line("Restore previous theme: activated");
      SendLiveThemeFrameWithPairRetry(s);
      return;
    } else {
      s.Line(fmt::format("Restore previous theme: skipped ({})", st.error().Message()));
    }
  }
  if (auto st = SendClearThemeSpecFrameWithPairRetry(s); st) {
    s.Line("Clear install screen: refreshed");
  } else {
    s.Line(fmt::format("Clear install screen: skipped ({})", st.error().Message()));
  }
}

// ---- Activation and health ----------------------------------------------------------

ActivationResult ActivateAndVerifyTheme(Session& s, std::string_view spec_path,
                                        const std::vector<std::string>& gif_paths) {
  // An empty err in the result means success. Each attempt starts over with a new activation, and
  // the live frame flag, once true, stays true even if a later attempt cannot send its frame.
  ActivationResult out;
  for (int attempt = 1; attempt <= kActivationAttempts; ++attempt) {
    if (attempt > 1) s.Line(fmt::format("Theme activation retry {}/{}.", attempt, kActivationAttempts));
    const bool last = attempt == kActivationAttempts;
    if (auto st = ActivateThemeWithPairRetry(s, spec_path); !st) {
      // A timeout on attempt 1 or 2 leads to a pause and another try, and on attempt 3 it is
      // returned. A connection reset is returned at once, because it suggests the device is
      // rebooting.
      if (!ThemeActivationRetryableError(st.error()) || last) {
        out.err = ActivationFailure("theme-pack/activate", st.error());
        return out;
      }
      s.Line("Theme activation interrupted, retrying...");
      // When the wait itself fails, for instance because the context ended, its error replaces the
      // activation error and no further attempt is made.
      if (auto w = s.Sleep(kRetryPause); !w) {
        out.err = ActivationFailure("theme-pack/activate", w.error());
        return out;
      }
      continue;
    }
    // The result only sets the flag; health is checked whether or not the frame went out.
    if (SendLiveThemeFrameWithPairRetry(s)) out.live_frame_shown = true;
    auto healthy = VerifyThemeInstallHealth(s, spec_path, gif_paths);
    if (healthy) return out;
    // Unlike activation errors, health failures are not classified: every kind is retried until
    // the attempts run out.
    if (last) {
      out.err = ActivationFailure("theme-pack/render-health", healthy.error());
      return out;
    }
    s.Line("Theme activation did not settle, retrying...");
    if (auto w = s.Sleep(kRetryPause); !w) {
      out.err = ActivationFailure("theme-pack/render-health", w.error());
      return out;
    }
  }
  return out;
}

Status VerifyThemeInstallHealth(Session& s, std::string_view spec_path, const std::vector<std::string>& gif_paths) {
  const std::set<std::string> gifs = StringSet(gif_paths);
  std::optional<Error> last;
  // Returns on the first healthy snapshot. Eight failed polls, each followed by 500 ms, make about
  // 4 seconds of waiting besides the requests themselves.
  for (int poll = 0; poll < kHealthPolls; ++poll) {
    auto health = s.transport.DeviceHealthSnapshot(s.target);
    if (health) {
      auto st = ValidateThemeHealthSnapshot(spec_path, gifs, *health);
      if (st) return Ok();
      last = st.error();
    } else {
      last = health.error();
    }
    if (auto w = s.Sleep(kHealthPollPause); !w) return w;
  }
  // Each failed poll sets last, so it holds a value here as long as kHealthPolls is at least 1.
  // The caller sees the error of the latest poll, not the first.
  return Fail(*last);
}

Status ValidateThemeHealthSnapshot(std::string_view raw_spec_path, const std::set<std::string>& gifs,
                                   const transport::DeviceHealthSnapshot& health) {
  const auto& spec = health.Display.ThemeSpec;
  const std::string spec_path = TrimSpace(raw_spec_path);
  // An empty expected path accepts whichever spec is active; otherwise the paths must match
  // exactly. An old theme that still renders well therefore does not pass for the new one.
  const bool in_place = spec.Active && (spec_path.empty() || spec_path == spec.Path);
  if (!in_place || !spec.RenderOk) {
    const std::string detail =
        fmt::format("active={} path={} renderOk={} renderError={} renderErrorAsset={} activeTheme={}",
                    Bool(spec.Active), Quote(spec.Path), Bool(spec.RenderOk), Quote(spec.RenderError),
                    Quote(spec.RenderErrorAsset), Quote(health.Display.ActiveTheme));
    // Only a spec that is in place and fails to draw is the render fault the
    // local API tells the user about; the text reads the same either way.
    const std::string text = fmt::format("{}: {}", ErrThemeRenderNotHealthy().Message(), detail);
    if (in_place) return Fail(WrapWithMessage(text, ErrThemeRenderNotHealthy()));
    return Fail(NewError(text));
  }
  if (gifs.empty()) return Ok();
  const auto& gif = health.Display.Gif;
  const std::string last_error = GifHealthLastError(gif.LastError, gif.LastErrorStage);
  // The device reports one active GIF, so it is enough that this one is among the expected paths;
  // the others are not proved. An error stage without error text also counts as a failure, through
  // GifHealthLastError.
  if (gifs.contains(TrimSpace(gif.ActivePath)) && gif.FilePresent && gif.DecoderAllocated && gif.DecoderOpen &&
      last_error.empty()) {
    return Ok();
  }
  const std::vector<std::string> expected(gifs.begin(), gifs.end());
  return Fail(Errorf(
      "gif playback not healthy: activePath={} expected=[{}] filePresent={} decoderAllocated={} decoderOpen={} "
      "lastError={}",
      Quote(gif.ActivePath), fmt::join(expected, " "), Bool(gif.FilePresent), Bool(gif.DecoderAllocated),
      Bool(gif.DecoderOpen), Quote(last_error)));
}

std::vector<std::string> RequiredGIFAssets(const themespec::Spec& raw) {
  const themespec::Spec spec = themespec::NormalizeSpec(raw);
  std::set<std::string> paths;
  for (const auto& p : spec.Primitives) {
    if (p.Type != "gif") continue;
    if (!p.AssetPath.empty()) paths.insert(p.AssetPath);
    // A GIF primitive can name files by state and by provider besides its own path, and all of
    // them are collected because any may be drawn. A map that is not set is skipped before it is
    // dereferenced.
    for (const auto* map : {&p.StateAssets, &p.ProviderAssets}) {
      if (!*map) continue;
      for (const auto& [key, path] : **map) {
        // Blank paths are dropped, but the others are kept untrimmed; StringSet trims them before
        // the health check compares them.
        if (!TrimSpaceView(path).empty()) paths.insert(path);
      }
    }
  }
  return {paths.begin(), paths.end()};
}

std::set<std::string> StringSet(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const auto& i : items) {
    // Trimming comes before the insert, so " a.gif", "a.gif" and "" give the single entry "a.gif".
    if (std::string t = TrimSpace(i); !t.empty()) out.insert(std::move(t));
  }
  return out;
}

// The error text wins; the stage stands in only when the text is blank, and the result is empty
// only when both are.
std::string GifHealthLastError(std::string_view last_error, std::string_view stage) {
  std::string e = TrimSpace(last_error);
  return e.empty() ? TrimSpace(stage) : e;
}

// ---- Retry classification ---------------------------------------------------------

bool ThemeInstallRetryableError(const Error& err) {
  // Errors are judged by their text, so rewording a message or its "status=" form changes what is
  // retried. A status outside this list, such as 404, is not retried unless another phrase
  // matches.
  return ContainsAny(err, {"status=408", "status=429", "status=500", "status=502", "status=503", "status=504",
                           "timeout", "context deadline exceeded", "connection reset", "connection refused",
                           "broken pipe", "server closed idle connection", "eof", "temporary"});
}

bool ActivationErrorSuggestsDeviceReboot(const Error& err) {
  return ContainsAny(err, {"connection reset", "connection refused", "broken pipe", "server closed idle connection",
                           "unexpected eof", "eof", "no route to host", "network is unreachable", "host is down"});
}

// The reboot list overrides the retry list. "status=503" is only in the first and gives true;
// "broken pipe" is in both and gives false; "no route to host" is only in the second and gives
// false too.
bool ThemeActivationRetryableError(const Error& err) {
  return ThemeInstallRetryableError(err) && !ActivationErrorSuggestsDeviceReboot(err);
}

}  // namespace glowdeck::themeinstall
