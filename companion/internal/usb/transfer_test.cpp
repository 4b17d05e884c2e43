// Cable transfers against the simulated Glowdeck on a pseudo-terminal pair:
// what goes over the wire chunk by chunk, resends, refusals, silence and the
// abort that ends every failed transfer.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errcode/errcode.hpp"
#include "testing/glowdeck_sim/cable_requests.hpp"
#include "testing/glowdeck_sim/cable_sim.hpp"
#include "usb/transfer.hpp"
#include "usb/transport_error.hpp"

namespace glowdeck::usb {
namespace {

using namespace std::chrono_literals;
using sim::RequestScript;
using Action = sim::RequestScript::Action;
using nlohmann::json;

// The device id sent in the transfer requests. The wire tests also spell it out inside their
// expected JSON, so a change here has to be made in those literals too.
const char kTransferId[] = "gd-sim-0001";

// Ports that record the modes applied to them after the open.
class ModeRecorder final : public PortOpener {
 public:
  // A failed open is handed back as it is. The mode used for opening is not recorded, so an empty
  // bauds() means the speed was left alone after the open, not that no port was opened.
  Result<SerialPortPtr> Open(const std::string& path, const SerialMode& mode) override {
    auto port = DefaultOpener()->Open(path, mode);
    if (!port) return port;
    return SerialPortPtr(std::make_shared<Port>(std::move(*port), this));
  }
  std::vector<int> bauds() const {
    std::lock_guard lock(mu_);
    return bauds_;
  }

 private:
  // Passes each call on to the real port and adds a record in SetMode. The recorder is held as a
  // bare pointer, so it has to outlive the ports it has opened; the fixture declares recorder_
  // before sender_, which destroys the sender first.
  class Port final : public SerialPort {
   public:
    Port(SerialPortPtr inner, ModeRecorder* owner) : inner_(std::move(inner)), owner_(owner) {}
    Status Close() override { return inner_->Close(); }
    Result<size_t> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
    Status ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
    Status SetDTR(bool on) override { return inner_->SetDTR(on); }
    Status SetRTS(bool on) override { return inner_->SetRTS(on); }
    Status SetReadTimeout(Duration t) override { return inner_->SetReadTimeout(t); }
    Status SetWriteTimeout(Duration t) override { return inner_->SetWriteTimeout(t); }
    Result<size_t> Write(std::string_view b) override { return inner_->Write(b); }
    // Records the requested speed before the real port answers, so a change that the port refuses
    // would show up as well. The lock is released before the inner call, so bauds() never waits on
    // serial work.
    Status SetMode(const SerialMode& mode) override {
      {
        std::lock_guard lock(owner_->mu_);
        owner_->bauds_.push_back(mode.baud_rate);
      }
      return inner_->SetMode(mode);
    }

   private:
    SerialPortPtr inner_;
    ModeRecorder* owner_;
  };

