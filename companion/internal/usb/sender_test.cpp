// The session's steps against an in-memory port whose reads follow a script,
// so line framing, buffer bounds and error handling are exact and fast.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "errcode/errcode.hpp"
#include "usb/sender.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;

// Reads hand out the scripted chunks in order (a chunk is bytes or an
// error); with the script used up, a read waits its timeout and returns no
// bytes. Writes are recorded.
class ScriptedPort final : public SerialPort {
 public:
  using Step = std::variant<std::string, Error>;
  // The script is consumed front to back across reads. The default empty one gives a port that
  // stays silent, which is enough for tests that look at writes or control lines.
  explicit ScriptedPort(std::deque<Step> script = {}) : script_(std::move(script)) {}

  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return Ok();
  }
  // Each call uses up at most one step, so the script decides where one read ends and the next
  // begins.
  Result<size_t> Read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    ++reads_;
    if (script_.empty()) {
      // The timeout is copied and the mutex released before sleeping, so another thread can query
      // or write to the port while a read is waiting.
      Duration wait = timeout_;
      lock.unlock();
      std::this_thread::sleep_for(wait);
      return size_t{0};
    }
    Step step = script_.front();
    script_.pop_front();
    // A scripted error is used up by the read that returns it. The following read goes on with the
    // next step, which lets a test place data behind a failure.
    if (auto* err = std::get_if<Error>(&step)) return Fail(*err);
    std::string& bytes = std::get<std::string>(step);
    size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    // What did not fit goes back to the front, so no byte is lost or reordered: a 3000-byte chunk
    // read through a 1024-byte buffer arrives as 1024, 1024 and 952 bytes.
    if (n < bytes.size()) script_.push_front(bytes.substr(n));
    return n;
  }
  Status ResetInputBuffer() override { return Ok(); }
  Status SetDTR(bool on) override {
    std::lock_guard lock(mu_);
    // Both control lines share one log, so a test can check the order of changes across DTR and
    // RTS.
    lines_.push_back(on ? "DTR+" : "DTR-");
    return Ok();
  }
  Status SetRTS(bool on) override {
    std::lock_guard lock(mu_);
    lines_.push_back(on ? "RTS+" : "RTS-");
    return Ok();
  }
  Status SetMode(const SerialMode&) override { return Ok(); }
  Status SetReadTimeout(Duration timeout) override {
    std::lock_guard lock(mu_);
    timeout_ = timeout;
    // The largest timeout requested so far is kept as well, because the last value alone would not
    // show whether an earlier read was allowed to wait longer.
    max_timeout_ = std::max(max_timeout_, timeout);
    return Ok();
  }
  Status SetWriteTimeout(Duration) override { return Ok(); }
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // The error is returned before any byte is recorded, so a failed write leaves written()
    // unchanged.
    if (write_error_) return Fail(*write_error_);
    // Takes at most write_limit_ bytes and reports the smaller count, as the Write contract
    // permits; the caller has to offer the rest again.
    size_t n = std::min(bytes.size(), write_limit_);
    written_.append(bytes.substr(0, n));
    return n;
  }

  void set_write_limit(size_t n) { write_limit_ = n; }
  void set_write_error(Error e) { write_error_ = std::move(e); }
  std::string written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  Duration max_timeout() {
    std::lock_guard lock(mu_);
    return max_timeout_;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::deque<Step> script_;
  // Applies until SetReadTimeout is called, so that reads on a used-up script pause briefly
  // instead of spinning.
  Duration timeout_ = 10ms;
  Duration max_timeout_{};
  std::string written_;
  std::vector<std::string> lines_;
  // SIZE_MAX amounts to no limit: a write is taken whole until a test lowers this.
  size_t write_limit_ = SIZE_MAX;
  std::optional<Error> write_error_;
  int closes_ = 0;
  int reads_ = 0;
};

std::shared_ptr<ScriptedPort> Script(std::deque<ScriptedPort::Step> steps) {
  return std::make_shared<ScriptedPort>(std::move(steps));
}

