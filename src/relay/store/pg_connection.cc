/*
 * Wraps libpq for the relay's store: opening a connection, running plain and prepared statements
 * with text parameters, reading notifications, and scoping a transaction, each bounded by a
 * deadline. Every call drives the socket in non-blocking mode: it sends, polls the socket in
 * slices of at most a minute until the deadline, then reads results until libpq has none left. A
 * connection marks itself broken once libpq reports it bad or a wait fails, and after that query,
 * prepared and notifications refuse at once. PgResult owns one libpq result and clears it when
 * destroyed or overwritten.
 */
#include "src/relay/store/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/common/text.h"

namespace norvo::relay {
namespace {

// libpq's messages end with a line feed and may run over several lines (DETAIL, HINT): the
// first line says what went wrong.
std::string firstLine(const char* message) {
  // A null message becomes empty and ends as "unknown error"; with no line feed, find gives npos
  // and substr keeps the whole text.
  std::string_view text = message != nullptr ? message : "";
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text.empty() ? std::string("unknown error") : std::string(text);
}

// A deadline already past gives 0, so poll only checks readiness; more than a minute left is cut
// to 60000, and waitSocket polls again.
int millisecondsUntil(PgDeadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PgClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// POLLIN is always asked for, even when writing, because libpq must also read whatever the server
// sends meanwhile. Any ready event ends the wait, error flags included, and the caller's next
// libpq call reports the fault. A poll that ran out its capped minute loops again until the
// deadline itself has passed.
Status waitSocket(int fd, bool writable, PgDeadline deadline) {
  if (fd < 0) return fail("no connection to the server");
  for (;;) {
    pollfd p{.fd = fd, .events = static_cast<short>(POLLIN | (writable ? POLLOUT : 0)),
             .revents = 0};
    const int timeout = millisecondsUntil(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("waiting for the server: {}", systemErrorMessage(errno)));
    if (timeout == 0 || PgClock::now() >= deadline) {
      return fail(Error("the server did not answer in time", ErrorKind::kTimeout));
    }
  }
}

}  // namespace

std::string pgTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// {{ and }} are literal braces in fmt, so {1, 2, 3} becomes {1,2,3} and an empty vector becomes
// {}.
std::string pgIntArray(const std::vector<std::int64_t>& items) {
  return fmt::format("{{{}}}", fmt::join(items, ","));
}

PgResult::~PgResult() { PQclear(result_); }

// Clears the result this object holds before taking the other's, and leaves the other null so its
// destructor clears nothing.
PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

int PgResult::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

bool PgResult::isNull(int row, int column) const {
  return result_ == nullptr || PQgetisnull(result_, row, column) != 0;
}

// SQL NULL comes back as the empty string, which cannot be told apart from an empty text value.
std::string PgResult::text(int row, int column) const {
  if (isNull(row, column)) return {};
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

// NULL gives 0, and so does text from_chars cannot parse, because out keeps its initial 0 when
// parsing fails.
std::int64_t PgResult::integer(int row, int column) const {
  if (isNull(row, column)) return 0;
  const char* value = PQgetvalue(result_, row, column);
  const char* end = value + PQgetlength(result_, row, column);
  std::int64_t out = 0;
  // Booleans come as "t" and "f".
  if (end - value == 1 && (*value == 't' || *value == 'f')) return *value == 't' ? 1 : 0;
  std::from_chars(value, end, out);
  return out;
}

// PQcmdTuples gives an empty string for commands that report no count, so those return 0.
std::int64_t PgResult::affected() const {
  const char* count = result_ != nullptr ? PQcmdTuples(result_) : nullptr;
  std::int64_t out = 0;
  if (count != nullptr) std::from_chars(count, count + std::strlen(count), out);
  return out;
}

// libpq opens the connection in non-blocking steps, and the loop waits on the socket in whatever
// direction PQconnectPoll asks, so the whole connect stays bounded by the deadline. The
// expand_dbname argument of 1 treats the uri given as dbname as a full connection string.
Result<std::unique_ptr<PgConnection>> PgConnection::connect(const PgSettings& settings,
                                                            PgDeadline deadline) {
  // Prepared statements keep one plan: theirs do not depend on the values they are given, and
  // planning them anew for every batch would cost the server more than running them.
  const std::string options = fmt::format(
      "-c statement_timeout={} -c lock_timeout={} -c idle_in_transaction_session_timeout={}"
      " -c plan_cache_mode=force_generic_plan",
      settings.statementTimeout.count(), settings.lockTimeout.count(),
      settings.idleInTransactionTimeout.count());
  // Defaults come before the URI, so that the URI's own choices win; the password from a file
  // comes after it.
  std::vector<const char*> keys = {"connect_timeout", "application_name", "options",
                                   "keepalives",      "keepalives_idle",  "keepalives_interval",
                                   "keepalives_count", "dbname"};
  // Each value pairs with the key at the same index. The pointers must stay valid until
  // PQconnectStartParams returns; options and settings outlive the call.
  std::vector<const char*> values = {"5", settings.applicationName.c_str(), options.c_str(), "1",
                                     "5", "2", "2", settings.uri.c_str()};
  if (settings.password) {
    keys.push_back("password");
    values.push_back(settings.password->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  pg_conn* raw = PQconnectStartParams(keys.data(), values.data(), 1);
  if (raw == nullptr) return fail("connecting: out of memory");
  // Owned right away, so every failure return below closes the half-open connection through the
  // destructor.
  std::unique_ptr<PgConnection> connection(new PgConnection(raw));
  if (PQstatus(raw) == CONNECTION_BAD) {
    return fail(std::move(connection->failure("connecting")));
  }
  // PQconnectPoll starts as if writing had been asked for.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(connection->failure("connecting"));
    if (Status s = waitSocket(PQsocket(raw), state == PGRES_POLLING_WRITING, deadline); !s) {
      return fail(Error::wrap("connecting", std::move(s.error())));
    }
    state = PQconnectPoll(raw);
  }
  // Non-blocking mode makes PQflush return 1 instead of blocking, so complete can wait on the
  // socket against the deadline.
  if (PQsetnonblocking(raw, 1) != 0) return fail(connection->failure("connecting"));
  return connection;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

// Marks the connection broken only when libpq says it is bad; a statement error alone leaves it
// usable.
Error PgConnection::failure(std::string_view what) {
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  return Error(fmt::format("{}: {}", what, firstLine(PQerrorMessage(conn_))));
}

// Any failed wait, including a timeout, marks the connection broken, because a statement may still
// be unanswered on it.
Status PgConnection::wait(bool writable, PgDeadline deadline) {
  Status waited = waitSocket(PQsocket(conn_), writable, deadline);
  if (!waited) broken_ = true;
  return waited;
}

// Parameters go as text with types left to the server to infer, and results come back as text.
Result<PgResult> PgConnection::query(const char* sql, const std::vector<PgValue>& params,
                                     PgDeadline deadline) {
  if (broken_) return fail("the connection to the server was lost");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgValue& value : params) values.push_back(value.text.c_str());
  if (PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0) {
    return fail(failure("sending a statement"));
  }
  return complete(deadline);
}

// Prepared statements are cached per connection, keyed by their SQL text. The name comes from the
// cache size, so the third distinct statement becomes norvo_3. A failed prepare is not cached, so
// the next call tries the same name again.
Result<PgResult> PgConnection::prepared(const std::string& sql, const std::vector<PgValue>& params,
                                        PgDeadline deadline) {
  if (broken_) return fail("the connection to the server was lost");
  auto known = prepared_.find(sql);
  if (known == prepared_.end()) {
    const std::string name = fmt::format("norvo_{}", prepared_.size() + 1);
    if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()),
                      nullptr) == 0) {
      return fail(failure("preparing a statement"));
    }
    if (Result<PgResult> made = complete(deadline); !made) return fail(std::move(made.error()));
    known = prepared_.emplace(sql, name).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgValue& value : params) values.push_back(value.text.c_str());
  if (PQsendQueryPrepared(conn_, known->second.c_str(), static_cast<int>(values.size()),
                          values.data(), nullptr, nullptr, 0) == 0) {
    return fail(failure("sending a statement"));
  }
  return complete(deadline);
}

// First flushes the request, consuming input between writes so that the server is never left
// blocked on sending to us. Then it reads every result until PQgetResult gives null, which the
// connection needs before it can take the next statement. The first successful result is kept and
// the first error is remembered; an error wins over a kept result.
Result<PgResult> PgConnection::complete(PgDeadline deadline) {
  // The request goes out in pieces while the socket takes them.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return fail(failure("sending a statement"));
    if (Status s = wait(true, deadline); !s) return fail(std::move(s.error()));
    if (PQconsumeInput(conn_) == 0) return fail(failure("reading an answer"));
  }
  std::optional<PgResult> kept;
  std::optional<Error> refused;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (Status s = wait(false, deadline); !s) return fail(std::move(s.error()));
      if (PQconsumeInput(conn_) == 0) return fail(failure("reading an answer"));
    }
    pg_result* raw = PQgetResult(conn_);
    if (raw == nullptr) break;
    PgResult result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (!kept) kept.emplace(std::move(result));
    } else if (!refused) {
      if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
      refused.emplace(firstLine(PQresultErrorMessage(raw)));
    }
  }
  if (refused) return fail(std::move(*refused));
  // No result and no error at all is reported as a failure too.
  if (!kept) return fail(failure("reading an answer"));
  return std::move(*kept);
}

