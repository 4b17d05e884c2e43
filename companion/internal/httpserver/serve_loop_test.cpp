// The serve loop over raw sockets: what a careless or hostile client sends
// is answered (or cut off) the same way whatever the client library.
#include "httpserver/serve_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/raw_client_test_support.hpp"

namespace glowdeck::httpserver {
namespace {

using testsupport::RawAnswer;
using testsupport::RawConn;

// A handler echoing the method, path and body.
Handler EchoHandler() {
  return [](Request& req, Response& res) {
    auto body = req.ReadBody(1 << 20);
    res.status = 200;
    res.set_content(req.method() + " " + req.path() + " " + (body ? body->data : "?"), "text/plain");
  };
}

struct LoopRun {
  explicit LoopRun(ServeTunables t, Service service = {}) : loop(t) {
    auto listener = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener);
    port = listener->port();
    auto [c, cancel_fn] = WithCancel(Context::Background());
    cancel = cancel_fn;
    served = std::async(std::launch::async, [this, c, l = std::move(*listener), s = std::move(service)]() mutable {
      if (!s.handle) return loop.Serve(c, std::move(l), EchoHandler());
      return loop.Serve(c, std::move(l), std::move(s));
    });
  }
  ~LoopRun() {
    cancel();
    if (served.valid()) served.wait();
  }
  ServeLoop loop;
  int port = 0;
  std::function<void()> cancel;
  std::future<Status> served;
};

// The deadline covers the whole head, however slowly it trickles in: a
// byte every few milliseconds never lets a per-receive timeout fire.
TEST(HttpServeTest, HeadDeadlineCoversTheWholeHead) {
  LoopRun run(ServeTunables{.worker_threads = 2, .head_timeout = std::chrono::milliseconds(300)});
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\n"));
  bool cut = false;
  // Bounded: at most 60 s of trickling, ended by the server long before.
  for (int i = 0; i < 6000 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cut = !conn.Send("X") || conn.ClosedWithin(std::chrono::seconds(0));
  }
  EXPECT_TRUE(cut);

  // A head that completes in time is answered, its body with it.
  RawConn ok(run.port);
  ASSERT_TRUE(ok.Send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  auto a = ok.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "POST /echo abc");
}

TEST(HttpServeTest, IdleKeepAliveIsClosed) {
  LoopRun run(ServeTunables{.worker_threads = 2, .keep_alive_timeout = std::chrono::milliseconds(200)});
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\r\n\r\n"));
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /a ");
  EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(60)));
}

