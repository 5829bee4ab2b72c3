/*
 * Writes an HTTP/1.x answer head into a caller's buffer. serializeHead() emits the status line,
 * passes through the handler's headers except framing ones, and appends its own Content-Type
 * default, Content-Length, Date and Connection. Helpers sanitise values, write decimals without
 * allocation and cache the Date text per thread. containsTokenIgnoreCase() lets connections read
 * list headers such as Connection.
 */
#include "src/common/http/answer_head.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <iterator>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "src/common/text.h"

namespace norvo::http {
namespace {

// A header value with its line breaks turned into blanks, so a value taken from outside input
// cannot add header lines or split the answer.
void appendSanitized(std::string& out, std::string_view value) {
  // Only the newly appended part is scanned, so "a\r\nX: b" becomes "a  X: b" and earlier output
  // is untouched.
  std::size_t from = out.size();
  out.append(value);
  for (std::size_t i = from; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

// Appends value in decimal.
void appendDecimal(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value; the do-while writes "0" for zero, filling
  // from the end backwards.
  char digits[20];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(at, end);
}

// The Date header's value, made once per second per thread.
const std::string& httpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // The empty check forces formatting on a thread's first call, even when the clock reads 0 and
  // matches cachedAt's start value.
  if (now != cachedAt || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The % 7 and % 12 keep the table indexes in range whatever gmtime_r leaves in tm.
    cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                         tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
    cachedAt = now;
  }
  return cached;
}

}  // namespace

// Splits at commas and trims blanks and tabs around each item, so "keep-alive , Upgrade" holds
// "upgrade"; an empty list holds nothing.
bool containsTokenIgnoreCase(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The answer's head on the wire, appended to out; whether the body goes after it. Framing is the
// server's: it always sends its own Content-Length and Connection, whatever the handler set.
bool serializeHead(std::string& out, const Response& response, int minorVersion, bool head,
                   bool keepAlive) {
  int status = response.status;
  // The status line carries a three-digit code, so 42 or 1000 is sent as 500.
  if (status < 100 || status > 999) status = 500;
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view reasonText(reason.data(), reason.size());
  out += minorVersion == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendDecimal(out, static_cast<std::uint64_t>(status));
  out += ' ';
  // obsolete_reason returns this text for codes it has no phrase for, so 599 goes out as "599
  // status code 599".
  if (reasonText == "<unknown-status>") {
    out += "status code ";
    appendDecimal(out, static_cast<std::uint64_t>(status));
  } else {
    out += reasonText;
  }
  out += "\r\n";
  bool hasType = false;
  bool hasDate = false;
  for (const auto& [name, value] : response.headers) {
    // A header whose name is not a token is dropped whole, together with its value.
    if (!isToken(name)) continue;
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
        equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    hasType = hasType || equalsIgnoreCase(name, "Content-Type");
    hasDate = hasDate || equalsIgnoreCase(name, "Date");
    out += name;
    out += ": ";
    appendSanitized(out, value);
    out += "\r\n";
  }
  // Only 1xx, 204 and 304 lack a Content-Length. A HEAD answer still gets one, for the size a GET
  // body would have.
  bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);
  if (bodyAllowed) {
    const std::size_t size = response.bodySize();
    if (!hasType && size != 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: ";
    appendDecimal(out, size);
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  // Connection is sent only when the choice differs from the version's default: close for 1.0,
  // keep-alive for 1.1.
  if (minorVersion == 0 && keepAlive) out += "Connection: keep-alive\r\n";
  if (minorVersion == 1 && !keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return bodyAllowed && !head;
}

}  // namespace norvo::http