// Every line the reader passes on until the deadline, and the carry left.
struct Collected {
  std::vector<std::string> lines;
  std::string carry;
};
// The handler returns false for each line, meaning no match, so the reader goes on to its deadline
// and a test using this takes about the full timeout. The stop flag is false too, so scripted read
// errors are passed over.
Collected CollectLines(const SerialPortPtr& port, Duration timeout, std::string carry = "") {
  Collected c;
  c.carry = std::move(carry);
  auto r = ReadPortLinesUntil(port, timeout, &c.carry, false, [&](std::string_view line) {
    c.lines.emplace_back(line);
    return false;
  });
  EXPECT_TRUE(r);
  return c;
}

TEST(LineReader, JoinsPiecesTrimsLinesAndOffersTheTailAtTheDeadline) {
  // The chunk borders split the first object after its colon and the last one after its key, so
  // neither is complete in a single read. The carriage return and the blanks around the second
  // object have to be trimmed off.
  auto port = Script({std::string("{\"a\":"), std::string("1}\r\n\r\n  {\"b\":2}  \n{\"c\""), std::string(":3}")});
  Collected c = CollectLines(port, 150ms);
  // The empty line is passed on too; the unfinished tail comes last and
  // stays in the carry.
  EXPECT_EQ((std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}", "{\"c\":3}"}), c.lines);
  EXPECT_EQ("{\"c\":3}", c.carry);
  // Reads never wait longer than 80 ms, so deadlines are noticed promptly.
  EXPECT_LE(port->max_timeout(), 80ms);
}

TEST(LineReader, HelloWithoutItsLineFeedIsTakenAtTheDeadline) {
  // Without a line feed the text never becomes a finished line, so it can match only as the tail
  // offered when the 100 ms run out.
  auto port = Script({std::string("{\"kind\":\"hello\",\"deviceId\":\"gd-7\"}")});
  std::string carry;
  HelloRead read = ReadHelloFromPort(port, 100ms, &carry);
  ASSERT_TRUE(read.found);
  EXPECT_EQ("gd-7", read.hello.DeviceID);
}

TEST(LineReader, CarryContinuesAnUnfinishedLine) {
  auto port = Script({std::string("\"v\":2}\n")});
  // The carry brings the opening brace and the port the remainder, so the first line is the two
  // joined: {"v":2}.
  Collected c = CollectLines(port, 100ms, "{");
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ("{\"v\":2}", c.lines.front());
}

TEST(LineReader, KeepsOnlyTheNewest2048BytesOfAnUnfinishedLine) {
  // The head is 56 bytes and the body is padded to 3000. With the newest 2048 kept, the first 952
  // bytes are dropped, and the whole head is among them.
  std::string head = "{\"kind\":\"hello\",\"board\":\"esp8266-smalltv-st7789\",\"pad\":\"";
  std::string body = head + std::string(3000 - head.size(), 'x');
  auto port = Script({body});
  Collected c = CollectLines(port, 100ms);
  EXPECT_EQ(2048u, c.carry.size());
  EXPECT_EQ(body.substr(body.size() - 2048), c.carry);

  // A hello whose beginning was pushed out is not a hello any more.
  auto hello_port = Script({body + "\"}\n"});
  // This line is closed and ended properly, but at 3002 bytes before its line feed it exceeds the
  // limit, so its opening brace and kind do not survive to be parsed.
  HelloRead read = ReadHelloFromPort(hello_port, 100ms, nullptr);
  EXPECT_FALSE(read.found);
}

// With a carry a read takes what is there in one piece: a hello of about
// 1 KiB is one read, a line is still passed on whatever follows it in the
// same read, and the bytes after a match wait in the carry.
TEST(LineReader, CarriedReadsTakeAWholeHelloAtOnce) {
  std::string hello = "{\"kind\":\"hello\",\"deviceId\":\"gd-7\",\"pad\":\"" + std::string(900, 'p') + "\"}";
  // The hello is 943 bytes and this remainder 3017, so with the line feed between them the port
  // has 3961 bytes ready. One recorded read is possible only if the reader's buffer holds them
  // all, since ScriptedPort keeps back what does not fit.
  const std::string after = "{\"kind\":\"event\"}\n" + std::string(3000, 'n');
  auto port = Script({hello + "\n" + after});
  std::string carry;
  HelloRead read = ReadHelloFromPort(port, 100ms, &carry);
  ASSERT_TRUE(read.found);
  EXPECT_EQ("gd-7", read.hello.DeviceID);
  EXPECT_EQ(1, port->reads());
  // The complete event line is left unhandled for the next reader, and the 3000-byte tail is not
  // cut to 2048: bytes behind a match are kept whole.
  EXPECT_EQ(after, carry);
}

