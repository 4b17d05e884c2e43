/*
 * Reads a device's hello over the network and sends it a firmware image. An upload to one
 * particular installed version first tries a raw route on a separate port, and falls back to a
 * multipart POST when the error says that route was unreachable or answered 404. The raw route
 * does without the HTTP client: it opens its own socket, writes the request head by hand, paces
 * the image in small pieces and parses the reply itself. Errors carry the outcome, since a failure
 * after which image data may have arrived is wrapped in a sentinel, while a 401 or 403 stays bare
 * so that callers can recognise it.
 */
#include "firmwareupdate/wifi_upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "firmwareupdate/release.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::firmwareupdate {
namespace {

std::string WiFiUploadTrimSlashes(std::string_view target) {
  std::string out = TrimSpace(target);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Cuts by bytes first and trims afterwards, so the text may end inside a multi-byte character and
// may be shorter than the limit.
std::string WiFiUploadBodyText(std::string_view body) {
  return TrimSpace(body.substr(0, std::min(body.size(), kDeviceErrorBodyBytes)));
}

// "/tmp/fw.bin" gives "fw.bin", a path without a slash is returned whole, and one that ends in a
// slash gives an empty name.
std::string WiFiUploadBaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "%w: %v": the sentinel stays in the chain, the cause only as text.
Error WiFiUploadSentinelWrap(const Error& sentinel, const Error& cause) {
  // A typed error passed as the cause can no longer be found through the chain, so
  // FirmwareOTAAuthError would miss a 401 wrapped this way.
  return WrapWithMessage(fmt::format("{}: {}", sentinel.Message(), cause.Message()), sentinel);
}

// Owns one socket and closes it on destruction. Each operation waits with poll and then makes a
// single attempt. The deadline is a fixed instant for the whole exchange, so time spent on one
// call is gone for the next.
class PosixRawConnection final : public RawConnection {
 public:
  // Takes over fd, which must be non-blocking; otherwise a large send could hang past the deadline
  // and ignore a cancelled context.
  PosixRawConnection(int fd, Context ctx, Context::SteadyTime deadline)
      : fd_(fd), ctx_(std::move(ctx)), deadline_(deadline) {}
  ~PosixRawConnection() override { ::close(fd_); }

  // May take fewer bytes than offered; WriteAllRaw supplies the loop for the rest.
  Result<size_t> Write(std::string_view bytes) override {
    for (;;) {
      if (auto st = WaitReady(POLLOUT); !st) return Fail(st.error());
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      // Readiness is a hint and may be gone by the time of the call. Going round again passes
      // through WaitReady, so the deadline and the context still apply.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(SyscallError("write", errno));
    }
  }

  // A result of 0 for a non-empty buffer means the peer has closed its side, which the reply
  // reader takes as the end.
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (auto st = WaitReady(POLLIN); !st) return Fail(st.error());
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(SyscallError("read", errno));
    }
  }

 private:
  // Waits in short steps so a cancelled context ends the wait promptly.
  Status WaitReady(short events) {
    for (;;) {
      // Checked ahead of the deadline, so a cancelled context is reported as such even when the
      // time has run out too.
      if (auto err = ctx_.Err()) return Fail(*err);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Context::SteadyTime::clock::now());
      // The remainder is cut to whole milliseconds, so less than 1 ms counts as expired.
      // FirmwareUploadConnectionInterrupted searches for this wording.
      if (left.count() <= 0) return Fail(NewError("i/o timeout"));
      pollfd p{fd_, events, 0};
      // With 30 s left the wait is 200 ms, with 50 ms left it is 50 ms. The cap also keeps the
      // value within an int.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      // An error or hang-up on the socket counts as ready too; the send or recv that follows then
      // reports what happened.
      if (rc > 0) return Ok();
      if (rc < 0 && errno != EINTR) return Fail(SyscallError("poll", errno));
    }
  }

  int fd_;
  Context ctx_;
  Context::SteadyTime deadline_;
};

