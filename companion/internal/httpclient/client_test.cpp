/*
 * Exercises Client and BuildMultipart over real loopback sockets, apart from a few cases where a
 * hook or a replaced round trip takes the network's place. TestServer hosts httplib handlers and
 * can hold one of them until the test lets go, which makes cancellation and time-out cases
 * repeatable. ScriptedPeer works on raw sockets instead, because it must hang up at an exact point
 * in a kept connection. Handlers run on server threads and write to the test's locals, which the
 * test reads after Do() has returned.
 */
#include "httpclient/client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "testing/httplib_server/listening.hpp"

namespace glowdeck::httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback server on a free port, stopped on destruction.
class TestServer {
 public:
  // Binding comes before listening so that port_ is known by the time Url() is first used.
  TestServer() {
    port_ = server.bind_to_any_port("127.0.0.1");
    EXPECT_TRUE(httplib_server::ListenInBackground(server, thread_));
  }
  // The order matters: a handler still inside Hold() is let go first, then the server stops, then
  // its thread is joined. Without Release() a held handler could delay the shutdown until its
  // ten-second bound.
  ~TestServer() {
    Release();
    server.stop();
    thread_.join();
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }

  // Blocks a handler until Release() (bounded, so a broken test cannot hang).
  void Hold() {
    // The count is raised and announced before the wait, so WaitHolding() wakes once a handler is
    // really in place. The wait gives up the lock, which lets Release() and further handlers in.
    std::unique_lock lock(mu_);
    ++holding_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays true for the rest of the server's life: a later Hold() returns at once.
    released_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than n handlers have arrived within five seconds. holding_ never goes
  // down, so n counts arrivals, not handlers still waiting.
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return holding_ >= n; });
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

// Checks what reaches the server as well as what comes back. A 404 counts as a successful exchange
// here: Do() fails only when no usable reply was obtained.
TEST(Client, SendsMethodHeadersAndBodyAndClosesTheConnection) {
  TestServer ts;
  httplib::Request seen;
  ts.server.Post("/frame", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.set_content(R"({"ok":true})", "application/json");
  });
  ts.server.Delete("/assets", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 404;
  });

  Client client;
  Request req;
  req.method = "POST";
  req.url = ts.Url("/frame");
  req.body = R"({"v":2})";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Glowdeck-Token", "tok");
  // Do() takes the request by value, so req is unchanged afterwards and can be adjusted and sent
  // again below.
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(200, res->status);
  EXPECT_EQ(R"({"ok":true})", res->body);
  EXPECT_EQ("application/json", res->headers.Get("content-type").value_or(""));
  EXPECT_EQ(R"({"v":2})", seen.body);
  EXPECT_EQ("tok", seen.get_header_value("X-Glowdeck-Token"));
  // The default of Request::close shows up on the wire as this header.
  EXPECT_EQ("close", seen.get_header_value("Connection"));
  // {"v":2} is seven bytes long.
  EXPECT_EQ("7", seen.get_header_value("Content-Length"));

  // An empty POST carries no made-up form type.
  req.body.clear();
  req.headers = Headers();
  ASSERT_TRUE(client.Do(req));
  EXPECT_FALSE(seen.has_header("Content-Type"));
  EXPECT_EQ("0", seen.get_header_value("Content-Length"));

  Request del;
  del.method = "DELETE";
  del.url = ts.Url("/assets?path=a%2Fb");
  res = client.Do(del);
  ASSERT_TRUE(res);
  EXPECT_EQ(404, res->status);
  EXPECT_EQ("DELETE", seen.method);
  // The encoded slash must reach the server as %2F and be decoded there, so the parameter reads
  // a/b.
  EXPECT_EQ("a/b", seen.get_param_value("path"));
}

