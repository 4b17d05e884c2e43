// A plain loopback HTTP server of the daemon's shape, for benchmarks only:
// what the companion's own idle cost and latency are measured against. One
// thread, epoll over non-blocking sockets, keep-alive HTTP/1.1; it answers
// GET /v1/runtime-health with a fixed body and, like the display worker on
// the cable, writes a small file on a fixed tick. Nothing else runs.
//
// Threading: Run() serves on the calling thread until Stop(), which any
// thread (or a signal handler's SIGTERM, in the program) may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace glowdeck::reference {

struct ReferenceServerOptions {
  // 0 takes a free port on 127.0.0.1.
  int port = 0;
  // The /v1/runtime-health answer (application/json).
  std::string health_body = R"({"ok":true})";
  // Rewritten with one short line every tick; empty writes nothing.
  std::string tick_file;
  std::chrono::milliseconds tick{2000};
  // A connection quiet for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
};

class ReferenceServer {
 public:
  // Binds and listens; nullptr with why in *error when it cannot.
  static std::unique_ptr<ReferenceServer> Listen(ReferenceServerOptions options, std::string* error);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  int port() const { return port_; }
  // Serves until Stop(); closes every connection before it returns.
  void Run();
  void Stop();
  // Requests answered and ticks written so far (read after Run returns).
  uint64_t answered() const { return answered_; }
  uint64_t ticks() const { return ticks_; }

 private:
  struct Conn;
  explicit ReferenceServer(ReferenceServerOptions options) : options_(std::move(options)) {}
  void Accept();
  // False when the connection is to be closed.
  bool OnReadable(Conn& c);
  bool Answer(Conn& c);
  bool Flush(Conn& c);
  void WriteTick();

  ReferenceServerOptions options_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  uint64_t answered_ = 0;
  uint64_t ticks_ = 0;
};

}  // namespace glowdeck::reference
