// The one way this system talks HTTP to anything outside the process: the
// display's routes, the usage tool's local server, release hosts and update
// manifests. A Client is a small value (timeout, redirect policy, round-trip
// layer) shared through ClientPtr; Do() runs one request and returns its
// reply with the body already read, bounded by the request's byte limit.
//
// Rules every request follows: only http and https; the request's context
// cancels it at once and its deadline bounds it, as does the client's total
// timeout; the connection is closed after the reply (so a device never sees
// a half-idle socket) unless the client keeps connections
// (KeepAliveCurlRoundTrip) and the request does not ask for a close;
// redirects are returned as they are unless the client asks to follow them;
// no proxy unless the client asks for the environment's (device traffic must
// never leave the LAN through one).
//
// Thread safety: a Client is immutable once shared; any number of threads
// may call Do() on one at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace glowdeck::httpclient {

struct Url;

// Header fields in order; names compare without regard to ASCII case.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Supplies a request body piece by piece: fills at most buf.size() bytes and
// returns how many; 0 ends the body. It runs on the requesting thread and may
// wait (pacing) on ctx, which is the request's effective context.
using BodyReader = std::function<Result<size_t>(const Context& ctx, std::span<char> buf)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body when body_reader is empty.
  std::string body;
  BodyReader body_reader;
  // Declared length of a body_reader body; -1 sends it chunked.
  int64_t content_length = -1;
  // Cancels the exchange; its deadline bounds it.
  Context ctx = Context::Background();
  // Reply bytes kept; the rest is dropped and body_truncated set. 1 MiB
  // suits every JSON reply of the device; larger downloads say so.
  int64_t max_body_bytes = 1 << 20;
  // Bytes kept of a reply whose status is not 2xx, when not negative (an
  // error text quotes only its start); reading stops there.
  int64_t max_error_body_bytes = -1;
  // When set, reply bytes (within the limit) go here instead of into body;
  // an error stops the transfer and is returned.
  std::function<Status(std::string_view chunk)> body_sink;
  // Ask the server to close the connection after the reply.
  bool close = true;
  // Set by Client::Do from the client.
  bool proxy_from_environment = false;
  // When not empty, the only addresses (IP texts) the URL's host is reached
  // at: no name lookup is made and any other address is refused.
  std::vector<std::string> pinned_addresses;
  // Bound on opening the connection (TCP and TLS); zero means none.
  Duration connect_timeout{0};
  // Ends the exchange when no reply bytes arrive for this long; zero
  // means no such bound.
  Duration read_timeout{0};
  // Refuse a reply whose declared length is over max_body_bytes before
  // reading any of it, instead of keeping the first part.
  bool refuse_declared_over_limit = false;
  // TCP keep-alive probe period; zero leaves keep-alive off.
  Duration keepalive{0};
  // Trusted roots in PEM replacing the system's; empty uses the system's.
  std::string ca_pem;
  // Opens the connection's socket in place of socket(2) (tests stand in a
  // refusing network with it): -1 with errno set fails the connection with
  // that errno, which the error keeps like a refused connect's.
  std::function<int(int family, int socktype, int protocol)> open_socket;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The server sent more than max_body_bytes; body holds the first part.
  bool body_truncated = false;
  // The URL that answered (differs from the request's after a redirect).
  std::string url;

  bool Success() const { return status >= 200 && status <= 299; }
};

// Performs one exchange: no redirects, no client timeout (Do adds those).
// Errors are the bare causes ("EOF", "context deadline exceeded",
// "dial tcp 127.0.0.1:9: connect: connection refused"); Do wraps them with
// the method and URL. An operating system error keeps its errno (ErrnoOf,
// Is with ErrPermission), so callers tell a denied network from the rest.
using RoundTripFunc = std::function<Result<Response>(const Request&)>;

// The libcurl layer every client uses unless it is given another.
Result<Response> CurlRoundTrip(const Request& request);

// The libcurl layer for a peer asked again and again (the usage tool's local
// server): a request sent with close false leaves its connection open, and
// the next one to the same scheme, host and port goes over it; a kept
// connection the peer has closed meanwhile is replaced by a fresh one, and a
// request it fails before any reply is sent again on one. At most max_idle
// connections wait between requests, one curl handle each, used by one
// request at a time. Other requests (close, a streamed body, pinned
// addresses, a socket hook, own trust roots, a proxy) go as CurlRoundTrip
// sends them. Limits, errors, cancellation and deadlines are CurlRoundTrip's.
// Safe from any thread; the kept connections close when the last copy of
// the function goes.
RoundTripFunc KeepAliveCurlRoundTrip(size_t max_idle = 4);

struct Client {
  // Total time for one Do(), redirects included; zero means none (the
  // request's context still applies).
  Duration timeout{0};
  // Off by default: a redirect is a reply like any other, so a device or
  // host cannot send a request (and its headers) somewhere else.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the target and the number
  // of requests made so far in this exchange; an error ends the exchange.
  std::function<Status(const Url& target, int requests_made)> check_redirect;
  // Use http_proxy/https_proxy/no_proxy from the environment (release
  // hosts may need it; LAN devices must not).
  bool proxy_from_environment = false;
  // Empty: CurlRoundTrip. Tests and the per-device gate wrap it.
  RoundTripFunc round_trip;

  [[nodiscard]] Result<Response> Do(Request request) const;
};

using ClientPtr = std::shared_ptr<const Client>;

// A client with the given total timeout and the default layer.
ClientPtr NewClient(Duration timeout);
// The same with KeepAliveCurlRoundTrip as its layer.
ClientPtr NewKeepAliveClient(Duration timeout);
// A copy of client whose every exchange also ends when ctx does, for an
// owner whose calls carry no context of their own.
ClientPtr BoundToContext(const ClientPtr& client, Context ctx);

// ---- Errors ----------------------------------------------------------------

// "EOF": the peer closed the connection before any reply.
const Error& ErrEOF();
// "unexpected EOF": the reply broke off part way.
const Error& ErrUnexpectedEOF();
// Marks a request that reached no peer: no address accepted the connection
// or the name did not resolve ("dial tcp ..."). Nothing was sent.
const Error& ErrConnectFailed();

// An error that knows whether it is a time-out (a network error's Timeout()).
class TimeoutReporter {
 public:
  virtual ~TimeoutReporter() = default;
  virtual bool Timeout() const = 0;
};

// What Do() returns for a failed exchange: `Post "http://x/frame": EOF`.
class RequestError final : public ErrorNode, public TimeoutReporter {
 public:
  RequestError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  bool Timeout() const override;
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_;
  std::string url_;
  Error cause_;
};

// True when the error is or wraps a deadline, or reports a time-out.
bool IsTimeout(const Error& err);

// ---- Bodies ----------------------------------------------------------------

struct MultipartPart {
  std::string field_name;
  // Empty for a plain form field.
  std::string file_name;
  std::string content_type;  // written for file parts; "" means application/octet-stream
  std::string data;
};

struct MultipartBody {
  std::string content_type;  // multipart/form-data; boundary=...
  std::string body;
};

// A multipart/form-data body; the boundary is random unless given.
MultipartBody BuildMultipart(const std::vector<MultipartPart>& parts, std::string boundary = "");

}  // namespace glowdeck::httpclient
