/*
 * Runs an HTTP exchange on top of a replaceable round-trip layer and builds multipart bodies. Do()
 * checks the URL, puts the client's timeout on the request's context, then loops: one round trip,
 * and, if the client follows redirects, a rewritten request for the next one. Failures leave Do()
 * as a RequestError around the cause, which IsTimeout and Is search through. The timeout is set
 * once before the loop, so redirects share it.
 */
#include "httpclient/client.hpp"

#include <random>

#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::httpclient {
namespace {

// Only A-Z is folded; other bytes must match exactly, whatever the locale.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Go's url.Error spells the method with a capital first letter only.
std::string OpName(std::string_view method) {
  // "POST" becomes "post", then "Post"; an empty method reads as "Get". The shift of the first
  // character relies on it being a lowercase ASCII letter by now.
  std::string op = ToLower(method);
  if (op.empty()) op = "get";
  op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Stands in for the bare deadline error when the client's own timeout fired. Naming
// DeadlineExceeded as its cause keeps Is(err, DeadlineExceeded()) true despite the longer message.
class ClientTimeoutError final : public ErrorNode, public TimeoutReporter {
 public:
  std::string Message() const override {
    return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }
  std::vector<Error> Causes() const override { return {DeadlineExceeded()}; }
  bool Timeout() const override { return true; }
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that must not follow a redirect to another host.
const char* const kSensitiveHeaders[] = {"Authorization", "Cookie", "Proxy-Authorization", "X-Glowdeck-Token"};

}  // namespace

// The new field goes to the end, so setting an existing name also moves it.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return AsciiEqualFold(e.first, name); });
}

// With repeated names the earliest added value wins.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Built on the first call and then shared, so callers hold a reference that stays valid.
const Error& ErrConnectFailed() {
  static const Error e = NewError("connect failed");
  return e;
}

const Error& ErrEOF() {
  static const Error e = NewError("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}

std::string RequestError::Message() const { return fmt::format("{} {}: {}", op_, Quote(url_), cause_.Message()); }

bool RequestError::Timeout() const { return IsTimeout(cause_); }

bool IsTimeout(const Error& err) {
  if (Is(err, DeadlineExceeded())) return true;
  // Catches errors that report a time-out without wrapping DeadlineExceeded, at whatever depth
  // they sit in the cause tree.
  const ErrorNode* found = detail::FindNode(
      err,
      [](const ErrorNode& n, const void*) {
        auto* t = dynamic_cast<const TimeoutReporter*>(&n);
        return t != nullptr && t->Timeout();
      },
      nullptr);
  return found != nullptr;
}

ClientPtr NewClient(Duration timeout) {
  auto c = std::make_shared<Client>();
  c->timeout = timeout;
  return c;
}

// Works on a copy, so the client passed in keeps its behaviour while timeout and redirect policy
// carry over. The wrapper runs inside Do()'s loop, once per round trip.
ClientPtr BoundToContext(const ClientPtr& client, Context ctx) {
  auto c = std::make_shared<Client>(*client);
  RoundTripFunc next = client->round_trip ? client->round_trip : RoundTripFunc(CurlRoundTrip);
  c->round_trip = [next = std::move(next), ctx = std::move(ctx)](const Request& request) {
    Request bound = request;
    // Derived from the request's context, so its deadline and cancellation still apply; the
    // owner's context is hooked to the same cancel. reg stays in scope while next() runs.
    auto [either, cancel] = WithCancel(request.ctx);
    bound.ctx = either;
    auto reg = ctx.OnDone(cancel);
    auto res = next(bound);
    cancel();
    return res;
  };
  return c;
}

ClientPtr NewKeepAliveClient(Duration timeout) {
  auto c = std::make_shared<Client>();
  c->timeout = timeout;
  c->round_trip = KeepAliveCurlRoundTrip();
  return c;
}

Result<Response> Client::Do(Request request) const {
  const std::string op = OpName(request.method);
  request.proxy_from_environment = proxy_from_environment;

  auto parsed = ParseURL(request.url);
  if (!parsed) return Fail(Error(std::make_shared<RequestError>(op, request.url, parsed.error())));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(Error(std::make_shared<RequestError>(op, parsed->Redacted(),
                                                     Errorf("unsupported protocol scheme {}", Quote(parsed->scheme)))));
  }

  // Kept apart from the timed context so that a failure can later be put down to the caller or to
  // the client's timeout.
  const Context parent = request.ctx;
  CancelFunc cancel;
  if (timeout > Duration::zero()) {
    auto [ctx, c] = WithTimeout(parent, timeout);
    request.ctx = ctx;
    cancel = c;
  }
  // Cancels the timed context on each return path below; without a timeout fn is empty and nothing
  // is called.
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel};

  const RoundTripFunc& rt = round_trip ? round_trip : RoundTripFunc(CurlRoundTrip);
  for (int redirects = 0;; ++redirects) {
    std::string shown = parsed->Redacted();
    auto res = rt(request);
    if (!res) {
      Error cause = res.error();
      // Only a deadline the client set itself gets the Client.Timeout text. If the caller's
      // context has ended too, its plain error is kept.
      if (cancel && Is(cause, DeadlineExceeded()) && !parent.Done()) {
        cause = Error(std::make_shared<ClientTimeoutError>());
      }
      return Fail(Error(std::make_shared<RequestError>(op, shown, cause)));
    }
    if (!follow_redirects || !IsRedirect(res->status)) return res;
    auto location = res->headers.Get("Location");
    if (!location || location->empty()) return res;
    // With max_redirects 10, ten redirects are followed and the eleventh is an error, not a reply;
    // with 0 the first one fails.
    if (redirects >= max_redirects) {
      return Fail(Error(std::make_shared<RequestError>(OpName(request.method), shown,
                                                       Errorf("stopped after {} redirects", max_redirects))));
    }
    // Resolve the location against the current URL.
    auto next = ParseURL(*location);
    if (!next) return Fail(Error(std::make_shared<RequestError>(op, shown, next.error())));
    // A Location without a scheme takes the current one; without a host as well, it takes host and
    // user info too.
    if (next->scheme.empty()) {
      next->scheme = parsed->scheme;
      if (next->host.empty()) {
        next->host = parsed->host;
        next->userinfo = parsed->userinfo;
        next->has_userinfo = parsed->has_userinfo;
        // Relative to the current directory: from /a/b, "c" gives "/a/" + "c" = "/a/c".
        if (!next->path.starts_with("/")) {
          std::string base = parsed->path;
          size_t slash = base.rfind('/');
          base = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
          next->path = base + next->path;
        }
      }
    }
    if (check_redirect) {
      if (auto st = check_redirect(*next, redirects + 1); !st) {
        return Fail(Error(std::make_shared<RequestError>(op, next->Redacted(), st.error())));
      }
    }
    if (next->scheme != "http" && next->scheme != "https") {
      return Fail(Error(std::make_shared<RequestError>(op, next->Redacted(),
                                                       Errorf("unsupported protocol scheme {}", Quote(next->scheme)))));
    }
    if (res->status == 307 || res->status == 308) {
      // The body must go again; a streamed one cannot.
      if (request.body_reader) return res;
    } else if (request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      request.body_reader = nullptr;
      request.content_length = -1;
      request.headers.Del("Content-Type");
      request.headers.Del("Content-Length");
    }
    // Must run before parsed is replaced, since it compares the old host with the new one. Headers
    // dropped here stay dropped for later hops.
    if (!AsciiEqualFold(next->host, parsed->host)) {
      for (const char* h : kSensitiveHeaders) request.headers.Del(h);
    }
    next->fragment.clear();
    request.url = next->String();
    // The next relative Location resolves against this URL, not the first one.
    parsed = std::move(next);
  }
}

MultipartBody BuildMultipart(const std::vector<MultipartPart>& parts, std::string boundary) {
  if (boundary.empty()) {
    static const char kHex[] = "0123456789abcdef";
    std::random_device rd;
    for (int i = 0; i < 30; ++i) {
      unsigned b = rd() & 0xff;
      boundary += kHex[b >> 4];
      boundary += kHex[b & 15];
    }
  }
  // Keeps a quote or backslash from ending the quoted parameter early: a"b.gif is written as
  // a\"b.gif.
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  bool first = true;
  for (const auto& p : parts) {
    // The line break before a later boundary belongs to the delimiter, not to the preceding part's
    // data, so data is written exactly as given.
    out.body += first ? "--" : "\r\n--";
    first = false;
    out.body += boundary;
    out.body += "\r\nContent-Disposition: form-data; name=\"" + escape(p.field_name) + "\"";
    if (!p.file_name.empty()) {
      out.body += "; filename=\"" + escape(p.file_name) + "\"";
      out.body += "\r\nContent-Type: ";
      out.body += p.content_type.empty() ? "application/octet-stream" : p.content_type;
    }
    out.body += "\r\n\r\n";
    out.body += p.data;
  }
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace glowdeck::httpclient
