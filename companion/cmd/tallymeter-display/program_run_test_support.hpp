// Starting the built program as a separate process, the way users and the
// desktop shell start it, for the program tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "childproc/childproc.hpp"

namespace glowdeck::cli {

struct ProgramOutcome {
  int status = 0;
  std::string out;
  std::string err;  // captured only when the status is not 0
};

// Runs the program at path with args and exactly env, for at most timeout.
inline ProgramOutcome RunProgramToEnd(const std::string& path, std::vector<std::string> args,
                                      std::vector<std::string> env, std::chrono::seconds timeout) {
  childproc::Command cmd{path, std::move(args), std::move(env)};
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  childproc::RunResult r = childproc::Run(ctx, cmd);
  cancel();
  ProgramOutcome o{0, r.out, ""};
  if (r.err) {
    const auto* exit = As<childproc::ExitError>(*r.err);
    if (exit == nullptr) ADD_FAILURE() << r.err->Message();
    o.status = exit ? exit->exit_code() : -1;
    o.err = exit ? exit->stderr_text() : "";
  }
  return o;
}

}  // namespace glowdeck::cli
