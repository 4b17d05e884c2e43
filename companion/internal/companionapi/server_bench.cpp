// Measures GET /v1/runtime-health on a real server over loopback: requests
// per second and p50/p99 latency with 1, 8 and 64 keep-alive clients, each
// run both flat out and paced to a fixed total rate.
//
//   companionapi_server_bench [seconds per run, default 3] [paced rate, default 500]
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "companionapi/server.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace {

using glowdeck::httpserver::Listener;
using glowdeck::companionapi::Options;
using glowdeck::companionapi::Server;
using Clock = std::chrono::steady_clock;

// Starts one server on a port the system picks, drives it from client threads and prints a row of
// figures per run. main serves on a thread of its own, calls Run for each client count at both
// rates, and turns failed requests into the exit status. Run's threads share only the failure
// counter; their timings are merged and sorted after they have been joined.
struct Figures {
  size_t requests = 0;
  size_t failures = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// clients threads, each with one keep-alive connection; rate 0 = flat out,
// else the total rate spread evenly over the clients.
Figures Run(int port, int clients, double seconds, double rate) {
  // Sized before the threads start, so the outer vector never moves and each client appends to its
  // own slot without a lock.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failures{0};
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      // Each client waits clients / rate between its requests: 8 clients at 500/s give 16 ms each,
      // and their starts lie 2 ms apart.
      auto gap = rate > 0 ? std::chrono::duration<double>(clients / rate) : std::chrono::duration<double>(0);
      // Stagger paced clients so they do not fire together.
      auto next = start + std::chrono::duration_cast<Clock::duration>(gap * (static_cast<double>(i) / clients));
      while (true) {
        if (rate > 0) {
          std::this_thread::sleep_until(next);
          // Counted from the schedule, not from the answer, so after a slow answer the next sleeps
          // return at once until the client has caught up.
          next += std::chrono::duration_cast<Clock::duration>(gap);
        }
        auto t0 = Clock::now();
        // Checked only before sending, so a request under way at the end still finishes and
        // counts.
        if (t0 >= end) break;
        auto res = c.Get("/v1/runtime-health");
        auto t1 = Clock::now();
        if (!res || res->status != 200) ++failures;
        // Failed requests are timed too and count in the percentiles.
        latencies[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = all.size();
  f.failures = failures;
  // The time really taken, including answers that came after the planned end; main divides by it
  // for req/s.
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2];
    // With 200 samples p50 is index 100 and p99 index 198. Without samples both stay 0.
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  double paced = argc > 2 ? std::atof(argv[2]) : 500;
  glowdeck::testing::TempDir home("gd-api-bench");
  int rc = 0;
  {
    auto server = Server::New(Options{.Addr = "127.0.0.1:0", .Home = home.path()});
    if (!server) {
      fmt::print(stderr, "{}\n", server.error().Message());
      return 1;
    }
    auto listener = Listener::Listen("127.0.0.1:0");
    if (!listener) return 1;
    int port = listener->port();
    auto [ctx, cancel] = glowdeck::WithCancel(glowdeck::Context::Background());
    // The listener moves into the thread, which is why its port is read first. ctx and server are
    // held by reference and must live until the join.
    std::thread serving([&, l = std::move(*listener)]() mutable { (void)(*server)->Serve(ctx, std::move(l)); });

    fmt::print("GET /v1/runtime-health over loopback, {} s per run\n", seconds);
    fmt::print("{:>8} {:>10} {:>10} {:>10} {:>9} {:>9}\n", "clients", "mode", "requests", "req/s", "p50 ms", "p99 ms");
    for (int clients : {1, 8, 64}) {
      for (double rate : {0.0, paced}) {
        Figures f = Run(port, clients, seconds, rate);
        std::string mode = rate > 0 ? fmt::format("{:.0f}/s", rate) : "max";
        fmt::print("{:>8} {:>10} {:>10} {:>10.0f} {:>9.3f} {:>9.3f}{}\n", clients, mode, f.requests,
                   f.requests / f.seconds, f.p50_ms, f.p99_ms,
                   f.failures ? fmt::format("  ({} failed)", f.failures) : "");
        if (f.failures) rc = 1;
      }
    }
    // Must come before the join, which waits for Serve to return.
    cancel();
    serving.join();
  }
  return rc;
}