  mutable std::mutex mu_;
  std::vector<int> bauds_;
};

// Repeatable bytes in which chunks differ from each other. i * 7 alone repeats after 256 bytes,
// which would make 1024-byte chunks identical and hide a swapped or repeated one; the i / 251 term
// shifts the pattern, so byte 256 is 1 where byte 0 is 0.
std::string Payload(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Drives a sender of its own against a simulated display, then compares what the sender returned
// with what the display recorded. The helpers read the simulator's log, so resent chunks count
// once per arrival.
class TransferTest : public ::testing::Test {
 protected:
  // The display has to be running before the request handlers are installed on it, and the sender
  // is built last over the recording opener. The table of failures also calls this by hand to get
  // a fresh device for each case.
  void SetUp() override {
    auto s = sim::CableSim::Start();
    ASSERT_TRUE(s) << s.error().Message();
    device_ = std::move(*s);
    requests_ = sim::CableRequests::Install(*device_);
    recorder_ = std::make_shared<ModeRecorder>();
    // A short window keeps the silent cases quick: a chunk is waited for
    // min(window, 2 s) and the pause before a resend is min(window, 300 ms).
    sender_ = NewSenderWithConfig(recorder_, nullptr, 0ns, 400ms, 0ns, -1ns);
  }

  // Sends in slow mode with an empty activate value, so tests that need the fast mode or another
  // sink call Transfer themselves.
  Status SendAsset(std::string_view payload, const std::string& dest = "themes/a.json",
                   const TransferProgress& progress = nullptr, const Context& ctx = Context::Background()) {
    return sender_->Transfer(ctx, device_->path(), kTransferId, requests_->token(), kSinkAsset, dest, "", payload, false,
                             progress);
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const auto& r : requests_->Requests()) ops.push_back(r.value("op", ""));
    return ops;
  }
  // A chunk that arrives without a number is listed as -1, so it breaks the comparison instead of
  // dropping out of the list.
  std::vector<int64_t> ChunkSeqs() const {
    std::vector<int64_t> seqs;
    for (const auto& r : requests_->Requests("transfer-chunk")) seqs.push_back(r.value("seq", int64_t{-1}));
    return seqs;
  }
  // The abort is written without waiting for a reply: wait for it to land.
  bool AbortArrived() const { return requests_->WaitForRequests("transfer-abort", 1, 2s); }

  std::unique_ptr<sim::CableSim> device_;
  std::shared_ptr<sim::CableRequests> requests_;
  std::shared_ptr<ModeRecorder> recorder_;
  std::unique_ptr<Sender> sender_;
};

TEST(TransferChecksums, KnownDigests) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", MD5Hex(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", MD5Hex("abc"));
  EXPECT_EQ("90015098", ChunkChecksum("abc"));
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The pair also covers a byte above 0x7f.
  EXPECT_EQ("d07d34ef", ChunkChecksum(std::string("\x00\xff", 2)));
}

// Two dots are refused only as a whole path element, so "a..b.json" passes, and a leading slash is
// allowed.
TEST(TransferChecksums, AssetDestinations) {
  for (const char* ok : {"themes/a.json", "/themes/a.json", "a", "themes/x.y/a..b.json"}) {
    EXPECT_TRUE(ValidAssetDestination(ok)) << ok;
  }
  // Most of these change when the path is cleaned, such as a doubled slash, a "." element or a
  // trailing slash. "../a.json" is already in clean form and is caught by the separate check for
  // "..".
  for (const char* bad : {"", "themes//a.json", "./a.json", "themes/a/", "themes/x/../a.json", "../a.json",
                          "../../etc/passwd", "/..", "themes/."}) {
    EXPECT_FALSE(ValidAssetDestination(bad)) << bad;
  }
}

// 300 bytes split into 128, 128 and 44, so the display sees a start, three chunks and a finish.
// The destination is passed with blanks around it and must arrive trimmed.
TEST_F(TransferTest, SlowAssetGoesOutInCheckedHexChunks) {
  const std::string payload = Payload(300);
  std::vector<std::pair<int64_t, int64_t>> progress;
  ASSERT_TRUE(SendAsset(payload, " themes/a.json ", [&](int64_t sent, int64_t total) {
    progress.emplace_back(sent, total);
  }));

  auto lines = device_->ReceivedLines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(R"({"kind":"request","op":"transfer-start","deviceId":"gd-sim-0001","token":")" + requests_->token() +
                R"(","sink":"asset","path":"themes/a.json","bytes":300,"hash":")" + MD5Hex(payload) + R"("})",
            lines[0]);
  for (int seq = 0; seq < 3; ++seq) {
    std::string chunk = payload.substr(seq * 128, 128);
    json got = json::parse(lines[1 + seq]);
    EXPECT_EQ(seq, got["seq"]);
    EXPECT_EQ(ChunkChecksum(chunk), got["checksum"]);
    // Hex takes two characters per byte: 256 for a full chunk and 88 for the last one of 44 bytes.
    EXPECT_EQ(chunk.size() * 2, got["data"].get<std::string>().size());
    EXPECT_FALSE(got.contains("b64"));
  }
  // Compared as raw text because parsing would hide the order of the keys. The digits are the
  // first eight payload bytes: 0, 7, 14, 21 and so on.
  const std::string first = R"({"kind":"request","op":"transfer-chunk","seq":0,"data":"00070e151c232a31)";
  EXPECT_EQ(first, lines[1].substr(0, first.size()));
  EXPECT_EQ(R"({"kind":"request","op":"transfer-finish"})", lines[4]);
  // Progress counts acknowledged payload bytes, not hex characters, and the last call reaches the
  // total.
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{128, 300}, {256, 300}, {300, 300}}), progress);

  EXPECT_EQ(payload, requests_->Files()["themes/a.json"]);
  EXPECT_EQ(115200, requests_->Transfers().back().line_baud);
  EXPECT_EQ(device_->path(), sender_->OpenPath()) << "an asset transfer keeps the port";
  EXPECT_TRUE(recorder_->bauds().empty());
}

