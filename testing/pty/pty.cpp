/*
 * Each step that fails closes the descriptors opened before it, so a failed call leaves none
 * behind. The slave can be opened only after grantpt and unlockpt have prepared it.
 */
#include "testing/pty/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace glowdeck::sim {

Result<RawPty> OpenRawPty(speed_t speed) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return Fail(Errorf("posix_openpt: {}", std::strerror(errno)));
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    // Saved before close, which may overwrite errno and spoil the message.
    int e = errno;
    ::close(master);
    return Fail(Errorf("set up pseudo-terminal: {}", std::strerror(e)));
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) {
    int e = errno;
    ::close(master);
    return Fail(Errorf("open {}: {}", name, std::strerror(e)));
  }
  // Raw from the start: bytes pass unchanged, nothing is echoed.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  // In termios a speed of 0 is B0, which means hang up, so it must not reach cfsetspeed.
  if (speed != 0) ::cfsetspeed(&t, speed);
  ::tcsetattr(slave, TCSANOW, &t);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(slave);
    ::close(master);
    return Fail(Errorf("eventfd: {}", std::strerror(e)));
  }
  return RawPty{master, slave, wake, name};
}

}  // namespace glowdeck::sim
