// The API's route table behind the serve loop, over raw sockets: methods,
// framing and early answers as a client sends them on the wire.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/single_flight.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/server_test_support.hpp"
#include "companionapi/status.hpp"
#include "devicemgmt/manager.hpp"
#include "httpserver/raw_client_test_support.hpp"
#include "runtimeconfig/runtimeconfig.hpp"

namespace glowdeck::companionapi {
namespace {

using httpserver::testsupport::RawConn;
using testsupport::ServerHarness;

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

// The configured device on a cable whose port resolution takes `exchange`
// and runs `during` first; it counts the exchanges.
struct SlowCable {
  std::atomic<int> exchanges{0};
  std::function<void()> during;

  void Bind(ServerHarness& h, std::chrono::milliseconds exchange) {
    runtimeconfig::Config cfg;
    cfg.ConnectionMode = "cable";
    cfg.DeviceID = "GD-CABLE-1";
    ASSERT_TRUE(runtimeconfig::Save(h.home(), cfg));
    protocol::DeviceHello hello;
    hello.DeviceID = cfg.DeviceID;
    hello.Capabilities.Transport.Active = "usb";
    hello.Capabilities.Transport.Mode = "cable";
    ServerDeps& deps = h.server().deps();
    deps.currentCableHello = [hello] { return std::pair{hello, true}; };
    deps.lastCablePort = [] { return std::string("/dev/ttyACM7"); };
    deps.resolveCablePort = [this, exchange](const Context&, const std::string& port,
                                             const std::string&) -> Result<std::string> {
      ++exchanges;
      if (during) during();
      std::this_thread::sleep_for(exchange);
      return port;
    };
  }
};

std::string StatusRequest(int port) {
  return "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Status answers that arrive together share the cable exchange in progress:
// the exchange lets itself end only once every other caller waits on it.
TEST(HttpServeTest, ConcurrentStatusCallsShareOneCableExchange) {
  constexpr int kCalls = 100;
  Options options;
  options.Serve.worker_threads = kCalls + 8;
  ServerHarness h(true, options);
  SlowCable cable;
  cable.Bind(h, std::chrono::milliseconds(0));
  Server& s = h.server();
  cable.during = [&] { (void)s.cableStatusReads().WaitForWaiters(kCalls - 1, std::chrono::seconds(10)); };
  const int port = h.Start();
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      RawConn conn(port);
      if (!conn.Send(StatusRequest(port))) return;
      auto a = conn.Read();
      if (a && a->status == 200 && a->body.find("\"GD-CABLE-1\"") != std::string::npos) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_EQ(cable.exchanges.load(), 1);
}

// A crowd of keep-alive clients each pipelining three status requests to a
// cable that takes 50 ms an exchange, more of them than the connection cap:
// health checks asked meanwhile are every one answered.
TEST(HttpServeTest, HealthIsAnsweredUnderAFloodOfStatusCalls) {
  constexpr int kClients = 1100;
  constexpr int kPolls = 20;
  rlimit lim{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
  // Both ends of every connection live in this process.
  if (lim.rlim_max < 2 * kClients + 256) GTEST_SKIP() << "too few descriptors for the clients";
  const rlimit saved = lim;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lim));
  {
    Options options;
    options.Serve.worker_threads = httpserver::ServeTunables{}.worker_threads + 1;  // the daemon's pool
    ServerHarness h(true, options);
    SlowCable cable;
    cable.Bind(h, std::chrono::milliseconds(50));
    const int port = h.Start();
    const std::string three = StatusRequest(port) + StatusRequest(port) + StatusRequest(port);
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < kClients; ++i) {
      flood.push_back(std::make_unique<RawConn>(port));
      (void)flood.back()->Send(three);  // one the server closed to make room fails here
    }
    int answered = 0;
    for (int i = 0; i < kPolls; ++i) {
      RawConn poll(port);
      if (poll.Send("GET /v1/runtime-health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")) {
        auto a = poll.Read(std::chrono::seconds(30));
        if (a && a->status == 200) ++answered;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answered, kPolls);
    flood.clear();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A handler still running when the stop's grace has passed (its cable
// exchange ignores every context) keeps the server and its rooms alive:
// destroying the server waits for it, and the device room goes only after.
TEST(HttpServeTest, TheServerOutlivesAHandlerPastTheStop) {
  Options options;
  options.Serve.shutdown_grace = std::chrono::milliseconds(0);
  ServerHarness h(true, options);
  SlowCable cable;
  cable.Bind(h, std::chrono::milliseconds(0));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, running = false, room_gone = false, gone_while_running = false;
  cable.during = [&] {
    std::unique_lock lock(mu);
    entered = running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    running = false;
  };
  // Destroyed with the device room.
  struct RoomSentinel {
    std::function<void()> gone;
    ~RoomSentinel() { gone(); }
  };
  auto sentinel = std::make_shared<RoomSentinel>();
  sentinel->gone = [&] {
    std::lock_guard lock(mu);
    room_gone = true;
    gone_while_running = running;
    cv.notify_all();
  };
  h.server().devices().listCablePorts = [sentinel] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  sentinel.reset();
  const int port = h.Start();
  RawConn conn(port);
  ASSERT_TRUE(conn.Send(StatusRequest(port)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  std::thread destroy([&] { (void)h.Destroy(); });
  {
    // A room destroyed under the handler goes at once; give it a moment.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return room_gone; });
    released = true;
    cv.notify_all();
  }
  destroy.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(room_gone);
  EXPECT_FALSE(gone_while_running);
}

// A board on the cable that never answers: each exchange with it waits
// until its context ends or the test lets it go, and counts which came.
struct SilentBoard {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int ended_by_context = 0;
  bool released = false;

  Status Exchange(const Context& ctx) {
    Context::Registration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return released || ctx.Done(); });
    if (!ctx.Done()) return Fail(NewError("board let go by the test"));
    ++ended_by_context;
    cv.notify_all();
    return Fail(*ctx.Err());
  }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The server's cable port resolution meets this board.
  void AnswerResolutions(Server& s) {
    s.deps().resolveCablePort = [this](const Context& ctx, const std::string&,
                                       const std::string&) -> Result<std::string> {
      return Fail(Exchange(ctx).error());
    };
  }
};

// Cable routes whose exchange meets a silent board end when their request
// does: the client leaving or the server stopping ends the exchange's
// context. The shared status exchange ends when its last caller leaves.
TEST(HttpServeTest, CableExchangesEndWithTheirRequest) {
  enum class End { kClientLeaves, kServerStops };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;     // sent as JSON when not empty
    const char* blocked;  // the exchange that meets the board
    End end;
  };
  constexpr char kRepair[] = R"({"target":"cable://glowdeck","forcePair":true})";
  const Case cases[] = {
      {"settings read, client leaves", "GET", "/v1/settings", "", "settings", End::kClientLeaves},
      {"settings read, server stops", "GET", "/v1/settings", "", "settings", End::kServerStops},
      {"pairing, client leaves", "POST", "/v1/device/repair", kRepair, "pair", End::kClientLeaves},
      {"pairing, server stops", "POST", "/v1/device/repair", kRepair, "pair", End::kServerStops},
      {"health read, client leaves", "GET", "/v1/device", "", "health", End::kClientLeaves},
      {"status, server stops", "GET", "/v1/status", "", "resolve", End::kServerStops},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No grace: a handler the stop does not end is left to ~Server, which
    // ends the server's life and then waits for it.
    Options options;
    options.Serve.shutdown_grace = std::chrono::milliseconds(0);
    auto h = std::make_unique<ServerHarness>(true, options);
    SlowCable cable;
    cable.Bind(*h, std::chrono::milliseconds(0));
    SilentBoard board;
    protocol::DeviceHello hello;
    hello.DeviceID = "GD-CABLE-1";
    hello.Capabilities.Auth = protocol::AuthCapabilities{};
    hello.Capabilities.Transport.Active = "usb";
    hello.Capabilities.Transport.Mode = "cable";
    hello.Features = {"cable-health-v1"};
    const std::string blocked = c.blocked;
    auto& d = h->server().devices();
    d.resolveCablePort = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
      return std::string("/dev/ttyACM7");
    };
    d.readCableHello = [hello](const Context&, const std::string&) -> Result<protocol::DeviceHello> { return hello; };
    d.readCableSettings = [&](const Context& ctx, const std::string&,
                              const std::string&) -> Result<protocol::DeviceSettings> {
      return Fail(board.Exchange(ctx).error());
    };
    d.pairCableDevice = [&](const Context& ctx, const std::string&, const std::string&) -> Result<std::string> {
      return Fail(board.Exchange(ctx).error());
    };
    d.readCableHealthRaw = [&](const Context& ctx, const std::string&, const std::string&) -> Result<std::string> {
      return Fail(board.Exchange(ctx).error());
    };
    if (blocked == "resolve") {
      board.AnswerResolutions(h->server());
    }
    const int port = h->Start();
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", c.method, c.path, port);
    const std::string_view body = c.body;
    if (!body.empty()) {
      request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    request += "\r\n";
    request += body;
    auto conn = std::make_unique<RawConn>(port);
    ASSERT_TRUE(conn->Send(request));
    ASSERT_TRUE(board.WaitUntil([&] { return board.entered == 1; }, std::chrono::seconds(60)));
    std::thread stop;
    if (c.end == End::kClientLeaves) {
      conn.reset();
    } else {
      stop = std::thread([&] { (void)h->Destroy(); });
    }
    // Bounded only so that a fault fails rather than hangs.
    EXPECT_TRUE(board.WaitUntil([&] { return board.ended_by_context == 1; }, std::chrono::seconds(30)));
    board.Release();
    if (stop.joinable()) stop.join();
    h.reset();
    std::lock_guard lock(board.mu);
    EXPECT_EQ(1, board.entered);
  }
}

// Two status callers on a silent board: the first one's read is the shared
// cable exchange, the second one waits for it.
class SharedStatusExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cable_.Bind(h_, std::chrono::milliseconds(0));
    board_.AnswerResolutions(h_.server());
  }
  // Starts the server, then the owner of the exchange, then its waiter.
  void StartTwoCallers() {
    const int port = h_.Start();
    first_ = std::make_unique<RawConn>(port);
    ASSERT_TRUE(first_->Send(StatusRequest(port)));
    ASSERT_TRUE(board_.WaitUntil([&] { return board_.entered == 1; }, std::chrono::seconds(60)));
    second_ = std::make_unique<RawConn>(port);
    ASSERT_TRUE(second_->Send(StatusRequest(port)));
    ASSERT_TRUE(h_.server().cableStatusReads().WaitForWaiters(1, std::chrono::seconds(60)));
  }