TEST(LineReader, ReadErrorsEndTheWaitOnlyWhenAsked) {
  const Error broken = NewError("read /dev/ttyACM0: input/output error");
  {
    // The stop flag is true here, so the scripted error ends the call at once and the line queued
    // behind it is never read.
    auto port = Script({broken, std::string("{\"late\":1}\n")});
    std::vector<std::string> seen;
    auto r = ReadPortLinesUntil(port, 200ms, nullptr, true, [&](std::string_view l) {
      seen.emplace_back(l);
      return false;
    });
    ASSERT_FALSE(r);
    // The port's error must still be recognisable in what comes back, so that callers can tell one
    // failure from another.
    EXPECT_TRUE(Is(r.error(), broken));
    EXPECT_TRUE(seen.empty());
  }
  {
    // The same script without the stop flag: the error is skipped, reading continues and the late
    // line is delivered.
    auto port = Script({broken, std::string("{\"late\":1}\n")});
    Collected c = CollectLines(port, 150ms);
    ASSERT_FALSE(c.lines.empty());
    EXPECT_EQ("{\"late\":1}", c.lines.front());
  }
}

// A port error that says it is a timeout.
class TimeoutNode final : public ErrorNode, public TimeoutReport {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

TEST(LineReader, NoDataReads) {
  // No error at all counts as no data, as do end of input, bare or wrapped, and an error that
  // reports itself as a timeout. A plain input/output error does not, so it can end a wait.
  EXPECT_TRUE(IsNoDataRead(std::nullopt));
  EXPECT_TRUE(IsNoDataRead(ErrEndOfInput()));
  EXPECT_TRUE(IsNoDataRead(Wrap("read", ErrEndOfInput())));
  EXPECT_TRUE(IsNoDataRead(Error(std::make_shared<TimeoutNode>())));
  EXPECT_FALSE(IsNoDataRead(NewError("input/output error")));

  // No-data errors do not end a hello wait even with the stop flag.
  auto port = Script({ErrEndOfInput(), Error(std::make_shared<TimeoutNode>()),
                      std::string("{\"kind\":\"hello\",\"deviceId\":\"a\"}\n")});
  // Both no-data errors come before the hello, so finding it shows that the wait went on past
  // them; neither is left behind in err.
  HelloRead read = ReadHelloFromPort(port, 300ms, nullptr);
  EXPECT_TRUE(read.found);
  EXPECT_FALSE(read.err);
}

TEST(HelloLine, WhatCountsAsAHello) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> device_id;  // nullopt: not a hello
  };
  // Two ways of matching show in these rows. An object alone on its line is parsed as JSON, so
  // blanks after the colons are accepted; with noise in front, the hello is located by its exact
  // text {"kind":"hello", and a blank inside that text makes the line fail.
  const Case cases[] = {
      {"plain", R"({"kind":"hello","deviceId":"gd-1"})", "gd-1"},
      {"noise in front on the same line", "\x01\xfe ets Jan  8 2013 {\"kind\":\"hello\",\"deviceId\":\"gd-1\"}", "gd-1"},
      {"two hellos: the later wins", R"({"kind":"hello","deviceId":"a"} {"kind":"hello","deviceId":"b"})", "b"},
      {"blanks after the colons, alone on its line", R"(  { "kind": "hello", "deviceId": "gd-2" }  )", "gd-2"},
      {"kind normalised", R"({"kind":" HELLO ","deviceId":"gd-3"})", "gd-3"},
      {"empty object", "{}", std::nullopt},
      {"another kind", R"({"kind":"health","deviceId":"gd-1"})", std::nullopt},
      {"noise without the exact marker", R"(boot {"kind": "hello"})", std::nullopt},
      {"not closed", R"({"kind":"hello","deviceId":"gd-1")", std::nullopt},
      {"not JSON", R"({"kind":"hello",deviceId})", std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto hello = ParseDeviceHelloLine(c.line);
    if (!c.device_id) {
      EXPECT_FALSE(hello) << c.name;
      continue;
    }
    ASSERT_TRUE(hello) << c.name;
    // Holds for the " HELLO " row as well, so Kind is stored trimmed and in lower case and callers
    // can compare it directly.
    EXPECT_EQ("hello", hello->Kind) << c.name;
    EXPECT_EQ(*c.device_id, hello->DeviceID) << c.name;
  }
}

