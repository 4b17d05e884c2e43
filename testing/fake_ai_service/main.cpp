// fake-ai-service: the AI service stand-in for end-to-end scripts.
//   fake-ai-service --ca-out FILE [--accept-key KEY]...
// Writes its test CA (PEM) to FILE, prints "listening https://127.0.0.1:PORT"
// once ready, and on SIGINT/SIGTERM prints one "request METHOD TARGET" line
// per request it served, then ends.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fake_ai_service/fake_ai_service.hpp"

int main(int argc, char** argv) {
  std::string ca_out;
  std::vector<std::string> keys;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", arg.c_str());
      return 2;
    }
    if (arg == "--ca-out") {
      ca_out = argv[++i];
    } else if (arg == "--accept-key") {
      keys.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (ca_out.empty()) {
    std::fprintf(stderr, "--ca-out is required\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  glowdeck::testing::FakeAIService service;
  service.AcceptKeys(keys);
  {
    std::ofstream out(ca_out, std::ios::trunc);
    out << service.ca_pem();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", ca_out.c_str());
      return 1;
    }
  }
  if (!service.Start()) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("listening https://127.0.0.1:%d\n", service.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  service.Stop();
  for (const auto& r : service.Requests()) std::printf("request %s %s\n", r.method.c_str(), r.target.c_str());
  return 0;
}
