/*
 * Hands the arguments after the program name to the command dispatcher and returns its status as
 * the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  glowdeck::cli::BlockStopSignalsOf(args);
  glowdeck::cli::Io io{std::cout, std::cerr};
  const int status = glowdeck::cli::Dispatch(args, io, argc > 0 ? argv[0] : "");
  std::cout.flush();
  return status;
}