TEST(HelloLine, LegacyCableHello) {
  // Builds a hello from the three fields the rows below vary: board, device id and active
  // transport.
  auto legacy = [](std::string board, std::string id, std::string active) {
    protocol::DeviceHello h;
    h.Kind = "hello";
    h.Board = std::move(board);
    h.DeviceID = std::move(id);
    h.Capabilities.Transport.Active = std::move(active);
    return IsLegacyCableHello(h);
  };
  // All three conditions must hold together: a known board, a blank device id and usb as the
  // active transport. Letter case and surrounding blanks do not matter, and each of the last three
  // rows breaks exactly one condition.
  EXPECT_TRUE(legacy("esp8266-smalltv-st7789", "", "usb"));
  EXPECT_TRUE(legacy(" ESP32-LilyGo-T-Display-S3 ", "  ", "USB"));
  EXPECT_FALSE(legacy("esp8266-smalltv-st7789", "gd-1", "usb"));
  EXPECT_FALSE(legacy("esp8266-smalltv-st7789", "", "wifi"));
  EXPECT_FALSE(legacy("arduino-uno", "", "usb"));
}

TEST(TransportErrorText, PartsAppearOnlyWhenPresent) {
  struct Case {
    std::string op, path;
    std::optional<Error> cause;
    std::string want;
  };
  // The operation adds its parentheses, the path its " path=" and the cause its colon, so an
  // absent part leaves no stray punctuation. The first row also shows the path being trimmed.
  const Case cases[] = {
      {"send-line", " /dev/ttyACM0 ", NewError("serial write timeout"),
       "transport/serial-write (send-line) path=/dev/ttyACM0: serial write timeout"},
      {"", "", std::nullopt, "transport/serial-write"},
      {"", "/dev/ttyACM0", std::nullopt, "transport/serial-write path=/dev/ttyACM0"},
      {"send-line", "", NewError("boom"), "transport/serial-write (send-line): boom"},
  };
  for (const Case& c : cases) {
    TransportError e(errcode::kTransportSerialWrite, c.op, c.path, c.cause, "");
    EXPECT_EQ(c.want, e.Message());
  }
}

TEST(TransportErrorText, CodeRecoveryAndCauseThroughWrapping) {
  const Error cause = NewError("serial write timeout");
  // The transport error sits one level below "send frame", so every lookup that follows has to
  // walk the chain rather than inspect the outermost error.
  Error e = Wrap("send frame", WrapTransportError(errcode::kTransportSerialWrite, "send-line", "/dev/ttyACM0", cause,
                                                  "  Verify cable and power.  "));
  EXPECT_EQ("transport/serial-write", errcode::Of(e));
  EXPECT_EQ("Verify cable and power.", errcode::Recovery(e));
  EXPECT_TRUE(Is(e, cause));
  // As gives a typed pointer into the chain, which is how a caller gets at the path without
  // parsing the message.
  const TransportError* t = As<TransportError>(e);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ("/dev/ttyACM0", t->path());

  // A blank recovery falls back to the code's default sentence.
  Error blank = WrapTransportError(errcode::kTransportSerialWrite, "send-line", "", cause, " ");
  EXPECT_EQ(errcode::DefaultRecovery(errcode::kTransportSerialWrite), errcode::Recovery(blank));
  EXPECT_FALSE(errcode::Recovery(blank).empty());
}

