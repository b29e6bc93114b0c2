// Any database with an ODBC driver, through unixODBC: a site's Oracle
// database, or PostgreSQL and SQLite through their drivers.
//
// The dialect follows the driver's DBMS name: Oracle gets the system's own
// texts (with the "?" markers ODBC binds by, and the outputs of a
// single-row query bound as columns), PostgreSQL and SQLite get the
// translations of their own backends.  A DBMS of another name gets the
// Oracle texts (db/dialect.h).
//
// Transactions: outside one the connection autocommits (a query holds no
// lock or snapshot); the runtime's Begin switches autocommit off, so the
// driver opens the transaction with the next statement, and its end
// switches it on again.  On PostgreSQL, which aborts a transaction on any
// failed statement, every change runs under a savepoint of our own, as in
// the PostgreSQL backend.  Statements are prepared once per connection.
// A connection is lost when the driver says so: an SQLSTATE of class 08, or
// the connection reported dead.
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "db/backend.h"
#include "db/dialect.h"
#include "db/runtime.h"
#include "db/sqlite_common.h"

// The runtime's result codes under names of their own: the ODBC headers
// define SQL_NO_DATA as a macro of theirs.
namespace {
constexpr int32_t kEndOfRows = SQL_NO_DATA;
constexpr int32_t kNotConnected = SQL_NOT_CONNECTED;
constexpr int32_t kBadService = SQL_BAD_SERVICE;
}  // namespace

#ifdef _WIN32
#include <windows.h>  // odbc32's headers build on its types
#endif
#include <sql.h>
#include <sqlext.h>

namespace db {
namespace {

constexpr SQLULEN kLoginTimeoutSeconds = 5;
constexpr const char* kGuard = "brakmor_stmt";

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of a handle: its SQLSTATE, native code and text.
struct Diagnostic {
  char state[6] = "";
  SQLINTEGER native = 0;
  std::string text;
};

Diagnostic DiagnosticOf(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic d;
  SQLCHAR state[6] = {0};
  SQLCHAR text[1024] = {0};
  SQLSMALLINT len = 0;
  if (handle != SQL_NULL_HANDLE &&
      Ok(SQLGetDiagRec(type, handle, 1, state, &d.native, text, sizeof text, &len))) {
    memcpy(d.state, state, 5);
    d.state[5] = '\0';
    d.text = reinterpret_cast<const char*>(text);
    while (!d.text.empty() && (d.text.back() == '\n' || d.text.back() == '\r')) d.text.pop_back();
  }
  return d;
}

class OdbcConnection;

// A prepared statement, kept for the connection's life.
struct Prepared {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  bool busy = false;  // a cursor is reading it
};

class OdbcCursor : public Cursor {
 public:
  OdbcCursor(OdbcConnection* conn, SQLHSTMT stmt, Prepared* owner) : conn_(conn), stmt_(stmt), owner_(owner) {}
  ~OdbcCursor() override;
  Status Next(std::vector<Value>* row) override;

