// The embedded default: an SQLite database file.
//
// Durable commits: WAL with synchronous=FULL, so a commit is on stable
// storage when it returns.  Readers (brakmorctl) and the service's writer
// meet through WAL and a bounded busy wait (OnBusy).  Texts are bound and read as bytes.
// Dates are stored as "YYYY-MM-DD HH:MM:SS" local time (db/sqlite_common.h).
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "db/backend.h"
#include "db/dialect.h"
#include "db/runtime.h"
#include "db/sqlite_common.h"
#include "platform/plat.h"

namespace db {
namespace {

bool IsLost(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB ||
         primary == SQLITE_CORRUPT;
}

Status Fail(sqlite3* db, int rc) {
  Status s;
  s.code = -(rc == 0 ? 1 : rc);  // the extended result code, negative
  s.message = std::string("sqlite: ") + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  s.lost = IsLost(rc);
  s.cause = CauseOf(Dialect::Sqlite, nullptr, rc);
  s.native = rc;
  return s;
}

// The current row of a stepped statement, as bytes.
void ReadRow(sqlite3_stmt* stmt, std::vector<Value>* row) {
  row->clear();
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    Value v;
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL: v.null = true; break;
      case SQLITE_INTEGER: v.isInt = true; v.i = sqlite3_column_int64(stmt, i); break;
      default: {
        const void* p = sqlite3_column_blob(stmt, i);
        int len = sqlite3_column_bytes(stmt, i);
        if (p != nullptr) v.s.assign(static_cast<const char*>(p), static_cast<size_t>(len));
      }
    }
    row->push_back(std::move(v));
  }
}

