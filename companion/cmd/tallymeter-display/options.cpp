/*
 * Parses a command's options from a table of setters. The typed definers write the default into
 * the caller's variable at once and store a closure that converts a text and writes to the same
 * variable. Parse then calls ParseOne repeatedly, which finds the option by name, picks its value
 * and runs the closure, until an argument ends the options or an error occurs. All options must
 * therefore be defined before Parse, and Usage prints the same table.
 */
#include "options.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace glowdeck::cli {

namespace {

Error ParseError() {
  static const Error e = NewError("parse error");
  return e;
}

// Accepts exactly these spellings; "yes", "tRUE" and an empty text are errors.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return Fail(ParseError());
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = NewError("flag: help requested");
  return e;
}

// Defining a name again replaces the earlier entry.
void OptionSet::Define(std::string name, Option option) { options_[std::move(name)] = std::move(option); }

void OptionSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // The shown default is quoted, and an empty one is left out of the usage text.
  Define(std::move(name), {std::move(help), "string", def.empty() ? "" : Quote(def), [target](std::string_view v) {
                             *target = std::string(v);
                             return Ok();
                           }});
}

void OptionSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  // The empty type marks the option as boolean for ParseOne, which then does not take the next
  // argument as its value.
  Define(std::move(name), {std::move(help), "", def ? "true" : "", [target](std::string_view v) -> Status {
                             auto b = ParseBool(v);
                             if (!b) return Fail(b.error());
                             *target = *b;
                             return Ok();
                           }});
}

void OptionSet::Duration(glowdeck::Duration* target, std::string name, glowdeck::Duration def, std::string help) {
  *target = def;
  Define(std::move(name),
         {std::move(help), "duration", def == glowdeck::Duration::zero() ? "" : FormatDuration(def),
          [target](std::string_view v) -> Status {
            auto d = ParseGoDuration(v);
            // The duration parser's own error is replaced, so "-interval=2" reports just "parse
            // error".
            if (!d) return Fail(ParseError());
            *target = *d;
            return Ok();
          }});
}

void OptionSet::Int(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  Define(std::move(name), {std::move(help), "int", def == 0 ? "" : std::to_string(def),
                           [target](std::string_view v) -> Status {
                             int64_t n = 0;
                             auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                             // Must come before the general check below, which would report
                             // 99999999999999999999 as a plain parse error.
                             if (ec == std::errc::result_out_of_range) return Fail(NewError("value out of range"));
                             // from_chars stops at the first character it cannot use, so "12x"
                             // converts to 12 with end short of the text; comparing end refuses
                             // it. The target is still untouched here and keeps its value.
                             if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
                               return Fail(ParseError());
                             }
                             *target = n;
                             return Ok();
                           }});
}

void OptionSet::StringList(std::vector<std::string>* target, std::string name, std::string help) {
  // Lists start empty, and each use of the option appends in command-line order.
  target->clear();
  Define(std::move(name), {std::move(help), "value", "", [target](std::string_view v) -> Status {
                             std::string trimmed = TrimSpace(v);
                             if (trimmed.empty()) return Fail(NewError("backup dir cannot be empty"));
                             target->push_back(std::move(trimmed));
                             return Ok();
                           }});
}

// Prints the message with the option list and hands the same error back, so a caller can report
// and return in one step.
Status OptionSet::Failure(Error e) const {
  *err_ << e.Message() << "\n" << Usage();
  return Fail(std::move(e));
}

// True means an option was consumed and parsing can go on. False leaves i at the first remaining
// argument: a lone "-" or a plain word stays in the rest, while "--" is skipped.
Result<bool> OptionSet::ParseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Refuses "---once", whose name would be "-once", and "-=x", which has no name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failure(Errorf("bad flag syntax: {}", s)).error());
  }
  ++i;
  std::string value;
  bool has_value = false;
  // Splits at the first "=" only: "target=x=y" is cut at index 6, giving the name "target" and the
  // value "x=y".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    // Checked only after the lookup fails, so a command can define its own "h" or "help".
    if (name == "help" || name == "h") {
      *err_ << Usage();
      return Fail(ErrHelp());
    }
    return Fail(Failure(Errorf("flag provided but not defined: -{}", name)).error());
  }
  const Option& option = it->second;
  if (option.type.empty()) {
    if (auto ok = option.set(has_value ? value : "true"); !ok) {
      return Fail(Failure(Errorf("invalid boolean value {} for -{}: {}", Quote(value), name, ok.error())).error());
    }
  } else {
    if (!has_value && i < args.size()) {
      // The next argument is taken whatever it looks like: "--target -dash-value" sets the target
      // to "-dash-value".
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail(Failure(Errorf("flag needs an argument: -{}", name)).error());
    if (auto ok = option.set(value); !ok) {
      return Fail(Failure(Errorf("invalid value {} for flag -{}: {}", Quote(value), name, ok.error())).error());
    }
  }
  // Reached only after the setter succeeded, so WasSet does not report a refused value.
  set_.insert(name);
  return true;
}

// Options are applied one by one, so those before a failing argument keep their new values. The
// rest is stored only on success.
Status OptionSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    auto more = ParseOne(args, i);
    if (!more) {
      if (mode_ == ErrorMode::kExit) {
        // Flushed first, so that the message is out before the process may end.
        err_->flush();
        // Calls the replaceable member, not std::exit directly. If the replacement returns,
        // control falls through to the error return below.
        exit(Is(more.error(), ErrHelp()) ? 0 : 2);
      }
      return Fail(more.error());
    }
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

std::string OptionSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  // The map keeps the names sorted, whatever the order of definition. An entry reads "  -interval
  // duration", then an indented line "time between cycles (default 30s)".
  for (const auto& [name, option] : options_) {
    out += fmt::format("  -{}", name);
    if (!option.type.empty()) out += " " + option.type;
    out += "\n    \t" + option.help;
    if (!option.def.empty()) out += fmt::format(" (default {})", option.def);
    out += "\n";
  }
  return out;
}

}  // namespace glowdeck::cli
