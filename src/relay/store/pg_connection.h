// One conversation with a PostgreSQL server through libpq, every step bounded by a deadline.
//
// A server that stops answering must never hold a caller for longer than the caller can wait (a
// webhook has 5 seconds), and a link that goes down without closing the connection is never
// noticed by the operating system in that time. So every exchange runs on libpq's non-blocking
// calls and waits on the socket itself until its deadline; a connection whose deadline passed
// is broken (its state in the protocol is unknown) and is dropped by its owner.
//
// Queries take their values as parameters only, never pasted into the SQL text: a value cannot
// change what a statement does. Values and results travel as text.
//
// Thread-safety: a PgConnection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/common/error.h"

struct pg_conn;
struct pg_result;

namespace norvo::relay {

using PgClock = std::chrono::steady_clock;
using PgDeadline = PgClock::time_point;

inline PgDeadline pgDeadlineIn(std::chrono::milliseconds wait) { return PgClock::now() + wait; }

// One query parameter, as text.
struct PgValue {
  PgValue(std::string_view value) : text(value) {}  // NOLINT: implicit by design
  PgValue(const std::string& value) : text(value) {}  // NOLINT
  PgValue(const char* value) : text(value) {}  // NOLINT
  PgValue(std::int64_t value) : text(std::to_string(value)) {}  // NOLINT
  PgValue(int value) : text(std::to_string(value)) {}  // NOLINT
  std::string text;
};

// A text[] parameter in the server's text form, every element quoted.
std::string pgTextArray(const std::vector<std::string>& items);
// A bigint[] parameter in the server's text form.
std::string pgIntArray(const std::vector<std::int64_t>& items);

// The rows of one statement.
class PgResult {
 public:
  explicit PgResult(pg_result* result) : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int rows() const;
  bool isNull(int row, int column) const;
  std::string text(int row, int column) const;
  std::int64_t integer(int row, int column) const;  // 0 for NULL or a value that is no integer
  // The rows an INSERT, UPDATE or DELETE changed.
  std::int64_t affected() const;

 private:
  pg_result* result_;
};

// Where and how to connect.
struct PgSettings {
  std::string uri;  // a libpq connection URI
  std::optional<std::string> password;  // overrides the URI's when set
  std::string applicationName = "norvo-relay";
  std::chrono::milliseconds statementTimeout{4500};  // the server's own bound, besides ours
  // How long a statement waits for another session's row lock before it fails.
  std::chrono::milliseconds lockTimeout{2000};
  // A session left idle inside a transaction this long is ended by the server, which frees its
  // locks: a client whose machine vanished mid-transaction would otherwise hold them for as long
  // as its connection lingers, hours perhaps.
  std::chrono::milliseconds idleInTransactionTimeout{5000};
};

struct PgNotification {
  std::string channel;
  std::string payload;
};

class PgConnection {
 public:
  // Connects by the deadline or fails with libpq's message (which never holds the password).
  static Result<std::unique_ptr<PgConnection>> connect(const PgSettings& settings,
                                                       PgDeadline deadline);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with its parameters ($1, $2, ...). A statement the server refuses leaves
  // the connection usable; a lost connection or a passed deadline breaks it.
  Result<PgResult> query(const char* sql, const std::vector<PgValue>& params,
                         PgDeadline deadline);
  Status exec(const char* sql, PgDeadline deadline);
  // query() for a statement run often: parsed once per connection (on its first use, which
  // costs one more exchange) and run by name from then on, so the server need not parse it, and
  // may keep its plan, every time.
  Result<PgResult> prepared(const std::string& sql, const std::vector<PgValue>& params,
                            PgDeadline deadline);

  // Waits for notifications until the deadline (or one arrives) and returns those that came.
  Result<std::vector<PgNotification>> notifications(PgDeadline deadline);

  // The connection failed or its state is unknown: its owner drops it.
  bool broken() const { return broken_; }

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  // Waits until the socket is readable (or writable too), by the deadline.
  Status wait(bool writable, PgDeadline deadline);
  Error failure(std::string_view what);
  // Sends what was queued by a PQsend call that succeeded and gathers the statement's result.
  Result<PgResult> complete(PgDeadline deadline);

  pg_conn* conn_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // SQL -> its name on this connection
};

// A transaction: begun by begin(), rolled back when it ends without commit().
class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& connection) : connection_(connection) {}
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;

  Status begin(PgDeadline deadline);
  Status commit(PgDeadline deadline);

 private:
  PgConnection& connection_;
  bool open_ = false;
};

}  // namespace norvo::relay
