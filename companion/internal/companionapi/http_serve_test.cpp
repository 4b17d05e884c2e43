// The serve loop over raw sockets: what a careless or hostile client sends
// is answered (or cut off) the same way whatever the client library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companionapi/reply.hpp"
#include "companionapi/server_test_support.hpp"

#include <fmt/format.h>

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// A client socket on 127.0.0.1 that sends bytes as given and reads answers
// framed by Content-Length. Every wait is bounded (generously).
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed (or reset) the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer, or nullopt when the connection ends first.
  std::optional<RawAnswer> Read(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        RawAnswer a;
        a.head = buf_.substr(0, end + 2);
        a.status = std::atoi(a.head.substr(9, 3).c_str());
        size_t length = 0;
        if (size_t cl = a.head.find("Content-Length: "); cl != std::string::npos) {
          length = std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
        }
        if (buf_.size() >= end + 4 + length) {
          a.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // True when the server closes the connection before the deadline (bytes
  // that arrive meanwhile are kept).
  bool ClosedWithin(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline)) {
    }
    return closed_;
  }

  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

std::string Envelope405() {
  return "{\"ok\":false,\"error\":{\"code\":\"method_not_allowed\",\"message\":\"HTTP method is not allowed.\","
         "\"nextAction\":\"Use the documented method for this endpoint.\"}}\n";
}

// The route table behind a real listener: methods and framing as sent on
// the wire.
TEST(HttpServeTest, RawRequestTable) {
  ServerHarness h;
  int port = h.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string name;
    std::string wire;
    int status;
    std::string body;  // "" means not checked
  };
  const std::string hold = "/v1/runtime-health/update-hold";
  const Case cases[] = {
      {"lower-case get", "get /v1/runtime-health HTTP/1.1\r\n" + host + "\r\n", 405, Envelope405()},
      {"TRACE", "TRACE /v1/runtime-health HTTP/1.1\r\n" + host + "\r\n", 405, Envelope405()},
      {"BREW", "BREW /v1/runtime-health HTTP/1.1\r\n" + host + "\r\n", 405, Envelope405()},
      {"length abc", "POST " + hold + " HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n{}", 400, ""},
      {"length +2", "POST " + hold + " HTTP/1.1\r\n" + host + "Content-Length: +2\r\n\r\n{}", 400, ""},
      {"length ' 2 '", "POST " + hold + " HTTP/1.1\r\n" + host + "Content-Length:  2 \r\n\r\n{}", 400, ""},
      {"length 2, 2", "POST " + hold + " HTTP/1.1\r\n" + host + "Content-Length: 2, 2\r\n\r\n{}", 400, ""},
      {"two lengths", "POST " + hold + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, ""},
      // No Content-Length and no Transfer-Encoding: an empty body, at once.
      {"bodyless POST", "POST " + hold + " HTTP/1.1\r\n" + host + "\r\n", 200, "{\"ok\":true}\n"},
      {"chunked POST", "POST " + hold + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n",
       200, "{\"ok\":true}\n"},
      {"1 MiB of [", "POST " + hold + " HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, '['),
       400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.wire));
    // The connection stays open: an answer that waited for more bytes
    // would not come.
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->head;
    if (!c.body.empty()) {
      EXPECT_EQ(a->body, c.body);
    }
    if (c.status == 400 && c.name != "1 MiB of [") {
      EXPECT_NE(a->head.find("Connection: close"), std::string::npos);
    }
  }
}

TEST(HttpServeTest, PipelinedRequestsAreAnsweredInOrder) {
  ServerHarness h;
  int port = h.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  RawConn conn(port);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /v1/nothing-here HTTP/1.1\r\n" + host + "\r\n" +
                        "POST /v1/runtime-health/update-hold HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}" +
                        "DELETE /v1/runtime-health HTTP/1.1\r\n" + host + "\r\n"));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto a = conn.Read();
    ASSERT_TRUE(a) << i;
    statuses.push_back(a->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{404, 200, 405}));
}