TEST(WriteWithTimeout, WritesEveryByteOrFails) {
  // A missing port is reported as an error, so callers need no null check before writing.
  EXPECT_EQ("serial port is nil", WriteWithTimeout(nullptr, "x", 1s).error().Message());

  auto port = Script({});
  port->set_write_limit(3);  // the driver takes three bytes per call
  // The eight bytes go out as 3, 3 and 2. Comparing the recorded text shows that each retry starts
  // where the last one stopped.
  ASSERT_TRUE(WriteWithTimeout(port, "{\"v\":2}\n", 1s));
  EXPECT_EQ("{\"v\":2}\n", port->written());
  ASSERT_TRUE(WriteWithTimeout(port, "abc", Duration::zero()));  // direct write

  auto stuck = Script({});
  // A write that returns zero without an error makes no progress. It has to become "short write",
  // otherwise the loop over the remaining bytes would not end.
  stuck->set_write_limit(0);  // accepts nothing and reports nothing
  auto st = WriteWithTimeout(stuck, "abc", 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ("short write", st.error().Message());
}

// A port whose Close fails, or finds more unsent output than its limit
// lets it wait for.
class ClosingPort final : public SerialPort {
 public:
  ClosingPort(std::optional<Error> err, Duration unsent) : err_(std::move(err)), unsent_(unsent) {}
  Status Close() override {
    // The unsent output is checked first, so a port with both problems reports the timeout. No
    // time really passes; the two durations are merely compared.
    if (unsent_ > limit_) return Fail(NewTimeoutError("output discarded"));
    if (err_) return Fail(*err_);
    return Ok();
  }
  Status SetWriteTimeout(Duration t) override {
    limit_ = t;
    return Ok();
  }
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Status ResetInputBuffer() override { return Ok(); }
  Status SetDTR(bool) override { return Ok(); }
  Status SetMode(const SerialMode&) override { return Ok(); }
  Status SetRTS(bool) override { return Ok(); }
  Status SetReadTimeout(Duration) override { return Ok(); }
  Result<size_t> Write(std::string_view b) override { return b.size(); }

 private:
  std::optional<Error> err_;
  Duration unsent_;  // how long the device would take to read what is queued
  // Starts negative so that even 0 ms of unsent output exceeds it. The "clean" row therefore
  // passes only if a write timeout is set on the port before Close is called.
  Duration limit_{-1};
};

TEST(ClosePortBestEffort, ReportsFailuresAndGivesUpAfterItsLimit) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    Duration unsent;
    std::string want;  // "" for success
    std::string recovery;
  };
  // A close that fails and one that runs out of time share an error code but differ in operation
  // name and recovery sentence. In the last row 600 ms of output stands against the 200 ms limit.
  const Case cases[] = {
      {"clean", std::nullopt, 0ms, "", ""},
      {"fails", NewError("close: bad file descriptor"), 0ms,
       "transport/serial-close-timeout (close-port) path=/dev/ttyACM0: close: bad file descriptor",
       "Retry; if close keeps failing restart the daemon to reset serial state."},
      {"output not taken in time", std::nullopt, 600ms,
       "transport/serial-close-timeout (close-port-timeout) path=/dev/ttyACM0: serial close timeout",
       "Retry; if close keeps timing out restart the daemon to reset serial state."},
  };
  for (const Case& c : cases) {
    auto port = std::make_shared<ClosingPort>(c.err, c.unsent);
    // A limit of zero means the usual 200 ms.
    auto st = ClosePortBestEffort(port, " /dev/ttyACM0", Duration::zero());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(c.want, st.error().Message()) << c.name;
    EXPECT_EQ(c.recovery, errcode::Recovery(st.error())) << c.name;
  }
  // Closing no port is a success, so cleanup paths can call this unconditionally.
  EXPECT_TRUE(ClosePortBestEffort(nullptr, "/dev/ttyACM0", 1s));
}

