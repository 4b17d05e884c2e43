// The event-driven serve loop (serve_loop.cpp, the only file that compiles
// Asio): one thread accepts, reads request heads and bodies under a deadline
// for the whole request and writes answers; handlers run on a bounded
// worker pool with the body already read (or on the loop, for routes whose
// admission says so); a worker writes a keep-alive answer itself, the others
// go back to the loop. An open connection costs a socket and the bytes it
// has sent, never a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "httpserver/listener.hpp"
#include "httpserver/router.hpp"

namespace glowdeck::httpserver {

struct ServeTunables {
  // Handlers run on a pool of up to this many workers, started on demand;
  // requests beyond them wait in order. Open connections hold none, and a
  // handler never waits on a client.
  size_t worker_threads = 128;
  // A worker without a request for this long ends.
  std::chrono::seconds worker_idle_timeout{30};
  // The whole request head must arrive within this, however it is spread
  // out; otherwise the connection is closed.
  std::chrono::milliseconds head_timeout{5000};
  // The whole body must arrive within this of the head's end; otherwise the
  // request is answered 408 and the connection closed.
  std::chrono::milliseconds body_timeout{30000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive_timeout{10000};
  std::chrono::seconds write_timeout{10};
  size_t keep_alive_max_requests = 1000;
  // A longer request head is answered 431.
  size_t max_head_bytes = 64 << 10;
  // Open connections; past it the one waiting longest without a request
  // running (idle, or its request still queued for a worker) is closed to
  // make room. When every one has a request running, a few more are read
  // as far as their heads: routes that run on the loop are answered there,
  // others refused with 503. Never more than the descriptor limit leaves
  // once 64 are kept for the rest of the process.
  size_t max_connections = 1024;
  // Hard cap on any request body; a longer declared one is answered 413.
  size_t max_body_bytes = 64 << 20;
  // Request bodies held by the loop at once, over every connection; a body
  // that would go past it is answered 503. Bodies were bounded by the
  // worker count when workers read them; this keeps memory bounded now
  // that connections do.
  size_t max_buffered_body_bytes = 256 << 20;
  // Time in-flight requests get after the context ends.
  std::chrono::milliseconds shutdown_grace{5000};
  // At stop, an answer still being written gets this long before its
  // connection is cut (a client that does not read holds nothing up).
  std::chrono::milliseconds stop_write_grace{1000};
};

// The body limit requests get when the loop serves a bare handler.
inline constexpr size_t kDefaultBodyLimit = 1 << 20;

// Serves on listener until ctx ends, then stops accepting, closes every
// connection without a request in progress and waits up to the grace time
// for requests in flight (their contexts are cancelled); past it, returns
// DeadlineExceeded() and the requests still running finish on their own
// (the returned object must outlive them: see ~ServeLoop). Other failures
// are "accept: <why>" or the reason the listener could not be taken on.
class ServeLoop {
 public:
  explicit ServeLoop(ServeTunables tunables = {}) : tunables_(tunables) {}
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;
  // Waits for requests that outlived a timed-out shutdown.
  ~ServeLoop();

  Status Serve(const Context& ctx, Listener listener, Service service);
  // Every body admitted up to kDefaultBodyLimit.
  Status Serve(const Context& ctx, Listener listener, Handler handler);

  // How the answers of requests run on workers left them, over every Serve
  // of this object: written to the socket by the worker itself (at least
  // their start), and hand-offs to the loop thread (each a wake-up of the
  // loop: a whole answer, the rest of one, or a failed write). Read from
  // any thread.
  struct Handoffs {
    std::atomic<uint64_t> written_by_worker = 0;
    std::atomic<uint64_t> handed_to_loop = 0;
  };
  const Handoffs& handoffs() const { return handoffs_; }

 private:
  struct Run;
  ServeTunables tunables_;
  Handoffs handoffs_;
  std::vector<std::shared_ptr<Run>> lingering_;
};

}  // namespace glowdeck::httpserver