// A payload that fills its chunks exactly must not be followed by an empty one: 128 bytes give
// chunk 0 alone, while 129 give 0 and 1. The fast cases repeat this around 1024.
TEST_F(TransferTest, ChunkBoundaries) {
  struct Case {
    size_t bytes;
    bool fast;
    std::vector<int64_t> seqs;
  };
  const Case cases[] = {{1, false, {0}},       {128, false, {0}},      {129, false, {0, 1}},
                        {1024, true, {0}},     {1025, true, {0, 1}},   {2048, true, {0, 1}}};
  for (const Case& c : cases) {
    // The simulator's log grows across the cases, so only chunks past this count belong to the
    // current one.
    auto before = requests_->Requests("transfer-chunk").size();
    const std::string payload = Payload(c.bytes);
    ASSERT_TRUE(sender_->Transfer(Context::Background(), device_->path(), kTransferId, requests_->token(), kSinkAsset,
                                  "a.bin", "", payload, c.fast, nullptr));
    auto chunks = requests_->Requests("transfer-chunk");
    std::vector<int64_t> seqs;
    for (size_t i = before; i < chunks.size(); ++i) seqs.push_back(chunks[i]["seq"]);
    EXPECT_EQ(c.seqs, seqs) << c.bytes;
    EXPECT_EQ(c.fast ? "base64" : "hex", requests_->Transfers().back().mode) << c.bytes;
    EXPECT_EQ(payload, requests_->Files()["a.bin"]) << c.bytes;
  }
  // A fast asset transfer keeps the line speed and announces none.
  EXPECT_TRUE(recorder_->bauds().empty());
  EXPECT_EQ(0, requests_->Transfers().back().baud);
}

// 2500 bytes go out as 1024, 1024 and 452. The start request announces the higher speed, the port
// changes to it once, and the port is closed at the end although the transfer succeeded.
TEST_F(TransferTest, FastFirmwareSwitchesSpeedAndClosesThePort) {
  const std::string image = Payload(2500);
  std::vector<int64_t> sent;
  ASSERT_TRUE(sender_->Transfer(Context::Background(), device_->path(), kTransferId, requests_->token(), kSinkFirmware, "",
                                "", image, true, [&](int64_t n, int64_t total) {
                                  EXPECT_EQ(2500, total);
                                  sent.push_back(n);
                                }));
  EXPECT_EQ(image, requests_->Firmware());
  auto start = requests_->Requests("transfer-start").at(0);
  EXPECT_EQ(230400, start["baud"]);
  EXPECT_FALSE(start.contains("path"));
  EXPECT_FALSE(start.contains("activate"));
  EXPECT_EQ((std::vector<int>{230400}), recorder_->bauds());
  EXPECT_EQ(230400, requests_->Transfers().back().line_baud) << "the switch came before the first chunk";
  EXPECT_EQ((std::vector<int64_t>{1024, 2048, 2500}), sent);
  auto chunk = requests_->Requests("transfer-chunk").at(0);
  // Base64 writes four characters for each group of three bytes, the last group padded: 1024 bytes
  // make 342 groups, hence 1368.
  EXPECT_EQ(1368u, chunk["b64"].get<std::string>().size());
  EXPECT_FALSE(chunk.contains("data"));
  EXPECT_EQ("", sender_->OpenPath()) << "the next open starts at 115200 again";
}

