/*
 * Converts WallTime values to and from text. Formatting goes through toLocal, which splits a time
 * point into whole seconds for localtime_r plus a nanosecond remainder. Parsing reads RFC 3339
 * with a strict cursor built from two lambdas and applies the written offset to get an instant.
 * kZeroTime has its own fixed text, which every function writes or matches before any arithmetic.
 */
#include "src/common/time_format.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace norvo {

namespace {

struct LocalTime {
  std::tm tm;
  long nanos;  // 0..999999999
};

LocalTime toLocal(WallTime t) {
  const auto since = t.time_since_epoch();
  // floor rather than truncation keeps the remainder in 0..999999999 for instants before the
  // epoch. For example, -0.25 s gives secs = -1 and nanos = 750000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  LocalTime out{};
  // localtime_r fills a caller-owned tm, including tm_gmtoff, which formatRfc3339 uses for the
  // zone offset.
  localtime_r(&tt, &out.tm);
  out.nanos = static_cast<long>(nanos);
  return out;
}

}  // namespace

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatRfc3339(WallTime t) {
  // The clock cannot reach year 1, so the zero time is a sentinel rather than an instant.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  const LocalTime lt = toLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                lt.tm.tm_sec);
  // Trailing zeros are cut after printing all nine digits. For example, 500000000 becomes ".5",
  // and 1000 becomes ".000001".
  if (lt.nanos != 0) {
    std::string frac = fmt::format("{:09d}", lt.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Only whole minutes of the offset are kept. For example, tm_gmtoff = -19800 gives -330 minutes,
  // which is written as "-05:30".
  long offsetMinutes = lt.tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    char sign = '+';
    if (offsetMinutes < 0) {
      sign = '-';
      offsetMinutes = -offsetMinutes;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, offsetMinutes / 60, offsetMinutes % 60);
  }
  return out;
}

std::optional<WallTime> parseRfc3339(std::string_view text) {
  // Only this exact text is taken as the zero time. A lower-case "z" or an offset version of it
  // goes through normal parsing.
  if (text == "0001-01-01T00:00:00Z") return kZeroTime;
  std::size_t at = 0;
  // Reads exactly n digits at `at`.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += n;
    return value;
  };
  auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  std::optional<int> year = digits(4);
  if (!year || !literal('-')) return std::nullopt;
  std::optional<int> month = digits(2);
  if (!month || !literal('-')) return std::nullopt;
  std::optional<int> day = digits(2);
  if (!day || !(literal('T') || literal('t'))) return std::nullopt;
  std::optional<int> hour = digits(2);
  if (!hour || !literal(':')) return std::nullopt;
  std::optional<int> minute = digits(2);
  if (!minute || !literal(':')) return std::nullopt;
  std::optional<int> second = digits(2);
  // A seconds value of 60 is rejected. Day and month ranges are checked later by year_month_day.
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::int64_t nanos = 0;
  if (literal('.')) {
    std::size_t count = 0;
    // At most nine digits are read. A tenth digit is left at `at`, where it fails the offset check
    // that follows.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && count < 9) {
      nanos = nanos * 10 + (text[at] - '0');
      ++at;
      ++count;
    }
    if (count == 0) return std::nullopt;
    // The digits read are scaled up to nanoseconds. For example, ".5" reads 5, and eight more
    // multiplications by 10 give 500000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (!(literal('Z') || literal('z'))) {
    int sign = 0;
    if (literal('+')) sign = 1;
    else if (literal('-')) sign = -1;
    else return std::nullopt;
    std::optional<int> oh = digits(2);
    if (!oh || !literal(':')) return std::nullopt;
    std::optional<int> om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is signed so that subtracting it gives UTC. For example, "12:00:00+02:00" gives
    // +120 minutes, and 12:00 minus 120 minutes is 10:00 UTC.
    offsetMinutes = sign * (*oh * 60 + *om);
  }
  if (at != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // This rejects dates such as February 30, month 13 or day 0, which the two-digit reads allow.
  if (!date.ok()) return std::nullopt;
  const auto local = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(*hour) +
                     std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  const auto utc = local - std::chrono::minutes(offsetMinutes);
  // If the clock's resolution is coarser than a nanosecond, duration_cast drops the extra
  // fractional digits by truncation.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      utc + std::chrono::nanoseconds(nanos)));
}

std::string formatLogStamp(WallTime t) {
  // The zero time gets a fixed stamp, since toLocal could not convert WallTime::min().
  if (t == kZeroTime) return "0001/01/01 00:00:00";
  const LocalTime lt = toLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                     lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

}  // namespace norvo
