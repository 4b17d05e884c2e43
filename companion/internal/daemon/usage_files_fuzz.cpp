// provider-snapshots.json as a crash, another version or a user may have
// left it: the stored snapshots, the collector's last cycle and the expired
// view the local API shows. The file lives in a private home folder made
// once per run.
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
    std::string p = daemon::ProviderSnapshotsPath(home.path());
    (void)MakeDirs(filepath::Dir(p), 0700);
    return p;
  }();
  if (!WriteFilePlain(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const Time now = FromUnix(1797465600);  // fixed, so a finding replays
  const auto env = daemon::testfakes::MapEnv({});
  if (auto stored = daemon::LoadPersistedProviderSnapshotsAnyAge(home.path())) {
    (void)daemon::EncodeProviderSnapshotsForCompare(stored->snapshots);
  }
  (void)daemon::LoadCollectorCycle(home.path());
  (void)daemon::LoadPersistedUsage(home.path(), now, env);
  return 0;
}
