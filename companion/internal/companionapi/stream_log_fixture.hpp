// Test fixture: a display stream log (and its archive) written by the real
// log writer at times the test chooses, with frame lines made by the
// worker's own line builder.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "daemon/frame_send.hpp"
#include "protocol/frame.hpp"
#include "streamlog/writer.hpp"

namespace glowdeck::companionapi {

class StreamLogFixture {
 public:
  explicit StreamLogFixture(std::string path)
      : path_(std::move(path)), current_(path_, 0, [this] { return now_; }),
        archive_(path_ + ".1", 0, [this] { return now_; }) {}

  const std::string& path() const { return path_; }

  // Later lines are stamped t.
  StreamLogFixture& At(Time t) {
    now_ = t;
    return *this;
  }
  // Lines go to the archive from now on (or back to the current log).
  StreamLogFixture& InArchive(bool archive = true) {
    archive_mode_ = archive;
    return *this;
  }

  StreamLogFixture& Marker(std::string_view label) {
    (void)writer().StartRuntimeSession(label);
    return *this;
  }
  StreamLogFixture& Line(std::string_view text) {
    writer().Log(text);
    return *this;
  }
  // The worker's "sent frame" line for frame.
  StreamLogFixture& Sent(std::string_view target, std::string_view transport, std::string_view device_id,
                         const protocol::Frame& frame) {
    return Line(daemon::SentFrameLogLine(target, transport, device_id, "collector", true, frame, "interval", "", ""));
  }
  StreamLogFixture& Sent(std::string_view target, std::string_view transport = "wifi",
                         std::string_view device_id = "GD-1") {
    protocol::Frame f;
    f.V = 1;
    f.Provider = "claude";
    f.Label = "Claude";
    f.Session = 10;
    f.Weekly = 20;
    return Sent(target, transport, device_id, f);
  }
  // A failed cycle in the worker's form; fields after "cycle error: ".
  StreamLogFixture& CycleError(std::string_view fields) { return Line(fmt::format("cycle error: {}", fields)); }
  StreamLogFixture& CycleTimeout(std::string_view fields) { return Line(fmt::format("cycle timeout: {}", fields)); }

 private:
  streamlog::Writer& writer() { return archive_mode_ ? archive_ : current_; }

  const std::string path_;
  Time now_ = FromUnix(1767225600);
  bool archive_mode_ = false;
  streamlog::Writer current_;
  streamlog::Writer archive_;
};

}  // namespace glowdeck::companionapi