  SilentBoard board_;  // outlives the server, which the tests end first
  ServerHarness h_{true};
  SlowCable cable_;
  std::unique_ptr<RawConn> first_;
  std::unique_ptr<RawConn> second_;
};

// The caller that started the exchange leaving ends it for nobody, and the
// caller still waiting gets its answer.
TEST_F(SharedStatusExchangeTest, ItOutlivesTheCallerThatStartedIt) {
  // The request contexts in the order the status answers began.
  std::mutex mu;
  std::vector<Context> requests;
  h_.server().deps().streamStatus = [&](const Context& ctx, std::string_view) {
    std::lock_guard lock(mu);
    requests.push_back(ctx);
    return DisplayStreamInfo{};
  };
  ASSERT_NO_FATAL_FAILURE(StartTwoCallers());
  Context started = [&] {
    std::lock_guard lock(mu);
    return requests.front();
  }();
  first_.reset();
  // Bounded only so that a fault fails rather than hangs.
  auto [bounded, cancel] = WithTimeout(started, std::chrono::seconds(30));
  EXPECT_TRUE(Is(bounded.Wait(), ContextCanceled())) << "the first caller's leaving cancels its request";
  cancel();
  board_.Release();
  auto answer = second_->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(200, answer->status);
  (void)h_.Destroy();  // before the board goes
  std::lock_guard lock(board_.mu);
  EXPECT_EQ(1, board_.entered);
  EXPECT_EQ(0, board_.ended_by_context);
}

// When every caller has left (the server's stop cancels them all), the
// exchange ends too instead of running on for nobody until the device gives
// up.
TEST_F(SharedStatusExchangeTest, ItEndsWhenItsLastCallerLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartTwoCallers());
  first_.reset();
  second_.reset();
  // Bounded only so that a fault fails rather than hangs.
  EXPECT_TRUE(board_.WaitUntil([&] { return board_.ended_by_context == 1; }, std::chrono::seconds(30)));
  board_.Release();
  (void)h_.Destroy();  // before the board goes
}

}  // namespace
}  // namespace glowdeck::companionapi
