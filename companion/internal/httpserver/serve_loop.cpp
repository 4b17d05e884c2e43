// The serve loop on Boost.Asio. One thread runs the event loop: it accepts,
// reads request heads and bodies under a deadline for the whole request,
// asks the service's admission what the head allows, and writes answers.
// An open connection costs a socket and the bytes it has sent; never a
// thread. Handlers run on the bounded worker pool with the body already
// read, so no worker ever waits on a client; while one runs, the loop
// watches its connection and cancels the request's context when the client
// goes away (closes or resets; a client that only half-closes still gets
// its answer). A handler admitted to run on the loop (one that never blocks)
// runs right there instead, sparing the trip to a worker.
//
// A worker writes its answer to the socket itself, without waking the loop,
// when the connection stays open and the loop has nothing waiting on it (the
// common keep-alive case); the loop learns it from the client's next request
// or from the connection's timer. Every other answer (one that closes the
// connection, one behind which the loop holds pipelined bytes or a client
// that left, one the socket could not take whole) is handed back to the
// loop, which writes it or its rest. Asio stays in this file so that nothing
// else compiles it.

// One thread runs the loop; workers reach its state only through post or a
// connection's hand-off lock (both mutexes) and write through a plain
// descriptor, so Asio's memory fences around handlers add nothing; without
// them the ThreadSanitizer build compiles (GCC refuses fences under
// -fsanitize=thread).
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "httpserver/peer_state.hpp"
#include "httpserver/serve_loop.hpp"
#include "httpserver/task_pool.hpp"
#include "httpserver/wire.hpp"

namespace glowdeck::httpserver {
namespace {

namespace asio = boost::asio;
using ServeSocket = asio::ip::tcp::socket;
using ServeClock = std::chrono::steady_clock;
using ServeErrorCode = boost::system::error_code;

// One read from a socket, into the loop's one scratch buffer.
constexpr size_t kServeReadBytes = 64 << 10;
// After an answer that closes the connection, what the client still sends
// is read and dropped for this long (at most this much), so that closing
// on unread bytes does not reset the connection before the client has read
// the answer.
constexpr auto kServeLingerTime = std::chrono::seconds(2);
constexpr size_t kServeLingerBytes = 32 << 20;
// Out of descriptors with nothing to close: wait this long before the next
// accept rather than spin.
constexpr auto kServeAcceptRetry = std::chrono::milliseconds(100);
// While a half-closed client's request runs, how often the loop looks
// whether the client has since closed its socket or reset the connection.
constexpr auto kServePeerCheck = std::chrono::milliseconds(250);
// Connections taken past the cap when every open one has a request running:
// each is read as far as its head, answered when its route runs on the loop
// (runtime health), refused with 503 otherwise.
constexpr size_t kServeOverCapConnections = 16;

// Descriptors kept free of connections for the rest of the process: its
// files, the device, child processes, outgoing requests.
constexpr size_t kServeSpareDescriptors = 64;

// Raises the soft descriptor limit to the hard one, once; returns the soft
// limit in force (0 when unknown).
size_t RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

// The connection cap under a descriptor limit: connections never take the
// descriptors the rest of the process needs, so a crowd of clients makes
// the oldest idle one go (as at the cap) rather than starve the process.
size_t ConnectionCap(size_t configured, size_t fd_limit) {
  if (fd_limit == 0) return configured;
  const size_t room = fd_limit > 2 * kServeSpareDescriptors ? fd_limit - kServeSpareDescriptors : fd_limit / 2;
  return std::max<size_t>(1, std::min(configured, room));
}

HttpRequest ServeRequestFromHead(const RequestHead& head) {
  HttpRequest http = RequestFromTarget(head.method, head.target);
  for (const auto& [name, value] : head.fields) http.headers.emplace(name, value);
  return http;
}

}  // namespace

// Named, not anonymous: ServeLoop::Run derives from ServeCore, and Request
// lets ServeConn attach the body it read.
namespace serve_loop {

// State shared by the loop thread and Serve. conns, stopping and the
// acceptor belong to the loop thread; workers give back body budget.
struct ServeCore {
  ServeCore(ServeTunables t, Service s, Context c, ServeLoop::Handoffs& h)
      : tunables(t),
        service(std::move(s)),
        ctx(std::move(c)),
        handoffs(h),
        work(asio::make_work_guard(ioc)),
        acceptor(ioc),
        accept_retry(ioc),
        scratch(kServeReadBytes) {}