Status BindAll(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& in) {
  for (size_t i = 0; i < in.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = in[i].null    ? sqlite3_bind_null(st, idx)
             : in[i].isInt ? sqlite3_bind_int64(st, idx, in[i].i)
                           : sqlite3_bind_text(st, idx, in[i].s.data(), static_cast<int>(in[i].s.size()),
                                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return Fail(db, rc);
  }
  return Status::Ok();
}

// A cursor over a stepped statement.  Either on the connection's cached
// statement (reset when the cursor ends), or, for a snapshot, on a
// connection of the cursor's own inside the read transaction that its first
// step began at the open (`owned`; the row that step read comes first):
// it sees the database as it was then, in WAL mode, whatever is committed
// meanwhile, and owns its statement.
class SqliteCursor : public Cursor {
 public:
  SqliteCursor(sqlite3* db, sqlite3_stmt* stmt, bool owned = false, std::vector<Value> first = {},
               bool done = false)
      : db_(db), stmt_(stmt), owned_(owned), first_(std::move(first)), done_(done) {}
  ~SqliteCursor() override {
    if (owned_) {
      sqlite3_finalize(stmt_);
      sqlite3_close_v2(db_);  // ends the read transaction
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Status Next(std::vector<Value>* row) override {
    if (!first_.empty()) {
      *row = std::move(first_);
      first_.clear();
      return Status::Ok();
    }
    // After its last row a statement would start again: the cursor stays ended.
    int rc = done_ ? SQLITE_DONE : sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      Status s;
      s.code = SQL_NO_DATA;
      s.message = "no more rows";
      return s;
    }
    if (rc != SQLITE_ROW) return Fail(db_, rc);
    ReadRow(stmt_, row);
    return Status::Ok();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
  std::vector<Value> first_;
  bool done_;
};

// Another connection holds a lock (an operator's reader, or any process of
// the same user): wait for it in short steps, but no longer than the call
// limit, and not at all once a stop is asked for.  A wait given up is
// SQLITE_BUSY, a refusal for the database's reasons; nothing of the
// statement has run.
struct BusyWait {
  uint32_t limitMs;
  void (*onWait)(uint32_t waitedMs);  // told about once a second of a long wait; may be null
  uint64_t since = 0;  // of the current wait
  uint64_t told = 0;   // when onWait was last called
};

extern "C" int OnBusy(void* arg, int attempt) {
  BusyWait* w = static_cast<BusyWait*>(arg);
  uint64_t now = GetTickCount64();
  if (attempt == 0) w->since = now;
  if (Plat_StopRequested() || now - w->since >= w->limitMs) return 0;
  if (w->onWait != nullptr && now - w->since >= 1000 && now - w->told >= 1000) {
    w->onWait(static_cast<uint32_t>(now - w->since));
    w->told = now;
  }
  Sleep(attempt < 10 ? 5 : 50);
  return 1;
}

// Every row of a query, read at once with a statement of its own.
Status ReadAll(sqlite3* db, const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  Status s = rc == SQLITE_OK ? BindAll(db, st, in) : Fail(db, rc);
  std::vector<std::vector<Value>> rows;
  while (s.code == 0 && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    rows.emplace_back();
    ReadRow(st, &rows.back());
  }
  if (s.code == 0 && rc != SQLITE_DONE) s = Fail(db, rc);
  sqlite3_finalize(st);
  if (s.code == 0) out->reset(new RowsCursor(std::move(rows)));
  return s;
}

class SqliteConnection : public Connection {
 public:
  SqliteConnection(sqlite3* db, std::string path, uint32_t callLimitMs, void (*onWait)(uint32_t))
      : db_(db), path_(std::move(path)), busy_{callLimitMs, onWait} {
    sqlite3_busy_handler(db_, OnBusy, &busy_);
  }
  ~SqliteConnection() override {
    for (auto& kv : stmts_) sqlite3_finalize(kv.second);
    sqlite3_close_v2(db_);
  }
  const char* Name() const override { return "sqlite"; }
  Dialect dialect() const override { return Dialect::Sqlite; }

  Status Execute(const std::string& sql, const std::vector<Value>& in) override {
    sqlite3_stmt* st = nullptr;
    Status s = PrepareBound(sql, in, &st);
    if (s.code != 0) return s;
    int rc = sqlite3_step(st);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // A failed statement undoes only itself; the transaction stays open.
    return rc == SQLITE_DONE ? Status::Ok() : Fail(db_, rc);
  }

  Status Query(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) override {
    sqlite3_stmt* st = nullptr;
    Status s = PrepareBound(sql, in, &st);
    if (s.code != 0) return s;
    out->reset(new SqliteCursor(db_, st));
    return Status::Ok();
  }

  // Outside a transaction of its own, a cursor reads on a connection of
  // its own (a snapshot at the open, streamed); inside one it must see the
  // session's own uncommitted rows, so it reads them all at the open.
  Status OpenCursor(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) override {
    if (InTransaction()) return ReadAll(db_, sql, in, out);
    sqlite3* reader = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
      Status s = Fail(reader, rc);
      sqlite3_close_v2(reader);
      return s;
    }
    SqliteDates_Register(reader);
    sqlite3_busy_handler(reader, OnBusy, &busy_);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(reader, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    Status s = rc == SQLITE_OK ? BindAll(reader, st, in) : Fail(reader, rc);
    std::vector<Value> first;
    bool done = false;
    if (s.code == 0) {
      rc = sqlite3_step(st);  // begins the read transaction: the snapshot is now
      if (rc == SQLITE_ROW) ReadRow(st, &first);
      else if (rc == SQLITE_DONE) done = true;
      else s = Fail(reader, rc);
    }
    if (s.code != 0) {
      sqlite3_finalize(st);
      sqlite3_close_v2(reader);
      return s;
    }
    out->reset(new SqliteCursor(reader, st, true, std::move(first), done));
    return Status::Ok();
  }

  Status Begin() override { return Exec("BEGIN"); }
  Status Commit() override { return Exec("COMMIT"); }
  Status Rollback() override { return Exec("ROLLBACK"); }
  bool InTransaction() override { return sqlite3_get_autocommit(db_) == 0; }
  Status ExecuteScript(const std::string& script) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &err);
    Status s = rc == SQLITE_OK ? Status::Ok() : Fail(db_, rc);
    sqlite3_free(err);
    return s;
  }
  long PrepareCount() const override { return prepares_; }

  // BEGIN, COMMIT and ROLLBACK come with every record: prepared once, like
  // the statements they frame.
  Status Exec(const char* sql) {
    static const std::vector<Value> kNone;
    sqlite3_stmt* st = nullptr;
    Status s = PrepareBound(sql, kNone, &st);
    if (s.code != 0) return s;
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? Status::Ok() : Fail(db_, rc);
  }

 private:
  Status PrepareBound(const std::string& sql, const std::vector<Value>& in, sqlite3_stmt** out) {
    sqlite3_stmt*& st = stmts_[sql];
    if (st == nullptr) {
      int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                  nullptr);
      if (rc != SQLITE_OK) {
        Status s = Fail(db_, rc);
        stmts_.erase(sql);
        return s;
      }
      ++prepares_;
    } else {
      sqlite3_reset(st);
    }
    Status bound = BindAll(db_, st, in);
    if (bound.code != 0) return bound;
    *out = st;
    return Status::Ok();
  }

  sqlite3* db_;
  std::string path_;
  BusyWait busy_;
  std::map<std::string, sqlite3_stmt*> stmts_;
  long prepares_ = 0;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const Login& login, Status* status) {
  char path[4096];
  if (login.service.empty() || !Plat_NativePath(login.service.c_str(), path, sizeof path)) {
    status->code = SQL_BAD_SERVICE;
    status->message = "sqlite: no database path after \"sqlite:\"";
    return nullptr;
  }
  if (login.create) {
    // Made through the platform layer, so that it gets the mode every file
    // of the system gets; SQLite gives its -wal and -shm files the same.
    HANDLE made = CreateFileA(login.service.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (login.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *status = Fail(db, rc);
    status->code = SQL_NOT_CONNECTED;
    status->message = "sqlite: cannot open " + login.service + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto conn = std::make_unique<SqliteConnection>(db, path, login.callLimitMs, login.onWait);
  SqliteDates_Register(db);
  for (const char* const* setup = kSqliteSessionSetup; *setup != nullptr; ++setup) {
    const char* pragma = *setup;
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
      *status = Fail(db, rc);
      status->code = SQL_NOT_CONNECTED;
      status->message = "sqlite: " + login.service + " is not usable: " + sqlite3_errmsg(db);
      return nullptr;
    }
  }
  return conn;
}

}  // namespace db