TEST(ControlLines, ResetPulseHoldsRTSWithDTRLow) {
  auto port = Script({});
  std::vector<Duration> pauses;
  // The pause is passed in as a callback, which records the requested 100 ms instead of sleeping.
  ResetBoard(port, [&](Duration d) { pauses.push_back(d); });
  EXPECT_EQ((std::vector<std::string>{"DTR-", "RTS+", "RTS-"}), port->lines());
  EXPECT_EQ(std::vector<Duration>{100ms}, pauses);
  SetControlLinesLow(nullptr);  // no port: nothing to do
}

TEST(SenderConfig, UnsetValuesTakeTheirDefaults) {
  auto s = NewSender();
  EXPECT_EQ(50ms, s->options().settle);
  EXPECT_EQ(30s, s->options().hello_window);
  EXPECT_EQ(2s, s->options().write_timeout);
  EXPECT_EQ(2s, s->options().silent_reset_after);
  EXPECT_EQ(2s, s->request_retry_step());
  EXPECT_EQ("", s->OpenPath());
  EXPECT_EQ("", s->CablePath());

  // The durations are settle, hello window, write timeout and silent reset, in that order. A
  // negative value restores the default for the first three, but for the silent reset it gives
  // zero instead of the usual 2 s.
  auto never = NewSenderWithConfig(nullptr, nullptr, -1ms, -1s, -1s, -1s);
  EXPECT_EQ(50ms, never->options().settle);
  EXPECT_EQ(30s, never->options().hello_window);
  EXPECT_EQ(2s, never->options().write_timeout);
  EXPECT_EQ(Duration::zero(), never->options().silent_reset_after);

  auto custom = NewSenderWithConfig(nullptr, nullptr, 5ms, 3s, 400ms, 700ms);
  EXPECT_EQ(5ms, custom->options().settle);
  EXPECT_EQ(3s, custom->options().hello_window);
  EXPECT_EQ(400ms, custom->options().write_timeout);
  EXPECT_EQ(700ms, custom->options().silent_reset_after);
}

TEST(SenderLines, LineEndingIsAddedOnce) {
  // Even an empty line becomes a single line feed, and text that already ends in one is left
  // alone, so a receiver sees no extra blank line.
  EXPECT_EQ("\n", WithLineEnding(""));
  EXPECT_EQ("{\"v\":1}\n", WithLineEnding("{\"v\":1}"));
  EXPECT_EQ("{\"v\":1}\n", WithLineEnding("{\"v\":1}\n"));
}

TEST(SenderLines, OpenModeIs115200WithLinesLow) {
  SerialMode m = OpenMode();
  EXPECT_EQ(115200, m.baud_rate);
  // Zero stands for the default of 8 data bits, which the port fills in when the mode is applied.
  EXPECT_EQ(0, m.data_bits);
  EXPECT_EQ(std::optional<bool>(false), m.initial_dtr);
  EXPECT_EQ(std::optional<bool>(false), m.initial_rts);
  EXPECT_EQ(1, BlankCapabilities().NegotiatedProtocolVersion);
  EXPECT_FALSE(BlankCapabilities().Known);
}

// Counts opens and hands out scripted ports.
class CountingOpener final : public PortOpener {
 public:
  std::function<SerialPortPtr()> make = [] { return Script({}); };
  Result<SerialPortPtr> Open(const std::string& path, const SerialMode&) override {
    std::lock_guard lock(mu_);
    // The path is noted before the failure check, so opened counts attempts, including the ones
    // that fail.
    opened.push_back(path);
    if (fail) return Fail(*fail);
    last = make();
    return last;
  }
  std::mutex mu_;
  std::vector<std::string> opened;
  std::optional<Error> fail;
  SerialPortPtr last;
};