  ServeTunables tunables;
  Service service;
  Context ctx;  // the serve context; requests' contexts derive from it
  ServeLoop::Handoffs& handoffs;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::unique_ptr<TaskPool> pool;
  std::vector<char> scratch;
  std::list<std::shared_ptr<ServeConn>> conns;
  // Only the loop adds; a worker that answers gives its request's share back.
  std::atomic<size_t> buffered_body_bytes = 0;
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
    kHead,     // part of a head has arrived
    kBody,     // admitted; the body is arriving
    kBusy,     // a worker runs the handler (or has written its answer)
    kWriting,  // the answer is being written
    kClosing,  // answered; dropping what the client still sends
  };

  ServeConn(ServeCore& core, ServeSocket sock) : core_(core), sock_(std::move(sock)), timer_(core.ioc) {}

  std::list<std::shared_ptr<ServeConn>>::iterator self;

  State state() const { return state_; }
  ServeClock::time_point since() const { return since_; }
  // Taken past the connection cap (OnAccept).
  void MarkOverCap() { over_cap_ = true; }

  // Whether the request of this busy connection still waits for a worker.
  bool Queued() {
    std::lock_guard lock(handoff_mu_);
    return handoff_ == Handoff::kRunning && !started_;
  }
  // Takes back a request no worker has started, so that closing the
  // connection costs nothing but the request; false once one has.
  bool DropQueued() {
    std::lock_guard lock(handoff_mu_);
    if (handoff_ != Handoff::kRunning || started_) return false;
    dropped_ = true;
    loop_waits_ = true;
    return true;
  }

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
    if (peer_timer_) peer_timer_->cancel();
    ServeErrorCode ec;
    {
      // A worker never writes to a descriptor closed (and perhaps reused)
      // under it.
      std::lock_guard lock(handoff_mu_);
      loop_waits_ = true;
      sock_.close(ec);
    }
    ReleaseBody();
    if (cancel_request_) cancel_request_();
    auto keep = shared_from_this();
    core_.conns.erase(self);
    core_.CheckDrained();
  }

  // At stop: an answer being written gets a short while more.
  void HurryWrite() { Arm(core_.tunables.stop_write_grace); }

  // When a worker wrote this connection's answer itself (the connection
  // then waits for its next request, as an idle one).
  std::optional<ServeClock::time_point> WorkerWroteAt() {
    std::lock_guard lock(handoff_mu_);
    if (handoff_ != Handoff::kWritten) return std::nullopt;
    return written_at_;
  }

  // The loop takes the connection back: when the worker has written its
  // answer, when it did (what the loop then does is AfterWorkerWrite's);
  // otherwise the worker is told to hand its answer to the loop.
  std::optional<ServeClock::time_point> TakeBackFromWorker() {
    std::lock_guard lock(handoff_mu_);
    if (handoff_ == Handoff::kWritten) {
      handoff_ = Handoff::kNone;
      return written_at_;
    }
    loop_waits_ = true;
    return std::nullopt;
  }