// Tries the resolved addresses in order and returns the first that connects, as a non-blocking
// descriptor the caller must close. The name lookup blocks, and neither the context nor the
// connect limit cuts it short.
Result<int> WiFiUploadConnect(const Context& ctx, const std::string& host, const std::string& port) {
  // For messages only: an IPv6 host needs brackets to set its colons apart from the port, as in
  // [fe80::1]:80, while the lookup takes the bare host.
  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints{};
  // Without a socket type the lookup may list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Errorf("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  // Taken once, before the loop, so all addresses share this limit instead of getting a fresh one
  // each.
  const auto connect_deadline = Context::SteadyTime::clock::now() + kRawConnectLimit;
  int last_errno = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // On a non-blocking socket EINPROGRESS is the normal start of a connect. An immediate success
    // leaves rc at 0 and skips the wait below.
    if (rc != 0 && errno != EINPROGRESS) {
      last_errno = errno;
      ::close(fd);
      continue;
    }
    while (rc != 0) {
      if (auto err = ctx.Err()) {
        ::close(fd);
        return Fail(*err);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Context::SteadyTime::clock::now());
      // Ends the whole dial, not just this address, because the shared limit leaves no time for
      // the next one.
      if (left.count() <= 0) {
        ::close(fd);
        return Fail(Errorf("dial tcp {}: i/o timeout", address));
      }
      pollfd p{fd, POLLOUT, 0};
      const int prc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (prc <= 0) continue;
      // Writable means that the attempt has ended, not that it succeeded; a refused connection
      // also wakes the poll, and SO_ERROR tells the two apart.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        last_errno = so_error;
        ::close(fd);
        // Marks this address as failed for the check after the loop, which then moves on to the
        // next.
        fd = -1;
        break;
      }
      rc = 0;
    }
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, which could hold small pieces back and join them, undoing the
    // pacing of the raw upload.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  // Reports the failure of the last address tried. The wording matters, as
  // RawFirmwareUploadUnavailable decides on the fallback by searching it.
  return Fail(Errorf("dial tcp {}: connect: {}", address, ErrnoText(last_errno)));
}

// The status line and body of the device's answer; the device closes the
// connection after it.
struct RawReply {
  int status = 0;
  std::string body;
};

// Collects bytes until the peer closes, a declared body is complete or the size limit is reached,
// then parses what it has. A read error discards everything received so far.
Result<RawReply> WiFiUploadReadRawReply(RawConnection& conn) {
  // Checked after each append, so the data can pass it by almost one buffer. A reply that reaches
  // the limit is still parsed, with its body cut short.
  constexpr size_t kMaxReply = 64 * 1024;
  std::string data;
  char buf[4096];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
    const size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Stop once a declared body is complete.
      const std::string head = ToLower(data.substr(0, head_end));
      // Header names have no fixed case, hence the lowered copy. The leading line break ties the
      // match to the start of a line, so "x-content-length:" does not count.
      const size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) {
        const size_t value = cl + std::strlen("\r\ncontent-length:");
        const size_t declared = std::strtoull(head.c_str() + value, nullptr, 10);
        // The 4 is the blank line that ends the head: with head_end 40 and a declared length of 2,
        // the reply is complete at 46 bytes.
        if (data.size() >= head_end + 4 + declared) break;
      }
    }
    if (data.size() >= kMaxReply) break;
  }
  // No answer at all is told apart from one cut inside its status line, which gives the unexpected
  // EOF below.
  if (data.empty()) return Fail(httpclient::ErrEOF());
  const size_t line_end = data.find("\r\n");
  if (line_end == std::string::npos) return Fail(httpclient::ErrUnexpectedEOF());
  const std::string_view line = std::string_view(data).substr(0, line_end);
  // "HTTP/1.1 200" is exactly 12 characters, with the code at offsets 9 to 11, so the length test
  // guarantees three characters for the substr below.
  if (!line.starts_with("HTTP/1.") || line.size() < 12) {
    return Fail(Errorf("malformed HTTP response {}", Quote(line)));
  }
  RawReply reply;
  const auto code = line.substr(9, 3);
  // With three digits certain, the stoi below can neither throw nor overflow.
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("malformed HTTP status code {}", Quote(code)));
  }
  reply.status = std::stoi(std::string(code));
  const size_t head_end = data.find("\r\n\r\n");
  // A reply that ended before its blank line keeps its status and gets an empty body.
  if (head_end != std::string::npos) reply.body = data.substr(head_end + 4);
  return reply;
}

// Blanks and control bytes in the request head would let the target add
// header lines of its own.
bool WiFiUploadHeadSafe(std::string_view text) {
  // The cast matters: as a signed char a byte from 0x80 up would be negative and be refused as a
  // control byte. Empty text passes.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

}  // namespace

