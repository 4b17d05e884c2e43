// Reading usage end to end through the usage tool's command line: every
// enabled provider as frames, one named provider, and the single frame to
// show. Failures are FetchErrors whose kind callers map to their own error
// codes.
//
// No state of their own: each call starts its own processes (and uses its
// own selector), so calls may run from many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "tallymeter/usage_reader.hpp"

namespace glowdeck::tallymeter {

using FetchErrorKind = std::string;
inline constexpr std::string_view kFetchBinary = "binary";              // the client was not found
inline constexpr std::string_view kFetchVersion = "version";            // unreadable or too old
inline constexpr std::string_view kFetchCommand = "command";            // bootstrap or run failed, or a global failure report
inline constexpr std::string_view kFetchParse = "parse";                // unreadable output, blank provider key
inline constexpr std::string_view kFetchNoProviders = "no-providers";   // nothing for the providers asked
inline constexpr std::string_view kFetchUnknown = "unknown";            // no FetchError in the chain

class FetchError final : public ErrorNode {
 public:
  FetchError(FetchErrorKind kind, std::optional<Error> cause) : kind_(std::move(kind)), cause_(std::move(cause)) {}
  // The cause's text, or "fetch error (<kind>)" without one.
  std::string Message() const override;
  std::vector<Error> Causes() const override;
  const FetchErrorKind& kind() const { return kind_; }
  const std::optional<Error>& cause() const { return cause_; }

 private:
  FetchErrorKind kind_;
  std::optional<Error> cause_;
};

Error NewFetchError(std::string_view kind, std::optional<Error> cause);
// The kind of the first FetchError along the chain; "unknown" without one.
FetchErrorKind FetchErrorKindOf(const Error& err);
FetchErrorKind FetchErrorKindOf(const std::optional<Error>& err);

// "command" for the tool's global failure report, "no-providers" for an
// output without entries, else "parse".
FetchErrorKind ClassifyParseError(const Error& err);

// Usage of every enabled provider, in the order the tool reported them, each
// frame normalised. One provider's failure is an error frame, not a failure
// of the whole; a run error beside output that parses is dropped.
[[nodiscard]] Result<std::vector<ParsedFrame>> FetchAllProviders(const Context& ctx);

// The frame a fresh selector picks among all enabled providers; the
// no-providers error itself when there is none.
[[nodiscard]] Result<protocol::Frame> FetchFirstFrame(const Context& ctx);

// One provider by key (trimmed, lower-cased), run with CommandTimeout()/8
// kept within 4..12 s.
[[nodiscard]] Result<ParsedFrame> FetchProvider(const Context& ctx, std::string_view provider);

// The run and read behind FetchProvider.
[[nodiscard]] Result<ParsedFrame> FetchProviderScopedUsageDetailed(const Context& ctx, Duration timeout,
                                                                   const std::string& path, std::string_view provider,
                                                                   int64_t web_timeout_seconds);

}  // namespace glowdeck::tallymeter