 private:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool head_only = false;
    bool keep_alive = true;
  };
  // How a request is to be answered, as its head and framing say.
  struct Reply {
    bool head_only = false;
    bool keep_alive = true;
  };
  enum class Handoff {
    kNone,     // no worker holds the answer
    kRunning,  // a worker runs the handler
    kWritten,  // the worker wrote the answer; the loop has not seen it yet
  };

  // Idle since `since`; the timeout counts from then.
  void EnterIdle(std::chrono::milliseconds timeout, ServeClock::time_point since = ServeClock::now()) {
    state_ = State::kIdle;
    since_ = since;
    ArmUntil(since + timeout);
  }

  // The connection's one deadline. A deadline later than the armed timer
  // (what every request on a busy keep-alive connection sets) leaves the
  // timer alone; when it fires early it is set again for the rest. So the
  // loop's timer is not reprogrammed, a system call each, several times a
  // request.
  void Arm(std::chrono::milliseconds timeout) { ArmUntil(ServeClock::now() + timeout); }

  void ArmUntil(ServeClock::time_point deadline) {
    deadline_ = deadline;
    if (timer_armed_ && timer_.expiry() <= deadline_) return;
    ArmTimer();
  }

  void Disarm() { deadline_ = ServeClock::time_point::max(); }

  void ArmTimer() {
    timer_armed_ = true;
    ++timer_gen_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](const ServeErrorCode& ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      self->timer_armed_ = false;
      if (self->deadline_ == ServeClock::time_point::max()) return;
      if (ServeClock::now() < self->deadline_) return self->ArmTimer();
      self->OnTimer();
    });
  }

  void OnTimer() {
    if (state_ == State::kBody) return BodyExpired();
    if (state_ == State::kBusy) return CheckWorkerAnswer();
    Close();
  }

  // A running handler has no deadline; once its worker has written the
  // answer, the connection is idle since then and the keep-alive timeout
  // holds for it.
  void CheckWorkerAnswer() {
    const auto keep = core_.tunables.keep_alive_timeout;
    auto at = WorkerWroteAt();
    if (!at) return Arm(keep);
    if (*at + keep <= ServeClock::now()) return Close();
    ArmUntil(*at + keep);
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
          if (self->closed_ || self->state_ == State::kBusy || self->state_ == State::kWriting) return;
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

  // Acts on what is buffered: a whole head is admitted, a bad or oversized
  // one answered, a partial one read further; an admitted body is taken in.
  void Advance() {
    if (state_ == State::kIdle || state_ == State::kHead) {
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
      if (head_.framing == RequestHead::Framing::kLength && head_.content_length > core_.tunables.max_body_bytes) {
        return Refuse(413);
      }
      return Admit();
    }
    if (state_ == State::kBody) TakeBody();
  }

  bool HasBody() const {
    return head_.framing == RequestHead::Framing::kChunked ||
           (head_.framing == RequestHead::Framing::kLength && head_.content_length > 0);
  }

  void Admit() {
    auto req = std::make_shared<Request>(ServeRequestFromHead(head_));
    Admission admission;
    if (core_.service.admit) {
      try {
        admission = core_.service.admit(*req);
      } catch (...) {
        return Refuse(500);
      }
    }
    if (admission.answer) {
      // The body is not wanted; unless it is all here already, the
      // connection cannot be reused.
      bool reusable = !HasBody();
      if (head_.framing == RequestHead::Framing::kLength && in_.size() >= head_.content_length) {
        in_.erase(0, head_.content_length);
        reusable = true;
      }
      return Write(MakeAnswer(*admission.answer, ReplyTo(reusable)));
    }
    if (over_cap_ && !admission.on_loop) {
      // Past the cap only routes that answer on the loop are served.
      Answer a;
      a.status = 503;
      a.fields = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}};
      a.body = "503 Service Unavailable\n";
      a.keep_alive = false;
      in_.clear();
      return Write(std::move(a));
    }
    request_ = std::move(req);
    body_ = Request::Body{.admitted = admission.body_limit > 0};
    body_limit_ = std::min(admission.body_limit, core_.tunables.max_body_bytes);
    handler_answers_timeout_ = admission.handler_answers_timeout;
    on_loop_ = admission.on_loop;
    if (!HasBody()) return Dispatch(body_, true);
    if (body_limit_ == 0) {
      // Run at once; the body stays unread, so the connection ends after.
      body_.truncated = true;
      return Dispatch(body_, false);
    }
    state_ = State::kBody;
    since_ = ServeClock::now();
    chunked_ = ChunkedDecoder();
    Arm(core_.tunables.body_timeout);
    if (head_.expect_continue && in_.empty()) {
      // The client waits for this before it sends the body.
      return WriteContinue();
    }
    TakeBody();
  }

  // Moves body bytes from the buffer into the body, within the route's
  // limit and the loop's budget; dispatches once the body is complete (or
  // past the limit, or malformed).
  void TakeBody() {
    const size_t before = body_.data.size();
    bool complete = false;
    bool bad = false;
    if (head_.framing == RequestHead::Framing::kLength) {
      const uint64_t want = std::min<uint64_t>(head_.content_length, body_limit_);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want - before, in_.size()));
      body_.data.append(in_, 0, n);
      in_.erase(0, n);
      if (body_.data.size() == head_.content_length) {
        complete = true;
      } else if (body_.data.size() == want) {
        body_.truncated = true;
      }
    } else {
      size_t used = 0;
      // One byte past the limit tells a body that goes on from one that
      // ends exactly there.
      auto step = chunked_.Feed(in_, used, body_.data, body_limit_ + 1 - before);
      in_.erase(0, used);
      if (step == ChunkedDecoder::Step::kBad) {
        bad = true;
      } else if (body_.data.size() > body_limit_) {
        body_.data.resize(body_limit_);
        body_.truncated = true;
      } else {
        complete = step == ChunkedDecoder::Step::kDone;
      }
    }
    const size_t grown = body_.data.size() - before;
    if (core_.buffered_body_bytes + grown > core_.tunables.max_buffered_body_bytes) {
      body_.data.clear();
      return Refuse(503);
    }
    core_.buffered_body_bytes += grown;
    held_ += grown;
    if (bad) return Dispatch(Fail(NewError("read request body: malformed chunked encoding")), false);
    if (complete) return Dispatch(std::move(body_), true);
    if (body_.truncated) return Dispatch(std::move(body_), false);
    ReadMore();
  }

  void BodyExpired() {
    if (!handler_answers_timeout_) return Refuse(408);
    body_.expired = true;
    Dispatch(std::move(body_), false);
  }

  void WriteContinue() {
    auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(sock_, asio::buffer(*text), [self = shared_from_this(), text](const ServeErrorCode& ec, size_t) {
      if (self->closed_ || self->state_ != State::kBody) return;
      if (ec) return self->Close();
      self->ReadMore();
    });
  }

  Reply ReplyTo(bool reusable) const { return Reply{head_.method == "HEAD", head_.keep_alive && reusable}; }

  // Runs the handler here or hands the request to a worker. reusable: the
  // request's bytes have all been taken from the connection, so it may
  // carry the next one.
  void Dispatch(Result<Request::Body> body, bool reusable) {
    state_ = State::kBusy;
    if (on_loop_) {
      Disarm();
      return RunOnLoop(std::move(body), reusable);
    }
    auto [ctx, cancel] = WithCancel(core_.ctx);
    cancel_request_ = cancel;
    request_->AttachBody(std::move(body), std::move(ctx));
    body_ = Request::Body{};
    const Reply reply = ReplyTo(reusable);
    since_ = ServeClock::now();  // queued since (EvictOne)
    {
      // The worker may write a keep-alive answer itself unless the loop
      // already knows it must see the answer: the connection ends after it,
      // or the next request's bytes are here.
      std::lock_guard lock(handoff_mu_);
      handoff_ = Handoff::kRunning;
      loop_waits_ = AnswerEndsConnection(reply.keep_alive) || !in_.empty();
    }
    Arm(core_.tunables.keep_alive_timeout);  // see CheckWorkerAnswer
    WatchClient();
    core_.pool->enqueue([self = shared_from_this(), req = std::move(request_), reply, fd = sock_.native_handle()] {
      self->RunHandler(*req, reply, fd);
    });
  }

  // While a handler runs: a client that closes cancels the request. Bytes
  // it sends meanwhile (a pipelined request) are kept for later, up to a
  // head's worth; past that the connection is left alone until the answer.
  // Once the worker has written the answer, these are the next request's.
  void WatchClient() {
    sock_.async_wait(ServeSocket::wait_read, [self = shared_from_this()](const ServeErrorCode& ec) {
      if (self->closed_ || self->state_ != State::kBusy) return;
      if (ec) return self->ClientGone();
      ServeErrorCode rec;
      size_t n = self->sock_.read_some(asio::buffer(self->core_.scratch), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->WatchClient();
      if (rec == asio::error::eof || (!rec && n == 0)) return self->HalfClosed();
      if (rec) return self->ClientGone();
      self->in_.append(self->core_.scratch.data(), n);
      if (auto at = self->TakeBackFromWorker()) return self->AfterWorkerWrite(*at);
      if (self->in_.size() <= self->core_.tunables.max_head_bytes) self->WatchClient();
    });
  }

  void ClientGone() {
    // After an answer, as from an idle connection.
    if (TakeBackFromWorker()) return Close();
    client_gone_ = true;
    if (cancel_request_) cancel_request_();
  }

  // The client has sent all it will. It may still read the answer (a
  // half-close), so the request runs on; only once the client has closed
  // its socket or reset the connection is it cancelled.
  void HalfClosed() {
    if (TakeBackFromWorker()) return Close();
    half_closed_ = true;  // the answer ends the connection (the worker hands it over)
    CheckPeer();
  }

  void CheckPeer() {
    if (LoopbackPeerState(sock_.native_handle()) == PeerState::kClosed) return ClientGone();
    if (!peer_timer_) peer_timer_.emplace(core_.ioc);
    peer_timer_->expires_after(kServePeerCheck);
    peer_timer_->async_wait([self = shared_from_this()](const ServeErrorCode& ec) {
      if (ec || self->closed_ || self->state_ != State::kBusy || !self->cancel_request_ || self->client_gone_) return;
      self->CheckPeer();
    });
  }

  // A handler that never blocks answers at once, before the loop reads on.
  // The client cannot go away unnoticed meanwhile, so the request's context
  // is the server's.
  void RunOnLoop(Result<Request::Body> body, bool reusable) {
    std::shared_ptr<Request> req = std::move(request_);
    req->AttachBody(std::move(body), core_.ctx);
    body_ = Request::Body{};
    Response res = Handle(*req);
    Write(MakeAnswer(res, ReplyTo(reusable)));
  }

  Response Handle(Request& req) const {
    Response res;
    try {
      core_.service.handle(req, res);
    } catch (...) {
      res = Response();
      res.status = 500;
    }
    return res;
  }

  // ---- on a worker --------------------------------------------------------

  // fd: the connection's descriptor, written only under handoff_mu_ and
  // never once the loop has closed it.
  void RunHandler(Request& req, Reply reply, int fd) {
    {
      std::lock_guard lock(handoff_mu_);
      if (dropped_) return;  // evicted while it waited; the loop closed it
      started_ = true;
    }
    Response res = Handle(req);
    Answer a = MakeAnswer(res, reply);
    if (a.keep_alive && WriteFromWorker(a, fd)) return;
    HandToLoop([self = shared_from_this(), a = std::move(a)]() mutable { self->Write(std::move(a)); });
  }

  // Writes the answer unless the loop waits for it (false). Whatever the
  // socket does not take at once the loop writes, under its deadlines.
  bool WriteFromWorker(const Answer& a, int fd) {
    auto text = std::make_shared<std::string>(FormatAnswer(a, false));
    size_t sent = 0;
    bool failed = false;
    {
      // Held across the send (which never blocks), so the loop sees either
      // a running handler or a written answer, never half of one.
      std::lock_guard lock(handoff_mu_);
      if (loop_waits_) {
        handoff_ = Handoff::kNone;
        return false;
      }
      ReleaseBody();
      // Counted before the client can see a byte of it.
      core_.handoffs.written_by_worker.fetch_add(1, std::memory_order_relaxed);
      while (sent < text->size()) {
        ssize_t n = ::send(fd, text->data() + sent, text->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          failed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      if (sent == text->size()) {
        handoff_ = Handoff::kWritten;
        written_at_ = ServeClock::now();
        return true;
      }
      handoff_ = Handoff::kNone;
    }
    if (failed) {
      HandToLoop([self = shared_from_this()] { self->Close(); });
    } else {
      HandToLoop([self = shared_from_this(), text, sent] { self->Send(text, sent, false); });
    }
    return true;
  }

  template <typename Fn>
  void HandToLoop(Fn fn) {
    core_.handoffs.handed_to_loop.fetch_add(1, std::memory_order_relaxed);
    asio::post(core_.ioc, std::move(fn));
  }

  // ---- either thread ------------------------------------------------------

  static Answer MakeAnswer(Response& res, Reply reply) {
    Answer a;
    a.status = res.status == -1 ? 200 : res.status;
    a.fields.assign(res.headers.begin(), res.headers.end());
    a.body = std::move(res.body);
    a.head_only = reply.head_only;
    a.keep_alive = reply.keep_alive && !EqualFold(res.get_header_value("Connection"), "close");
    return a;
  }

  static std::string FormatAnswer(const Answer& a, bool close) {
    std::string text = FormatResponseHead(a.status, a.fields, a.body.size(), close);
    if (!a.head_only && StatusHasBody(a.status)) text.append(a.body);
    return text;
  }

  // This connection's share of the body budget goes back.
  void ReleaseBody() { core_.buffered_body_bytes -= held_.exchange(0); }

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

  // Whether the connection closes after this answer. A client that closed
  // its side may still read it.
  bool AnswerEndsConnection(bool keep_alive) const {
    return !keep_alive || client_gone_ || half_closed_ || over_cap_ || core_.stopping || served_ + 1 >= core_.tunables.keep_alive_max_requests;
  }

  void Write(Answer a) {
    if (closed_) return;
    const bool close = AnswerEndsConnection(a.keep_alive);
    Send(std::make_shared<std::string>(FormatAnswer(a, close)), 0, close);
  }

  // Counts the answer in text and writes it from byte `from` on (the bytes
  // before were written by the worker).
  void Send(std::shared_ptr<std::string> text, size_t from, bool close) {
    if (closed_) return;
    ReleaseBody();
    cancel_request_ = nullptr;
    ResetHandoff();
    ++served_;
    state_ = State::kWriting;
    Arm(core_.stopping ? core_.tunables.stop_write_grace
                       : std::chrono::duration_cast<std::chrono::milliseconds>(core_.tunables.write_timeout));
    asio::async_write(sock_, asio::buffer(*text) + from,
                      [self = shared_from_this(), text, close](const ServeErrorCode& ec, size_t) {
                        self->AfterWrite(ec, close);
                      });
  }

  void AfterWrite(const ServeErrorCode& ec, bool close) {
    if (closed_) return;
    if (ec) return Close();
    // A stopping server takes no next request.
    if (close || core_.stopping) return Linger();
    EnterIdle(core_.tunables.keep_alive_timeout);
    Advance();  // a pipelined request may be buffered already
  }

  // What AfterWrite does, for an answer its worker wrote at `at`: the
  // connection has been idle since then (its body share is back already).
  void AfterWorkerWrite(ServeClock::time_point at) {
    cancel_request_ = nullptr;
    ResetHandoff();
    ++served_;
    if (core_.stopping) return Close();
    EnterIdle(core_.tunables.keep_alive_timeout, at);
    Advance();
  }

  // The next request starts unqueued.
  void ResetHandoff() {
    std::lock_guard lock(handoff_mu_);
    started_ = false;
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
  bool timer_armed_ = false;
  ServeClock::time_point deadline_ = ServeClock::time_point::max();
  State state_ = State::kIdle;
  ServeClock::time_point since_;
  bool closed_ = false;
  std::string in_;       // received, not yet consumed
  size_t scanned_ = 0;   // bytes of in_ already searched for the head's end
  RequestHead head_;
  // The request being read: its head, admission and body so far.
  std::shared_ptr<Request> request_;
  Request::Body body_;
  size_t body_limit_ = 0;
  bool handler_answers_timeout_ = false;
  bool on_loop_ = false;
  ChunkedDecoder chunked_;
  std::atomic<size_t> held_ = 0;  // this connection's share of the body budget
  // The request a worker runs.
  bool client_gone_ = false;
  bool half_closed_ = false;  // the client shut its sending side
  bool over_cap_ = false;     // taken past the connection cap
  std::optional<asio::steady_timer> peer_timer_;
  CancelFunc cancel_request_;
  size_t served_ = 0;
  size_t lingered_ = 0;
  bool reading_ = false;
  bool want_read_ = false;
  // Shared with the worker that runs this connection's request.
  std::mutex handoff_mu_;
  Handoff handoff_ = Handoff::kNone;          // guarded by handoff_mu_
  bool loop_waits_ = false;                   // guarded by handoff_mu_: the worker hands its answer over
  ServeClock::time_point written_at_;         // guarded by handoff_mu_
  bool started_ = false;                      // guarded by handoff_mu_: a worker took the request
  bool dropped_ = false;                      // guarded by handoff_mu_: evicted before a worker took it
};

void ServeCore::StartAccept() {
  acceptor.async_accept([this](const ServeErrorCode& ec, ServeSocket sock) { OnAccept(ec, std::move(sock)); });
}

void ServeCore::OnAccept(const ServeErrorCode& ec, ServeSocket sock) {
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    const int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors all the same (the rest of the process took
      // them): the longest idle connection makes room, as at the
      // connection cap, and the next accept follows at once; a backlog of
      // idle clients is worked through, so a live one behind them is
      // reached. With nothing to close, wait rather than spin.
      if (EvictOne()) return StartAccept();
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
    Signal([&] { failure = fmt::format("accept: {}", ec.message()); });
    return;
  }
  bool over_cap = false;
  if (conns.size() >= tunables.max_connections && !EvictOne()) {
    // Every connection is running a request. A few more are read as far
    // as their heads, so that health checks are still answered.
    over_cap = conns.size() < tunables.max_connections + kServeOverCapConnections;
    if (!over_cap) {
      ServeErrorCode ignored;
      sock.close(ignored);
      return StartAccept();
    }
  }
  auto conn = std::make_shared<ServeConn>(*this, std::move(sock));
  conns.push_back(conn);
  conn->self = std::prev(conns.end());
  if (over_cap) conn->MarkOverCap();
  conn->Start();
  StartAccept();
}

// Closes the connection that waits longest without a request running: one
// already answered and closing, else the oldest idle keep-alive, else the
// oldest request still queued for a worker (it has cost nothing yet), else
// the oldest unfinished head, else the oldest unfinished body. False when
// every connection has a request running or being answered.
bool ServeCore::EvictOne() {
  while (true) {
    ServeConn* best = nullptr;
    int best_rank = 0;
    ServeClock::time_point best_since;
    for (const auto& c : conns) {
      int rank = 0;
      ServeClock::time_point since = c->since();
      switch (c->state()) {
        case ServeConn::State::kClosing: rank = 5; break;
        case ServeConn::State::kIdle: rank = 4; break;
        case ServeConn::State::kHead: rank = 2; break;
        case ServeConn::State::kBody: rank = 1; break;
        case ServeConn::State::kBusy:
          // Answered by its worker: idle since.
          if (auto at = c->WorkerWroteAt()) {
            rank = 4;
            since = *at;
            break;
          }
          if (c->Queued()) {
            rank = 3;
            break;
          }
          continue;
        default: continue;
      }
      if (!best || rank > best_rank || (rank == best_rank && since < best_since)) {
        best = c.get();
        best_rank = rank;
        best_since = since;
      }
    }
    if (!best) return false;
    // A worker may have taken the queued request meanwhile: choose again.
    if (best_rank == 3 && !best->DropQueued()) continue;
    best->Close();
    return true;
  }
}

void ServeCore::BeginStop() {
  stopping = true;
  ServeErrorCode ec;
  acceptor.close(ec);
  accept_retry.cancel();
  std::vector<std::shared_ptr<ServeConn>> waiting;
  for (const auto& c : conns) {
    auto s = c->state();
    if (s == ServeConn::State::kWriting) {
      c->HurryWrite();
    } else if (s != ServeConn::State::kBusy || c->DropQueued() || c->TakeBackFromWorker()) {
      // A request no worker has started is not started now; a running
      // handler's answer now comes to the loop, to close after.
      waiting.push_back(c);
    }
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
      run->cv.wait_for(lock, tunables_.stop_write_grace + kServeLingerTime, [&] { return run->drained; });
    }
    run->Finish();
  }
}

Status ServeLoop::Serve(const Context& ctx, Listener listener, Handler handler) {
  Admit admit = [](const Request&) { return Admission{.body_limit = kDefaultBodyLimit}; };
  return Serve(ctx, std::move(listener), Service{std::move(admit), std::move(handler)});
}

Status ServeLoop::Serve(const Context& ctx, Listener listener, Service service) {
  ServeTunables tunables = tunables_;
  tunables.max_connections = ConnectionCap(tunables.max_connections, RaiseOpenFileLimit());
  auto run = std::make_shared<Run>(tunables, std::move(service), ctx, handoffs_);
  ServeErrorCode ec;
  const int fd = listener.Release();
  run->acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(NewError(ec.message()));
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

}  // namespace glowdeck::httpserver
