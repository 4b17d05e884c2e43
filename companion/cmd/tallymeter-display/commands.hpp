// The program's entry: the command table, dispatch on the command word, the
// usage text and the exit statuses, and the one form in which a failed
// command's error is printed.
//
// Wiring a command: write its entry as
//   Status RunX(const std::vector<std::string>& args, Io& io);
// declare it here and give it a row in kCommands (commands.cpp).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::cli {

using Args = std::vector<std::string>;

// Where a command prints. Standard output and error in the program.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

using Entry = Status (*)(const Args& args, Io& io);

struct Command {
  std::string_view word;
  Entry entry;
  // doctor and health take no options and ignore their arguments.
  bool ignores_args = false;
  // daemon and api end at SIGTERM or SIGINT (SignalContext).
  bool stops_on_signal = false;
};

// Every command word, in table order.
std::vector<std::string_view> CommandWords();

// The usage text printed for no or an unknown command word.
std::string UsageText();

// Blocks SIGTERM and SIGINT when the command word of args ends at them, so
// that they reach only the thread that waits for them. The program's first
// step: threads inherit the signal mask, and one started before the block
// (a deadline timer, a client's resolver) would take the signal and die of
// it, with the whole process.
void BlockStopSignalsOf(const Args& args);

// Runs one command line (the process arguments after the program path);
// returns the exit status: 2 for no or an unknown command word (usage on
// out), 1 for a failed command (error lines on err), 0 otherwise.
// argv0 stands in for the program's own path when that cannot be read; both
// are looked at only when args is empty.
int Dispatch(const Args& args, Io& io, std::string_view argv0);

// Runs one command's entry in this process, as Dispatch would, without
// printing its error.
[[nodiscard]] Status RunCommandInProcess(std::string_view word, const Args& args, Io& io);

// The error lines of a failed command: "error code=", "error: ",
// "recovery: ", each line only when it has something to say.
std::string ErrorReport(const Error& err);

// The program's own path, or argv0 when it cannot be read.
std::string ExecutablePath(std::string_view argv0);
// True when the program's path, cleaned and with "\\" as "/", lies inside a
// macOS application bundle (".app/Contents/MacOS/").
bool LaunchedFromAppBundle(std::string_view exe_path);

// Commands of this module.
Status RunVersion(const Args& args, Io& io);
Status RunPrepareTallymeter(const Args& args, Io& io);
Status RunValidateTallymeter(const Args& args, Io& io);

}  // namespace glowdeck::cli
