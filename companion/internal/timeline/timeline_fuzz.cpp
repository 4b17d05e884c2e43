// timeline.json as another version, a crash or a user may have left it: read
// by a read-only and by the writing store, which then records a change.
// The file is a memfd reached through /proc, so nothing touches the disk;
// the store's save into /proc fails and is dropped, as its failures are.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "timeline/timeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glowdeck;
  static const int fd = memfd_create("timeline.json", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  const Time now = FromUnix(1797465600);  // fixed, so a finding replays
  auto read_only = timeline::Store::OpenReadOnly(path);
  (void)read_only.Snapshot(now);
  (void)read_only.Latest("daemon");

  auto store = timeline::Store::Open(path);
  (void)store.Record(now, {.Component = "fuzz-probe", .State = "running"});
  (void)store.Record(now, {.Component = "daemon", .State = "stopped", .Reason = "fuzz"});
  (void)timeline::EncodeLog(store.Snapshot(now));
  return 0;
}