// The display stays silent once on chunk 1. The sender has to repeat that chunk under the same
// number, and the stored file must still hold its bytes once.
TEST_F(TransferTest, LostAcknowledgementResendsTheSameChunk) {
  requests_->AddScript("transfer-chunk", {.action = Action::kSilent, .times = 1, .seq = 1});
  const std::string payload = Payload(300);
  ASSERT_TRUE(SendAsset(payload));
  EXPECT_EQ((std::vector<int64_t>{0, 1, 1, 2}), ChunkSeqs());
  // A bare line feed went out before the resend.
  auto lines = device_->ReceivedLines();
  // Start, chunk 0, chunk 1, the bare line feed, chunk 1 again, chunk 2 and finish make seven
  // lines.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("", lines[3]);
  EXPECT_EQ(lines[2], lines[4]);
  EXPECT_EQ(payload, requests_->Files()["themes/a.json"]);
}

// A refusal of the start must not match the interrupted error, because callers repeat whole
// uploads on that one. The abort is still sent and no chunk goes out. The code arrives with blanks
// around it and is trimmed in the error text.
TEST_F(TransferTest, RefusedStartIsRejectedAndAborted) {
  requests_->AddScript("transfer-start", {.action = Action::kRefuse, .code = " storage-full ", .message = "no room"});
  auto st = SendAsset(Payload(10));
  ASSERT_FALSE(st);
  EXPECT_EQ("cable transfer rejected: storage-full", st.error().Message());
  EXPECT_TRUE(Is(st.error(), ErrCableTransferRejected()));
  EXPECT_FALSE(Is(st.error(), ErrCableTransferInterrupted()));
  EXPECT_TRUE(AbortArrived());
  EXPECT_EQ((std::vector<std::string>{"transfer-start", "transfer-abort"}), Ops());
  EXPECT_EQ("", sender_->OpenPath());
}

// Once the start is accepted, each failure here carries the interrupted prefix followed by its
// cause, even when that cause is itself a refusal.
TEST_F(TransferTest, FailuresPartWayAreInterruptedAndAborted) {
  struct Case {
    const char* name;
    std::string op;
    RequestScript script;
    std::string want;
    std::vector<int64_t> seqs;
  };
  // The number lists show the resend limit: a chunk that keeps failing goes out three times,
  // whether the display is silent, refuses it or acknowledges the wrong next number. The finish
  // cases list 0, 1, 2 because a failed finish does not send chunks again.
  const Case cases[] = {
      {"device stops answering", "transfer-chunk", {.action = Action::kSilent, .seq = 1},
       "cable transfer interrupted: Glowdeck did not acknowledge the Cable transfer", {0, 1, 1, 1}},
      {"chunk refused every time", "transfer-chunk",
       {.action = Action::kRefuse, .code = "checksum-mismatch", .message = "bad", .seq = 0},
       "cable transfer interrupted: cable transfer rejected: checksum-mismatch", {0, 0, 0}},
      {"wrong next", "transfer-chunk",
       {.action = Action::kReply, .lines = {R"({"kind":"transfer","status":"chunk","next":5})"}, .seq = 2},
       "cable transfer interrupted: cable transfer returned unexpected acknowledgement", {0, 1, 2, 2, 2}},
      {"finish does not match", "transfer-finish",
       {.action = Action::kReply, .lines = {R"({"kind":"transfer","status":"incomplete"})"}},
       "cable transfer interrupted: completion did not match the payload", {0, 1, 2}},
      {"finish refused", "transfer-finish", {.action = Action::kRefuse, .code = "hash-mismatch"},
       "cable transfer interrupted: cable transfer rejected: hash-mismatch", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    // gtest runs SetUp once per test, not per case. Without a new device the script, requests and
    // abort of the previous case would remain, and AbortArrived could be satisfied by the old
    // abort.
    SetUp();
    requests_->AddScript(c.op, c.script);
    auto st = SendAsset(Payload(300));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(c.want, st.error().Message()) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrCableTransferInterrupted())) << c.name;
    EXPECT_EQ(c.seqs, ChunkSeqs()) << c.name;
    EXPECT_TRUE(AbortArrived()) << c.name;
    EXPECT_EQ("", sender_->OpenPath()) << c.name;
    EXPECT_TRUE(requests_->Files().empty()) << c.name;
  }
}

