// The serve loop of the local API on Boost.Asio. One thread runs the event
// loop: it accepts, reads request heads (and small bodies) under a deadline
// for the whole head, and writes answers. An open connection costs a socket
// and, while a head is arriving, its bytes; never a thread. Handlers run on
// the bounded worker pool; a handler that reads a large or chunked body
// pulls it from the socket itself while the loop leaves the connection
// alone. Asio stays in this file so that nothing else compiles it.

// One thread runs the loop and workers reach it only through post (a mutex),
// so Asio's memory fences around handlers add nothing; without them the
// ThreadSanitizer build compiles (GCC refuses fences under -fsanitize=thread).
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "companionapi/http.hpp"
#include "companionapi/http_wire.hpp"
#include "companionapi/task_pool.hpp"

namespace glowdeck::companionapi {
namespace {

namespace asio = boost::asio;
using ServeSocket = asio::ip::tcp::socket;
using ServeClock = std::chrono::steady_clock;
using ServeErrorCode = boost::system::error_code;

// Bodies up to this size are read by the loop, under the head's deadline,
// before a worker is taken; larger ones are pulled by the handler.
constexpr size_t kServePrefetchBytes = 64 << 10;
// One read from a socket, into the loop's one scratch buffer.
constexpr size_t kServeReadBytes = 64 << 10;
// After an answer that closes the connection, what the client still sends
// is read and dropped for this long (at most this much), so that closing
// on unread bytes does not reset the connection before the client has read
// the answer.
constexpr auto kServeLingerTime = std::chrono::seconds(2);
constexpr size_t kServeLingerBytes = 32 << 20;
constexpr auto kServeAcceptRetry = std::chrono::milliseconds(100);

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

}  // namespace

// Named, not anonymous: ServeLoop::Run derives from ServeCore.
namespace serve_loop {

class ServeConn;

// State shared by the loop thread and Serve. conns, stopping and the
// acceptor belong to the loop thread.
struct ServeCore {
  ServeCore(ServeTunables t, Handler h)
      : tunables(t),
        handler(std::move(h)),
        work(asio::make_work_guard(ioc)),
        acceptor(ioc),
        accept_retry(ioc),
        scratch(kServeReadBytes) {}

  ServeTunables tunables;
  Handler handler;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::unique_ptr<TaskPool> pool;
  std::vector<char> scratch;
  std::list<std::shared_ptr<ServeConn>> conns;
  bool stopping = false;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool drained = false;
  std::string failure;  // why accepting stopped, when it did

