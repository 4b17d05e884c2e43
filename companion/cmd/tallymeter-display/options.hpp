// The commands' option parser. Each command owns one OptionSet named after
// its word. Accepted forms: "-name" or "--name"; a value as "-name=value" or
// as the next argument; booleans without a value ("-name", or
// "-name=false"; a following argument is never taken as a boolean's value);
// durations in Go form ("30s", "168h"); repeatable list options. Parsing
// stops at the first argument that is not an option, or after "--"; the rest
// are Args(). An error or a help request ("-h", "-help" when not defined)
// writes the message and the option list to the error stream and is
// returned; a help request returns ErrHelp(). In ErrorMode::kExit (the
// net-probe command's) the program ends instead: status 0 after a help
// request, 2 after an error.
//
// Storage is the caller's: each option writes into the variable given when
// it was defined, which must outlive the parse.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace glowdeck::cli {

// Returned by Parse for "-h"/"-help": "flag: help requested".
const Error& ErrHelp();

enum class ErrorMode { kReturn, kExit };

class OptionSet {
 public:
  OptionSet(std::string name, std::ostream& err, ErrorMode mode = ErrorMode::kReturn)
      : name_(std::move(name)), err_(&err), mode_(mode) {}

  // How kExit ends the program; tests replace it. When it returns, Parse
  // returns the error.
  std::function<void(int status)> exit = [](int status) { std::exit(status); };

  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Duration(glowdeck::Duration* target, std::string name, glowdeck::Duration def, std::string help);
  void Int(int64_t* target, std::string name, int64_t def, std::string help);
  // A repeatable text option; each value is trimmed and appended, a blank one
  // is refused. Shown joined with ",".
  void StringList(std::vector<std::string>* target, std::string name, std::string help);

  [[nodiscard]] Status Parse(const std::vector<std::string>& args);

  // Given on the command line, not merely defaulted.
  bool WasSet(std::string_view name) const { return set_.contains(std::string(name)); }
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& name() const { return name_; }

  // "Usage of <name>:" and the options sorted by name, with help and default.
  std::string Usage() const;

 private:
  struct Option {
    std::string help;
    std::string type;  // "" for booleans
    std::string def;   // shown default; "" for none
    std::function<Status(std::string_view)> set;
  };
  void Define(std::string name, Option option);
  // One option at args[i]; advances i past what it used. False when args[i]
  // ends the options.
  Result<bool> ParseOne(const std::vector<std::string>& args, size_t& i);
  Status Failure(Error e) const;

  std::string name_;
  std::ostream* err_;
  ErrorMode mode_;
  std::map<std::string, Option> options_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

}  // namespace glowdeck::cli
