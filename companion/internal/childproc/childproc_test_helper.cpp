// Starts a long-lived child through childproc, prints its pid and exits
// without cleaning up, standing in for a companion that dies. With
// --detached first, the child is started as a program the user keeps.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "childproc/childproc.hpp"

int main(int argc, char** argv) {
  int first = 1;
  const bool detached = argc > 1 && std::strcmp(argv[1], "--detached") == 0;
  if (detached) ++first;
  if (argc <= first) return 2;
  glowdeck::childproc::Command cmd{.path = argv[first]};
  for (int i = first + 1; i < argc; ++i) cmd.args.emplace_back(argv[i]);
  pid_t pid = -1;
  if (detached) {
    auto started = glowdeck::childproc::StartDetached(cmd);
    if (!started) return 3;
    pid = started->pid;
  } else {
    auto p = glowdeck::childproc::Process::Start(glowdeck::Context::Background(), cmd);
    if (!p) return 3;
    pid = (*p)->pid();
  }
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  ::_exit(0);
}