  void StartAccept();
  void OnAccept(const ServeErrorCode& ec, ServeSocket sock);
  bool EvictOne();
  void BeginStop();
  void CheckDrained();
  void Signal(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

class ServeConn : public std::enable_shared_from_this<ServeConn> {
 public:
  enum class State {
    kIdle,     // waiting for the first byte of a request
    kHead,     // part of a head (or of a small body) has arrived
    kBusy,     // a worker runs the handler
    kWriting,  // the answer is being written
    kClosing,  // answered; dropping what the client still sends
  };

  ServeConn(ServeCore& core, ServeSocket sock) : core_(core), sock_(std::move(sock)), timer_(core.ioc) {}

  std::list<std::shared_ptr<ServeConn>>::iterator self;

  State state() const { return state_; }
  ServeClock::time_point since() const { return since_; }

  void Start() {
    ServeErrorCode ec;
    sock_.non_blocking(true, ec);
    EnterIdle(core_.tunables.head_timeout);
    Advance();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    ServeErrorCode ec;
    sock_.close(ec);
    auto keep = shared_from_this();
    core_.conns.erase(self);
    core_.CheckDrained();
  }

 private:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool head_only = false;
    bool keep_alive = true;
  };

  void EnterIdle(std::chrono::milliseconds timeout) {
    state_ = State::kIdle;
    since_ = ServeClock::now();
    Arm(timeout);
  }

  void Arm(std::chrono::milliseconds timeout) {
    ++timer_gen_;
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](const ServeErrorCode& ec) {
      if (!ec && gen == self->timer_gen_) self->Close();
    });
  }

  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  // Reads what the socket holds now, then waits for more. The first read is
  // tried at once: bytes may have arrived while the handler ran, and an
  // edge-triggered wait would not see them.
  void ReadMore() {
    want_read_ = true;
    if (reading_) return;  // the loop below goes round again
    reading_ = true;
    while (want_read_ && !closed_) {
      want_read_ = false;
      ServeErrorCode ec;
      size_t n = sock_.read_some(asio::buffer(core_.scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sock_.async_wait(ServeSocket::wait_read, [self = shared_from_this()](const ServeErrorCode& wec) {
          if (self->closed_) return;
          if (wec) return self->Close();
          self->ReadMore();
        });
        break;
      }
      if (ec || n == 0) {
        Close();
        break;
      }
      if (state_ == State::kClosing) {
        lingered_ += n;
        if (lingered_ > kServeLingerBytes) {
          Close();
          break;
        }
        want_read_ = true;
        continue;
      }
      in_.append(core_.scratch.data(), n);
      Advance();  // may ask for more (want_read_) or hand the connection on
    }
    reading_ = false;
  }

  // Acts on what is buffered: a whole head (and small body) is dispatched,
  // a bad or oversized one answered, a partial one read further.
  void Advance() {
    if (state_ == State::kIdle || (state_ == State::kHead && !have_head_)) {
      // Empty lines before a request line are skipped.
      size_t skip = 0;
      while (in_.compare(skip, 2, "\r\n") == 0) skip += 2;
      if (skip > 0) {
        in_.erase(0, skip);
        scanned_ = 0;
      }
      if (in_.empty()) return ReadMore();
      if (state_ == State::kIdle) {
        state_ = State::kHead;
        since_ = ServeClock::now();
        Arm(core_.tunables.head_timeout);
      }
      size_t pos = in_.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
      const size_t cap = core_.tunables.max_head_bytes;
      if (pos == std::string::npos) {
        if (in_.size() > cap) return Refuse(431);
        scanned_ = in_.size();
        return ReadMore();
      }
      const size_t end = pos + 4;
      scanned_ = 0;
      if (end > cap) return Refuse(431);
      HeadResult parsed = ParseRequestHead(std::string_view(in_).substr(0, end));
      in_.erase(0, end);
      if (!parsed.ok) return Refuse(parsed.fault.status);
      head_ = std::move(parsed.head);
      have_head_ = true;
      if (head_.framing == RequestHead::Framing::kLength && head_.content_length > core_.tunables.max_body_bytes) {
        return Refuse(413);
      }
      if (head_.expect_continue && in_.empty()) {
        // The client waits for this before it sends the body.
        return WriteRaw(std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"));
      }
    }
    if (SmallBody() && in_.size() < head_.content_length) return ReadMore();
    Dispatch();
  }

  bool SmallBody() const {
    return head_.framing == RequestHead::Framing::kLength && head_.content_length <= kServePrefetchBytes;
  }

  void WriteRaw(std::shared_ptr<std::string> text) {
    asio::async_write(sock_, asio::buffer(*text), [self = shared_from_this(), text](const ServeErrorCode& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Advance();
    });
  }

  void Dispatch() {
    state_ = State::kBusy;
    have_head_ = false;
    Disarm();
    core_.pool->enqueue([self = shared_from_this()] { self->RunHandler(); });
  }

  // ---- on a worker --------------------------------------------------------

  void RunHandler() {
    httplib::Request http;
    http.method = head_.method;
    http.target = head_.target;
    http.version = fmt::format("HTTP/1.{}", head_.minor_version);
    size_t q = head_.target.find('?');
    http.path = httplib::detail::decode_url(head_.target.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(head_.target.substr(q + 1), http.params);
    for (const auto& [name, value] : head_.fields) http.headers.emplace(name, value);

    const ServeTunables& t = core_.tunables;
    Response res;
    bool reusable = true;
    auto run = [&](Request& req) {
      try {
        core_.handler(req, res);
      } catch (...) {
        res = Response();
        res.status = 500;
      }
      reusable = req.Finish(t.drain_bytes);
    };
    if (head_.framing == RequestHead::Framing::kNone) {
      Request req(http, std::string());
      run(req);
    } else if (SmallBody()) {
      std::string body = in_.substr(0, head_.content_length);
      in_.erase(0, head_.content_length);
      Request req(http, std::move(body));
      run(req);
    } else {
      body_left_ = head_.content_length;
      chunked_ = ChunkedDecoder();
      httplib::ContentReader reader([this](const httplib::ContentReceiver& receive) { return PullBody(receive); },
                                    [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) {
                                      return false;
                                    });
      Request req(http, reader);
      run(req);
    }

    Answer a;
    a.status = res.status == -1 ? 200 : res.status;
    a.fields.assign(res.headers.begin(), res.headers.end());
    a.body = std::move(res.body);
    a.head_only = head_.method == "HEAD";
    a.keep_alive = head_.keep_alive && reusable && !EqualFold(res.get_header_value("Connection"), "close");
    asio::post(core_.ioc, [self = shared_from_this(), a = std::move(a)]() mutable { self->Write(std::move(a)); });
  }

  // The body of a request, pulled from what the loop left buffered and then
  // from the socket; false when the receiver stops or the body cannot be
  // read to its end.
  bool PullBody(const httplib::ContentReceiver& receive) {
    std::string piece;
    while (true) {
      if (body_failed_) return false;
      piece.clear();
      bool done = false;
      if (head_.framing == RequestHead::Framing::kLength) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(body_left_, in_.size()));
        piece.assign(in_, 0, n);
        in_.erase(0, n);
        body_left_ -= n;
        done = body_left_ == 0;
      } else {
        size_t used = 0;
        auto step = chunked_.Feed(in_, used, piece, kServeReadBytes);
        in_.erase(0, used);
        if (step == ChunkedDecoder::Step::kBad) {
          body_failed_ = true;
          return false;
        }
        done = step == ChunkedDecoder::Step::kDone;
      }
      if (!piece.empty() && !receive(piece.data(), piece.size())) return false;
      if (done) return true;
      if (piece.empty() && !ReceiveBlocking()) {
        body_failed_ = true;
        return false;
      }
    }
  }

  // One read from the socket, waiting at most the read timeout. The loop
  // leaves this connection alone while its handler runs.
  bool ReceiveBlocking() {
    const int fd = sock_.native_handle();
    const auto deadline = ServeClock::now() + core_.tunables.read_timeout;
    char buf[16 << 10];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ServeClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
  }

  // ---- back on the loop -----------------------------------------------------

  void Refuse(int status) {
    Answer a;
    a.status = status;
    a.fields = {{"Content-Type", "text/plain; charset=utf-8"}};
    a.body = fmt::format("{} {}\n", status, ReasonPhrase(status));
    a.keep_alive = false;
    in_.clear();
    Write(std::move(a));
  }

  void Write(Answer a) {
    if (closed_) return;
    ++served_;
    const bool close = !a.keep_alive || core_.stopping || served_ >= core_.tunables.keep_alive_max_requests;
    auto text = std::make_shared<std::string>(FormatResponseHead(a.status, a.fields, a.body.size(), close));
    if (!a.head_only && StatusHasBody(a.status)) text->append(a.body);
    state_ = State::kWriting;
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(core_.tunables.write_timeout));
    asio::async_write(sock_, asio::buffer(*text),
                      [self = shared_from_this(), text, close](const ServeErrorCode& ec, size_t) {
                        self->AfterWrite(ec, close);
                      });
  }