 private:
  OdbcConnection* conn_;
  SQLHSTMT stmt_;
  Prepared* owner_;  // null: the statement is the cursor's own
  bool done_ = false;
};

class OdbcConnection : public Connection {
 public:
  OdbcConnection(SQLHENV env, SQLHDBC dbc, uint32_t callLimitMs)
      : env_(env), dbc_(dbc), callLimitSeconds_((callLimitMs + 999) / 1000) {}
  ~OdbcConnection() override {
    for (auto& kv : stmts_) SQLFreeHandle(SQL_HANDLE_STMT, kv.second.handle);
    if (inTxn_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  // Reads the DBMS name and sets the session up for it; false with a status
  // when the database cannot serve the system.
  bool Setup(const std::string& dsn, Status* status) {
    SQLCHAR name[128] = {0};
    SQLSMALLINT len = 0;
    if (!Ok(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, sizeof name, &len))) {
      *status = Failure(SQL_HANDLE_DBC, dbc_);
      return false;
    }
    dbms_ = reinterpret_cast<const char*>(name);
    dialect_ = DialectOfDbms(dbms_);
    if (dialect_ == Dialect::Postgres) {
      name_ = "odbc-postgresql";
      // Records are 8-bit bytes: LATIN1 carries every byte 1..255 as one
      // character, as in the PostgreSQL backend.
      if (!SetupStatement("SET client_encoding TO 'LATIN1'", dsn, status)) return false;
    } else if (dialect_ == Dialect::Sqlite) {
      name_ = "odbc-sqlite";
      // The same session as the embedded default, whatever the data source
      // says, and the date functions the texts need.
      for (const char* const* setup = kSqliteSessionSetup; *setup != nullptr; ++setup) {
        if (!SetupStatement(*setup, dsn, status)) return false;
      }
      std::string busy = "PRAGMA busy_timeout=" + std::to_string(callLimitSeconds_ * 1000);
      if (!SetupStatement(busy.c_str(), dsn, status)) return false;
      if (!SetupStatement("select TO_DATE('20000101000000','yyyymmddHH24MISS')", dsn, status)) {
        status->message = "odbc: the SQLite data source " + dsn +
                          " does not load the date functions (LoadExt=.../libbrakmor_sqlite_dates.so): " +
                          status->message;
        return false;
      }
    } else {
      name_ = strncasecmp(dbms_.c_str(), "oracle", 6) == 0 ? "odbc-oracle" : "odbc";
    }
    return true;
  }

  const char* Name() const override { return name_.c_str(); }
  Dialect dialect() const override { return dialect_; }
  Markers markers() const override { return Markers::Question; }

  Status Execute(const std::string& sql, const std::vector<Value>& in) override {
    bool guard = dialect_ == Dialect::Postgres && inTxn_ && !IsTransactionStructure(sql);
    if (guard) {
      Status g = Direct(std::string("SAVEPOINT ") + kGuard);
      if (g.code != 0 || g.lost) return g;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    Prepared* owner = nullptr;
    Status s = Run(sql, in, &stmt, &owner);
    if (stmt != SQL_NULL_HSTMT) Release(stmt, owner);
    if (guard) {
      Status undo = Direct(std::string(s.code == 0 && !s.lost ? "RELEASE SAVEPOINT " : "ROLLBACK TO SAVEPOINT ") +
                           kGuard);
      if (undo.lost) return undo;
    }
    return s;
  }

  Status Query(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) override {
    // A query that fails inside a PostgreSQL transaction aborts it too;
    // its rows are read later, so the savepoint is released at once and
    // guards only the statement's start.
    bool guard = dialect_ == Dialect::Postgres && inTxn_;
    if (guard) {
      Status g = Direct(std::string("SAVEPOINT ") + kGuard);
      if (g.code != 0 || g.lost) return g;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    Prepared* owner = nullptr;
    Status s = Run(sql, in, &stmt, &owner);
    if (guard) {
      Status undo = Direct(std::string(s.code == 0 && !s.lost ? "RELEASE SAVEPOINT " : "ROLLBACK TO SAVEPOINT ") +
                           kGuard);
      if (undo.lost && s.code == 0) s = undo;
    }
    if (s.code != 0 || s.lost) {
      if (stmt != SQL_NULL_HSTMT) Release(stmt, owner);
      return s;
    }
    out->reset(new OdbcCursor(this, stmt, owner));
    return s;
  }

  // The SQLite driver steps its statement as rows are fetched, on the
  // connection that also writes: a cursor reads its rows at the open, so
  // that it sees the table as it was then.  The other drivers' results are
  // fixed when the statement runs.
  Status OpenCursor(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) override {
    Status s = Query(sql, in, out);
    if (s.code != 0 || s.lost || dialect_ != Dialect::Sqlite) return s;
    std::vector<std::vector<Value>> rows;
    for (;;) {
      std::vector<Value> row;
      Status n = (*out)->Next(&row);
      if (n.code == kEndOfRows) break;
      if (n.code != 0 || n.lost) {
        out->reset();
        return n;
      }
      rows.push_back(std::move(row));
    }
    out->reset(new RowsCursor(std::move(rows)));
    return Status::Ok();
  }

  Status Begin() override {
    SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!Ok(rc)) return Failure(SQL_HANDLE_DBC, dbc_);
    inTxn_ = true;
    return Status::Ok();
  }
  // A refused commit leaves the transaction open: the runtime rolls it back.
  Status Commit() override { return End(SQL_COMMIT); }
  Status Rollback() override { return End(SQL_ROLLBACK); }
  bool InTransaction() override { return inTxn_; }

  // Oracle's and SQLite's drivers take one statement per call, so their
  // scripts are cut into statements; psqlODBC takes a script whole (and
  // PostgreSQL scripts hold function bodies with semicolons of their own).
  Status ExecuteScript(const std::string& script) override {
    if (dialect_ == Dialect::Postgres) return Direct(script);
    for (const std::string& statement : SplitScript(script, dialect_ == Dialect::Sqlite)) {
      Status s = Direct(statement);
      if (s.code != 0 || s.lost) return s;
    }
    return Status::Ok();
  }
  long PrepareCount() const override { return prepares_; }

  // A failure of a call on `handle`, with the connection's state.
  Status Failure(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic d = DiagnosticOf(type, handle);
    Status s;
    // Oracle's own error numbers are what its runtime reports as sqlcode.
    s.code = dialect_ == Dialect::Oracle && d.native > 0 ? -d.native : SqlStateCode(d.state);
    if (s.code == 0) s.code = -1;
    s.message = "odbc: [" + std::string(d.state) + "] " + d.text;
    s.lost = strncmp(d.state, "08", 2) == 0 || Dead();
    s.cause = s.lost ? Cause::Database : CauseOf(dialect_, d.state, d.native);
    s.native = d.native;
    s.sqlstate = d.state;
    return s;
  }

  void Release(SQLHSTMT stmt, Prepared* owner) {
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    if (owner != nullptr) owner->busy = false;
    else SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }

 private:
  bool Dead() {
    SQLUINTEGER dead = SQL_CD_FALSE;
    return Ok(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE;
  }

  Status End(SQLSMALLINT how) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
    if (!Ok(rc)) {
      Status s = Failure(SQL_HANDLE_DBC, dbc_);
      if (how == SQL_COMMIT && !s.lost) return s;  // still open: the runtime rolls back
      inTxn_ = false;
      return s;
    }
    inTxn_ = false;
    rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return Ok(rc) ? Status::Ok() : Failure(SQL_HANDLE_DBC, dbc_);
  }

  // A statement handle that gives up after the call limit: the driver
  // cancels the statement (how is the driver's: a server-side time-out, a
  // cancel request, a busy time-out).
  bool NewStatement(SQLHSTMT* stmt) {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, stmt))) return false;
    SQLSetStmtAttr(*stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(callLimitSeconds_)),
                   0);
    return true;
  }