// The handler sees the path and query decoded; the answer's head is written
// byte for byte: fields ordered by name without regard to case (equal names
// as set), then the framing the loop adds.
TEST(HttpServeTest, RequestIsDecodedAndAnswerHeadWrittenExactly) {
  Service service{
      .admit = [](const Request&) { return Admission{}; },
      .handle =
          [](Request& req, Response& res) {
            if (req.path() != "/plain") res.status = 201;
            res.set_header("x-b", "1");
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-B", "2");
            res.set_content(fmt::format("{}|{}|{}|{}", req.path(), req.query("q"), req.query("k"), req.header("x-one")),
                            "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2}, service);
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET /a%2Fb+c?q=1+2%26&k=%zz&q=x HTTP/1.1\r\nX-One: a\r\nx-one: b\r\n\r\n"));
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head,
            "HTTP/1.1 201 Created\r\nCache-Control: no-store\r\nContent-Type: text/plain\r\nx-b: 1\r\nX-B: 2\r\n"
            "Content-Length: 17\r\n");
  EXPECT_EQ(a->body, "/a/b+c|1 2&|%zz|a");
  ASSERT_TRUE(conn.Send("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto b = conn.Read();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->head.starts_with("HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n")) << b->head;
  EXPECT_TRUE(b->head.ends_with("Content-Length: 9\r\nConnection: close\r\n")) << b->head;
}

// Pooled requests that wait at a gate until the test opens it; requests
// under /loop/ are admitted to run on the loop.
struct GatedService {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int admitted = 0;  // heads the loop has admitted (and so dispatched)
  std::vector<std::string> ran;  // pooled paths, in the order they ran
  bool open = false;

  Service Make() {
    return Service{
        .admit = [this](const Request& head) {
          {
            std::lock_guard lock(mu);
            ++admitted;
          }
          cv.notify_all();
          return head.path().starts_with("/loop/") ? OnLoop()(head) : Admission{};
        },
        .handle =
            [this](Request& req, Response& res) {
              if (!req.path().starts_with("/loop/")) {
                std::unique_lock lock(mu);
                ++entered;
                ran.push_back(req.path());
                cv.notify_all();
                cv.wait(lock, [&] { return open; });
              }
              res.set_content(req.path(), "text/plain");
            },
    };
  }
  void AwaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void AwaitAdmitted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return admitted >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Opens the gate when a test ends early, before the server is stopped.
  struct OpenAtExit {
    GatedService& gated;
    ~OpenAtExit() { gated.Open(); }
  };
};

// A route admitted to the loop is answered while every worker is held by
// a blocking handler.
TEST(HttpServeTest, LoopRoutesAreAnsweredWhileEveryWorkerIsBusy) {
  GatedService gated;
  LoopRun run(ServeTunables{.worker_threads = 2}, gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn first(run.port);
  RawConn second(run.port);
  ASSERT_TRUE(first.Send("GET /held/1 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /held/2 HTTP/1.1\r\n\r\n"));
  gated.AwaitEntered(2);

  RawConn quick(run.port);
  for (const char* path : {"/loop/a", "/loop/b"}) {
    ASSERT_TRUE(quick.Send(fmt::format("GET {} HTTP/1.1\r\n\r\n", path)));
    auto a = quick.Read();
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->body, path);
  }
  // A HEAD on the loop gets the head alone.
  ASSERT_TRUE(quick.Send("HEAD /loop/h HTTP/1.1\r\n\r\nGET /loop/after HTTP/1.1\r\n\r\n"));
  auto head = quick.Read();
  ASSERT_TRUE(head);
  EXPECT_NE(head->head.find("Content-Length: 7\r\n"), std::string::npos) << head->head;
  auto after = quick.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/loop/after");

  gated.Open();
  auto a = first.Read();
  auto b = second.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/held/1");
  EXPECT_EQ(b->body, "/held/2");
}

// Pipelined requests on one connection are answered in the order sent,
// whether they run on the loop or on a worker: an answer from the loop
// never overtakes a pooled one still running before it.
TEST(HttpServeTest, PipelinedLoopAndPooledRequestsAnswerInOrder) {
  GatedService gated;
  LoopRun run(ServeTunables{.worker_threads = 2}, gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn conn(run.port);
  const std::vector<std::string> paths = {"/pool/1", "/loop/2", "/loop/3", "/pool/4", "/loop/5"};
  std::string wire;
  for (const auto& p : paths) wire += fmt::format("GET {} HTTP/1.1\r\n\r\n", p);
  wire += "POST /loop/6 HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(conn.Send(wire));
  gated.AwaitEntered(1);
  gated.Open();
  std::vector<std::string> got;
  for (size_t i = 0; i < paths.size() + 1; ++i) {
    auto a = conn.Read();
    ASSERT_TRUE(a) << i;
    got.push_back(a->body);
  }
  std::vector<std::string> want = paths;
  want.push_back("/loop/6");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(60)));
}

// How each answer of a pooled request leaves: the worker writes a keep-alive
// answer itself, so a client asking one request at a time costs the loop
// no wake-up per request; answers that end the connection go back to the
// loop, which closes after them.
TEST(HttpServeTest, WorkersWriteKeepAliveAnswersThemselves) {
  Service service{
      .admit = [](const Request&) { return Admission{.body_limit = 1 << 10}; },
      .handle =
          [](Request& req, Response& res) {
            auto body = req.ReadBody(1 << 10);
            if (req.path() == "/bye") res.set_header("Connection", "close");
            res.set_content(req.path() + (body ? body->data : "?"), "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2, .keep_alive_max_requests = 4}, service);
  struct Case {
    std::string name;
    std::vector<std::string> requests;  // sent one at a time, each answered before the next
    std::vector<std::string> bodies;
    uint64_t by_worker;
    uint64_t to_loop;
    bool closes;
  };
  const Case cases[] = {
      {"keep-alive GETs",
       {"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n", "GET /c HTTP/1.1\r\n\r\n"},
       {"/a", "/b", "/c"},
       3,
       0,
       false},
      {"HEAD, then a body",
       {"HEAD /h HTTP/1.1\r\n\r\n", "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"},
       {"", "/pxyz"},
       2,
       0,
       false},
      {"HTTP/1.0 keep-alive", {"GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}, {"/k"}, 1, 0, false},
      {"client asks to close",
       {"GET /a HTTP/1.1\r\n\r\n", "GET /z HTTP/1.1\r\nConnection: close\r\n\r\n"},
       {"/a", "/z"},
       1,
       1,
       true},
      {"HTTP/1.0", {"GET /old HTTP/1.0\r\n\r\n"}, {"/old"}, 0, 1, true},
      {"handler closes", {"GET /bye HTTP/1.1\r\n\r\n"}, {"/bye"}, 0, 1, true},
      {"keep-alive maximum",
       {"GET /1 HTTP/1.1\r\n\r\n", "GET /2 HTTP/1.1\r\n\r\n", "GET /3 HTTP/1.1\r\n\r\n", "GET /4 HTTP/1.1\r\n\r\n"},
       {"/1", "/2", "/3", "/4"},
       3,
       1,
       true},
      {"body cut at the limit",
       {"POST /big HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b')},
       {"/big" + std::string(1 << 10, 'b')},
       0,
       1,
       true},
  };
  const auto& counts = run.loop.handoffs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t by_worker = counts.written_by_worker;
    const uint64_t to_loop = counts.handed_to_loop;
    RawConn conn(run.port);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      ASSERT_TRUE(conn.Send(c.requests[i]));
      const bool head = c.requests[i].starts_with("HEAD");
      auto a = conn.Read(std::chrono::seconds(60), head);
      ASSERT_TRUE(a) << i;
      EXPECT_TRUE(a->head.starts_with("HTTP/1.1 200 OK\r\n")) << a->head;  // nothing left of the answer before
      EXPECT_EQ(a->body, c.bodies[i]);
      if (head) {
        EXPECT_NE(a->head.find("Content-Length: 2\r\n"), std::string::npos) << a->head;
      }
      const bool last = i + 1 == c.requests.size();
      EXPECT_EQ(a->head.find("Connection: close") != std::string::npos, last && c.closes) << a->head;
    }
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(60)));
    }
    EXPECT_EQ(counts.written_by_worker - by_worker, c.by_worker);
    EXPECT_EQ(counts.handed_to_loop - to_loop, c.to_loop);
  }
}

// A pooled answer reaches its client while the loop thread is held up by a
// handler running on it: nothing of the answer waits for the loop.
TEST(HttpServeTest, AWorkerAnswersWhileTheLoopIsHeld) {
  GatedService pooled;
  GatedService on_loop;
  Service gated = pooled.Make();
  Service service{
      .admit = gated.admit,
      .handle =
          [&, handle = gated.handle](Request& req, Response& res) {
            if (req.path() != "/loop/hold") return handle(req, res);
            std::unique_lock lock(on_loop.mu);
            ++on_loop.entered;
            on_loop.cv.notify_all();
            on_loop.cv.wait(lock, [&] { return on_loop.open; });
            res.set_content("held", "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2}, service);
  GatedService::OpenAtExit open_pooled{pooled};
  GatedService::OpenAtExit open_loop{on_loop};
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET /pool/1 HTTP/1.1\r\n\r\n"));
  pooled.AwaitEntered(1);
  RawConn holder(run.port);
  ASSERT_TRUE(holder.Send("GET /loop/hold HTTP/1.1\r\n\r\n"));
  on_loop.AwaitEntered(1);

  pooled.Open();
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/pool/1");

  on_loop.Open();
  auto h = holder.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "held");
  // The connection goes on as usual once the loop is back.
  ASSERT_TRUE(conn.Send("GET /loop/next HTTP/1.1\r\n\r\n"));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/loop/next");
}

// Requests that arrive while a worker runs the one before are answered
// after it, in order, whether or not the loop had read them by then.
TEST(HttpServeTest, RequestsSentWhileAWorkerRunsAnswerInOrder) {
  GatedService gated;
  LoopRun run(ServeTunables{.worker_threads = 2}, gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET /pool/1 HTTP/1.1\r\n\r\n"));
  gated.AwaitEntered(1);
  ASSERT_TRUE(conn.Send("GET /pool/2 HTTP/1.1\r\n\r\nGET /loop/3 HTTP/1.1\r\n\r\nGET /pool/4 HTTP/1.1\r\n\r\n"));
  gated.Open();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto a = conn.Read();
    ASSERT_TRUE(a) << i;
    got.push_back(a->body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/pool/1", "/pool/2", "/loop/3", "/pool/4"}));
  ASSERT_TRUE(conn.Send("GET /pool/5 HTTP/1.1\r\n\r\n"));
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/pool/5");
}

// A handler that runs for several keep-alive periods is not cut off; once
// its worker has answered, the connection is idle from then: a next request
// right away is served, and one that never comes lets the connection close.
TEST(HttpServeTest, KeepAliveTimeoutCountsFromAWorkersAnswer) {
  GatedService gated;
  // Long beside the client's next send, so a loaded machine does not let
  // the connection go idle before it.
  const auto keep = std::chrono::milliseconds(500);
  LoopRun run(ServeTunables{.worker_threads = 2, .keep_alive_timeout = keep}, gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET /pool/slow HTTP/1.1\r\n\r\n"));
  gated.AwaitEntered(1);
  std::this_thread::sleep_for(3 * keep);  // the connection's timer fires while the handler runs
  gated.Open();
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/pool/slow");
  ASSERT_TRUE(conn.Send("GET /pool/next HTTP/1.1\r\n\r\n"));
  auto b = conn.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "/pool/next");
  EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(60)));
}

// An answer larger than the socket takes at once, to a client that reads
// slowly, arrives whole and in order (the worker writes what the socket
// takes, the loop the rest), and the connection carries on after it.
TEST(HttpServeTest, ABigAnswerToASlowReaderArrivesWhole) {
  std::string big;
  for (int i = 0; big.size() < (16 << 20); ++i) big += fmt::format("{:08x}\n", i);
  Service service{
      .admit = [](const Request&) { return Admission{}; },
      .handle =
          [&](Request& req, Response& res) {
            res.set_content(req.path() == "/big" ? big : "small", "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2}, service);
  RawConn conn(run.port);
  // Far less than the answer, even with the server's send buffer beside it.
  const int small = 64 << 10;
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(conn.Send("GET /big HTTP/1.1\r\n\r\n"));
  // Nothing is read until the worker has handed the rest to the loop.
  const auto& counts = run.loop.handoffs();
  for (int i = 0; i < 60000 && counts.handed_to_loop == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(counts.handed_to_loop, 1u);
  EXPECT_EQ(counts.written_by_worker, 1u);
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.size(), big.size());
  EXPECT_TRUE(a->body == big);
  ASSERT_TRUE(conn.Send("GET /small HTTP/1.1\r\n\r\n"));
  auto b = conn.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "small");
}

// At the cap, a new connection is served and the longest idle one closed.
TEST(HttpServeTest, ConnectionCapClosesTheOldestIdle) {
  LoopRun run(ServeTunables{.worker_threads = 2, .max_connections = 2});
  RawConn first(run.port);
  ASSERT_TRUE(first.Send("GET /1 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(first.Read());
  RawConn second(run.port);
  ASSERT_TRUE(second.Send("GET /2 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Read());
  RawConn third(run.port);
  ASSERT_TRUE(third.Send("GET /3 HTTP/1.1\r\n\r\n"));
  auto a = third.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /3 ");
  EXPECT_TRUE(first.ClosedWithin(std::chrono::seconds(60)));
  // The second is still served.
  ASSERT_TRUE(second.Send("GET /again HTTP/1.1\r\n\r\n"));
  auto b = second.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "GET /again ");
}

// Under a descriptor limit, connections leave 64 descriptors to the rest of
// the process: past that the oldest idle one goes, as at the cap. Run in a
// child of its own, whose limit can be lowered for good; its client sockets
// are made first and moved above the limit, so that only the server's
// descriptors count against it.
TEST(HttpServeTest, ConnectionsLeaveSixtyFourDescriptorsFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kLimit = 200, kClients = 160, kAbove = 300;
  auto closed_by_server = [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < kAbove + kClients) return 255;
    lim.rlim_cur = kAbove + kClients;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 254;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int high = ::fcntl(s, F_DUPFD_CLOEXEC, kAbove);
      ::close(s);
      if (high < kAbove) return 253;
      fds.push_back(high);
    }
    lim.rlim_cur = lim.rlim_max = kLimit;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 252;
    LoopRun run(ServeTunables{.worker_threads = 2});
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(run.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr std::string_view request = "GET / HTTP/1.1\r\n\r\n";
    for (int fd : fds) {
      // One answered request each, in turn: every connection before is
      // accepted and idle by then.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 251;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 250;
      pollfd p{fd, POLLIN, 0};
      char buf[512];
      if (::poll(&p, 1, 30000) != 1 || ::recv(fd, buf, sizeof buf, 0) <= 0) return 249;
    }
    int closed = 0;
    for (int fd : fds) {
      char c;
      closed += ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }
    return closed;
  };
  EXPECT_EXIT(std::_Exit(closed_by_server()), ::testing::ExitedWithCode(kClients - (kLimit - 64)), "");
}

// At the cap, a request still queued for a worker (none has started it) is
// closed to make room, the oldest first, like an idle connection; it never
// runs.
TEST(HttpServeTest, ConnectionCapClosesTheOldestQueuedRequest) {
  GatedService gated;
  LoopRun run(ServeTunables{.worker_threads = 1, .max_connections = 3}, gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn running(run.port);
  ASSERT_TRUE(running.Send("GET /pool/running HTTP/1.1\r\n\r\n"));
  gated.AwaitEntered(1);
  RawConn older(run.port);
  ASSERT_TRUE(older.Send("GET /pool/older HTTP/1.1\r\n\r\n"));
  gated.AwaitAdmitted(2);
  RawConn newer(run.port);
  ASSERT_TRUE(newer.Send("GET /pool/newer HTTP/1.1\r\n\r\n"));
  gated.AwaitAdmitted(3);
  RawConn probe(run.port);
  ASSERT_TRUE(probe.Send("GET /loop/probe HTTP/1.1\r\n\r\n"));
  auto p = probe.Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "/loop/probe");
  EXPECT_TRUE(older.ClosedWithin(std::chrono::seconds(60)));
  gated.Open();
  for (auto* conn : {&running, &newer}) {
    auto a = conn->Read();
    ASSERT_TRUE(a);
  }
  std::lock_guard lock(gated.mu);
  EXPECT_EQ(gated.ran, (std::vector<std::string>{"/pool/running", "/pool/newer"}));
}

// Past the cap, with every connection running a request, a loop route is
// answered on a connection taken over the cap; a worker route there is
// refused with 503 and Retry-After rather than left unanswered.
TEST(HttpServeTest, PastTheCapLoopRoutesAreAnsweredAndOthersRefused) {
  GatedService gated;
  LoopRun run(ServeTunables{.worker_threads = 2, .max_connections = 2}, gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn a(run.port), b(run.port);
  ASSERT_TRUE(a.Send("GET /pool/a HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /pool/b HTTP/1.1\r\n\r\n"));
  gated.AwaitEntered(2);
  RawConn other(run.port);
  ASSERT_TRUE(other.Send("GET /pool/other HTTP/1.1\r\n\r\n"));
  auto o = other.Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 503);
  EXPECT_NE(o->head.find("Retry-After: 1\r\n"), std::string::npos) << o->head;
  RawConn health(run.port);
  ASSERT_TRUE(health.Send("GET /loop/health HTTP/1.1\r\n\r\n"));
  auto h = health.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "/loop/health");
  gated.Open();
  ASSERT_TRUE(a.Read());
  std::lock_guard lock(gated.mu);
  EXPECT_EQ(gated.entered, 2);
}

// Large and chunked bodies are pulled by the handler; Expect gets its 100.
TEST(HttpServeTest, LargeAndChunkedBodiesReachTheHandler) {
  LoopRun run(ServeTunables{.worker_threads = 2});
  RawConn conn(run.port);
  const std::string big(300 << 10, 'b');
  ASSERT_TRUE(conn.Send("PUT /big HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(big.size()) +
                        "\r\n\r\n"));
  auto cont = conn.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(conn.Send(big));
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "PUT /big " + big);
  ASSERT_TRUE(conn.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto c = conn.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "POST /c abcde");
  // A malformed chunk fails the read; the connection then closes.
  ASSERT_TRUE(conn.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto bad = conn.Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "POST /c ?");
  EXPECT_NE(bad->head.find("Connection: close"), std::string::npos);
}

// A body over the admitted limit reaches the handler cut, and the
// connection closes after the answer (the rest of the body is never read
// as a request).
TEST(HttpServeTest, BodiesPastTheRouteLimitArriveCut) {
  Service service{
      .admit = [](const Request& head) { return Admission{.body_limit = head.path() == "/none" ? 0u : 10u}; },
      .handle =
          [](Request& req, Response& res) {
            auto body = req.ReadBody(1 << 20);
            res.set_content(body ? fmt::format("{}{}{}", body->data, body->truncated ? " (cut)" : "",
                                               body->admitted ? "" : " (not admitted)")
                                 : "?",
                            "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2}, service);
  struct Case {
    std::string name;
    std::string wire;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"length at the limit", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", "0123456789", false},
      {"length past the limit", "POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789X", "0123456789 (cut)",
       true},
      {"chunked at the limit", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       "0123456789", false},
      {"chunked past the limit", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n0123456789X\r\n0\r\n\r\n",
       "0123456789 (cut)", true},
      // A route that admits no body tells its handler so, sent or not.
      {"none admitted", "POST /none HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", " (cut) (not admitted)", true},
      {"none admitted, none sent", "POST /none HTTP/1.1\r\nContent-Length: 0\r\n\r\n", " (not admitted)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(run.port);
    ASSERT_TRUE(conn.Send(c.wire));
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->head.find("Connection: close") != std::string::npos, c.closes) << a->head;
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(60)));
    }
  }
}

// Bodies held by the loop are bounded over every connection, and a body's
// share is given back once its request is answered.
TEST(HttpServeTest, BodiesPastTheBufferBudgetAre503) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Service service{
      .admit = [](const Request&) { return Admission{.body_limit = 1 << 20}; },
      .handle =
          [&](Request& req, Response& res) {
            if (req.path() == "/held") {
              entered.set_value();
              released.wait();
            }
            auto body = req.ReadBody(1 << 20);
            res.set_content(fmt::format("{} {}", req.path(), body ? body->data.size() : 0), "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2, .max_buffered_body_bytes = 1000}, service);
  RawConn holding(run.port);
  ASSERT_TRUE(holding.Send("POST /held HTTP/1.1\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'h')));
  entered.get_future().wait();

  RawConn refused(run.port);
  ASSERT_TRUE(refused.Send("POST /refused HTTP/1.1\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'r')));
  auto a = refused.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  // Within the budget beside the held body.
  RawConn small(run.port);
  ASSERT_TRUE(small.Send("POST /small HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + std::string(200, 's')));
  auto b = small.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "/small 200");

  release.set_value();
  auto held = holding.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "/held 800");
  RawConn again(run.port);
  ASSERT_TRUE(again.Send("POST /again HTTP/1.1\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'a')));
  auto c = again.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "/again 800");
}

// A handler learns that its client went away through the request's context.
TEST(HttpServeTest, AClientThatLeavesCancelsItsRequest) {
  std::promise<std::optional<Error>> seen;
  Service service{
      .admit = [](const Request&) { return Admission{}; },
      .handle =
          [&](Request& req, Response& res) {
            // Bounded: the client closes at once.
            (void)req.context().Sleep(std::chrono::seconds(60));
            seen.set_value(req.context().Err());
            res.set_content("late", "text/plain");
          },
  };
  LoopRun run(ServeTunables{.worker_threads = 2}, service);
  {
    RawConn conn(run.port);
    ASSERT_TRUE(conn.Send("GET /wait HTTP/1.1\r\n\r\n"));
  }
  auto err = seen.get_future().get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ContextCanceled())) << err->Message();
}

// How the client ends its side while its request runs: a half-close (it has
// sent everything and reads the answer) leaves the request running to its
// answer; a close or a reset cancels it.
TEST(HttpServeTest, OnlyAClientThatClosesOrResetsCancelsItsRequest) {
  enum class End { kHalfClose, kClose, kReset };
  const struct {
    End end;
    bool cancelled;
  } cases[] = {{End::kHalfClose, false}, {End::kClose, true}, {End::kReset, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    std::promise<std::optional<Error>> seen;
    Service service{
        .admit = [](const Request&) { return Admission{}; },
        .handle =
            [&](Request& req, Response& res) {
              // Long enough for the loop to see the client's end; a
              // cancelled request returns at once.
              (void)req.context().Sleep(c.cancelled ? std::chrono::seconds(60) : std::chrono::seconds(1));
              seen.set_value(req.context().Err());
              res.set_content("whole answer", "text/plain");
            },
    };
    LoopRun run(ServeTunables{.worker_threads = 2}, service);
    auto conn = std::make_unique<RawConn>(run.port);
    ASSERT_TRUE(conn->Send("GET /wait HTTP/1.1\r\n\r\n"));
    if (c.end == End::kHalfClose) {
      ASSERT_EQ(0, ::shutdown(conn->fd(), SHUT_WR));
    } else {
      if (c.end == End::kReset) {
        linger now{1, 0};
        ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      conn.reset();
    }
    auto err = seen.get_future().get();
    if (!c.cancelled) {
      EXPECT_FALSE(err) << err->Message();
      auto a = conn->Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "whole answer");
      EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;
      EXPECT_TRUE(conn->ClosedWithin(std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(*err, ContextCanceled())) << err->Message();
    }
  }
}

// Stopping does not wait on clients: one in the middle of its body and one
// that never reads its answer are cut off, so Serve ends within its grace
// time (past it, it would report the deadline).
TEST(HttpServeTest, StopCutsOffClientsThatHoldItUp) {
  const std::string big(16 << 20, 'x');
  Service service{
      .admit = [](const Request&) { return Admission{.body_limit = 1 << 20}; },
      .handle = [&](Request&, Response& res) { res.set_content(big, "text/plain"); },
  };
  LoopRun run(ServeTunables{.worker_threads = 2}, service);
  RawConn body(run.port);
  ASSERT_TRUE(body.Send("POST /slow HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc"));
  RawConn reader(run.port);
  const int small = 4096;
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\n\r\n"));
  // Once the answer starts coming, the rest is stuck in the socket buffers.
  pollfd p{reader.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  run.cancel();
  Status st = run.served.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(body.ClosedWithin(std::chrono::seconds(0)));
}

// A keep-alive request running when the server stops is answered, with
// the connection closed after it, and Serve returns without waiting out
// the keep-alive time.
TEST(HttpServeTest, StopClosesAKeepAliveConnectionOnceItsAnswerIsWritten) {
  GatedService gated;
  // A keep-alive time past the grace: Serve would report the deadline if it
  // waited on the connection.
  LoopRun run(ServeTunables{.worker_threads = 2,
                            .keep_alive_timeout = std::chrono::seconds(600),
                            .shutdown_grace = std::chrono::seconds(60)},
              gated.Make());
  GatedService::OpenAtExit opener{gated};
  RawConn idle(run.port);
  ASSERT_TRUE(idle.Send("GET /loop/first HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  RawConn conn(run.port);
  ASSERT_TRUE(conn.Send("GET /pool/running HTTP/1.1\r\n\r\n"));
  gated.AwaitEntered(1);
  run.cancel();
  // The stop has begun once the idle connection is closed.
  ASSERT_TRUE(idle.ClosedWithin(std::chrono::seconds(60)));
  gated.Open();
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "/pool/running");
  EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;
  Status st = run.served.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(0)));
}

// An answer still being written when the server stops is finished within
// the write grace, and its connection closes then instead of waiting for a
// next request that a stopping server would not take.
TEST(HttpServeTest, StopClosesAConnectionOnceTheAnswerBeingWrittenIsOut) {
  const std::string big(16 << 20, 'x');
  Service service{
      .admit = [](const Request&) { return Admission{}; },
      .handle = [&](Request&, Response& res) { res.set_content(big, "text/plain"); },
  };
  // Times past the grace: Serve would report the deadline if it waited.
  LoopRun run(ServeTunables{.worker_threads = 2,
                            .keep_alive_timeout = std::chrono::seconds(600),
                            .shutdown_grace = std::chrono::seconds(60),
                            .stop_write_grace = std::chrono::seconds(600)},
              service);
  RawConn reader(run.port);
  // Far less than the answer, even with the server's send buffer beside it.
  const int small = 64 << 10;
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\n\r\n"));
  pollfd p{reader.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  run.cancel();
  auto a = reader.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.size(), big.size());
  Status st = run.served.get();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(reader.ClosedWithin(std::chrono::seconds(0)));
}

// A handler that blocks until released, reporting when it has started.
class SlowHandler {
 public:
  Handler handler() {
    return [this](Request&, Response& res) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.set_content("{\"ok\":true}\n", "application/json");
    };
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(ServerServeTest, StopLetsARequestInFlightFinish) {
  SlowHandler slow;
  ServeLoop loop;
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  int port = listener->port();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    return loop.Serve(ctx, std::move(l), slow.handler());
  });
  auto answer = std::async(std::launch::async, [port] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);
    auto res = c.Get("/slow");
    return res ? res->status : -1;
  });
  slow.WaitEntered();
  cancel();
  // Serve waits for the request rather than cutting it off.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  slow.Release();
  EXPECT_EQ(answer.get(), 200);
  EXPECT_TRUE(served.get());
  // The port is free again.
  EXPECT_TRUE(Listener::Listen(fmt::format("127.0.0.1:{}", port)));
}

TEST(ServerServeTest, StopGivesUpAfterTheGraceTime) {
  SlowHandler slow;
  std::future<int> answer;
  {
    ServeLoop loop(ServeTunables{.shutdown_grace = std::chrono::seconds(0)});
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    int port = listener->port();
    auto [ctx, cancel] = WithCancel(Context::Background());
    answer = std::async(std::launch::async, [port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30);
      auto res = c.Get("/slow");
      return res ? res->status : -1;
    });
    auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
      return loop.Serve(ctx, std::move(l), slow.handler());
    });
    slow.WaitEntered();
    cancel();
    Status st = served.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), DeadlineExceeded()));
    slow.Release();  // the loop's destructor waits for the lingering request
  }
  EXPECT_EQ(answer.get(), 200);
}

}  // namespace
}  // namespace glowdeck::httpserver