TEST(HttpServeTest, HeadOverTheCapIs431) {
  ServerHarness h;
  int port = h.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  {
    // Just under the cap is served.
    RawConn conn(port);
    ASSERT_TRUE(conn.Send("GET /v1/runtime-health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(60 << 10, 'a') +
                          "\r\n\r\n"));
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  for (bool many_lines : {false, true}) {
    RawConn conn(port);
    std::string head = "GET /v1/runtime-health HTTP/1.1\r\n" + host;
    if (many_lines) {
      for (int i = 0; i < 20000; ++i) head += "X-Line: 1234567890\r\n";
    } else {
      head += "X-Pad: " + std::string(2 << 20, 'a') + "\r\n";
    }
    head += "\r\n";
    // The answer may come before all is sent; the server reads the rest
    // and drops it.
    (void)conn.Send(head);
    auto a = conn.Read();
    ASSERT_TRUE(a) << many_lines;
    EXPECT_EQ(a->status, 431);
    EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(30)));
  }
}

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
      .admit = [](const Request&) { return Admission{.body_limit = 10}; },
      .handle =
          [](Request& req, Response& res) {
            auto body = req.ReadBody(1 << 20);
            res.set_content(body ? fmt::format("{}{}", body->data, body->truncated ? " (cut)" : "") : "?",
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

// Routes that answer from the head alone answer before the body is sent,
// and end the connection since the body was never read. The body deadline
// is far off: an answer that waited for the body would not come.
TEST(HttpServeTest, AnswersFromTheHeadDoNotWaitForTheBody) {
  Options options;
  options.Serve.body_timeout = std::chrono::minutes(10);
  ServerHarness h(false, options);
  int port = h.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = "Content-Length: 100000\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"unknown path", "POST /v1/nothing-here HTTP/1.1\r\n" + host + body, 404},
      {"unknown path, client waits for 100", "POST /v1/nothing HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n" + body,
       404},
      {"route without a body", "POST /v1/status HTTP/1.1\r\n" + host + body, 405},
      {"method the route takes no body for", "PUT /v1/runtime-health/update-hold HTTP/1.1\r\n" + host + body, 405},
      {"foreign Host", "POST /v1/runtime-health/update-hold HTTP/1.1\r\nHost: evil.example:80\r\n" + body, 403},
      {"foreign origin", "POST /v1/runtime-health/update-hold HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" + body,
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.head));
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->head;
    EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;
    EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(60)));
  }
}

// Two hundred clients announce a body and send it a byte at a time: none of
// them holds a worker, so health is answered throughout, and each is
// answered 408 (or cut off) once its body deadline has passed.
TEST(HttpServeTest, SlowBodiesHoldNoWorker) {
  Options options;
  options.Serve.body_timeout = std::chrono::seconds(3);
  ServerHarness h(false, options);
  const int port = h.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("POST /v1/runtime-health/update-hold HTTP/1.1\r\n" + host +
                                  "Content-Length: 200000\r\n\r\n{"));
  }
  std::atomic<bool> polling{true};
  std::thread trickle([&] {
    // Bounded: a minute at most, ended by the polls long before.
    for (int round = 0; round < 300 && polling.load(); ++round) {
      for (auto& c : slow) (void)c->Send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    RawConn poll(port);
    if (!poll.Send("GET /v1/runtime-health HTTP/1.1\r\n" + host + "\r\n")) break;
    auto a = poll.Read(std::chrono::seconds(30));
    if (!a || a->status != 200) break;
    ++answered;
  }
  polling = false;
  trickle.join();
  EXPECT_EQ(answered, 20);
  for (auto& c : slow) {
    auto a = c->Read();
    if (a) {
      EXPECT_EQ(a->status, 408) << a->head;
    }
    EXPECT_TRUE(c->ClosedWithin(std::chrono::seconds(60)));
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

}  // namespace
}  // namespace glowdeck::companionapi
