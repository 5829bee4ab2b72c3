/*
 * Opens libpq at run time instead of linking it, and defines C functions under libpq's own names
 * that forward each call through a table of function pointers bound from the opened library. The
 * table is built by load(), whose LazyLibrary is a function-local static and so is constructed
 * once. Every forwarder asks postgres() for the table on each call. loadPostgres() lets a caller
 * learn beforehand whether the library opened, and postgresLoadError() gives the reason as text.
 * When the table is missing, each forwarder returns a fixed fallback instead: nullptr, -1, 0, or a
 * failed or bad status.
 */
#include "src/relay/store/postgres_library.h"

#include <libpq-fe.h>

#include <string>

#include "src/common/os/lazy_library.h"

namespace norvo::relay {

namespace {

// Each member's type comes from libpq-fe.h's declaration through decltype, so a bound pointer has
// exactly the signature its forwarder is called with. Adding a function means a member here, a
// bind in load() and a forwarder below.
struct PostgresFunctions {
  decltype(&::PQconnectStartParams) connectStartParams;
  decltype(&::PQconnectPoll) connectPoll;
  decltype(&::PQstatus) status;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQsocket) socket;
  decltype(&::PQbackendPID) backendPID;
  decltype(&::PQsetnonblocking) setnonblocking;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQsendPrepare) sendPrepare;
  decltype(&::PQsendQueryPrepared) sendQueryPrepared;
  decltype(&::PQflush) flush;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQcmdTuples) cmdTuples;
  decltype(&::PQclear) clear;
  decltype(&::PQnotifies) notifies;
  decltype(&::PQfreemem) freemem;
};

Result<const PostgresFunctions*> load() {
  static LazyLibrary<PostgresFunctions> library(
      "libpq", sharedLibraryFileName("libpq", 5), [](SymbolResolver& r, PostgresFunctions& f) {
        // The string, not the member's name, decides which exported symbol is looked up, so the
        // two must be kept in step.
        r.bind(f.connectStartParams, "PQconnectStartParams");
        r.bind(f.connectPoll, "PQconnectPoll");
        r.bind(f.status, "PQstatus");
        r.bind(f.errorMessage, "PQerrorMessage");
        r.bind(f.finish, "PQfinish");
        r.bind(f.socket, "PQsocket");
        r.bind(f.backendPID, "PQbackendPID");
        r.bind(f.setnonblocking, "PQsetnonblocking");
        r.bind(f.sendQueryParams, "PQsendQueryParams");
        r.bind(f.sendPrepare, "PQsendPrepare");
        r.bind(f.sendQueryPrepared, "PQsendQueryPrepared");
        r.bind(f.flush, "PQflush");
        r.bind(f.consumeInput, "PQconsumeInput");
        r.bind(f.isBusy, "PQisBusy");
        r.bind(f.getResult, "PQgetResult");
        r.bind(f.resultStatus, "PQresultStatus");
        r.bind(f.resultErrorMessage, "PQresultErrorMessage");
        r.bind(f.resultErrorField, "PQresultErrorField");
        r.bind(f.ntuples, "PQntuples");
        r.bind(f.nfields, "PQnfields");
        r.bind(f.getvalue, "PQgetvalue");
        r.bind(f.getlength, "PQgetlength");
        r.bind(f.getisnull, "PQgetisnull");
        r.bind(f.cmdTuples, "PQcmdTuples");
        r.bind(f.clear, "PQclear");
        r.bind(f.notifies, "PQnotifies");
        r.bind(f.freemem, "PQfreemem");
      });
  return library.load();
}

// The table, or nullptr when the library could not be opened.
const PostgresFunctions* postgres() {
  // The error is dropped here; postgresLoadError() is where its text can still be read.
  Result<const PostgresFunctions*> functions = load();
  return functions ? *functions : nullptr;
}

}  // namespace

// Lets a caller find out whether the library opened before the first connection, passing the
// loader's error on unchanged.
Status loadPostgres() {
  Result<const PostgresFunctions*> functions = load();
  if (!functions) return std::unexpected(functions.error());
  return {};
}

const char* postgresLoadError() {
  // Worked out on the first call and kept for the program's life, so the pointer handed to the C
  // callers below stays valid. The text reflects the load outcome at that first call only, and
  // reads "not an error" if the library had opened by then.
  static const std::string text = [] {
    Result<const PostgresFunctions*> functions = load();
    return functions ? std::string("not an error") : functions.error().text();
  }();
  return text.c_str();
}

}  // namespace norvo::relay

// The forwarders. Past a successful loadPostgres() the library is loaded, so the fallbacks below
// are met only by a caller that ignored its failure.
using norvo::relay::postgres;