// A loopback peer that answers by script: one entry per accepted
// connection, each the answers it gives to the requests read on it in
// turn ("" reads the request and hangs up without a word). Records how many
// requests each connection carried.
class ScriptedPeer {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The thread starts last,
  // when the socket is already listening and fd_ and port_ are set.
  explicit ScriptedPeer(std::vector<std::vector<std::string>> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(fd_, 4));
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down wakes a thread blocked in accept4, which then fails and
  // ends Serve(). The descriptor is closed only after the join, so the thread never uses a closed
  // or reused number.
  ~ScriptedPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Requests read on each connection so far.
  std::vector<int> Carried() {
    std::lock_guard lock(mu_);
    return carried_;
  }

 private:
  // Serves connections strictly one after another: the next is accepted only when the current one
  // has used up its answers or broken off. Requests are taken to end at the blank line, so this
  // peer suits requests without a body.
  void Serve() {
    for (const auto& answers : script_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Bounds each read to ten seconds, so a client that goes quiet cannot block the thread for
      // good.
      timeval bound{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      {
        std::lock_guard lock(mu_);
        // A connection is listed from the moment it is accepted, so one that never carries a
        // request shows as 0.
        carried_.push_back(0);
      }
      std::string in;
      for (const auto& answer : answers) {
        char buf[4096];
        size_t end;
        // A request may arrive in several pieces, so reading goes on until the blank line turns
        // up. End of stream, an error or the receive bound leaves end at npos, which drops the
        // connection.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        if (end == std::string::npos) break;
        // Removes just this request's header block; bytes after it stay for the next answer.
        in.erase(0, end + 4);
        {
          std::lock_guard lock(mu_);
          // Counted before the answer is chosen, so a request that gets a hang-up still counts.
          ++carried_.back();
        }
        if (answer.empty()) break;
        EXPECT_EQ(static_cast<ssize_t>(answer.size()), write(c, answer.data(), answer.size()));
      }
      close(c);
    }
  }

  std::vector<std::vector<std::string>> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> carried_;  // guarded by mu_
};

// Covers both sides of connection reuse: three requests sharing one connection, then a kept
// connection that dies under a request. The client's port, as the server sees it, tells the
// connections apart.
TEST(Client, KeptConnectionCarriesTheNextRequestAndOneDroppedIsReplaced) {
  TestServer ts;
  std::mutex mu;
  std::vector<int> client_ports;  // guarded by mu
  ts.server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    client_ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  Client client;
  client.round_trip = KeepAliveCurlRoundTrip();
  Request req;
  req.url = ts.Url("/health");
  // Reuse needs this as well as the keep-alive layer; a request left at the default asks for a
  // close.
  req.close = false;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ("ok", res->body);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(3u, client_ports.size());
    EXPECT_EQ(client_ports[0], client_ports[1]) << "the second request came on a new connection";
    EXPECT_EQ(client_ports[0], client_ports[2]);
  }

  // The peer reads the second request on the kept connection and hangs up
  // without an answer, as a server closing an idle connection at that
  // moment does: the request goes again on a fresh connection.
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string fresh = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  // The first connection answers once and then hangs up on its second request; the second
  // connection answers the request sent again.
  ScriptedPeer peer({{kept, ""}, {fresh}});
  req.url = peer.Url("/health");
  auto first = client.Do(req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ("first", first->body);
  auto second = client.Do(req);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ("second", second->body);
  // Two requests were read on the first connection, one of them unanswered, and one on its
  // replacement. The caller made two calls, yet the peer saw three requests.
  EXPECT_EQ((std::vector<int>{2, 1}), peer.Carried());
}

// The same /old route is asked twice: the plain client hands back the 302 and leaves the target
// untouched, while the following client resolves "/new" against the server's address.
TEST(Client, RedirectsAreRepliesUnlessAsked) {
  TestServer ts;
  int target_hits = 0;
  httplib::Request at_target;
  ts.server.Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
  });
  ts.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", fmt::format("http://localhost:{}/new", ts.port()));
  });
  ts.server.Get("/new", [&](const httplib::Request& req, httplib::Response& res) {
    ++target_hits;
    at_target = req;
    res.set_content("moved here", "text/plain");
  });

  Client plain;
  Request req;
  req.url = ts.Url("/old");
  auto res = plain.Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(302, res->status);
  EXPECT_EQ(0, target_hits);

  Client following;
  following.follow_redirects = true;
  res = following.Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("moved here", res->body);
  EXPECT_EQ(ts.Url("/new"), res->url);

  // A token never follows a redirect to another host.
  req.url = ts.Url("/away");
  req.headers.Set("X-Glowdeck-Token", "secret");
  res = following.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(200, res->status);
  EXPECT_FALSE(at_target.has_header("X-Glowdeck-Token"));
}

