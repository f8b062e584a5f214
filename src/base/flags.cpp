/*
 * Turns command-line arguments into values written straight into the caller's variables. The
 * definition methods record a kind, an untyped pointer to the variable and the default's text in
 * flags_; Parse then walks the arguments, looks names up there and hands the value text to Set,
 * which converts it by kind. Definitions therefore have to come before Parse. Parse also refills
 * given_text_, which GivenText reads until the next parse. Defaults and LooksLikeFlag read flags_
 * alone.
 */
#include "base/flags.h"

#include <limits>
#include <optional>

#include "base/duration.h"
#include "base/format.h"

namespace kvt {
namespace {

// Accepts exactly these spellings; "yes" or "tRUE" is a parse error, not false.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base ParseInt uses, so its d >= base test rejects characters that are not
  // digits.
  return 99;
}

// Integer text as in source code: an optional sign, then decimal, 0x hex,
// 0o or leading-0 octal, or 0b binary; with a base prefix, single underscores
// may separate digits. On failure *reason is "parse error" or
// "value out of range".
std::optional<int64_t> ParseInt(std::string s, std::string* reason) {
  *reason = "parse error";
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X10 and 0x10 both read as 16. Without a base
    // letter the leading zero itself means octal: 010 is 8. A lone "0" is too short to get here
    // and stays decimal.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.erase(0, 2);
    } else {
      base = 8;
      s.erase(0, 1);
    }
    prefixed = true;
  }
  if (s.empty() && !(prefixed && base == 8)) return std::nullopt;
  // Underscores: only with a prefix, each between two digits (the prefix
  // counting as a digit).
  char prev = prefixed ? '0' : ' ';
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    prev = c;
    // Tests before multiplying whether v * base + d would pass the uint64_t maximum, since the
    // product itself would wrap unnoticed. Overflow is only remembered, so the remaining
    // characters are still checked: a huge number followed by a bad character reports "parse
    // error", not "value out of range".
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (prev == '_') return std::nullopt;
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) {
    *reason = "value out of range";
    return std::nullopt;
  }
  // Negating while still unsigned avoids signed overflow for the smallest value, whose magnitude
  // does not fit in int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

// The default's text is taken now, so target must already hold its default when the flag is
// defined. Defining the same name again replaces the earlier entry.
void FlagSet::String(const std::string& name, std::string* target, const std::string& help) {
  flags_[name] = {Kind::kString, target, help, target->empty() ? "" : Quote(*target)};
}

void FlagSet::Int(const std::string& name, int64_t* target, const std::string& help) {
  flags_[name] = {Kind::kInt, target, help, *target == 0 ? "" : std::to_string(*target)};
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  flags_[name] = {Kind::kBool, target, help, *target ? "true" : ""};
}

void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* target,
                       const std::string& help, DurationUnits units) {
  // Non-zero duration defaults are not used by the program; they would need
  // the duration's text form here.
  flags_[name] = {Kind::kDuration, target, help, "", units};
}

void FlagSet::Strings(const std::string& name, std::vector<std::string>* target,
                      const std::string& help) {
  // Lists given as defaults are not used by the program; they would need a
  // text form of their own here.
  flags_[name] = {Kind::kStrings, target, help, ""};
}

// The casts rely on each definition method storing the kind that matches its pointer. Numbers,
// booleans and durations are converted before target is written, so a bad value leaves the
// variable as it was.
bool FlagSet::Set(const Flag& f, const std::string& value, bool repeated, std::string* reason) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kStrings: {
      auto& list = *static_cast<std::vector<std::string>*>(f.target);
      // The first use in a parse drops the default list; later uses append to it.
      if (!repeated) list.clear();
      list.push_back(value);
      return true;
    }
    case Kind::kInt: {
      const auto v = ParseInt(value, reason);
      if (!v) return false;
      *static_cast<int64_t*>(f.target) = *v;
      return true;
    }
    case Kind::kBool: {
      const auto v = ParseBool(value);
      if (!v) {
        *reason = "parse error";
        return false;
      }
      *static_cast<bool*>(f.target) = *v;
      return true;
    }
    case Kind::kDuration: {
      const auto v = ParseDuration(value, f.units);
      if (!v) {
        *reason = "parse error";
        return false;
      }
      *static_cast<std::chrono::nanoseconds*>(f.target) = *v;
      return true;
    }
  }
  return false;
}

FlagSet::Parsed FlagSet::Parse(std::span<const std::string> args) {
  Parsed out;
  given_text_.clear();
  size_t i = 0;
  // Ends the parse with what has been collected so far. Variables set by earlier arguments keep
  // their new values.
  const auto error = [&](std::string line) {
    out.outcome = Outcome::kError;
    out.error = std::move(line);
    return out;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Reached by "---json", whose name would be "-json", and by "-=x", which has no name before
    // the equals sign.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first equals sign, so -dir=a=b gives "a=b". has_value keeps "-dir=", an empty
    // value, apart from "-dir", which still needs one.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at after the table, so that a defined flag called h or help wins.
      if (name == "help" || name == "h") {
        out.outcome = Outcome::kHelp;
        return out;
      }
      return error("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    std::string reason;
    // A boolean never takes the next argument: in "-json false" the word false ends the flags and
    // lands in rest.
    if (flag.kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!Set(flag, value, out.given.contains(name), &reason)) {
        return error(Sprintf("invalid boolean value %q for -%s: %s", value, name, reason));
      }
      out.given.insert(name);
      given_text_[name] = value;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      // i already points past the flag. The next argument is taken whatever it looks like, so
      // "-dir -json" sets dir to "-json".
      value = args[i++];
    }
    // given is read before the name is added to it, which is how Set learns whether this is a
    // repeat.
    if (!Set(flag, value, out.given.contains(name), &reason)) {
      return error(Sprintf("invalid value %q for flag -%s: %s", value, name, reason));
    }
    out.given.insert(name);
    given_text_[name] = value;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string FlagSet::GivenText(const std::string& name) const {
  const auto it = given_text_.find(name);
  return it == given_text_.end() ? "" : it->second;
}

bool FlagSet::LooksLikeFlag(std::string_view arg) const {
  if (arg.size() < 2 || arg[0] != '-') return false;
  // The length check above guarantees two characters, so removing both dashes stays in bounds;
  // "--" leaves an empty name and answers false.
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  const std::string name(arg.substr(0, arg.find('=')));
  return !name.empty() && flags_.contains(name);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    switch (flag.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kStrings: line += " string"; break;
      case Kind::kInt: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // A one-letter flag without a value kind keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = flag.help;
    // The replacement is six characters long and starts with a newline itself; searching again
    // from p would find that one forever.
    for (size_t p = help.find('\n'); p != std::string::npos; p = help.find('\n', p + 6)) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    if (!flag.default_text.empty()) line += " (default " + flag.default_text + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace kvt
