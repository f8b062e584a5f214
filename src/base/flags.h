// FlagSet: command-line flags with the program's rules. A flag is written with
// one or two dashes, as -name value or -name=value; a boolean flag takes no
// separate value (-json, -json=false). Parsing stops at the first argument that
// is not a flag ("-" alone counts as not a flag) or right after "--", which is
// consumed. -h, -help and --help ask for the usage text unless a flag of that
// name is defined. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace kvt {

class FlagSet {
 public:
  // Each definition binds a flag to a variable that holds its default and
  // receives its value. The variable must outlive the FlagSet.
  void String(const std::string& name, std::string* target, const std::string& help);
  void Int(const std::string& name, int64_t* target, const std::string& help);
  void Bool(const std::string& name, bool* target, const std::string& help);
  void Duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& help,
                DurationUnits units = DurationUnits::kUpToHours);
  // A text flag that may be given several times: each use adds its value
  // (an empty one too) to target, in the order given; the first use
  // replaces what target held before. Listed like a text flag.
  void Strings(const std::string& name, std::vector<std::string>* target, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    // For kError: one line such as "flag provided but not defined: -x".
    std::string error;
    // The arguments after the flags.
    std::vector<std::string> rest;
    // The names of the flags the arguments set, so that a caller can tell a
    // value chosen on purpose from the default.
    std::set<std::string> given;
  };
  Parsed Parse(std::span<const std::string> args);

  // The value the last Parse gave flag name, as it was written (its last
  // use when repeated); empty when that parse did not set it. A message can
  // then quote a limit as the user wrote it ("2d", not "48h").
  std::string GivenText(const std::string& name) const;

  // Whether arg is written as one of the defined flags would be ("-json",
  // "--store=x"), whatever its value.
  bool LooksLikeFlag(std::string_view arg) const;

  // The flag listing: for each flag in name order, "  -name kind" and then
  // "    \thelp" with " (default v)" when the default is not zero or empty.
  std::string Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool, kDuration, kStrings };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;  // empty when the default is zero, empty or false
    DurationUnits units = DurationUnits::kUpToHours;
  };
  // Sets the flag from text; returns the parser's reason on failure.
  // repeated: the flag was already set by an earlier argument of this parse.
  static bool Set(const Flag& f, const std::string& value, bool repeated, std::string* reason);

  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> given_text_;
};

}  // namespace kvt
