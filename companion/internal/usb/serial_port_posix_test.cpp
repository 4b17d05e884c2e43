/*
 * Exercises the POSIX serial port against real pseudo-terminals, port listing against an imitation
 * /sys tree, and an opener that was never configured. In the port tests, Pty owns the master end
 * and plays the device, while the code under test opens the slave path and sees an ordinary
 * terminal. Bytes go in with Put and come out with Take, and Unplug imitates a pulled cable. Tests
 * that fill the queue run the blocking write in a second thread or give it a deadline. Exact error
 * texts are checked, so rewording a message breaks tests here.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakes/temp_dir.hpp"
#include "usb/sender.hpp"
#include "usb/serial_port.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;

// A bare pseudo-terminal pair; the test plays the device on the master.
class Pty {
 public:
  Pty() {
    // Non-blocking, so a read in Take that finds nothing returns at once instead of holding the
    // test past its deadline.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(0, ::grantpt(master_));
    EXPECT_EQ(0, ::unlockpt(master_));
    char name[128];
    EXPECT_EQ(0, ::ptsname_r(master_, name, sizeof name));
    path_ = name;
    // Held open so the master never reads a hang-up between opens.
    keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode turns off echo, line buffering and newline translation, any of which would change
    // the bytes a test compares.
    termios t{};
    ::tcgetattr(keep_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(keep_, TCSANOW, &t);
  }
  ~Pty() { Unplug(); }

  const std::string& path() const { return path_; }
  // A short write fails the check too. ASSERT leaves only this function, so the calling test
  // carries on after a failure.
  void Put(std::string_view bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(master_, bytes.data(), bytes.size())); }
  // Everything the port wrote, waiting up to timeout for want bytes.
  std::string Take(size_t want, std::chrono::milliseconds timeout = 2s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Polls in 20 ms slices so the deadline is looked at again even when nothing arrives. On
    // timeout the bytes gathered so far are returned without a failure, and a single read may
    // bring more than want.
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Closing the master is what hangs up the slave side the port has open. Both fields go back to
  // -1, so the destructor's second call does nothing.
  void Unplug() {
    if (keep_ >= 0) ::close(keep_);
    if (master_ >= 0) ::close(master_);
    keep_ = master_ = -1;
  }

 private:
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
};

// Shared starting mode; tests that need another speed copy it and change baud_rate.
SerialMode Mode115200() {
  SerialMode m;
  m.baud_rate = 115200;
  m.initial_dtr = false;
  m.initial_rts = false;
  return m;
}

// Does a single read of at most 256 bytes. A timeout gives an empty string and a failure gives
// text starting with "error: ", so one string comparison tells the two apart. The timeout stays
// set on the port afterwards.
std::string ReadSome(SerialPort& port, Duration timeout) {
  EXPECT_TRUE(port.SetReadTimeout(timeout));
  uint8_t buf[256];
  auto n = port.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST(SerialPortPosix, OpenIsExclusiveUntilClosed) {
  Pty pty;
  auto first = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(first) << first.error().Message();
  auto second = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_FALSE(second);
  EXPECT_EQ("open " + pty.path() + ": device or resource busy", second.error().Message());

  // The first handle stays in scope, so it is Close and not destruction that has to release the
  // claim on the device.
  ASSERT_TRUE((*first)->Close());
  auto third = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE((*third)->Close());
}

TEST(SerialPortPosix, OpenFailuresNameThePath) {
  auto missing = OpenSerialPort("/dev/does-not-exist-cable", Mode115200());
  ASSERT_FALSE(missing);
  EXPECT_EQ("open /dev/does-not-exist-cable: no such file or directory", missing.error().Message());

  // /dev/null exists but is no terminal, so this failure comes from a terminal call; the message
  // still starts with "open" and the path.
  auto not_tty = OpenSerialPort("/dev/null", Mode115200());
  ASSERT_FALSE(not_tty);
  EXPECT_EQ("open /dev/null: inappropriate ioctl for device", not_tty.error().Message());
}

TEST(SerialPortPosix, ReadTimesOutWithNoBytesAndNoError) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(port);
  // An idle line is a normal result: zero bytes and no error. The same port must then still
  // deliver the next line.
  EXPECT_EQ("", ReadSome(**port, 30ms));
  pty.Put("hello\n");
  EXPECT_EQ("hello\n", ReadSome(**port, 1s));
}

TEST(SerialPortPosix, ResetInputBufferDropsWhatArrived) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(port);
  pty.Put("stale boot chatter\n");
  // A reset can only drop bytes that have already reached the port's input queue, so they get time
  // to arrive first.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*port)->ResetInputBuffer());
  EXPECT_EQ("", ReadSome(**port, 30ms));
  pty.Put("fresh\n");
  EXPECT_EQ("fresh\n", ReadSome(**port, 1s));
}

TEST(SerialPortPosix, WriteSendsEveryBytePastAFullQueue) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(port);
  // Far more than the pseudo-terminal queues; the write must wait for the
  // reader rather than stop short.
  std::string payload(300000, 'x');
  // Changes every 97th byte so that lost or reordered stretches show up in the comparison: offset
  // 0 gets 'a', 97 gets 't' (97 % 26 = 19) and 194 gets 'm' (194 % 26 = 12).
  for (size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  // The write needs its own thread because it cannot finish until Take below empties the queue.
  // Calling get() before Take would wait on a queue nobody drains.
  auto writer = std::async(std::launch::async, [&] { return (*port)->Write(payload); });
  std::string got = pty.Take(payload.size(), 10s);
  auto n = writer.get();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(payload.size(), *n);
  EXPECT_EQ(payload, got);
}

TEST(SerialPortPosix, CloseEndsAWriteBlockedOnAFullQueue) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(port);
  std::string payload(1 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] { return (*port)->Write(payload); });
  ASSERT_EQ(std::future_status::timeout, writer.wait_for(200ms));  // blocked: nobody reads
  ASSERT_TRUE((*port)->Close());
  // The bounded wait turns a write that Close failed to wake into a failed check; get() alone
  // would block without a message.
  ASSERT_EQ(std::future_status::ready, writer.wait_for(2s));
  auto n = writer.get();
  ASSERT_FALSE(n);
  // Part of the payload was already queued, yet the result is an error and not a partial count.
  EXPECT_EQ("serial port is closed", n.error().Message());
  // Every call after the close fails the same way without touching a
  // descriptor.
  EXPECT_EQ("error: serial port is closed", ReadSome(**port, 10ms));
  EXPECT_FALSE((*port)->SetDTR(false));
}

TEST(SerialPortPosix, UnpluggedDeviceFailsReadsAndWrites) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(port);
  pty.Unplug();
  // A hang-up is an error, not an endless stream of empty reads.
  ASSERT_TRUE((*port)->SetReadTimeout(100ms));
  uint8_t buf[16];
  auto got = (*port)->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_EQ("read " + pty.path() + ": input/output error", got.error().Message());
  // Callers tell a vanished device from other failures through this predicate, so the read error
  // and the write error below must both satisfy it.
  EXPECT_TRUE(IsPortGoneError(got.error()));
  auto n = (*port)->Write("{}\n");
  ASSERT_FALSE(n);
  EXPECT_EQ("write " + pty.path() + ": input/output error", n.error().Message());
  EXPECT_TRUE(IsPortGoneError(n.error()));
  // Closing still succeeds after the device has gone.
  EXPECT_TRUE((*port)->Close());
}

// Linux lists one directory per thread of the process under /proc/self/task, so counting the
// entries counts the threads.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SerialPortPosix, TimedWriteToAStalledDeviceFailsAtItsDeadlineInTheCallersThread) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());
  ASSERT_TRUE(port);
  // Taken before the timed write, so a helper thread left behind by it would show as a higher
  // count.
  const size_t threads = ThreadCount();
  // Nobody reads: the queue fills and stays full.
  std::string payload(1 << 20, 'x');
  auto st = WriteWithTimeout(*port, payload, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ("serial write timeout", st.error().Message());
  // Nothing is left running that could touch the port later.
  EXPECT_EQ(threads, ThreadCount());

  // The port itself: what fits is taken, then nothing more within the
  // write timeout.
  ASSERT_TRUE((*port)->SetWriteTimeout(20ms));
  auto n = (*port)->Write(payload);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsTimeoutError(n.error())) << n.error().Message();
  // A stalled device is still present, so a timeout must not be taken for an unplugged port.
  EXPECT_FALSE(IsPortGoneError(n.error()));

  // The device reads again: the queued bytes drain and a write goes through.
  EXPECT_FALSE(pty.Take(payload.size(), 300ms).empty());
  // The earlier 20 ms limit would still apply to the port, so it is raised before the write that
  // has to succeed.
  ASSERT_TRUE((*port)->SetWriteTimeout(2s));
  EXPECT_TRUE(WriteWithTimeout(*port, "{}\n", 2s));
  // What the device has not read by then is discarded at the close.
  ASSERT_TRUE((*port)->SetWriteTimeout(20ms));
  (void)(*port)->Close();
  EXPECT_EQ(threads, ThreadCount());
}

TEST(SerialPortPosix, ModemLinesOnAPseudoTerminalReportNotATerminal) {
  Pty pty;
  auto port = OpenSerialPort(pty.path(), Mode115200());  // initial lines: ignored, not fatal
  ASSERT_TRUE(port);
  // A pseudo-terminal has no modem lines, so an explicit request fails, whereas the initial line
  // states in the mode did not stop the open.
  auto st = (*port)->SetRTS(true);
  ASSERT_FALSE(st);
  EXPECT_EQ("ioctl " + pty.path() + ": inappropriate ioctl for device", st.error().Message());
  SerialMode fast = Mode115200();
  fast.baud_rate = 230400;
  EXPECT_TRUE((*port)->SetMode(fast));
  // The speed must be one the port supports: 230400 is accepted, while 12345 is refused by number
  // and not rounded to a neighbour.
  fast.baud_rate = 12345;
  auto bad = (*port)->SetMode(fast);
  ASSERT_FALSE(bad);
  EXPECT_EQ("unsupported baud rate 12345", bad.error().Message());
}

// A /sys look-alike: a USB serial adapter, an on-board UART, a virtual
// console without a device.
class FakeSys {
 public:
  // The USB mark sits on an ancestor, not on the tty itself. The device link of ttyACM0 leads to
  // 1-1:1.0/ttyACM0, and only two levels up, at 1-1, does a subsystem link point to bus/usb.
  // Climbing from ttyS0 reaches bus/platform instead. tty1 gets no device link and must not be
  // listed.
  FakeSys() {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "bus/usb");
    fs::create_directories(root_ / "bus/platform");
    fs::create_directories(root_ / "class/tty");
    fs::path usb_dev = root_ / "devices/pci0000:00/usb1/1-1";
    fs::create_directories(usb_dev / "1-1:1.0/ttyACM0");
    fs::create_directory_symlink(root_ / "bus/usb", usb_dev / "subsystem");
    fs::path uart = root_ / "devices/platform/serial8250/tty/ttyS0";
    fs::create_directories(uart);
    fs::create_directory_symlink(root_ / "bus/platform", root_ / "devices/platform/subsystem");
    for (auto [name, target] : {std::pair{"ttyACM0", usb_dev / "1-1:1.0/ttyACM0"}, std::pair{"ttyS0", uart}}) {
      fs::create_directories(root_ / "class/tty" / name);
      fs::create_directory_symlink(target, root_ / "class/tty" / name / "device");
    }
    fs::create_directories(root_ / "class/tty/tty1");
  }
  std::string root() const { return root_.string(); }

 private:
  // Must stay declared before root_, which is initialised from it; members are built in
  // declaration order.
  glowdeck::testing::TempDir dir_{"cable-sys"};
  std::filesystem::path root_ = dir_.path();
};

TEST(SerialPortListing, FlagsUSBParentsAndAddsConfiguredPaths) {
  FakeSys sys;
  struct Case {
    const char* env;
    std::vector<std::pair<std::string, bool>> want;
  };
  // The second case covers the parsing rules: entries are split at colons, trimmed, and dropped
  // when empty. Configured paths count as USB, so ttyS0 turns from false to true without appearing
  // twice, and the result is sorted by name.
  const Case cases[] = {
      {nullptr, {{"/dev/ttyACM0", true}, {"/dev/ttyS0", false}}},
      {" /dev/pts/7 :/dev/pts/3::/dev/ttyS0",
       {{"/dev/pts/3", true}, {"/dev/pts/7", true}, {"/dev/ttyACM0", true}, {"/dev/ttyS0", true}}},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process, so each case sets or clears the variable
    // itself and does not inherit the previous one.
    if (c.env) {
      ::setenv("TALLYMETER_DISPLAY_SERIAL_PORTS", c.env, 1);
    } else {
      ::unsetenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
    }
    auto ports = ListSerialPorts(sys.root());
    ASSERT_TRUE(ports) << ports.error().Message();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& p : *ports) got.emplace_back(p.name, p.usb);
    EXPECT_EQ(c.want, got) << (c.env ? c.env : "(unset)");
  }
  ::unsetenv("TALLYMETER_DISPLAY_SERIAL_PORTS");
}

TEST(SerialPortListing, UnreadableTreeIsAnError) {
  // A missing tree must be reported and not pass for a machine without ports.
  auto ports = ListSerialPorts("/nonexistent-sys");
  ASSERT_FALSE(ports);
  EXPECT_EQ("open /nonexistent-sys/class/tty: no such file or directory", ports.error().Message());
}

TEST(SerialOpener, WithoutOpenFunctionFails) {
  // A default-built opener has nothing to call, and must answer with an error result.
  SerialOpener opener;
  auto port = opener.Open("/dev/ttyACM0", Mode115200());
  ASSERT_FALSE(port);
  EXPECT_EQ("serial opener is not configured", port.error().Message());
}

}  // namespace
}  // namespace glowdeck::usb
