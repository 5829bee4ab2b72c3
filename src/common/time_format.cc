#include "src/common/time_format.h"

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
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  LocalTime out{};
  localtime_r(&tt, &out.tm);
  out.nanos = static_cast<long>(nanos);
  return out;
}

}  // namespace

std::string formatRfc3339(WallTime t) {
  // The clock cannot reach year 1, so the zero time is a sentinel rather than an instant.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  const LocalTime lt = toLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                lt.tm.tm_sec);
  if (lt.nanos != 0) {
    std::string frac = fmt::format("{:09d}", lt.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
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

std::string formatLogStamp(WallTime t) {
  if (t == kZeroTime) return "0001/01/01 00:00:00";
  const LocalTime lt = toLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                     lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

}  // namespace norvo