// Says that part of the image may have reached the device, so the update cannot be treated as not
// begun. Built on the first call; later calls return the same object.
const Error& ErrFirmwareUploadMayHaveWritten() {
  static const Error e = NewError("firmware upload may have written data");
  return e;
}

// Returned when the multipart route answers 404, meaning that the device offers no such upload.
const Error& ErrFirmwareUpdateCableOnly() {
  static const Error e = NewError("Glowdeck installs updates only over the USB cable");
  return e;
}

FirmwareDeviceHTTPError::FirmwareDeviceHTTPError(std::string operation, int status_code, std::string body)
    : Operation(std::move(operation)),
      StatusCode(status_code),
      Status(HTTPStatusText(status_code)),
      Body(WiFiUploadBodyText(body)) {}

// The status has to stay in this text, because RawFirmwareUploadUnavailable recognises a 404 by
// searching the message.
std::string FirmwareDeviceHTTPError::Message() const {
  return fmt::format("{} returned {} body={}", Operation, Status, Quote(Body));
}

// Replaces the token as given and in its query-escaped and path-escaped forms, since an error that
// quotes a URL may hold either encoding.
std::string RedactFirmwareToken(std::string_view text, std::string_view token) {
  std::string out(text);
  for (const std::string& form : {std::string(token), httpclient::QueryEscape(token), httpclient::PathEscape(token)}) {
    // An empty form matches at every position, so the loop below would insert replacements without
    // end.
    if (form.empty()) continue;
    size_t pos = 0;
    while ((pos = out.find(form, pos)) != std::string::npos) {
      out.replace(pos, form.size(), "[REDACTED]");
      // Continues behind the replacement; a token such as "RED" would otherwise be found inside it
      // again and again.
      pos += std::strlen("[REDACTED]");
    }
  }
  return out;
}

std::string RedactedFirmwareDeviceTokenError::Message() const { return RedactFirmwareToken(cause_.Message(), token_); }

Result<std::string> NormalizeHTTPBaseURL(std::string_view target_raw) {
  std::string target = TrimSpace(target_raw);
  if (target.empty()) return Fail(NewError("target is required, for example http://192.168.1.42"));
  // Must come before parsing, because in "device:8080" the part before the colon would otherwise
  // read as a scheme.
  if (target.find("://") == std::string::npos) target = "http://" + target;
  auto url = httpclient::ParseURL(target);
  if (!url) return Fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(Errorf("unsupported target scheme {}", Quote(url->scheme)));
  }
  if (TrimSpace(url->host).empty()) return Fail(NewError("target host is required"));
  while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
  url->fragment.clear();
  url->has_fragment = false;
  return url->String();
}

// Depends on the typed error being reachable through the chain, which is why both upload routes
// return 401 and 403 without the sentinel.
bool FirmwareOTAAuthError(const Error& err) {
  const auto* http = As<FirmwareDeviceHTTPError>(err);
  return http != nullptr && (http->StatusCode == 401 || http->StatusCode == 403);
}

void ApplyFirmwareUpdateToken(httpclient::Request& request, std::string_view token) {
  const std::string trimmed = TrimSpace(token);
  // A blank token sends no header at all rather than an empty one.
  if (!trimmed.empty()) request.headers.Set(transport::kDeviceTokenHeader, trimmed);
}

Result<std::string> RawFirmwareEndpoint(std::string_view target, std::string_view raw_port) {
  auto url = httpclient::ParseURL(TrimSpace(target));
  if (!url) return Fail(url.error());
  const std::string host = url->Hostname();
  if (TrimSpace(host).empty()) return Fail(NewError("target host is required"));
  const std::string port = TrimSpace(raw_port).empty() ? std::string(kDefaultRawFirmwarePort) : TrimSpace(raw_port);
  // The order matters: length and digits are tested first, so stoi sees at most 99999 and cannot
  // throw.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
      std::stoi(port) > 65535) {
    return Fail(Errorf("invalid raw firmware port {}", Quote(port)));
  }
  url->host = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  url->path = "/update/firmware.raw";
  url->fragment.clear();
  url->has_fragment = false;
  return url->String();
}

// Decides by text because a 404 arrives wrapped in the may-have-written sentinel, where the typed
// error is out of reach, and a failed connect is a plain message.
bool RawFirmwareUploadUnavailable(const Error& err) {
  const std::string text = ToLower(err.Message());
  return text.find("connection refused") != std::string::npos || text.find("no route to host") != std::string::npos ||
         text.find("404") != std::string::npos;
}

