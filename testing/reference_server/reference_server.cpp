/*
 * Listen opens every descriptor and Run multiplexes them with level-triggered epoll, so a
 * descriptor left ready is reported again on the next wait. Bytes flow from the socket into a
 * connection's in buffer through OnReadable, Answer turns whole heads into replies appended to its
 * out buffer, and Flush sends what the socket will take. Connections live in a map local to Run
 * and are touched only by its thread; Stop reaches that thread through an eventfd alone.
 */
#include "testing/reference_server/reference_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"

namespace glowdeck::reference {
namespace {

// Together the two limits cap the unparsed input of one connection: OnReadable gives up once it
// holds more than 65536 + 1048576 = 1114112 bytes.
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 1 << 20;
constexpr int kMaxConnections = 1024;

using SteadyTime = std::chrono::steady_clock::time_point;

std::string ErrnoText(std::string_view op) { return std::string(op) + ": " + std::strerror(errno); }

// Content-Length lets a client on a kept connection find where the answer ends. The close flag
// only adds the header; the caller must also set closing on the connection.
std::string Reply(int status, std::string_view reason, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
  out += body;
  return out;
}

}  // namespace

// in holds bytes read but not yet parsed, out holds replies not yet sent. Both can carry several
// pipelined requests at once.
struct ReferenceServer::Conn {
  int fd = -1;
  std::string in;
  std::string out;
  // Body bytes of the current request still to be read and dropped.
  size_t skip = 0;
  bool keep_alive = true;
  bool closing = false;  // close once out is written
  SteadyTime last_active;
};

std::unique_ptr<ReferenceServer> ReferenceServer::Listen(ReferenceServerOptions options, std::string* error) {
  std::unique_ptr<ReferenceServer> s(new ReferenceServer(std::move(options)));
  // Reads errno, so it must run straight after the failed call. Returning nullptr destroys s, and
  // the destructor closes whatever was opened, skipping fields still at -1.
  auto fail = [&](std::string_view op) -> std::unique_ptr<ReferenceServer> {
    if (error) *error = ErrnoText(op);
    return nullptr;
  };
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return fail("socket");
  int on = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s->options_.port));
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(s->listen_fd_, 128) != 0) return fail("listen");
  // With port 0 the kernel picks the port at bind, so the real one is read back here.
  if (::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
  s->port_ = ntohs(addr.sin_port);

  s->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  s->stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s->timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s->epoll_fd_ < 0 || s->stop_fd_ < 0 || s->timer_fd_ < 0) return fail("epoll setup");
  // A zero it_value would disarm the timer, so a tick of zero or less becomes 2000 ms. A tick of
  // 2500 ms gives 2 s and 500000000 ns.
  const auto ms = s->options_.tick.count() > 0 ? s->options_.tick.count() : 2000;
  itimerspec period{};
  period.it_interval.tv_sec = ms / 1000;
  period.it_interval.tv_nsec = (ms % 1000) * 1000000;
  period.it_value = period.it_interval;
  if (::timerfd_settime(s->timer_fd_, 0, &period, nullptr) != 0) return fail("timerfd_settime");
  for (int fd : {s->listen_fd_, s->stop_fd_, s->timer_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(s->epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return fail("epoll_ctl");
  }
  return s;
}

ReferenceServer::~ReferenceServer() {
  for (int fd : {listen_fd_, epoll_fd_, timer_fd_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Only a write, which is async-signal-safe, so a signal handler may call this. Run never reads the
// eventfd back, so the request sticks: a Stop made before Run ends it at its first wait.
void ReferenceServer::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

// The tick counts even when no file is set or it cannot be opened.
void ReferenceServer::WriteTick() {
  ++ticks_;
  if (options_.tick_file.empty()) return;
  int fd = ::open(options_.tick_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = "tick " + std::to_string(ticks_) + " at " + std::to_string(now.tv_sec) + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void ReferenceServer::Run() {
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  // Erasing destroys the Conn, so no reference to it may be used after this call.
  auto close_conn = [&](int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  auto want_write = [&](Conn& c, bool on) {
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  };
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd_) {
        stop = true;
      } else if (fd == timer_fd_) {
        uint64_t expired = 0;
        // Reading clears the timer's readiness; without it epoll would report the timer again at
        // once. Periods missed while the loop was busy collapse into one tick.
        [[maybe_unused]] ssize_t r = ::read(timer_fd_, &expired, sizeof expired);
        WriteTick();
        const auto now = std::chrono::steady_clock::now();
        // Collected first because close_conn erases from conns, which would invalidate the
        // iterator of the loop above. Idle connections are found only on a tick, so one may
        // outlive its timeout by up to about a tick.
        std::vector<int> idle;
        for (const auto& [cfd, c] : conns) {
          if (now - c->last_active >= options_.idle_timeout) idle.push_back(cfd);
        }
        for (int cfd : idle) close_conn(cfd);
      } else if (fd == listen_fd_) {
        for (;;) {
          int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          // Over the limit a connection is still accepted, then closed, so it does not stay queued
          // and keep the listening socket readable.
          if (static_cast<int>(conns.size()) >= kMaxConnections) {
            ::close(cfd);
            continue;
          }
          int on = 1;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          auto c = std::make_unique<Conn>();
          c->fd = cfd;
          c->last_active = std::chrono::steady_clock::now();
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = cfd;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, cfd, &ev);
          conns.emplace(cfd, std::move(c));
        }
      } else {
        auto it = conns.find(fd);
        // An event earlier in this batch, such as the timer's idle sweep, may already have closed
        // this connection.
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        c.last_active = std::chrono::steady_clock::now();
        bool keep = true;
        // Hang-ups and errors go through the read path too, where read reports them. Replies made
        // there are flushed at once, and a closing connection is dropped only when its last byte
        // is out.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) keep = OnReadable(c);
        if (keep && !c.out.empty()) keep = Flush(c);
        if (keep && c.closing && c.out.empty()) keep = false;
        if (!keep) {
          close_conn(fd);
          continue;
        }
        // A socket with room is nearly always writable, so EPOLLOUT is watched only while bytes
        // wait; otherwise the loop would spin.
        want_write(c, !c.out.empty());
      }
    }
    if (stop) break;
  }
  for (auto& [cfd, c] : conns) ::close(cfd);
}

bool ReferenceServer::OnReadable(Conn& c) {
  char buf[16 << 10];
  for (;;) {
    ssize_t got = ::read(c.fd, buf, sizeof buf);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c.in.append(buf, static_cast<size_t>(got));
    if (c.in.size() > kMaxHead + kMaxBody) return false;
  }
  // Every whole request in the buffer is answered in order (pipelining).
  while (!c.closing) {
    if (c.skip > 0) {
      // With 10 body bytes due and 4 buffered, 4 are dropped and skip stays 6; the next read loses
      // its first 6 bytes before a new head is looked for.
      const size_t drop = std::min(c.skip, c.in.size());
      c.in.erase(0, drop);
      c.skip -= drop;
      if (c.skip > 0) break;
    }
    if (!Answer(c)) break;
  }
  return true;
}

// Answers the request at the front of c.in; false when it is not whole yet.
bool ReferenceServer::Answer(Conn& c) {
  const size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c.in.size() > kMaxHead) {
      c.out += Reply(431, "Request Header Fields Too Large", R"({"error":"head too large"})", true);
      c.closing = true;
    }
    return false;
  }
  const std::string_view head(c.in.data(), end);
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The request line needs two separate spaces: in "GET /x" both searches find index 3, so it is
  // refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    c.out += Reply(400, "Bad Request", R"({"error":"bad request"})", true);
    c.closing = true;
    return false;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // HTTP/1.1 keeps the connection unless told to close; other versions close unless the client
  // asks for keep-alive.
  bool keep_alive = version == "HTTP/1.1";
  size_t content_length = 0;
  bool chunked = false;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view field = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = TrimSpaceView(field.substr(colon + 1));
    if (EqualFold(name, "content-length")) {
      // A number too large for strtoull comes back as its maximum, which the kMaxBody check below
      // then refuses.
      content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (EqualFold(name, "transfer-encoding")) {
      chunked = true;
    } else if (EqualFold(name, "connection")) {
      if (EqualFold(value, "close")) keep_alive = false;
      if (EqualFold(value, "keep-alive")) keep_alive = true;
    }
  }
  // Decided before the erase below, while method and target still point into live bytes.
  const bool health = method == "GET" && target == "/v1/runtime-health";
  c.in.erase(0, end + 4);  // head, and the views into it, are gone from here
  // Chunk framing is not parsed here, so the start of the next request could not be found; the
  // connection ends instead.
  if (chunked || content_length > kMaxBody) {
    c.out += Reply(413, "Content Too Large", R"({"error":"body refused"})", true);
    c.closing = true;
    return false;
  }
  // The answer is queued without waiting for the body, whose bytes OnReadable drops before it
  // calls Answer again.
  c.skip = content_length;
  const bool close = !keep_alive;
  if (health) {
    c.out += Reply(200, "OK", options_.health_body, close);
  } else {
    c.out += Reply(404, "Not Found", R"({"error":"not found"})", close);
  }
  // Counts 404 answers as well as health ones, but not the 400, 413 and 431 refusals, which return
  // earlier.
  ++answered_;
  if (close) c.closing = true;
  return true;
}

// True with bytes left in out means the socket is full and Run should wait for EPOLLOUT; false
// means the connection failed. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error
// instead of a SIGPIPE that could end the process.
bool ReferenceServer::Flush(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace glowdeck::reference
