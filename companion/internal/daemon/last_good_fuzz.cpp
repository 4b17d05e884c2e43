// last-good-frame.json as a crash, another version or a user may have left
// it: read at any age and through the freshness test. The file lives in a
// private home folder made once per run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "daemon/test_fakes.hpp"
#include "daemon/usage_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  static const glowdeck::testing::TempDir home;
  static const std::string path = [] {
    std::string p = daemon::LastGoodFramePath(home.path());
    (void)MakeDirs(filepath::Dir(p), 0700);
    return p;
  }();
  if (!WriteFilePlain(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const Time now = FromUnix(1797465600);  // fixed, so a finding replays
  const auto env = daemon::testfakes::MapEnv({});
  (void)daemon::LoadPersistedLastGoodAnyAge(home.path());
  (void)daemon::LoadPersistedLastGood(home.path(), now, env);
  return 0;
}
