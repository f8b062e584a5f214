// Days in durations: a unit the publisher's durations take and the
// bootstrapper's do not. The other units are tested with the flags.
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/flags.h"

namespace kvt {
namespace {

constexpr int64_t kHour = 3'600'000'000'000;

// Parses each row twice, with days allowed and with the default units, so one table shows both
// that d is 24 hours and that it stays unknown where it was not asked for.
TEST(DurationDaysTest, DaysAreADayOfHoursWhereAllowedAndUnknownElsewhere) {
  struct Case {
    const char* in;
    int64_t ns;           // with days allowed
    const char* without;  // the error without them; "" when it parses the same
  } cases[] = {
      {"7d", 7 * 24 * kHour, "time: unknown unit \"d\" in duration \"7d\""},
      {"1d", 24 * kHour, "time: unknown unit \"d\" in duration \"1d\""},
      {"30d", 720 * kHour, "time: unknown unit \"d\" in duration \"30d\""},
      {"-2d", -48 * kHour, "time: unknown unit \"d\" in duration \"-2d\""},
      {"1.5d", 36 * kHour, "time: unknown unit \"d\" in duration \"1.5d\""},
      {"1d12h30m", 36 * kHour + 30 * 60'000'000'000,
       "time: unknown unit \"d\" in duration \"1d12h30m\""},
      {"12h1d", 36 * kHour, "time: unknown unit \"d\" in duration \"12h1d\""},
      // 106751 days is the last whole day a signed nanosecond count holds.
      {"106751d", 106751 * 24 * kHour, "time: unknown unit \"d\" in duration \"106751d\""},
      // The other units keep their meaning.
      {"168h", 168 * kHour, ""},
      {"90m", 90 * 60'000'000'000, ""},
      {"0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto with = ParseDuration(c.in, DurationUnits::kWithDays);
    ASSERT_TRUE(with.has_value()) << with.error().text();
    EXPECT_EQ(with->count(), c.ns);
    const auto plain = ParseDuration(c.in);
    // The row itself says which outcome the default units must give; an empty text asks for the
    // same count as with days.
    if (*c.without == '\0') {
      ASSERT_TRUE(plain.has_value()) << plain.error().text();
      EXPECT_EQ(plain->count(), c.ns);
    } else {
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().text(), c.without);
    }
  }
}

// A unit runs up to the next digit or point, so "1dd" and "1day" are looked up, and named in the
// message, as a whole. "106752d" is a known unit but too long: 2^63 nanoseconds are about
// 106751.99 days.
TEST(DurationDaysTest, RejectsWhatDaysDoNotMakeValid) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"d", "time: invalid duration \"d\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1dd", "time: unknown unit \"dd\" in duration \"1dd\""},
      {"1D", "time: unknown unit \"D\" in duration \"1D\""},
      {"2w", "time: unknown unit \"w\" in duration \"2w\""},
      {"1day", "time: unknown unit \"day\" in duration \"1day\""},
      {"106752d", "time: invalid duration \"106752d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto d = ParseDuration(c.in, DurationUnits::kWithDays);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), c.error);
  }
}

TEST(DurationDaysTest, AFlagTakesDaysOnlyWhenDefinedSoAndKeepsTheTextAsGiven) {
  // The flags write through pointers to these two, so they are declared before fs and outlive it.
  std::chrono::nanoseconds warn{0};
  std::chrono::nanoseconds wait{0};
  FlagSet fs;
  fs.Duration("warn", &warn, "warn this early", DurationUnits::kWithDays);
  fs.Duration("wait", &wait, "wait this long");
  // Covers both ways to give a value: as the next argument and after "=".
  const std::vector<std::string> args = {"-warn", "2d", "-wait=90s"};
  const FlagSet::Parsed p = fs.Parse(args);
  ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.error;
  EXPECT_EQ(warn, std::chrono::hours(48));
  EXPECT_EQ(wait, std::chrono::seconds(90));
  // The text comes back as typed, "2d" and not a normalised "48h". A name that is no flag gives ""
  // rather than a failure.
  EXPECT_EQ(fs.GivenText("warn"), "2d");
  EXPECT_EQ(fs.GivenText("wait"), "90s");
  EXPECT_EQ(fs.GivenText("other"), "");
  // Both list as durations.
  EXPECT_NE(fs.Defaults().find("  -warn duration\n"), std::string::npos) << fs.Defaults();

  // The wait flag was defined without kWithDays, so the unit that warn accepts is refused here.
  // The message says only "parse error", not the reason ParseDuration gave.
  const std::vector<std::string> days_for_wait = {"-wait", "1d"};
  const FlagSet::Parsed refused = fs.Parse(days_for_wait);
  ASSERT_EQ(refused.outcome, FlagSet::Outcome::kError);
  EXPECT_EQ(refused.error, "invalid value \"1d\" for flag -wait: parse error");
  // A new parse forgets the texts of the last one.
  EXPECT_EQ(fs.GivenText("warn"), "");
}

}  // namespace
}  // namespace kvt