bool FirmwareUploadConnectionInterrupted(const Error& err) {
  if (Is(err, ErrFirmwareUploadMayHaveWritten()) || Is(err, httpclient::ErrEOF())) return true;
  const std::string text = ToLower(err.Message());
  // The message is lowered before the search, so a phrase added here must be in lower case to
  // match.
  for (std::string_view needle : {"use of closed network connection", "connection reset by peer", "broken pipe",
                                  "unexpected eof", "timed out waiting for glowdeck to acknowledge firmware data",
                                  "i/o timeout", "operation timed out", "update failed: no error"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The deadline governs later reads and writes; connecting runs under kRawConnectLimit and the
// context. The returned object owns the descriptor.
Result<std::unique_ptr<RawConnection>> DialFirmwareRawConnection(const Context& ctx, const std::string& host,
                                                                 const std::string& port,
                                                                 Context::SteadyTime deadline) {
  auto fd = WiFiUploadConnect(ctx, host, port);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<RawConnection>(std::make_unique<PosixRawConnection>(*fd, ctx, deadline));
}

Status WriteAllRaw(const RawWriteFunc& write, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return Fail(n.error());
    // A write that takes nothing and reports no error would keep this loop running forever.
    if (*n == 0) return Fail(NewError("short write"));
    // Bounded because removing more than the view holds is undefined, should a write function
    // report too much.
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return Ok();
}

// Returns the bytes of fully written pieces along with an error, if any; a piece that failed
// midway is not counted. The count since the last acknowledgement lives in the object, so the
// boundaries follow the stream across several calls.
std::pair<size_t, std::optional<Error>> RawFirmwareBodyWriter::Write(std::string_view bytes) {
  size_t written = 0;
  while (!bytes.empty()) {
    // No piece crosses an acknowledgement boundary: were the piece size 1000 and the boundary
    // 2500, the cuts would be 1000, 1000 and 500.
    const size_t piece = std::min({kRawPieceBytes, kRawAckBytes - bytes_since_ack_, bytes.size()});
    if (auto st = WriteAllRaw(destination_, bytes.substr(0, piece)); !st) return {written, st.error()};
    written += piece;
    bytes.remove_prefix(piece);
    bytes_since_ack_ += piece;
    if (write_pause_ > Duration::zero()) {
      if (auto st = clock_->Sleep(ctx_, write_pause_); !st) return {written, st.error()};
    }
    if (bytes_since_ack_ >= kRawAckBytes) {
      // Without a callback the boundary just resets the count, and pacing is left to the pauses.
      if (wait_for_ack_) {
        if (auto st = wait_for_ack_(); !st) return {written, st.error()};
      }
      bytes_since_ack_ = 0;
    }
  }
  return {written, std::nullopt};
}

FirmwareDeviceClient::FirmwareDeviceClient()
    : http([] {
        auto c = std::make_shared<httpclient::Client>();
        c->timeout = kReleaseHTTPTimeout;
        return httpclient::ClientPtr(std::move(c));
      }()),
      clock(&SystemClock()),
      print([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Progress text may lack a newline, so without the flush it could sit in the buffer
        // unseen.
        std::fflush(stdout);
      }),
      dial_raw(DialFirmwareRawConnection) {
  // Read once, at construction. A blank value is harmless here, as RawFirmwareEndpoint puts the
  // default port in its place.
  if (const char* port = std::getenv(kRawFirmwarePortEnv)) raw_port = TrimSpace(port);
}

void FirmwareDeviceClient::Print(std::string_view text) const {
  if (print) print(text);
}

Result<protocol::DeviceHello> FirmwareDeviceClient::FetchDeviceHello(const Context& ctx, std::string_view target,
                                                                     std::string_view token_raw) const {
  const std::string token = TrimSpace(token_raw);
  httpclient::Request req;
  req.url = WiFiUploadTrimSlashes(target) + "/hello";
  req.ctx = ctx;
  req.headers.Set("User-Agent", kUpdateUserAgent);
  req.max_body_bytes = static_cast<int64_t>(protocol::kMaxHelloBodyBytes);
  ApplyFirmwareUpdateToken(req, token);
  auto res = http->Do(std::move(req));
  if (!res) {
    if (token.empty()) return Fail(res.error());
    // The client's error may quote the request, so the token is taken out of its text before
    // anyone prints it.
    return Fail(Error(std::make_shared<RedactedFirmwareDeviceTokenError>(res.error(), token)));
  }
  if (!res->Success()) {
    return Fail(Error(std::make_shared<FirmwareDeviceHTTPError>("GET /hello", res->status, res->body)));
  }
  auto hello = protocol::DecodeWiFiHello(res->body);
  if (hello) return hello;
  // A hello that fails to decode can still identify the device; if the error yields an identity,
  // that partial hello counts as success.
  auto [partial, found] = protocol::HelloIdentity(hello.error());
  if (found) return partial;
  return Fail(hello.error());
}

Result<protocol::DeviceHello> FirmwareDeviceClient::FetchDeviceHelloRetry(const Context& ctx, std::string_view target,
                                                                          std::string_view token) const {
  Result<protocol::DeviceHello> last = Fail(NewError("no hello attempted"));
  for (int attempt = 1; attempt <= kHelloAttempts; ++attempt) {
    last = FetchDeviceHello(ctx, target, token);
    // A refused token would be refused again, so an authorisation error ends the attempts at once,
    // as do success, a finished context and the last attempt. No pause follows the final failure.
    if (last || FirmwareOTAAuthError(last.error()) || ctx.Done() || attempt == kHelloAttempts) return last;
    Print(PrintableText(fmt::format("Transient preflight error (attempt {}/{}), retrying: {}", attempt, kHelloAttempts,
                                    last.error().Message())) +
          "\n");
    // When the pause is interrupted, its error is returned in place of the last hello's.
    if (auto st = clock->Sleep(ctx, kHelloRetryPause); !st) return Fail(st.error());
  }
  return last;
}

Status FirmwareDeviceClient::UploadFirmwareOTA(const Context& ctx, std::string_view target,
                                               const std::string& image_path, std::string_view token,
                                               std::string_view installed_firmware) const {
  if (NormalizeReleaseVersion(installed_firmware) == kRawUploadFirmware) {
    auto raw = UploadFirmwareOTARaw(ctx, target, image_path, token);
    if (raw) return raw;
    // Any other raw failure may have left part of the image on the device, so a second upload must
    // not follow it.
    if (!RawFirmwareUploadUnavailable(raw.error())) return raw;
  }
  return UploadFirmwareOTAMultipart(ctx, target, image_path, token);
}

Status FirmwareDeviceClient::UploadFirmwareOTAMultipart(const Context& ctx, std::string_view target,
                                                        const std::string& image_path, std::string_view token) const {
  auto image = ReadFile(image_path);
  if (!image) return Fail(image.error());
  auto form = std::make_shared<httpclient::MultipartBody>(
      httpclient::BuildMultipart({{.field_name = "firmware",
                                   .file_name = WiFiUploadBaseName(image_path),
                                   .content_type = "application/octet-stream",
                                   .data = std::move(*image)}}));
  // Shared, because copies of the reading function must advance one common position; a copied
  // counter would send the same bytes twice.
  auto offset = std::make_shared<size_t>(0);
  auto reader = std::make_shared<RateLimitedReader>(
      [form, offset](const Context&, std::span<char> buf) -> Result<size_t> {
        // Becomes 0 once the form is used up, which ends the body.
        const size_t n = std::min(buf.size(), form->body.size() - *offset);
        std::memcpy(buf.data(), form->body.data() + *offset, n);
        *offset += n;
        return n;
      },
      multipart_bytes_per_second, *clock);

  httpclient::Request req;
  req.method = "POST";
  req.url = WiFiUploadTrimSlashes(target) + "/update/firmware";
  req.ctx = ctx;
  req.headers.Set("Content-Type", form->content_type);
  req.headers.Set("User-Agent", kUpdateUserAgent);
  ApplyFirmwareUpdateToken(req, token);
  // The length of the whole form, boundaries and part headers included, not that of the image
  // alone.
  req.content_length = static_cast<int64_t>(form->body.size());
  req.body_reader = [reader](const Context& c, std::span<char> buf) { return reader->Read(c, buf); };
  auto res = http->Do(std::move(req));
  if (!res) {
    // The client does not say how far it got, so any transport failure counts as a possible write,
    // even one before the first byte.
    Error cause = TrimSpace(token).empty()
                      ? res.error()
                      : Error(std::make_shared<RedactedFirmwareDeviceTokenError>(res.error(), TrimSpace(token)));
    return Fail(WiFiUploadSentinelWrap(ErrFirmwareUploadMayHaveWritten(), cause));
  }
  if (res->Success()) return Ok();
  Error status_error(std::make_shared<FirmwareDeviceHTTPError>("POST /update/firmware", res->status, res->body));
  if (res->status == 401 || res->status == 403) return Fail(status_error);
  const Error& sentinel = res->status == 404 ? ErrFirmwareUpdateCableOnly() : ErrFirmwareUploadMayHaveWritten();
  return Fail(WiFiUploadSentinelWrap(sentinel, status_error));
}

// Everything that can be checked locally is checked before dialling. Failures up to the pause
// after the head come back without the sentinel, because no image byte has been sent; from the
// first image byte on they carry it, except for a 401 or 403 reply.
Status FirmwareDeviceClient::UploadFirmwareOTARaw(const Context& ctx, std::string_view target,
                                                  const std::string& image_path, std::string_view token_raw) const {
  auto endpoint = RawFirmwareEndpoint(target, raw_port);
  if (!endpoint) return Fail(endpoint.error());
  auto image = ReadFile(image_path);
  if (!image) return Fail(image.error());
  const std::string token = TrimSpace(token_raw);
  if (token.find_first_of("\r\n") != std::string::npos) {
    return Fail(NewError("firmware update token contains an invalid newline"));
  }
  auto url = httpclient::ParseURL(*endpoint);
  if (!url) return Fail(url.error());
  if (url->scheme != "http") return Fail(Errorf("raw firmware upload requires http, got {}", Quote(url->scheme)));
  std::string request_path = url->path;
  if (!url->raw_query.empty() || url->force_query) request_path += "?" + url->raw_query;
  if (!WiFiUploadHeadSafe(url->host) || !WiFiUploadHeadSafe(request_path) || !WiFiUploadHeadSafe(token)) {
    return Fail(NewError("raw firmware upload target contains blanks or control characters"));
  }
  std::string port = url->Port();
  if (port.empty()) port = kDefaultRawFirmwarePort;

  auto deadline = Context::SteadyTime::clock::now() + kRawExchangeLimit;
  // The earlier of the two limits wins, and it covers the head, the image and the wait for the
  // reply.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto conn = dial_raw(ctx, url->Hostname(), port, deadline);
  if (!conn) return Fail(conn.error());
  RawConnection& c = **conn;

  // Content-Length is the exact image size, as the body follows with no framing of its own.
  // Closing the connection lets the reader treat end of stream as the end of a reply that declares
  // no length.
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "User-Agent: {}\r\nConnection: close\r\n",
      request_path, url->host, image->size(), kUpdateUserAgent);
  if (!token.empty()) head += fmt::format("{}: {}\r\n", transport::kDeviceTokenHeader, token);
  head += "\r\n";
  const RawWriteFunc write = [&c](std::string_view b) { return c.Write(b); };
  if (auto st = WriteAllRaw(write, head); !st) {
    return Fail(token.empty() ? st.error()
                              : Error(std::make_shared<RedactedFirmwareDeviceTokenError>(st.error(), token)));
  }
  // Lets the device take in the head before image data arrives; a cancelled pause is still free of
  // the sentinel.
  if (auto st = clock->Sleep(ctx, kRawHeadPause); !st) return Fail(st.error());

  // The device acknowledges nothing on this route; the pauses pace it.
  RawFirmwareBodyWriter body(write, {}, kRawWritePause, *clock, ctx);
  // The image goes out in paced pieces, and a failure at any of them may leave a partial write
  // behind, even when the count is 0.
  if (auto [n, err] = body.Write(*image); err) {
    return Fail(WiFiUploadSentinelWrap(ErrFirmwareUploadMayHaveWritten(), *err));
  }
  auto reply = WiFiUploadReadRawReply(c);
  if (!reply) return Fail(WiFiUploadSentinelWrap(ErrFirmwareUploadMayHaveWritten(), reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return Ok();
  Error status_error(
      std::make_shared<FirmwareDeviceHTTPError>("POST /update/firmware.raw", reply->status, reply->body));
  if (reply->status == 401 || reply->status == 403) return Fail(status_error);
  return Fail(WiFiUploadSentinelWrap(ErrFirmwareUploadMayHaveWritten(), status_error));
}

}  // namespace glowdeck::firmwareupdate