extern "C" {

PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                             int expand_dbname) {
  // A null connection is what libpq itself returns when it cannot start one, so callers already
  // treat it as a failed connect.
  const auto* f = postgres();
  return f != nullptr ? f->connectStartParams(keywords, values, expand_dbname) : nullptr;
}

PostgresPollingStatusType PQconnectPoll(PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->connectPoll(conn) : PGRES_POLLING_FAILED;
}

ConnStatusType PQstatus(const PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->status(conn) : CONNECTION_BAD;
}

char* PQerrorMessage(const PGconn* conn) {
  const auto* f = postgres();
  // Points at the static text from postgresLoadError(), so a caller reporting a failed connect
  // shows why libpq could not be opened. Nothing may be written through the non-const pointer.
  return f != nullptr ? f->errorMessage(conn)
                      : const_cast<char*>(norvo::relay::postgresLoadError());
}

void PQfinish(PGconn* conn) {
  if (const auto* f = postgres()) f->finish(conn);
}

int PQsocket(const PGconn* conn) {
  const auto* f = postgres();
  // -1 is never a valid descriptor, so a caller that waits on the socket fails at once instead of
  // waiting on a stray one.
  return f != nullptr ? f->socket(conn) : -1;
}

int PQbackendPID(const PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->backendPID(conn) : 0;
}

int PQsetnonblocking(PGconn* conn, int arg) {
  const auto* f = postgres();
  return f != nullptr ? f->setnonblocking(conn, arg) : -1;
}

int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat) {
  const auto* f = postgres();
  return f != nullptr ? f->sendQueryParams(conn, command, nParams, paramTypes, paramValues,
                                           paramLengths, paramFormats, resultFormat)
                      : 0;
}

int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query, int nParams,
                  const Oid* paramTypes) {
  const auto* f = postgres();
  return f != nullptr ? f->sendPrepare(conn, stmtName, query, nParams, paramTypes) : 0;
}

int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams,
                        const char* const* paramValues, const int* paramLengths,
                        const int* paramFormats, int resultFormat) {
  const auto* f = postgres();
  return f != nullptr ? f->sendQueryPrepared(conn, stmtName, nParams, paramValues, paramLengths,
                                             paramFormats, resultFormat)
                      : 0;
}

int PQflush(PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->flush(conn) : -1;
}

int PQconsumeInput(PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->consumeInput(conn) : 0;
}

int PQisBusy(PGconn* conn) {
  const auto* f = postgres();
  // Answering "not busy" sends a result-gathering loop straight to PQgetResult, whose nullptr
  // fallback below then ends it, so it does not wait for input that cannot come.
  return f != nullptr ? f->isBusy(conn) : 0;
}

PGresult* PQgetResult(PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->getResult(conn) : nullptr;
}

ExecStatusType PQresultStatus(const PGresult* res) {
  const auto* f = postgres();
  return f != nullptr ? f->resultStatus(res) : PGRES_FATAL_ERROR;
}

char* PQresultErrorMessage(const PGresult* res) {
  const auto* f = postgres();
  return f != nullptr ? f->resultErrorMessage(res)
                      : const_cast<char*>(norvo::relay::postgresLoadError());
}

char* PQresultErrorField(const PGresult* res, int fieldcode) {
  const auto* f = postgres();
  return f != nullptr ? f->resultErrorField(res, fieldcode) : nullptr;
}

int PQntuples(const PGresult* res) {
  const auto* f = postgres();
  return f != nullptr ? f->ntuples(res) : 0;
}

int PQnfields(const PGresult* res) {
  const auto* f = postgres();
  return f != nullptr ? f->nfields(res) : 0;
}

char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  const auto* f = postgres();
  return f != nullptr ? f->getvalue(res, tup_num, field_num) : nullptr;
}

int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  const auto* f = postgres();
  return f != nullptr ? f->getlength(res, tup_num, field_num) : 0;
}

int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  const auto* f = postgres();
  // 1 makes every value read as NULL when the library is missing, in line with PQgetvalue's
  // nullptr above.
  return f != nullptr ? f->getisnull(res, tup_num, field_num) : 1;
}

char* PQcmdTuples(PGresult* res) {
  const auto* f = postgres();
  return f != nullptr ? f->cmdTuples(res) : nullptr;
}

void PQclear(PGresult* res) {
  if (const auto* f = postgres()) f->clear(res);
}

PGnotify* PQnotifies(PGconn* conn) {
  const auto* f = postgres();
  return f != nullptr ? f->notifies(conn) : nullptr;
}

void PQfreemem(void* ptr) {
  if (const auto* f = postgres()) f->freemem(ptr);
}

}  // extern "C"
