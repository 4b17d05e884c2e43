/*
 * Runs the usage tool's client, parses its output into frames and labels failures with a kind that
 * callers can read back through FetchErrorKindOf. FetchAllProviders finds the binary, checks its
 * version, prepares the settings and then runs the command, stopping at the first step that fails.
 * FetchFirstFrame reduces that result to one frame, while FetchProvider asks for a single provider
 * through FetchProviderScopedUsageDetailed.
 */
#include "tallymeter/fetch.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "tallymeter/command_line.hpp"
#include "tallymeter/provider_inventory.hpp"
#include "tallymeter/selector.hpp"
#include "tallymeter/settings_file.hpp"

namespace glowdeck::tallymeter {

// With a cause, the text is the cause's alone; the kind does not appear in it and has to be read
// through kind().
std::string FetchError::Message() const {
  return cause_ ? cause_->Message() : fmt::format("fetch error ({})", kind_);
}

std::vector<Error> FetchError::Causes() const {
  if (cause_) return {*cause_};
  return {};
}

Error NewFetchError(std::string_view kind, std::optional<Error> cause) {
  return Error(std::make_shared<FetchError>(FetchErrorKind(kind), std::move(cause)));
}

FetchErrorKind FetchErrorKindOf(const Error& err) {
  const auto* e = As<FetchError>(err);
  return e ? e->kind() : FetchErrorKind(kFetchUnknown);
}

// No error at all also gives kFetchUnknown, so this result does not tell success from an
// unclassified failure.
FetchErrorKind FetchErrorKindOf(const std::optional<Error>& err) {
  return err ? FetchErrorKindOf(*err) : FetchErrorKind(kFetchUnknown);
}

// Anything that is neither of the two known errors counts as a parse failure.
FetchErrorKind ClassifyParseError(const Error& err) {
  if (Is(err, ErrGlobalCLI())) return FetchErrorKind(kFetchCommand);
  if (Is(err, ErrNoProviders())) return FetchErrorKind(kFetchNoProviders);
  return FetchErrorKind(kFetchParse);
}

namespace {

Error EmptyKey() { return NewFetchError(kFetchParse, NewError("provider key is empty")); }

}  // namespace

Result<std::vector<ParsedFrame>> FetchAllProviders(const Context& ctx) {
  auto path = FindBinary();
  if (!path) return Fail(NewFetchError(kFetchBinary, path.error()));
  if (auto st = CheckMinimumVersion(ctx, *path, kMinimumUsageVersion); !st) {
    return Fail(NewFetchError(kFetchVersion, st.error()));
  }
  ConfigBootstrap boot = EnsureConfig();
  if (boot.err) return Fail(NewFetchError(kFetchCommand, *boot.err));
  // The settings path travels to the client in the context, so the run below must use run_ctx, not
  // ctx.
  const Context run_ctx = WithConfigPath(ctx, boot.path);

  // A provider's failed run that left output behind is already an error
  // entry of the output; a run error here comes with no entries at all.
  CommandOutcome run = RunUsageAllEnabled(run_ctx, CommandTimeout(), *path, {"--web-timeout", "8"});
  auto frames = ParseAllProviders(run.out);
  // With blank output the parse result says nothing useful, so the run error is reported. If the
  // run failed but its output parses, the frames are still returned.
  if (run.err && TrimSpaceView(run.out).empty()) {
    return Fail(NewFetchError(kFetchCommand, Wrap("run tallymeter usage --json", *run.err)));
  }
  if (!frames) {
    if (!run.err) return Fail(NewFetchError(ClassifyParseError(frames.error()), frames.error()));
    // Both steps failed: the kind comes from the parse error, the message shows both, and the run
    // error stays the wrapped cause.
    return Fail(NewFetchError(ClassifyParseError(frames.error()),
                              WrapWithMessage(fmt::format("run tallymeter usage --json: {} (stdout parse error: {})",
                                                          run.err->Message(), frames.error().Message()),
                                              *run.err)));
  }
  for (auto& f : *frames) f.Frame = protocol::Normalize(f.Frame);
  return std::move(*frames);
}

Result<protocol::Frame> FetchFirstFrame(const Context& ctx) {
  auto frames = FetchAllProviders(ctx);
  if (!frames) return Fail(frames.error());
  ProviderSelector selector;
  // The selector is local, so no choice it holds carries over to the next call.
  auto [decision, found] = selector.SelectWithDecision(*frames);
  if (!found) return Fail(ErrNoProviders());
  return std::move(decision.Selected.Frame);
}

Result<ParsedFrame> FetchProvider(const Context& ctx, std::string_view provider) {
  // The name is checked before the binary is looked up, so a blank one fails without starting a
  // process.
  const std::string key = TrimLower(provider);
  if (key.empty()) return Fail(EmptyKey());
  auto path = FindBinary();
  if (!path) return Fail(NewFetchError(kFetchBinary, path.error()));
  if (auto st = CheckMinimumVersion(ctx, *path, kMinimumUsageVersion); !st) {
    return Fail(NewFetchError(kFetchVersion, st.error()));
  }
  auto frame = FetchProviderScopedUsageDetailed(ctx, SingleProviderRunTimeout(), *path, key,
                                                ProviderScopedWebTimeoutSeconds());
  if (!frame) return Fail(frame.error());
  frame->Frame = protocol::Normalize(frame->Frame);
  return frame;
}

Result<ParsedFrame> FetchProviderScopedUsageDetailed(const Context& ctx, Duration timeout, const std::string& path,
                                                     std::string_view provider, int64_t web_timeout_seconds) {
  const std::string key = TrimLower(provider);
  if (key.empty()) return Fail(EmptyKey());
  // The runner comes from the hooks, so a test can replace the command.
  CommandRunner run = Hooks().usage;
  CommandOutcome outcome =
      run(ctx, timeout, path, {"usage", "--json", "--provider", key, "--web-timeout", std::to_string(web_timeout_seconds)});
  auto frames = ParseAllProviders(outcome.out);
  if (outcome.err && TrimSpaceView(outcome.out).empty()) {
    return Fail(NewFetchError(kFetchCommand, Wrap(fmt::format("run tallymeter usage --provider {}", key), *outcome.err)));
  }
  if (!frames) return Fail(NewFetchError(ClassifyParseError(frames.error()), frames.error()));
  for (auto& f : *frames) {
    // The output may hold other providers; they are skipped, and the first frame whose key equals
    // the trimmed, lower-case name is returned.
    if (ProviderKey(f) != key) continue;
    f.Frame = protocol::Normalize(f.Frame);
    return std::move(f);
  }
  // The output parsed, but no frame belonged to the requested provider, which is reported as
  // kFetchNoProviders rather than as a parse failure.
  return Fail(NewFetchError(kFetchNoProviders,
                            Errorf("tallymeter returned no result for requested provider {}", key)));
}

}  // namespace glowdeck::tallymeter
