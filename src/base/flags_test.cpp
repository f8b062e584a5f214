/*
 * Exercises FlagSet through its public methods and ParseDuration directly. Most flag tests build a
 * fresh Values, bind it with Define, parse a list of arguments and then compare the variables, the
 * leftover arguments or the error line. Tables hold the cases, and SCOPED_TRACE puts the case's
 * name or input into a failure message. The duration tests cover the accepted forms up to both
 * ends of the int64_t range and the exact error texts.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/duration.h"

namespace kvt {
namespace {

using std::chrono::nanoseconds;

// The initial values double as the flags' defaults; parallel is the one that is not zero, empty or
// false, so it alone shows up as a default in the listing.
struct Values {
  std::string dir;
  int64_t parallel = 4;
  bool json = false;
  nanoseconds wait{0};
};

// The returned set holds pointers into v, so v has to stay alive and in place for as long as the
// set is used.
FlagSet Define(Values& v) {
  FlagSet fs;
  fs.String("dir", &v.dir, "install folder");
  fs.Int("parallel", &v.parallel, "parallel downloads");
  fs.Bool("json", &v.json, "print JSON");
  fs.Duration("wait", &v.wait, "wait this long");
  return fs;
}

// Covers both dash styles, both ways to attach a value and the ways parsing can stop. A lone "-"
// stays in rest, while the first "--" is consumed and a second one is kept. In the repeated case
// 0x10 is read as hex and replaces the 2, giving 16.
TEST(FlagSetTest, ParsesFormsAndStopsAtFirstNonFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string dir;
    int64_t parallel;
    bool json;
    nanoseconds wait;
    std::vector<std::string> rest;
  } cases[] = {
      {"nothing", {}, "", 4, false, nanoseconds(0), {}},
      {"one dash, separate value", {"-dir", "/x", "run"}, "/x", 4, false, nanoseconds(0), {"run"}},
      {"two dashes, equals", {"--dir=/y", "--parallel=8"}, "/y", 8, false, nanoseconds(0), {}},
      {"equals with empty value", {"-dir=", "x"}, "", 4, false, nanoseconds(0), {"x"}},
      {"value may start with a dash", {"-dir", "-json"}, "-json", 4, false, nanoseconds(0), {}},
      {"boolean takes no value", {"-json", "false"}, "", 4, true, nanoseconds(0), {"false"}},
      {"boolean with equals", {"-json=false", "-json=1"}, "", 4, true, nanoseconds(0), {}},
      {"last one wins", {"-parallel", "2", "-parallel", "0x10"}, "", 16, false, nanoseconds(0), {}},
      {"duration", {"-wait", "1m30s"}, "", 4, false, nanoseconds(90'000'000'000), {}},
      {"double dash consumed", {"-json", "--", "-dir", "x"}, "", 4, true, nanoseconds(0), {"-dir", "x"}},
      {"second double dash kept", {"--", "--", "x"}, "", 4, false, nanoseconds(0), {"--", "x"}},
      {"lone dash stops", {"-", "-json"}, "", 4, false, nanoseconds(0), {"-", "-json"}},
      {"flags after the command are arguments", {"run", "-json"}, "", 4, false, nanoseconds(0),
       {"run", "-json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parse does not reset the variables it is bound to, so each case needs new ones to start from
    // the defaults.
    Values v;
    FlagSet fs = Define(v);
    const auto parsed = fs.Parse(c.args);
    ASSERT_EQ(parsed.outcome, FlagSet::Outcome::kOk) << parsed.error;
    EXPECT_EQ(v.dir, c.dir);
    EXPECT_EQ(v.parallel, c.parallel);
    EXPECT_EQ(v.json, c.json);
    EXPECT_EQ(v.wait, c.wait);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

// -parallel 4 and --json=false leave both variables at their defaults, yet both names are in
// given. The -dir comes after "run", where parsing has already stopped, so it is missing from the
// set.
TEST(FlagSetTest, GivenNamesTheFlagsSetEvenToTheirDefault) {
  Values v;
  FlagSet fs = Define(v);
  const std::vector<std::string> args = {"-parallel", "4", "--json=false", "run", "-dir", "x"};
  const auto parsed = fs.Parse(args);
  ASSERT_EQ(parsed.outcome, FlagSet::Outcome::kOk) << parsed.error;
  EXPECT_EQ(parsed.given, (std::set<std::string>{"json", "parallel"}));
}

// Error lines name the flag with one dash even when it was written with two, but bad syntax quotes
// the argument as typed. 9223372036854775808 is one above the largest int64_t, so it is out of
// range rather than a parse error. The help cases work because Define has no flag named h or help,
// and help after a valid flag still ends the parse without an error line.
TEST(FlagSetTest, ErrorLinesAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {"undefined", {"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {"undefined with value", {"--nope=1"}, FlagSet::Outcome::kError,
       "flag provided but not defined: -nope"},
      {"missing argument", {"-dir"}, FlagSet::Outcome::kError, "flag needs an argument: -dir"},
      {"bad integer", {"-parallel", "four"}, FlagSet::Outcome::kError,
       "invalid value \"four\" for flag -parallel: parse error"},
      {"integer out of range", {"-parallel=9223372036854775808"}, FlagSet::Outcome::kError,
       "invalid value \"9223372036854775808\" for flag -parallel: value out of range"},
      {"bad duration", {"-wait", "5"}, FlagSet::Outcome::kError,
       "invalid value \"5\" for flag -wait: parse error"},
      {"bad boolean", {"-json=yes"}, FlagSet::Outcome::kError,
       "invalid boolean value \"yes\" for -json: parse error"},
      {"three dashes", {"---json"}, FlagSet::Outcome::kError, "bad flag syntax: ---json"},
      {"equals first", {"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {"-h", {"-h"}, FlagSet::Outcome::kHelp, ""},
      {"-help", {"-help"}, FlagSet::Outcome::kHelp, ""},
      {"--help after flags", {"-json", "--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values v;
    FlagSet fs = Define(v);
    const auto parsed = fs.Parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// Flag a is defined last but listed first, because the listing goes by name. It has one letter but
// also a value kind, so its help still goes on a line of its own, and the newline inside the help
// is indented to match. -json shows no kind.
TEST(FlagSetTest, DefaultsListing) {
  Values v;
  std::string component;
  FlagSet fs = Define(v);
  fs.String("a", &component, "one letter\nsecond line");
  EXPECT_EQ(fs.Defaults(),
            "  -a string\n    \tone letter\n    \tsecond line\n"
            "  -dir string\n    \tinstall folder\n"
            "  -json\n    \tprint JSON\n"
            "  -parallel int\n    \tparallel downloads (default 4)\n"
            "  -wait duration\n    \twait this long\n");
}

// The list starts with a default to show when it goes: it stays if the flag is not given and is
// dropped at the first use. Repeated values are not merged, so a, b, a keeps all three.
TEST(FlagSetTest, RepeatedTextFlagKeepsEveryValueInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> mirrors;
    std::vector<std::string> rest;
  } cases[] = {
      {"not given keeps the default", {"run"}, {"default"}, {"run"}},
      {"given replaces the default", {"-mirror", "a"}, {"a"}, {}},
      {"each use adds, in order",
       {"-mirror", "a", "--mirror=b", "-mirror", "a", "x"},
       {"a", "b", "a"},
       {"x"}},
      {"empty values are kept for the caller", {"-mirror=", "-mirror", "c"}, {"", "c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> mirrors = {"default"};
    FlagSet fs;
    fs.Strings("mirror", &mirrors, "another copy");
    const auto parsed = fs.Parse(c.args);
    ASSERT_EQ(parsed.outcome, FlagSet::Outcome::kOk) << parsed.error;
    EXPECT_EQ(mirrors, c.mirrors);
    EXPECT_EQ(parsed.rest, c.rest);
  }
  // An empty list here, to check the listing and the missing-value error, which read the same as
  // for a single text flag.
  std::vector<std::string> mirrors;
  FlagSet fs;
  fs.Strings("mirror", &mirrors, "another copy; repeatable");
  EXPECT_EQ(fs.Defaults(), "  -mirror string\n    \tanother copy; repeatable\n");
  const std::vector<std::string> missing = {"-mirror"};
  EXPECT_EQ(fs.Parse(missing).error, "flag needs an argument: -mirror");
}

// Zero is accepted without a unit, with or without a sign. Fractions may lack digits on one side
// of the point, and parts add up: 2h45m0.5s is 9900.5 seconds. Both Unicode characters used for
// micro are understood. The last two rows are the exact limits of int64_t, the negative one being
// larger by one nanosecond.
TEST(DurationTest, Parses) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"1m30s", 90'000'000'000},
      {"300ms", 300'000'000},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"2h45m0.5s", 9'900'500'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->count(), c.ns);
  }
}

// A number other than zero needs a unit, also after a valid part, as in 1s2. Days are unknown
// under the default units. Values too large are called invalid like malformed ones: 3000000h is
// 1.08e19 ns, above the limit of about 9.22e18.
TEST(DurationTest, Rejects) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  // The message is compared in full, so the quoted input and the wording are both fixed by these
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kvt