TEST(SenderOpen, ReusesTheOpenPathAndReopensOnAnotherOne) {
  auto opener = std::make_shared<CountingOpener>();
  // The callback returns at once, so pauses made through it cost the test no time.
  auto s = NewSenderWithConfig(opener, [](Duration) {}, 0ns, 0ns, 0ns, 0ns);
  ASSERT_TRUE(s->Send("/dev/ttyACM0", "a\n"));
  ASSERT_TRUE(s->Send("/dev/ttyACM0", "b\n"));
  // Two sends but one recorded open: the second one reused the port.
  EXPECT_EQ(std::vector<std::string>{"/dev/ttyACM0"}, opener->opened);
  auto first = std::static_pointer_cast<ScriptedPort>(opener->last);
  // Opening sets both lines low once more after the open.
  EXPECT_EQ((std::vector<std::string>{"DTR-", "RTS-"}), first->lines());
  EXPECT_EQ("a\nb\n", first->written());

  // A different path cannot use the open port, so a second open follows and both path getters move
  // to the new device.
  ASSERT_TRUE(s->Send("/dev/ttyACM1", "c\n"));
  EXPECT_EQ((std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}), opener->opened);
  EXPECT_EQ("/dev/ttyACM1", s->OpenPath());
  EXPECT_EQ("/dev/ttyACM1", s->CablePath());
}

TEST(SenderOpen, OpenFailureIsATransportErrorAndLeavesNothingOpen) {
  auto opener = std::make_shared<CountingOpener>();
  opener->fail = NewError("open /dev/ttyACM0: device or resource busy");
  auto s = NewSenderWithConfig(opener, [](Duration) {}, 0ns, 0ns, 0ns, 0ns);
  auto st = s->Send("/dev/ttyACM0", "x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-open (open-port) path=/dev/ttyACM0: open /dev/ttyACM0: device or resource busy",
            st.error().Message());
  EXPECT_EQ("Release serial lock (`lsof <port>`), reconnect device, and retry.", errcode::Recovery(st.error()));
  // A failed open must not leave its path behind, or a later send could take the port for open.
  // CablePath stays empty too, since no open has succeeded yet.
  EXPECT_EQ("", s->OpenPath());
  EXPECT_EQ("", s->CablePath());

  // A capabilities query has to open the port as well and passes the same error on, rather than
  // answering with blank capabilities.
  auto caps = s->DeviceCapabilities("/dev/ttyACM0");
  ASSERT_FALSE(caps);
  EXPECT_EQ("transport/serial-open", errcode::Of(caps.error()));
}

TEST(SenderOpen, WriteFailureClosesSoTheNextSendReopens) {
  auto opener = std::make_shared<CountingOpener>();
  auto s = NewSenderWithConfig(opener, [](Duration) {}, 0ns, 0ns, 0ns, 0ns);
  ASSERT_TRUE(s->Send("/dev/ttyACM0", "a\n"));
  // The error is planted on the port already in use, so the next send fails while writing, not
  // while opening.
  std::static_pointer_cast<ScriptedPort>(opener->last)->set_write_error(NewError("write: input/output error"));
  auto st = s->Send("/dev/ttyACM0", "b\n");
  ASSERT_FALSE(st);
  EXPECT_EQ("transport/serial-write (send-line) path=/dev/ttyACM0: write: input/output error", st.error().Message());
  EXPECT_EQ("", s->OpenPath());
  EXPECT_EQ("/dev/ttyACM0", s->CablePath());  // never cleared
  ASSERT_TRUE(s->Send("/dev/ttyACM0", "c\n"));
  // One open for the first send and one for the send after the failure. The new port comes fresh
  // from make and carries no write error.
  EXPECT_EQ(2u, opener->opened.size());
}

TEST(SenderHello, ExpiredContextTouchesNoPort) {
  auto opener = std::make_shared<CountingOpener>();
  auto s = NewSenderWithConfig(opener, [](Duration) {}, 0ns, 0ns, 0ns, 0ns);
  // A negative timeout puts the deadline in the past, so the context has expired before the call
  // begins.
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1ms);
  auto hello = s->DeviceHelloContext(ctx, "/dev/ttyACM0");
  ASSERT_FALSE(hello);
  EXPECT_TRUE(Is(hello.error(), DeadlineExceeded()));
  auto [cctx, ccancel] = WithCancel(Context::Background());
  ccancel();
  hello = s->DeviceHelloContext(cctx, "/dev/ttyACM0");
  ASSERT_FALSE(hello);
  // Cancellation and an expired deadline remain distinguishable to the caller.
  EXPECT_TRUE(Is(hello.error(), ContextCanceled()));
  EXPECT_TRUE(opener->opened.empty());
  cancel();
}

}  // namespace
}  // namespace glowdeck::usb
