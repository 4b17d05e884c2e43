/*
 * Turns an Event into one prefixed JSON line and back, so the command that writes and the job that
 * reads keep to one format.
 */
#include "firmwareupdate/event.hpp"

#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace glowdeck::firmwareupdate {

Result<std::string> FormatEventLine(const Event& event) {
  auto json = record::Marshal(event);
  if (!json) return Fail(json.error());
  std::string line;
  line.reserve(kEventLinePrefix.size() + json->size() + 1);
  line.append(kEventLinePrefix).append(*json).push_back('\n');
  return line;
}

void EmitFirmwareUpdateEvent(const Event& event, std::FILE* out) {
  auto line = FormatEventLine(event);
  if (!line || out == nullptr) return;
  // The line goes straight to the descriptor, past the buffer of out, so text buffered earlier
  // would otherwise come out after the event.
  std::fflush(out);
  (void)WriteAll(::fileno(out), *line, "standard output");
}

std::optional<Event> ParseEventLine(std::string_view line) {
  std::string_view trimmed = TrimSpaceView(line);
  if (!trimmed.starts_with(kEventLinePrefix)) return std::nullopt;
  auto event = record::Unmarshal<Event>(trimmed.substr(kEventLinePrefix.size()));
  if (!event) return std::nullopt;
  return *event;
}

}  // namespace glowdeck::firmwareupdate
