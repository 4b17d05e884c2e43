// The version command. "--short" is what the desktop shell runs at every
// start, so this path touches nothing but the build values.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "commands.hpp"
#include "options.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::cli {

namespace {

// VersionJSON fills this struct by position and three of its fields are plain strings, so
// reordering them without the initialiser would swap values with no compile error.
struct VersionInfo {
  std::string version;
  std::string commit;
  std::string date;
  std::vector<versioning::CompatibilityRule> compatibility;

  static constexpr auto JsonFields() {
    using record::F;
    return std::tuple{F("version", &VersionInfo::version), F("commit", &VersionInfo::commit),
                      F("date", &VersionInfo::date), F("compatibility", &VersionInfo::compatibility)};
  }
};

// Marshals to compact text first and then indents that text by two spaces per level; a marshalling
// error is passed on unchanged.
Result<std::string> VersionJSON() {
  VersionInfo info{buildinfo::ShownVersion(), TrimSpace(buildinfo::RawRevision()), TrimSpace(buildinfo::RawDate()),
                   versioning::DefaultCompatibilityMatrix()};
  auto compact = record::Marshal(info);
  if (!compact) return compact;
  return IndentJSON(*compact, "", "  ");
}

std::string VersionText() {
  std::string out = fmt::format("tallymeter-display companion {}\n", buildinfo::ShownVersion());
  // A blank revision drops the whole line here, while VersionJSON keeps the field and gives it an
  // empty string.
  if (std::string commit = TrimSpace(buildinfo::RawRevision()); !commit.empty()) {
    out += fmt::format("commit: {}\n", commit);
  }
  if (std::string date = TrimSpace(buildinfo::RawDate()); !date.empty()) out += fmt::format("date: {}\n", date);
  out += "compatibility:\n";
  for (const auto& r : versioning::DefaultCompatibilityMatrix()) {
    out += fmt::format("  - {}: companion {}..{} firmware {}..{} protocol={}\n", r.Name, r.CompanionMin,
                       r.CompanionMaxExclusive, r.FirmwareMin, r.FirmwareMaxExclusive, r.ProtocolVersion);
  }
  return out;
}

}  // namespace

// Parses the flags before writing to io.out, so a parse failure returns its status with no version
// output.
Status RunVersion(const Args& args, Io& io) {
  OptionSet options("version", io.err);
  bool short_form = false;
  bool json = false;
  options.Bool(&short_form, "short", false, "print version only");
  options.Bool(&json, "json", false, "print detailed JSON");
  if (auto parsed = options.Parse(args); !parsed) return parsed;
  // "--short" wins when both flags are given, and this branch never builds the compatibility
  // matrix.
  if (short_form) {
    io.out << buildinfo::ShownVersion() << "\n";
  } else if (json) {
    auto text = VersionJSON();
    // The text is complete before anything is printed, so a failure leaves no partial JSON on the
    // output.
    if (!text) return Fail(text.error());
    io.out << *text << "\n";
  } else {
    io.out << VersionText();
  }
  return Ok();
}

}  // namespace glowdeck::cli
