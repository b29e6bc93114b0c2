// The one small interface behind which each database backend sits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace db {

struct Value {
  bool null = false;
  bool isInt = false;
  int64_t i = 0;
  std::string s;  // bytes, no conversion
};

enum class Dialect { Sqlite, Postgres, Oracle };

// How a backend's call interface marks a statement's inputs: "?" (SQLite,
// ODBC), "$1".. (libpq), or ":name" as the texts have them (Oracle's own).
enum class Markers { Question, Numbered, Named };
Markers DefaultMarkers(Dialect dialect);

// Whose fault a failed statement is, as far as the database says (see
// CauseOf in db/dialect.h).
enum class Cause { None, Record, Database };

// A result code as the runtime reports it: 0, SQL_NO_DATA, or a negative
// code with a message; `lost` when the connection is gone.
// Made by the backend where the call failed, with what the engine said of
// it; the runtime turns it into the caller's SqlResult without losing any
// of it.
struct Status {
  int32_t code = 0;
  std::string message;
  bool lost = false;
  Cause cause = Cause::None;  // set by the backend with every failure
  int32_t native = 0;         // the engine's own number (SQLite's result code, a driver's native error)
  std::string sqlstate;       // five characters where the engine gives one
  static Status Ok() { return Status{}; }
  // Anything but success (the end of a cursor's rows included).
  bool failed() const { return code != 0 || lost; }
};

// A change as the table modules mean it, handed over whole so that no
// backend reads the intent back out of statement texts: run `sql`; when it
// is refused, nothing of it stays and the transaction keeps what it held
// before it (the undo point: `savepoint`, then `undo` to return to it, in
// the backend's dialect); when it succeeds and `commit` is set, the
// transaction is committed with it.  Where no transaction is open the
// change is the whole transaction, and a backend may run it without the
// undo point (alone in autocommit, or rolled back whole).
// `along` (null for none) is a second statement of the same transaction,
// run right after the change, whose refusal undoes the change too.
struct ChangeIntent {
  const std::string* sql;
  const std::vector<Value>* in;
  const std::string* savepoint;
  const std::string* undo;
  bool commit;
  const std::string* along = nullptr;
  const std::vector<Value>* alongIn = nullptr;
};

// Which part of a change a failure belongs to.
struct ChangeOutcome {
  bool changeFailed = true;  // the change (or its `along`) failed, its undo done; else the status is the commit's
  bool alongFailed = false;  // it was the `along` statement that was refused
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // One row into `row`; SQL_NO_DATA after the last.
  virtual Status Next(std::vector<Value>* row) = 0;
};

// Rows fetched whole when the cursor was opened.
class RowsCursor : public Cursor {
 public:
  explicit RowsCursor(std::vector<std::vector<Value>> rows) : rows_(std::move(rows)) {}
  Status Next(std::vector<Value>* row) override;

 private:
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual const char* Name() const = 0;
  virtual Dialect dialect() const = 0;
  virtual Markers markers() const { return DefaultMarkers(dialect()); }
  // `sql` is in the backend's dialect, with placeholders numbered by
  // occurrence; each text is prepared once and kept.
  virtual Status Execute(const std::string& sql, const std::vector<Value>& in) = 0;
  virtual Status Query(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) = 0;
  // A cursor for Sql_Open: its query is evaluated when it is opened (rows
  // that are committed later, on this connection or another, are not
  // seen), and it owns its statement, so that two open cursors on one text
  // do not meet.  Backends whose Query already gives that keep this one.
  virtual Status OpenCursor(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) {
    return Query(sql, in, out);
  }
  // The change as ChangeIntent says; *outcome tells whether the status is
  // the change's own (its undo done, or the connection lost) or the
  // commit's.  A commit that fails may leave the transaction open: the
  // runtime rolls it back.  The default issues the undo point's texts;
  // backends with round trips to save send what they can at once.
  virtual Status Change(const ChangeIntent& change, ChangeOutcome* outcome);
  // Every change of `changes` (each with its along statement), then the
  // commit, as one transaction: all or none.  *failed: the index of the
  // change that failed, or -1 for the commit (or when all went).  What it
  // leaves open on a failure, the runtime rolls back.  The default runs them
  // one at a time; backends with round trips to save send them at once.
  virtual Status ChangeAll(const std::vector<ChangeIntent>& changes, int* failed);
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
  virtual bool InTransaction() = 0;
  virtual Status ExecuteScript(const std::string& script) = 0;
  virtual long PrepareCount() const = 0;
  // Answers waited for from a server (tests count them).
  virtual long RoundTrips() const { return 0; }
  // The server reached, as "host:port", where a service may name several;
  // "" where there is only one place to be.
  virtual std::string Reached() const { return ""; }
};

// The longest any one call to a database may take, unless the service name
// says otherwise (";timeout=SECONDS").
constexpr uint32_t kDefaultCallLimitMs = 30000;

struct Login {
  std::string user;
  std::string password;
  std::string service;  // what follows the scheme's ":" for sqlite
  bool create = false;
  // Past this a statement is cancelled or the connection dropped (then
  // reported as lost, to be made again): no call holds the service longer.
  uint32_t callLimitMs = kDefaultCallLimitMs;
  // Sql_SetSession's name and fence key; "" for none.
  std::string sessionName;
  std::string sessionKey;
  // Called about once a second while a call waits for its server, with how
  // long it has waited, and with 0 once that wait is over; null for none.
  // Lets the caller show that it is alive while the database is not.
  void (*onWait)(uint32_t waitedMs) = nullptr;
};

// Backend factories; each returns null with a status when it cannot connect.
std::unique_ptr<Connection> OpenSqlite(const Login& login, Status* status);
std::unique_ptr<Connection> OpenPostgres(const Login& login, Status* status);
// `login.service` is an ODBC data source name.
std::unique_ptr<Connection> OpenOdbc(const Login& login, Status* status);

}  // namespace db
