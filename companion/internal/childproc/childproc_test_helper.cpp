// Starts a long-lived child through childproc, prints its pid and exits
// without cleaning up, standing in for a companion that dies.
#include <unistd.h>

#include <cstdio>

#include "childproc/childproc.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  glowdeck::childproc::Command cmd{.path = argv[1]};
  for (int i = 2; i < argc; ++i) cmd.args.emplace_back(argv[i]);
  auto p = glowdeck::childproc::Process::Start(glowdeck::Context::Background(), cmd);
  if (!p) return 3;
  std::printf("%d\n", static_cast<int>((*p)->pid()));
  std::fflush(stdout);
  ::_exit(0);
}