Status PgConnection::exec(const char* sql, PgDeadline deadline) {
  Result<PgResult> result = query(sql, {}, deadline);
  if (!result) return fail(std::move(result.error()));
  return {};
}

// Notifications already buffered are returned without waiting. Otherwise it waits once for input
// until the deadline: a timeout yields an empty list, while any other wait failure marks the
// connection broken. Input that holds no notification also yields an empty list.
Result<std::vector<PgNotification>> PgConnection::notifications(PgDeadline deadline) {
  if (broken_) return fail("the connection to the server was lost");
  std::vector<PgNotification> out;
  auto drain = [&] {
    while (PGnotify* n = PQnotifies(conn_)) {
      out.push_back(PgNotification{n->relname != nullptr ? n->relname : "",
                                   n->extra != nullptr ? n->extra : ""});
      PQfreemem(n);
    }
  };
  drain();
  if (!out.empty()) return out;
  Status waited = waitSocket(PQsocket(conn_), false, deadline);
  if (!waited) {
    if (waited.error().kind() == ErrorKind::kTimeout) return out;  // nothing came: no fault
    broken_ = true;
    return fail(std::move(waited.error()));
  }
  if (PQconsumeInput(conn_) == 0) return fail(failure("reading notifications"));
  drain();
  return out;
}

// Rolls back only a transaction that began and was not committed, allowing it at most a second.
PgTransaction::~PgTransaction() {
  if (open_ && !connection_.broken()) {
    // Best effort: a connection that cannot roll back is broken and dropped, which rolls back.
    (void)connection_.exec("ROLLBACK", pgDeadlineIn(std::chrono::seconds(1)));
  }
}

// open_ is set only after BEGIN succeeds, so a failed begin is never rolled back.
Status PgTransaction::begin(PgDeadline deadline) {
  if (Status s = connection_.exec("BEGIN", deadline); !s) return s;
  open_ = true;
  return {};
}

Status PgTransaction::commit(PgDeadline deadline) {
  Status committed = connection_.exec("COMMIT", deadline);
  open_ = false;  // committed, or failed, which ends the transaction too (or the connection)
  return committed;
}

}  // namespace norvo::relay
