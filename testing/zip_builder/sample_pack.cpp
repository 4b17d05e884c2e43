/*
 * Builds a three-entry theme pack in memory: the manifest maps device paths to archive entries,
 * and the spec refers to the sprite by its device path.
 */
#include "testing/zip_builder/sample_pack.hpp"

#include <fmt/format.h>

#include "testing/zip_builder/zip_builder.hpp"

namespace glowdeck::testing {

std::string SamplePackZip(std::string_view usage, std::string_view spec_name) {
  // Any usage other than "screensaver" gets the live folder.
  const std::string dir = usage == "screensaver" ? "/themes/s/" : "/themes/u/";
  const std::string spec = fmt::format(
      R"({{"v":1,"id":"aurora","rev":3,"p":[{{"t":"sp","a":"{}a.tmi","w":3,"h":1}},{{"t":"tx","v":"hi"}}]}})", dir);
  // spec_name changes only the device path; the archive entry stays theme.json. Doubled braces are
  // fmt's escape for literal ones.
  const std::string manifest = fmt::format(
      R"({{"kind":"glowdeck-theme-pack","schemaVersion":1,"id":"aurora","name":"Aurora","usage":"{}",)"
      R"("themeSpec":{{"path":"{}{}","file":"theme.json"}},)"
      R"("assets":[{{"path":"{}a.tmi","file":"assets/a.tmi"}}]}})",
      usage, dir, spec_name, dir);
  return MakeZip({{"manifest.json", manifest}, {"theme.json", spec}, {"assets/a.tmi", std::string(kSampleSprite)}});
}

}  // namespace glowdeck::testing