// The limit is inclusive: 512 of 100000 bytes are kept and flagged as cut, while a limit of
// exactly 100000 keeps the lot with no flag.
TEST(Client, ReplyBodyIsCutAtTheLimit) {
  TestServer ts;
  const std::string big(100000, 'x');
  ts.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  Client client;
  Request req;
  req.url = ts.Url("/big");
  req.max_body_bytes = 512;
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(200, res->status);
  EXPECT_TRUE(res->body_truncated);
  EXPECT_EQ(std::string(512, 'x'), res->body);

  req.max_body_bytes = 100000;
  res = client.Do(req);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->body_truncated);
  EXPECT_EQ(big, res->body);

  // A sink sees the bytes instead of the body.
  std::string sunk;
  req.body_sink = [&](std::string_view chunk) -> Status {
    sunk.append(chunk);
    return Ok();
  };
  res = client.Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(big, sunk);
  // The sink takes the place of body, so the reply's own text stays empty.
  EXPECT_TRUE(res->body.empty());
}

// Two ways an exchange ends early without the client's total timeout: a declared length over the
// limit, and a reply that stops arriving.
TEST(Client, DeclaredLengthOverTheLimitAndStalledRepliesEndTheExchange) {
  TestServer ts;
  ts.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "application/octet-stream");
  });
  // Headers and a first piece, then nothing until released.
  ts.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // Ten bytes are declared but only three are sent before the handler blocks, so the client is
    // left waiting in the middle of the body.
    res.set_content_provider(10, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("abc", 3);
      ts.Hold();
      return false;
    });
  });
  Client client;
  Request req;
  req.url = ts.Url("/big");
  req.max_body_bytes = 512;
  req.refuse_declared_over_limit = true;
  int chunks = 0;
  req.body_sink = [&](std::string_view) -> Status {
    ++chunks;
    return Ok();
  };
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  // The refusal comes from the declared length alone; had any of the body been read, the sink
  // would have been called.
  EXPECT_EQ(0, chunks);
  EXPECT_TRUE(res.error().Message().find("Maximum file size exceeded") != std::string::npos) << res.error().Message();
  // Within the limit the flag changes nothing.
  req.max_body_bytes = 100000;
  res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_GT(chunks, 0);

  Request stalled;
  stalled.url = ts.Url("/stall");
  // The client has no total timeout and the request no deadline, so this is the bound that ends
  // the exchange.
  stalled.read_timeout = 1s;
  res = client.Do(stalled);
  // Lets the held handler go before the assertions, which may leave the test early.
  ts.Release();
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsTimeout(res.error())) << res.error().Message();
}

TEST(Client, CancellationEndsAWaitingExchangeAtOnce) {
  TestServer ts;
  ts.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ts.Hold();
    res.set_content("late", "text/plain");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels only once the handler is holding, so the cancellation hits an exchange that is
    // waiting for its reply and not one yet to start.
    ts.WaitHolding(1);
    cancel();
  });
  Client client;
  Request req;
  req.url = ts.Url("/slow");
  req.ctx = ctx;
  auto res = client.Do(req);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ContextCanceled()));
  EXPECT_EQ(fmt::format("Get \"{}\": context canceled", ts.Url("/slow")), res.error().Message());
  // Being cancelled is not a time-out, and callers can tell the two apart.
  EXPECT_FALSE(IsTimeout(res.error()));
}

