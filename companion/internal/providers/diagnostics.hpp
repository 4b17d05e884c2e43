// Provider readiness as text for people: the provider line of the
// diagnostics report (also the basis of the provider setup events), and the
// cleaning of text a provider reported through the usage tool before it is
// shown, logged or put into a report.
//
// Pure functions; the patterns are compiled once and read-only afterwards,
// so any thread may call in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "tallymeter/setup_probe.hpp"

namespace glowdeck::providers {

// One line of the diagnostics report.
struct DiagnosticCheck {
  std::string Name;
  std::string Status;  // "pass", "attention" or "fail"
  std::string Detail;
  std::string ErrorCode;
  std::string NextAction;

  bool operator==(const DiagnosticCheck&) const = default;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("name", &DiagnosticCheck::Name), F("status", &DiagnosticCheck::Status),
                      F("detail", &DiagnosticCheck::Detail, kOmitEmpty),
                      F("errorCode", &DiagnosticCheck::ErrorCode, kOmitEmpty),
                      F("nextAction", &DiagnosticCheck::NextAction, kOmitEmpty)};
  }
};

// The row's detail, followed by its cleaned provider message when
// include_reported and there is one.
std::string ProviderDiagnosticDetail(bool include_reported, const tallymeter::ProviderReadiness& row);
// "label: detail" of every enabled row that is not ready, joined by " | ".
std::string FailingProviderDiagnostics(const std::vector<tallymeter::ProviderReadiness>& rows, bool include_reported);
// The "provider_setup" check of a setup. The diagnostics report includes
// provider messages; setup events do not.
DiagnosticCheck ProviderDiagnosticCheck(bool include_reported, const tallymeter::ProviderSetup& setup);

// Text a provider reported, with the user's home folder, URL credentials,
// cookies, secret values, bearer and basic credentials, e-mail addresses and
// long opaque tokens replaced; "" for blank text.
std::string ReportedProviderMessage(std::string_view text);

}  // namespace glowdeck::providers