  void AfterWrite(const ServeErrorCode& ec, bool close) {
    if (closed_) return;
    if (ec) return Close();
    if (close) return Linger();
    EnterIdle(core_.tunables.keep_alive_timeout);
    Advance();  // a pipelined request may be buffered already
  }

  void Linger() {
    ServeErrorCode ec;
    sock_.shutdown(ServeSocket::shutdown_send, ec);
    if (ec || core_.stopping) return Close();
    state_ = State::kClosing;
    since_ = ServeClock::now();
    in_.clear();
    in_.shrink_to_fit();
    Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kServeLingerTime));
    ReadMore();
  }

  ServeCore& core_;
  ServeSocket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  State state_ = State::kIdle;
  ServeClock::time_point since_;
  bool closed_ = false;
  std::string in_;       // received, not yet consumed
  size_t scanned_ = 0;   // bytes of in_ already searched for the head's end
  bool have_head_ = false;
  RequestHead head_;
  size_t served_ = 0;
  size_t lingered_ = 0;
  bool reading_ = false;
  bool want_read_ = false;
  // Body state, touched only by the worker running the handler.
  uint64_t body_left_ = 0;
  ChunkedDecoder chunked_;
  bool body_failed_ = false;
};

void ServeCore::StartAccept() {
  acceptor.async_accept([this](const ServeErrorCode& ec, ServeSocket sock) { OnAccept(ec, std::move(sock)); });
}