// A client bound to a context ends its exchanges when that context does,
// whatever the request's own context.
TEST(Client, BoundClientEndsItsExchangesWithItsContext) {
  TestServer ts;
  ts.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ts.Hold();
    res.set_content("late", "text/plain");
  });
  auto [owner, stop] = WithCancel(Context::Background());
  std::thread stopper([&, stop = stop] {
    ts.WaitHolding(1);
    stop();
  });
  // The request below keeps its background context, so only the owner's context can end this
  // exchange. The bound client has no round trip of its own and wraps CurlRoundTrip.
  auto client = BoundToContext(std::make_shared<Client>(), owner);
  Request req;
  req.url = ts.Url("/slow");
  auto res = client->Do(req);
  stopper.join();
  ts.Release();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ContextCanceled())) << res.error().Message();
}

// Both halves run out after 200 ms against a held handler, but the message differs by who set the
// limit: the client's timeout adds the Client.Timeout text, the caller's deadline does not.
TEST(Client, TotalTimeoutReportsAsClientTimeout) {
  TestServer ts;
  ts.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ts.Hold();
    res.set_content("late", "text/plain");
  });
  Client client;
  client.timeout = 200ms;
  Request req;
  req.url = ts.Url("/slow");
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsTimeout(res.error()));
  EXPECT_TRUE(Is(res.error(), DeadlineExceeded()));
  EXPECT_EQ(fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                        ts.Url("/slow")),
            res.error().Message());

  // The caller's own deadline is not the client's.
  Client untimed;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  req.ctx = ctx;
  // With a zero timeout Do() adds no deadline of its own, so the cause passes through as it is.
  res = untimed.Do(req);
  cancel();
  ASSERT_FALSE(res);
  EXPECT_EQ(fmt::format("Get \"{}\": context deadline exceeded", ts.Url("/slow")), res.error().Message());
}

TEST(Client, TransportFailuresReadAsTheirCause) {
  // A port that was just free refuses connections.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listened on: this only reserves a free port number, given back by the close
  // below so that a connection to it is refused.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);

  Client client;
  client.timeout = 2s;
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/hello", port);
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(
      fmt::format("Get \"http://127.0.0.1:{0}/hello\": dial tcp 127.0.0.1:{0}: connect: connection refused", port),
      res.error().Message());
  // The operating system's errno stays with the error, and callers can tell
  // that nothing was sent.
  EXPECT_EQ(ECONNREFUSED, ErrnoOf(res.error()));
  // The same error answers to its errno and to the marker for a peer that was never reached.
  EXPECT_TRUE(Is(res.error(), ErrConnectFailed()));

  req.url = "ftp://127.0.0.1/x";
  res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")", res.error().Message());
  // The scheme is rejected before any round trip, so this is not a connection failure although
  // nothing was sent.
  EXPECT_FALSE(Is(res.error(), ErrConnectFailed()));
}

// A network that refuses this program (a firewall rule, a sandbox) answers
// the dial with EACCES; callers must be able to tell that from a device that
// is simply not there.
TEST(Client, DeniedConnectionKeepsItsErrno) {
  Client client;
  client.timeout = 2s;
  Request req;
  req.url = "http://127.0.0.1:9/hello";
  int opened = 0;
  // Stands in for socket(2): returning -1 with errno set is the failure the hook promises, and the
  // count shows that it was asked just once.
  req.open_socket = [&opened](int, int, int) {
    ++opened;
    errno = EACCES;
    return -1;
  };
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(1, opened);
  EXPECT_EQ(EACCES, ErrnoOf(res.error()));
  EXPECT_TRUE(Is(res.error(), ErrPermission()));
  EXPECT_TRUE(Is(res.error(), ErrConnectFailed()));
  EXPECT_EQ(R"(Get "http://127.0.0.1:9/hello": dial tcp 127.0.0.1:9: connect: permission denied)",
            res.error().Message());

  // With pinned addresses the hook opens the socket too.
  req.pinned_addresses = {"127.0.0.1"};
  // A different errno from the first hook's, so the check below cannot pass on a leftover EACCES.
  req.open_socket = [](int, int, int) {
    errno = EPERM;
    return -1;
  };
  res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(EPERM, ErrnoOf(res.error()));
}