// The callback cancels after chunk 0 is acknowledged, so the sender must stop before chunk 1. The
// abort still has to go out although the context has ended, and the context's error stays
// reachable under the interrupted one.
TEST_F(TransferTest, CancelBetweenChunksAborts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto st = SendAsset(Payload(300), "themes/a.json", [&](int64_t, int64_t) { cancel(); }, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ("cable transfer interrupted: context canceled", st.error().Message());
  EXPECT_TRUE(Is(st.error(), ContextCanceled()));
  EXPECT_EQ((std::vector<int64_t>{0}), ChunkSeqs());
  // The wait also steadies the line count taken next: an abort landing later would look like
  // output of the second call.
  EXPECT_TRUE(AbortArrived());

  // Ended before anything was written: the context's own error, nothing sent.
  auto before = device_->ReceivedLines().size();
  st = SendAsset(Payload(10), "themes/a.json", nullptr, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ("context canceled", st.error().Message());
  EXPECT_EQ(before, device_->ReceivedLines().size());
}

// The device disappears inside the progress callback, after the first acknowledgement, so the
// failure is met while writing the next chunk. The code, step and recovery sentence must still be
// found through the interrupted wrapper.
TEST_F(TransferTest, UnpluggedMidTransfer) {
  auto st = SendAsset(Payload(300), "themes/a.json", [&](int64_t, int64_t) { device_->Disconnect(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCableTransferInterrupted()));
  EXPECT_EQ("transport/serial-write", errcode::Of(st.error()));
  const auto* te = As<TransportError>(st.error());
  ASSERT_NE(nullptr, te);
  EXPECT_EQ("cable-transfer", te->op());
  EXPECT_EQ("Keep the selected Glowdeck connected by Cable and retry.", errcode::Recovery(st.error()));
  // Only the start of the text is compared, since the rest names the port path and the system's
  // reason, which vary between runs.
  EXPECT_EQ(0u, std::string(st.error().Message()).find("cable transfer interrupted: transport/serial-write "));
  EXPECT_EQ("", sender_->OpenPath());
}

// Arguments are checked before the port is opened, so a bad call leaves no open port and sends no
// bytes.
TEST_F(TransferTest, BadArgumentsWriteNothing) {
  struct Case {
    TransferSink sink;
    std::string id, token, dest, payload, want;
  };
  const std::string token = requests_->token();
  // Each case spoils one argument and keeps the others usable, so the message shows which check
  // stopped it. A device id of blanks counts as missing, and the firmware case has no destination
  // because that sink does not need one.
  const Case cases[] = {
      {"theme", kTransferId, token, "a", "x", R"(unsupported Cable transfer sink "theme")"},
      {"asset", " ", token, "a", "x", "cable transfer deviceId is required"},
      {"asset", kTransferId, "", "a", "x", "cable transfer pairing token is required"},
      {"asset", kTransferId, token, "themes//a.json", "x", "cable asset destination is invalid"},
      {"asset", kTransferId, token, "themes/x/../a.json", "x", "cable asset destination is invalid"},
      {"asset", kTransferId, token, "../a.json", "x", "cable asset destination is invalid"},
      {"asset", kTransferId, token, "", "x", "cable asset destination is invalid"},
      {"firmware", kTransferId, token, "", "", "cable transfer payload is empty"},
  };
  for (const Case& c : cases) {
    auto st = sender_->Transfer(Context::Background(), device_->path(), c.id, c.token, c.sink, c.dest, "",
                                c.payload, false, nullptr);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(c.want, st.error().Message());
  }
  EXPECT_EQ("", sender_->OpenPath());
  EXPECT_TRUE(device_->ReceivedBytes().empty());
}

// Preparation is a single start request without size or hash. The argument "live" travels as
// "theme", while "screensaver" keeps its name.
TEST_F(TransferTest, ThemePreparation) {
  ASSERT_TRUE(sender_->PrepareThemeInstall(Context::Background(), device_->path(), kTransferId, requests_->token(), "live"));
  EXPECT_EQ(R"({"kind":"request","op":"transfer-start","deviceId":"gd-sim-0001","token":")" + requests_->token() +
                R"(","sink":"prepare-theme","activate":"theme"})",
            device_->ReceivedLines().back());
  EXPECT_EQ("theme", requests_->Prepared());
  ASSERT_TRUE(
      sender_->PrepareThemeInstall(Context::Background(), device_->path(), kTransferId, requests_->token(), "screensaver"));
  EXPECT_EQ("screensaver", requests_->Prepared());
  EXPECT_EQ(device_->path(), sender_->OpenPath());

  // The wire name "theme" is not accepted as an argument, and the comparison is case-sensitive.
  for (const char* activate : {"theme", "Live", ""}) {
    auto st = sender_->PrepareThemeInstall(Context::Background(), device_->path(), kTransferId, "t", activate);
    ASSERT_FALSE(st);
    EXPECT_EQ("invalid Cable theme preparation", st.error().Message()) << activate;
  }

  // Failures close the port and send no abort.
  struct Case {
    RequestScript script;
    std::string want;
  };
  const Case cases[] = {
      {{.action = Action::kRefuse, .code = "not-paired"}, "cable transfer rejected: not-paired"},
      {{.action = Action::kSilent}, "Glowdeck did not acknowledge the Cable transfer"},
      {{.action = Action::kReply, .lines = {R"({"kind":"transfer","status":"ready"})"}},
       "cable transfer returned unexpected acknowledgement"},
  };
  for (const Case& c : cases) {
    // These cases share one device, so the previous script is removed before the next is added;
    // otherwise the old answer could still be in force.
    requests_->ClearScripts();
    requests_->AddScript("transfer-start", c.script);
    auto st = sender_->PrepareThemeInstall(Context::Background(), device_->path(), kTransferId, requests_->token(), "live");
    ASSERT_FALSE(st);
    EXPECT_EQ(c.want, st.error().Message());
    // No payload was announced, so there is nothing to interrupt: the cause comes back without
    // that prefix, though the port is still closed.
    EXPECT_FALSE(Is(st.error(), ErrCableTransferInterrupted()));
    EXPECT_EQ("", sender_->OpenPath());
  }
  EXPECT_TRUE(requests_->Requests("transfer-abort").empty());
}

// These calls go through the shared default sender, not the fixture's sender_. The asset transfer
// leaves its port open and the firmware transfer closes it, even in slow mode, where no speed is
// announced.
TEST_F(TransferTest, ModuleFunctionsUseTheDefaultSender) {
  const std::string payload = Payload(200);
  ASSERT_TRUE(TransferAsset(Context::Background(), device_->path(), kTransferId, requests_->token(), "themes/b.json", "theme",
                            payload));
  EXPECT_EQ(payload, requests_->Files()["themes/b.json"]);
  EXPECT_EQ("theme", requests_->Transfers().back().activate);
  EXPECT_EQ(device_->path(), DefaultSender().OpenPath());
  ASSERT_TRUE(TransferFirmware(Context::Background(), device_->path(), kTransferId, requests_->token(), payload, false,
                               nullptr));
  EXPECT_EQ(payload, requests_->Firmware());
  EXPECT_EQ(0, requests_->Transfers().back().baud);
  EXPECT_EQ("", DefaultSender().OpenPath());
  // The default sender outlives this test, so it is closed here rather than left tied to a
  // simulator that is about to go away.
  CloseDefaultSender();
}

}  // namespace
}  // namespace glowdeck::usb