void ServeCore::OnAccept(const ServeErrorCode& ec, ServeSocket sock) {
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    const int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors: make room and try again shortly rather than spin.
      EvictOne();
      accept_retry.expires_after(kServeAcceptRetry);
      accept_retry.async_wait([this](const ServeErrorCode& wec) {
        if (!wec && !stopping) StartAccept();
      });
      return;
    }
    if (e == ECONNABORTED || e == EINTR || e == EPROTO || e == EPERM || e == ENETDOWN || e == EHOSTUNREACH ||
        e == ENETUNREACH || e == ETIMEDOUT) {
      return StartAccept();
    }
    Signal([&] { failure = fmt::format("serve companion api: accept: {}", ec.message()); });
    return;
  }
  if (conns.size() >= tunables.max_connections && !EvictOne()) {
    ServeErrorCode ignored;
    sock.close(ignored);  // every connection is running a request
  } else {
    auto conn = std::make_shared<ServeConn>(*this, std::move(sock));
    conns.push_back(conn);
    conn->self = std::prev(conns.end());
    conn->Start();
  }
  StartAccept();
}

// Closes the connection that waits longest without a request in progress:
// one already answered and closing, else the oldest idle keep-alive, else
// the oldest unfinished head. False when every connection is busy.
bool ServeCore::EvictOne() {
  ServeConn* best = nullptr;
  int best_rank = 0;
  for (const auto& c : conns) {
    int rank = 0;
    switch (c->state()) {
      case ServeConn::State::kClosing: rank = 3; break;
      case ServeConn::State::kIdle: rank = 2; break;
      case ServeConn::State::kHead: rank = 1; break;
      default: continue;
    }
    if (!best || rank > best_rank || (rank == best_rank && c->since() < best->since())) {
      best = c.get();
      best_rank = rank;
    }
  }
  if (!best) return false;
  best->Close();
  return true;
}

void ServeCore::BeginStop() {
  stopping = true;
  ServeErrorCode ec;
  acceptor.close(ec);
  accept_retry.cancel();
  std::vector<std::shared_ptr<ServeConn>> waiting;
  for (const auto& c : conns) {
    auto s = c->state();
    if (s != ServeConn::State::kBusy && s != ServeConn::State::kWriting) waiting.push_back(c);
  }
  for (const auto& c : waiting) c->Close();
  CheckDrained();
}

void ServeCore::CheckDrained() {
  if (stopping && conns.empty()) Signal([&] { drained = true; });
}

}  // namespace serve_loop

struct ServeLoop::Run : serve_loop::ServeCore {
  using ServeCore::ServeCore;

  // Stops the loop and the pool; requests still running are waited for.
  void Finish() {
    if (pool) pool->shutdown();
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    // Connections left hold sockets of this loop; drop them before it goes.
    conns.clear();
  }
};

ServeLoop::~ServeLoop() {
  for (auto& run : lingering_) {
    // The handlers still running finish and queue their answers; the loop
    // writes them before it stops.
    run->pool->shutdown();
    {
      std::unique_lock lock(run->mu);
      run->cv.wait_for(lock, tunables_.write_timeout + kServeLingerTime, [&] { return run->drained; });
    }
    run->Finish();
  }
}

Status ServeLoop::Serve(const Context& ctx, Listener listener, Handler handler) {
  RaiseOpenFileLimit();
  auto run = std::make_shared<Run>(tunables_, std::move(handler));
  ServeErrorCode ec;
  const int fd = listener.Release();
  run->acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(NewError(fmt::format("serve companion api: {}", ec.message())));
  }
  run->pool = std::make_unique<TaskPool>(
      tunables_.worker_threads, std::chrono::duration_cast<std::chrono::milliseconds>(tunables_.worker_idle_timeout));
  run->StartAccept();
  run->thread = std::thread([r = run.get()] { r->ioc.run(); });

  auto registration = ctx.OnDone([r = run.get()] { r->Signal([r] { r->cancelled = true; }); });
  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->cancelled || !run->failure.empty(); });
  const std::string failure = run->failure;
  lock.unlock();

  asio::post(run->ioc, [r = run.get()] { r->BeginStop(); });
  lock.lock();
  const bool drained = run->cv.wait_for(lock, tunables_.shutdown_grace, [&] { return run->drained; });
  lock.unlock();
  if (!drained) {
    lingering_.push_back(run);
    if (!failure.empty()) return Fail(NewError(failure));
    return Fail(DeadlineExceeded());
  }
  run->Finish();
  if (!failure.empty()) return Fail(NewError(failure));
  return Ok();
}

}  // namespace glowdeck::companionapi
