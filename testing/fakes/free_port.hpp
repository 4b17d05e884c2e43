// A loopback port for a program a test starts with an address of its own,
// and a loopback listener that never answers.
#pragma once

namespace glowdeck::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be
// had.
int FreeLoopbackPort();

// Takes connections on 127.0.0.1 and never answers them: a host whose
// answer never comes. port() is 0 when no socket could be had.
class StalledLoopbackListener {
 public:
  StalledLoopbackListener();
  ~StalledLoopbackListener();
  StalledLoopbackListener(const StalledLoopbackListener&) = delete;
  StalledLoopbackListener& operator=(const StalledLoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace glowdeck::testing