  // Runs a text without inputs and drops its results.
  Status Direct(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!NewStatement(&stmt)) return Failure(SQL_HANDLE_DBC, dbc_);
    SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    Status s = Ok(rc) || rc == SQL_NO_DATA ? Status::Ok() : Failure(SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return s;
  }

  bool SetupStatement(const char* sql, const std::string& dsn, Status* status) {
    Status s = Direct(sql);
    if (s.code == 0 && !s.lost) return true;
    *status = s;
    status->code = kNotConnected;
    status->message = "odbc: " + dsn + ": " + s.message;
    return false;
  }

  // Binds `in` and executes the text's prepared statement; `*stmt` is set
  // whenever a handle was taken, to be released by the caller.
  Status Run(const std::string& sql, const std::vector<Value>& in, SQLHSTMT* stmt, Prepared** owner) {
    Prepared& p = stmts_[sql];
    if (p.handle == SQL_NULL_HSTMT) {
      Status s = PrepareNew(sql, &p.handle);
      if (s.code != 0 || s.lost) {
        stmts_.erase(sql);
        return s;
      }
    }
    if (!p.busy) {
      p.busy = true;
      *owner = &p;
      *stmt = p.handle;
    } else {
      // The text is open in another cursor: this use gets a statement of its own.
      Status s = PrepareNew(sql, stmt);
      if (s.code != 0 || s.lost) return s;
    }
    // The bound buffers must live until the statement has run.
    std::vector<SQLLEN> lengths(in.size());
    std::vector<SQLINTEGER> ints(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      if (in[i].null) {
        lengths[i] = SQL_NULL_DATA;
        rc = SQLBindParameter(*stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &lengths[i]);
      } else if (in[i].isInt) {
        ints[i] = static_cast<SQLINTEGER>(in[i].i);
        lengths[i] = 0;
        rc = SQLBindParameter(*stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ints[i], 0, &lengths[i]);
      } else {
        lengths[i] = static_cast<SQLLEN>(in[i].s.size());
        SQLULEN column = in[i].s.empty() ? 1 : in[i].s.size();
        rc = SQLBindParameter(*stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column, 0,
                              const_cast<char*>(in[i].s.data()), lengths[i], &lengths[i]);
      }
      if (!Ok(rc)) return Failure(SQL_HANDLE_STMT, *stmt);
    }
    SQLRETURN rc = SQLExecute(*stmt);
    if (Ok(rc) || rc == SQL_NO_DATA) return Status::Ok();
    return Failure(SQL_HANDLE_STMT, *stmt);
  }

