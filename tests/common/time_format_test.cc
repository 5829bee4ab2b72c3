/*
 * Tests RFC 3339 and log-stamp formatting and RFC 3339 parsing of WallTime values, with the local
 * zone pinned for each case through ScopedTimeZone. formatRfc3339 must write local time with its
 * offset, using Z at offset zero, and only as many fraction digits as needed. parseRfc3339 must
 * read that output back to the same instant and refuse malformed text.
 */
#include "src/common/time_format.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace norvo {
namespace {

// Pins the local time zone for one test and restores the previous one afterwards.
class ScopedTimeZone {
 public:
  // Records whether TZ was set, and its value, before overwriting it, so the destructor can
  // restore or remove it. tzset makes the C library reread the variable.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Builds a WallTime from whole seconds plus nanoseconds; -1 and 500000000 give half a second
// before the epoch.
WallTime at(std::int64_t unixSeconds, std::int64_t nanos) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

// 2024-03-05T14:07:09 UTC.
constexpr std::int64_t kInstant = 1709647629;

TEST(FormatRfc3339Test, FractionsAndOffsets) {
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t seconds;
    std::int64_t nanos;
    std::string want;
  };
  // POSIX zone strings give the offset west of UTC. So XYZ-2 is two hours ahead and prints +02:00,
  // while XYZ+15 is fifteen hours behind and moves 14:07 back across midnight to the previous day.
  const Case cases[] = {
      {"utc no fraction", "UTC0", kInstant, 0, "2024-03-05T14:07:09Z"},
      {"one digit", "UTC0", kInstant, 500000000, "2024-03-05T14:07:09.5Z"},
      {"trailing zeros dropped", "UTC0", kInstant, 120000000, "2024-03-05T14:07:09.12Z"},
      {"nine digits", "UTC0", kInstant, 123456789, "2024-03-05T14:07:09.123456789Z"},
      {"one nanosecond", "UTC0", kInstant, 1, "2024-03-05T14:07:09.000000001Z"},
      {"plus two", "XYZ-2", kInstant, 0, "2024-03-05T16:07:09+02:00"},
      {"negative with minutes", "XYZ+3:30", kInstant, 250000000, "2024-03-05T10:37:09.25-03:30"},
      {"day change", "XYZ+15", kInstant, 0, "2024-03-04T23:07:09-15:00"},
      {"named zone at offset zero", "Europe/London", kInstant, 0, "2024-03-05T14:07:09Z"},
      {"named zone in summer", "Europe/Berlin", 1719842400, 0, "2024-07-01T16:00:00+02:00"},
      {"before the epoch", "UTC0", -1, 500000000, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(formatRfc3339(at(c.seconds, c.nanos)), c.want);
  }
}

// The zero time formats as year one in UTC even when the local zone is ahead.
TEST(FormatRfc3339Test, ZeroTimeIsYearOneUtc) {
  ScopedTimeZone zone("XYZ-2");
  EXPECT_EQ(formatRfc3339(kZeroTime), "0001-01-01T00:00:00Z");
}

// Whatever formatRfc3339 writes reads back as the same instant, in any zone.
TEST(ParseRfc3339Test, ReadsBackWhatIsWritten) {
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST+3:30"}) {
    ScopedTimeZone zone(tz);
    for (WallTime t : {at(1748952309, 512733000), at(0, 0), at(1700000000, 1), kZeroTime}) {
      SCOPED_TRACE(std::string(tz) + " " + formatRfc3339(t));
      EXPECT_EQ(parseRfc3339(formatRfc3339(t)), t);
    }
  }
  EXPECT_EQ(parseRfc3339("2025-06-03T14:05:09.5+02:00"), at(1748952309, 500000000));
}

// A missing time or offset, an impossible day, hour 24, an empty fraction, trailing text, an
// offset without a colon, a space in place of T and ten fraction digits are all refused.
TEST(ParseRfc3339Test, RefusesWhatIsNoTime) {
  for (const char* text : {"", "2025-06-03", "2025-06-03T14:05:09", "2025-02-30T00:00:00Z",
                           "2025-06-03T24:00:00Z", "2025-06-03T14:05:09.Z",
                           "2025-06-03T14:05:09Zx", "2025-06-03T14:05:09+0200",
                           "2025-06-03 14:05:09Z", "2025-06-03T14:05:09.1234567890Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseRfc3339(text), std::nullopt);
  }
}

TEST(FormatLogStampTest, LocalDateAndTime) {
  ScopedTimeZone zone("XYZ-2");
  EXPECT_EQ(formatLogStamp(at(kInstant, 999999999)), "2024/03/05 16:07:09");
}

}  // namespace
}  // namespace norvo
