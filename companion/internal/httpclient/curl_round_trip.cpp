// The default round-trip layer: a libcurl easy handle driven through a multi
// handle of its own, so that a cancelled context wakes the wait at once
// instead of at curl's next progress tick. CurlRoundTrip makes the pair for
// one exchange; KeepAliveCurlRoundTrip keeps pairs, and the connection each
// one holds, for the next request to the same peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"
#include "httpclient/client.hpp"
#include "httpclient/curl_library.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::httpclient {
namespace {

struct Transfer {
  const Request* req = nullptr;
  Response resp;
  int64_t body_bytes = 0;
  // The status of the last status line seen; 0 before one.
  int status = 0;
  bool stopped_at_limit = false;
  std::optional<Error> reader_error;
  std::optional<Error> sink_error;
  // errno of a socket that could not be opened (curl keeps none for it).
  int open_errno = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  int64_t limit = t->req->max_body_bytes;
  if (t->req->max_error_body_bytes >= 0 && (t->status < 200 || t->status > 299)) {
    limit = std::min(limit, t->req->max_error_body_bytes);
  }
  int64_t room = limit - t->body_bytes;
  if (room < 0) room = 0;
  size_t take = std::min<size_t>(len, static_cast<size_t>(room));
  if (take > 0) {
    std::string_view chunk(data, take);
    if (t->req->body_sink) {
      if (auto st = t->req->body_sink(chunk); !st) {
        t->sink_error = st.error();
        return 0;
      }
    } else {
      t->resp.body.append(chunk);
    }
    t->body_bytes += static_cast<int64_t>(take);
  }
  if (take < len) {
    // Over the limit: keep what fits and end the exchange here.
    t->resp.body_truncated = true;
    t->stopped_at_limit = true;
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers = Headers();  // a new status line (after 1xx) starts over
    // "HTTP/1.1 404 Not Found", "HTTP/2 404"
    const size_t blank = line.find(' ');
    int status = 0;
    if (blank != std::string_view::npos) {
      std::from_chars(line.data() + blank + 1, line.data() + line.size(), status);
    }
    t->status = status;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.Add(std::string(TrimSpaceView(line.substr(0, colon))), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->req->body_reader(t->req->ctx, std::span<char>(buf, size * n));
  if (!got) {
    t->reader_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::string Peer(const CurlLibrary& c, CURL* e) {
  char* ip = nullptr;
  long port = 0;
  c.easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  c.easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0') return "";
  if (std::strchr(ip, ':') != nullptr) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

Error MapCurlError(const CurlLibrary& c, CURL* e, CURLcode code, const char* errbuf, const Transfer& t) {
  const Request& req = *t.req;
  long os_errno = 0;
  c.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno == 0) os_errno = t.open_errno;
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(c.easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return DeadlineExceeded();
    case CURLE_GOT_NOTHING:
      return ErrEOF();
    case CURLE_PARTIAL_FILE:
      return ErrUnexpectedEOF();
    case CURLE_COULDNT_CONNECT: {
      std::string peer = Peer(c, e);
      if (peer.empty()) {
        // No address was reached; name the one asked for (the last pinned
        // address when the host was pinned).
        if (auto u = ParseURL(req.url)) {
          std::string port = u->Port();
          if (port.empty()) port = u->scheme == "https" ? "443" : "80";
          std::string host = req.pinned_addresses.empty() ? u->Hostname() : req.pinned_addresses.back();
          peer = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
        }
      }
      if (os_errno != 0) {
        return Mark(SyscallError(fmt::format("dial tcp {}: connect", peer), static_cast<int>(os_errno)),
                    ErrConnectFailed());
      }
      return Mark(Errorf("dial tcp {}: {}", peer, detail), ErrConnectFailed());
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Mark(Errorf("dial tcp: lookup: {}", detail), ErrConnectFailed());
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return SyscallError(fmt::format("read tcp {}: read", Peer(c, e)), static_cast<int>(os_errno));
      return NewError(detail);
    case CURLE_SEND_ERROR:
      if (os_errno != 0) {
        return SyscallError(fmt::format("write tcp {}: write", Peer(c, e)), static_cast<int>(os_errno));
      }
      return NewError(detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Errorf("unsupported protocol scheme in {}", Quote(req.url));
    default:
      return NewError(detail);
  }
}

// Opens each connection's socket: refuses any address outside the request's
// pinned list, so a connection can only go where the caller's check
// allowed, and keeps the errno of a socket that cannot be opened.
curl_socket_t OpenRequestSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const Request& req = *t->req;
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!req.pinned_addresses.empty()) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr->family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
    } else if (addr->family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, text, sizeof text);
    } else {
      return CURL_SOCKET_BAD;
    }
    const auto& pinned = req.pinned_addresses;
    if (std::find(pinned.begin(), pinned.end(), std::string(text)) == pinned.end()) return CURL_SOCKET_BAD;
  }
  const int type = addr->socktype | SOCK_CLOEXEC;
  const int fd = req.open_socket ? req.open_socket(addr->family, type, addr->protocol)
                                 : socket(addr->family, type, addr->protocol);
  if (fd < 0) {
    t->open_errno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// "host:port:addr,addr" for curl's resolve list; IPv6 addresses bracketed.
std::string ResolveEntry(const Request& req) {
  auto u = ParseURL(req.url);
  if (!u) return "";
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::string host = u->Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < req.pinned_addresses.size(); ++i) {
    const std::string& a = req.pinned_addresses[i];
    if (i > 0) entry += ',';
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

long Millis(Duration d) {
  return static_cast<long>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1));
}

struct CurlSList {
  const CurlLibrary& c;
  curl_slist* list = nullptr;
  ~CurlSList() { c.slist_free_all(list); }
  void Add(const std::string& line) { list = c.slist_append(list, line.c_str()); }
};

// An easy handle and the multi handle that drives it. The multi handle owns
// the connection cache, so a connection kept open lives in the pair. Used by
// one exchange at a time.
struct Handles {
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi;
  std::unique_ptr<CURL, void (*)(CURL*)> easy;
};

Result<Handles> NewHandles(const CurlLibrary& c) {
  Handles h{{c.multi_init(), c.multi_cleanup}, {c.easy_init(), c.easy_cleanup}};
  if (!h.easy || !h.multi) return Fail(NewError("http client: cannot start a transfer"));
  // One connection per pair: a pair is kept for one peer, and a connection
  // to any other is closed rather than cached beside it.
  c.multi_setopt(h.multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return h;
}

// Runs one exchange on h. *reusable is set when it ended cleanly, so that
// the pair (and the connection it may hold) can serve the next request.
Result<Response> Exchange(const CurlLibrary& c, Handles& h, const Request& req, bool* reusable) {
  *reusable = false;
  CURL* e = h.easy.get();
  c.easy_reset(e);

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (!req.proxy_from_environment) c.easy_setopt(e, CURLOPT_PROXY, "");
  CurlSList resolve{c};
  if (!req.pinned_addresses.empty()) {
    resolve.Add(ResolveEntry(req));
    c.easy_setopt(e, CURLOPT_RESOLVE, resolve.list);
  }
  c.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenRequestSocket);
  c.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  if (req.connect_timeout > Duration::zero()) c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connect_timeout));
  if (req.read_timeout > Duration::zero()) {
    // Below one byte a second for the whole period: nothing came.
    c.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(Millis(req.read_timeout) / 1000, 1));
  }
  if (req.refuse_declared_over_limit) {
    c.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  }
  if (req.keepalive > Duration::zero()) {
    const long secs = std::max<long>(Millis(req.keepalive) / 1000, 1);
    c.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    c.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_blob ca{};
  if (!req.ca_pem.empty()) {
    ca.data = const_cast<char*>(req.ca_pem.data());
    ca.len = req.ca_pem.size();
    ca.flags = CURL_BLOB_NOCOPY;
    c.easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (req.close) {
    c.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    c.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (auto left = req.ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  const bool has_body =
      !req.body.empty() || req.body_reader || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  CurlSList headers{c};
  if (req.method == "HEAD") {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    c.easy_setopt(e, CURLOPT_POST, 1L);
    if (req.method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body_reader) {
      c.easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      c.easy_setopt(e, CURLOPT_READDATA, &t);
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
      if (req.content_length < 0) headers.Add("Transfer-Encoding: chunked");
    } else {
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      c.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    // No form type unless the caller names one.
    if (!req.headers.Has("Content-Type")) headers.Add("Content-Type:");
  } else {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  for (const auto& [k, v] : req.headers.entries()) {
    headers.Add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (req.close && !req.headers.Has("Connection")) headers.Add("Connection: close");
  headers.Add("Expect:");
  c.easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  CURLM* m = h.multi.get();
  c.multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // curl's own timeout (set from the deadline above) ends the exchange at
    // the deadline; only a cancellation needs to wake the poll.
    auto wake = req.ctx.OnCancel([&c, m] { c.multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = c.multi_perform(m, &running);
      if (mc != CURLM_OK) {
        c.multi_remove_handle(m, e);
        return Fail(Errorf("http client: {}", c.multi_strerror(mc)));
      }
      if (running == 0) break;
      if (req.ctx.Done()) {
        cancelled = true;
        break;
      }
      c.multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  if (!cancelled) {
    int queued = 0;
    while (CURLMsg* msg = c.multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  c.multi_remove_handle(m, e);

  if (cancelled || (result != CURLE_OK && req.ctx.Done())) return Fail(*req.ctx.Err());
  if (t.reader_error) return Fail(*t.reader_error);
  if (t.sink_error) return Fail(*t.sink_error);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped_at_limit)) {
    return Fail(MapCurlError(c, e, result, errbuf, t));
  }
  long status = 0;
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  t.resp.url = req.url;
  *reusable = result == CURLE_OK;
  return std::move(t.resp);
}

// Only plain requests keep their connection: one that asks for a close, a
// streamed body (which curl could not send again on a fresh connection when
// the kept one turns out dead), pinned addresses or a socket hook (checked
// only when a connection is opened), its own trust roots or a proxy always
// gets a connection of its own.
bool Keepable(const Request& req) {
  return !req.close && !req.body_reader && req.pinned_addresses.empty() && !req.open_socket && req.ca_pem.empty() &&
         !req.proxy_from_environment;
}

// "scheme://host:port" of the URL; "" when it does not parse.
std::string PeerOf(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return "";
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return ToLower(u->scheme) + "://" + ToLower(u->Hostname()) + ":" + port;
}

// Idle handle pairs by peer, newest first; each one is taken by one
// exchange at a time.
class KeepAlivePool {
 public:
  explicit KeepAlivePool(size_t max_idle) : max_idle_(std::max<size_t>(max_idle, 1)) {}

  Result<Response> RoundTrip(const Request& req) {
    if (!Keepable(req)) return CurlRoundTrip(req);
    std::string peer = PeerOf(req.url);
    if (peer.empty()) return CurlRoundTrip(req);
    if (req.ctx.Done()) return Fail(*req.ctx.Err());
    auto lib = Curl();
    if (!lib) return Fail(lib.error());
    const CurlLibrary& c = **lib;

    std::optional<Handles> h = Take(peer);
    if (!h) {
      auto fresh = NewHandles(c);
      if (!fresh) return Fail(fresh.error());
      h = std::move(*fresh);
    }
    bool reusable = false;
    auto res = Exchange(c, *h, req, &reusable);
    // A pair whose exchange failed goes, with whatever connection it held.
    if (reusable) Put(std::move(peer), std::move(*h));
    return res;
  }

 private:
  std::optional<Handles> Take(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& e) { return e.first == peer; });
    if (it == idle_.end()) return std::nullopt;
    Handles h = std::move(it->second);
    idle_.erase(it);
    return h;
  }

  void Put(std::string peer, Handles h) {
    std::optional<Handles> dropped;  // closed outside the lock
    std::lock_guard lock(mu_);
    idle_.emplace_front(std::move(peer), std::move(h));
    if (idle_.size() > max_idle_) {
      dropped = std::move(idle_.back().second);
      idle_.pop_back();
    }
  }

  const size_t max_idle_;
  std::mutex mu_;
  std::deque<std::pair<std::string, Handles>> idle_;  // guarded by mu_
};

}  // namespace

Result<Response> CurlRoundTrip(const Request& req) {
  if (req.ctx.Done()) return Fail(*req.ctx.Err());
  auto lib = Curl();
  if (!lib) return Fail(lib.error());
  const CurlLibrary& c = **lib;
  auto h = NewHandles(c);
  if (!h) return Fail(h.error());
  bool reusable = false;
  return Exchange(c, *h, req, &reusable);
}

RoundTripFunc KeepAliveCurlRoundTrip(size_t max_idle) {
  auto pool = std::make_shared<KeepAlivePool>(max_idle);
  return [pool](const Request& req) { return pool->RoundTrip(req); };
}

}  // namespace glowdeck::httpclient