  Status PrepareNew(const std::string& sql, SQLHSTMT* out) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!NewStatement(&stmt)) return Failure(SQL_HANDLE_DBC, dbc_);
    SQLRETURN rc = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (!Ok(rc)) {
      Status s = Failure(SQL_HANDLE_STMT, stmt);
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      return s;
    }
    ++prepares_;
    *out = stmt;
    return Status::Ok();
  }

  SQLHENV env_;
  SQLHDBC dbc_;
  SQLULEN callLimitSeconds_;
  std::string dbms_;
  std::string name_ = "odbc";
  Dialect dialect_ = Dialect::Oracle;
  bool inTxn_ = false;
  std::map<std::string, Prepared> stmts_;
  long prepares_ = 0;
};

OdbcCursor::~OdbcCursor() { conn_->Release(stmt_, owner_); }

Status OdbcCursor::Next(std::vector<Value>* row) {
  Status end;
  end.code = kEndOfRows;
  end.message = "no more rows";
  if (done_) return end;
  SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    done_ = true;
    return end;
  }
  if (!Ok(rc)) return conn_->Failure(SQL_HANDLE_STMT, stmt_);
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt_, &columns);
  row->clear();
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
    Value v;
    // Read in pieces: a text may be longer than any one buffer.
    char buf[1024];
    for (;;) {
      SQLLEN ind = 0;
      rc = SQLGetData(stmt_, c, SQL_C_CHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return conn_->Failure(SQL_HANDLE_STMT, stmt_);
      if (ind == SQL_NULL_DATA) {
        v.null = true;
        break;
      }
      bool more = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf);
      size_t got = more ? sizeof buf - 1 : static_cast<size_t>(ind);
      v.s.append(buf, got);
      if (!more) break;
    }
    row->push_back(std::move(v));
  }
  return Status::Ok();
}

// A value of a connection string, in braces when it holds what would end
// or split it.
std::string Braced(const std::string& value) {
  if (value.find_first_of(";{}= ") == std::string::npos) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

std::unique_ptr<Connection> OpenOdbc(const Login& login, Status* status) {
  status->code = kNotConnected;
  const std::string& dsn = login.service;
  if (dsn.empty()) {
    status->code = kBadService;
    status->message = "odbc: no data source name";
    return nullptr;
  }
  // unixODBC's ini library is loaded with a driver and unloaded with it,
  // and each unload leaves its parsed ini entries behind: kept loaded for
  // the process, a service that reconnects for months does not leak them
  // each time.
#ifndef _WIN32
  static void* const kKeepIniLibrary = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)kKeepIniLibrary;
#endif
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
      !Ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
      !Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    status->message = "odbc: cannot set up the driver manager";
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
    return nullptr;
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
  // An empty user or password leaves the data source's own.
  auto text = [](const std::string& s) {
    return s.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
  };
  SQLRETURN rc = SQLConnect(dbc, text(dsn), SQL_NTS, text(login.user), login.user.empty() ? 0 : SQL_NTS,
                            text(login.password), login.password.empty() ? 0 : SQL_NTS);
  if (!Ok(rc)) {
    Diagnostic d = DiagnosticOf(SQL_HANDLE_DBC, dbc);
    // Driver messages name the data source and user, never the password.
    status->message = "odbc: cannot connect to " + dsn + ": [" + d.state + "] " + d.text;
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return nullptr;
  }
  // psqlODBC rolls a whole transaction back when one of its statements
  // fails (and sometimes only the statement), whatever the backend does:
  // told to leave errors alone ("Protocol=7.4-0"), the backend's own
  // savepoints decide, as with libpq.  Its option can only be given at
  // connect, so such a connection is made again with it.
  SQLCHAR driver[128] = {0};
  SQLSMALLINT driverLen = 0;
  if (Ok(SQLGetInfo(dbc, SQL_DRIVER_NAME, driver, sizeof driver, &driverLen)) &&
      strncasecmp(reinterpret_cast<const char*>(driver), "psqlodbc", 8) == 0) {
    SQLDisconnect(dbc);
    std::string how = "DSN=" + Braced(dsn) + ";";
    if (!login.user.empty()) how += "UID=" + Braced(login.user) + ";";
    if (!login.password.empty()) how += "PWD=" + Braced(login.password) + ";";
    how += "Protocol=7.4-0";
    rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(how.data()), SQL_NTS, nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
    std::fill(how.begin(), how.end(), '\0');
    if (!Ok(rc)) {
      Diagnostic d = DiagnosticOf(SQL_HANDLE_DBC, dbc);
      status->message = "odbc: cannot connect to " + dsn + ": [" + d.state + "] " + d.text;
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      return nullptr;
    }
  }
  auto conn = std::make_unique<OdbcConnection>(env, dbc, login.callLimitMs);
  if (!conn->Setup(dsn, status)) return nullptr;
  return conn;
}

}  // namespace db