TEST(Client, StreamedBodyArrivesWholeAndReaderErrorsStopIt) {
  TestServer ts;
  std::string received;
  ts.server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.status = 204;
  });
  const std::string data(5000, 'd');
  size_t offset = 0;
  int reads = 0;
  Request req;
  req.method = "POST";
  req.url = ts.Url("/upload");
  req.content_length = static_cast<int64_t>(data.size());
  // Hands out at most 512 bytes a call, fewer if the buffer or the remaining data is smaller. Once
  // offset reaches the end, n is 0, which ends the body.
  req.body_reader = [&](const Context&, std::span<char> buf) -> Result<size_t> {
    size_t n = std::min<size_t>({buf.size(), 512, data.size() - offset});
    std::copy_n(data.data() + offset, n, buf.data());
    offset += n;
    ++reads;
    return n;
  };
  Client client;
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(204, res->status);
  EXPECT_EQ(data, received);
  // 5000 bytes at 512 a call take nine full pieces (4608 bytes) and one of 392, so at least ten
  // calls; a closing call that returns 0 may add another.
  EXPECT_GE(reads, 10);

  req.body_reader = [](const Context&, std::span<char>) -> Result<size_t> { return Fail(NewError("disk gone")); };
  res = client.Do(req);
  ASSERT_FALSE(res);
  // The reader's own error arrives as the cause, wrapped only with method and URL.
  EXPECT_EQ(fmt::format("Post \"{}\": disk gone", ts.Url("/upload")), res.error().Message());
}

// A replaced layer still gets what Do() prepares: the five-second timeout is already a deadline on
// the request's context when the layer is called. No network is touched, and status 418 comes back
// unchanged.
TEST(Client, ReplacedRoundTripSeesTheClientDeadline) {
  Client client;
  client.timeout = 5s;
  bool had_deadline = false;
  client.round_trip = [&](const Request& r) -> Result<Response> {
    had_deadline = r.ctx.Deadline().has_value();
    Response res;
    res.status = 418;
    return res;
  };
  Request req;
  req.url = "http://192.0.2.1/never-sent";
  auto res = client.Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(418, res->status);
  EXPECT_TRUE(had_deadline);
}

// Fixes the exact bytes for a file part and a plain field. The file has no content type and gets
// the default one; the field has no file name, so it carries neither filename nor Content-Type.
TEST(Multipart, WritesOneFilePartPerEntry) {
  auto body = BuildMultipart({{"asset", "a\"b.gif", "", "GIF89a"}, {"note", "", "", "hi"}}, "XYZ");
  EXPECT_EQ("multipart/form-data; boundary=XYZ", body.content_type);
  EXPECT_EQ(
      "--XYZ\r\nContent-Disposition: form-data; name=\"asset\"; filename=\"a\\\"b.gif\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nGIF89a"
      "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi"
      "\r\n--XYZ--\r\n",
      body.body);
  auto random = BuildMultipart({});
  // Thirty random bytes at two hex digits each make a boundary of 60 characters.
  EXPECT_EQ(std::string("multipart/form-data; boundary=").size() + 60, random.content_type.size());
}

TEST(Multipart, ServerReadsTheFile) {
  TestServer ts;
  std::string file_name, content;
  ts.server.Post("/assets", [&](const httplib::Request& req, httplib::Response& res) {
    auto f = req.get_file_value("asset");
    file_name = f.filename;
    content = f.content;
    res.status = 200;
  });
  // The explicit length is needed because the data starts with a NUL, where a plain C string would
  // end. It also shows that binary content survives the trip.
  auto body = BuildMultipart({{"asset", "icon.gif", "", std::string("\0\x01\x02", 3)}});
  Request req;
  req.method = "POST";
  req.url = ts.Url("/assets");
  // The server finds the parts by the boundary in this value, so it must come from the same
  // MultipartBody as the body.
  req.headers.Set("Content-Type", body.content_type);
  req.body = body.body;
  Client client;
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ("icon.gif", file_name);
  EXPECT_EQ(std::string("\0\x01\x02", 3), content);
}

}  // namespace
}  // namespace glowdeck::httpclient
