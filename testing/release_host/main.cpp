// release-host FOLDER CA_FILE: serves every file under FOLDER at its path
// relative to FOLDER on loopback HTTPS ("{{base}}" in a file replaced by
// the host's address), writes the test CA to CA_FILE, prints
// the base address and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "testing/release_host/release_host.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: release-host FOLDER CA_FILE\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  glowdeck::testing::ReleaseHost host;
  if (!host.Start()) {
    std::fprintf(stderr, "release-host: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::filesystem::path root(argv[1]);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file()) continue;
    auto body = glowdeck::ReadFile(entry.path().string());
    if (!body) continue;
    // "{{base}}" in a file stands for the host's own address (its port is
    // known only now), so a manifest can point at files beside it.
    std::string text = *body;
    for (size_t at = text.find("{{base}}"); at != std::string::npos; at = text.find("{{base}}", at)) {
      text.replace(at, 8, host.Base());
    }
    host.Put("/" + std::filesystem::relative(entry.path(), root).generic_string(), std::move(text));
  }
  if (ec) {
    std::fprintf(stderr, "release-host: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  if (auto st = glowdeck::WriteFileAtomic(argv[2], host.ca_pem()); !st) {
    std::fprintf(stderr, "release-host: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", host.Base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  host.Stop();
  return 0;
}
