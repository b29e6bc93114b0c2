// The runtime: result area, the one connection, translation, transactions.
#include "db/runtime.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "db/backend.h"
#include "db/dialect.h"
#include "db/testing.h"
#include "platform/plat.h"

Sqlca sqlca;

db::Status db::RowsCursor::Next(std::vector<Value>* row) {
  if (next_ >= rows_.size()) {
    Status s;
    s.code = SQL_NO_DATA;
    s.message = "no more rows";
    return s;
  }
  *row = std::move(rows_[next_++]);
  return Status::Ok();
}

namespace {

std::unique_ptr<db::Connection> g_conn;
std::unique_ptr<db::Cursor> g_cursors[SQL_CURSORS];
// What the runtime knows of a statement text, worked out at its first use:
// its translation for the connection's dialect, and the savepoint it sets
// or rolls back to.  Looked up by the text itself, without a copy.
struct Statement {
  db::Translated t;
  std::string savepoint;
  char kind = 0;  // 's' savepoint, 'r' rollback to, 0 neither
};
std::map<std::string, Statement, std::less<>> g_statements;
uint32_t g_defaultFlags = 0;
std::string g_target;
// The savepoint that opened the current transaction, if one did.
std::string g_firstSavepoint;

// "savepoint NAME" -> NAME; "rollback  to NAME" -> NAME (kind 's' or 'r').
std::string SavepointOf(const char* text, char* kind) {
  std::string words[3];
  int n = 0;
  for (const char* p = text; *p != '\0' && n < 3;) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    if (p > start) words[n++] = std::string(start, p);
  }
  auto lower = [](std::string w) {
    for (char& c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return w;
  };
  *kind = 0;
  if (n == 2 && lower(words[0]) == "savepoint") {
    *kind = 's';
    return lower(words[1]);
  }
  if (n == 3 && lower(words[0]) == "rollback" && lower(words[1]) == "to") {
    *kind = 'r';
    return lower(words[2]);
  }
  return "";
}

void SetResult(int32_t code, const std::string& message, db::Cause cause = db::Cause::Database) {
  sqlca.sqlcode = code;
  snprintf(sqlca.sqlerrm, sizeof sqlca.sqlerrm, "%s", message.c_str());
  bool failed = code != SQL_OK && code != SQL_NO_DATA;
  sqlca.sqlcause = !failed ? SQL_CAUSE_NONE : cause == db::Cause::Record ? SQL_CAUSE_RECORD : SQL_CAUSE_DATABASE;
}

void SetStatus(const db::Status& s) {
  if (s.lost) {
    // The connection is gone: report it as such, once, and drop it, so that
    // every later call says "not connected" until a new connect.
    SetResult(SQL_CONNECTION_LOST, s.message.empty() ? "connection lost" : s.message);
    for (auto& c : g_cursors) c.reset();
    g_conn.reset();
    return;
  }
  SetResult(s.code, s.message, s.cause);
}

bool Connected() {
  if (g_conn) return true;
  SetResult(SQL_NOT_CONNECTED, "not connected to a database");
  return false;
}

const Statement* StatementOf(const char* text) {
  auto it = g_statements.find(std::string_view(text));
  if (it == g_statements.end()) {
    Statement st;
    st.t = db::Translate(text, g_conn->dialect(), g_conn->markers());
    st.savepoint = SavepointOf(text, &st.kind);
    it = g_statements.emplace(text, std::move(st)).first;
  }
  if (!it->second.t.ok) {
    SetResult(SQL_BAD_STATEMENT, "cannot translate statement: " + it->second.t.error);
    return nullptr;
  }
  return &it->second;
}

const db::Translated* TranslationOf(const char* text) {
  const Statement* st = StatementOf(text);
  return st == nullptr ? nullptr : &st->t;
}

bool Inputs(const db::Translated& t, const SqlBind* in, int inCount, std::vector<db::Value>* values) {
  if (inCount != t.placeholders) {
    SetResult(SQL_BAD_STATEMENT, "statement has " + std::to_string(t.placeholders) + " placeholders, " +
                                     std::to_string(inCount) + " values given");
    return false;
  }
  // Filled in place: the texts keep their capacity from call to call.
  values->resize(static_cast<size_t>(inCount));
  for (int i = 0; i < inCount; ++i) {
    db::Value& v = (*values)[static_cast<size_t>(i)];
    v.null = false;
    v.isInt = in[i].type == SQL_TYPE_INT;
    v.i = v.isInt ? *static_cast<const int32_t*>(in[i].data) : 0;
    if (v.isInt) {
      v.s.clear();
    } else {
      const char* s = static_cast<const char*>(in[i].data);
      v.s.assign(s, strnlen(s, in[i].cap));
    }
  }
  return true;
}

void Outputs(const std::vector<db::Value>& row, const SqlBind* out, int outCount) {
  for (int i = 0; i < outCount; ++i) {
    const db::Value* v = i < static_cast<int>(row.size()) ? &row[static_cast<size_t>(i)] : nullptr;
    bool null = v == nullptr || v->null;
    if (out[i].indicator != nullptr) *out[i].indicator = null ? -1 : 0;
    if (out[i].type == SQL_TYPE_INT) {
      int64_t x = null ? 0 : v->isInt ? v->i : strtoll(v->s.c_str(), nullptr, 10);
      if (x > INT32_MAX) x = INT32_MAX;
      if (x < INT32_MIN) x = INT32_MIN;
      *static_cast<int32_t*>(out[i].data) = static_cast<int32_t>(x);
    } else if (out[i].cap > 0) {
      char* dst = static_cast<char*>(out[i].data);
      std::string text = null ? "" : v->isInt ? std::to_string(v->i) : v->s;
      size_t n = text.size() < out[i].cap - 1 ? text.size() : out[i].cap - 1;
      memcpy(dst, text.data(), n);
      dst[n] = '\0';
    }
  }
}

// Splits "user/password@service".  The user ends at the first "/".  The
// password may hold "@" and a URI service may hold one too: the service
// starts behind the first "@" that is followed by a known scheme, otherwise
// behind the last "@".
bool SplitConnect(const std::string& s, db::Login* login) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  login->user = s.substr(0, slash);
  size_t at = std::string::npos;
  static const char* kSchemes[] = {"sqlite:", "postgresql://", "postgres://", "odbc:"};
  for (size_t p = s.find('@', slash + 1); p != std::string::npos && at == std::string::npos; p = s.find('@', p + 1)) {
    for (const char* scheme : kSchemes) {
      if (s.compare(p + 1, strlen(scheme), scheme) == 0) at = p;
    }
  }
  if (at == std::string::npos) at = s.rfind('@');
  if (at == std::string::npos || at < slash) return false;
  login->password = s.substr(slash + 1, at - slash - 1);
  login->service = s.substr(at + 1);
  return true;
}

// "word:..." (a URI or a kind we do not know) as against a plain name.
bool HasScheme(const std::string& svc) {
  if (svc.empty() || !isalpha(static_cast<unsigned char>(svc[0]))) return false;
  for (char c : svc) {
    if (c == ':') return true;
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The service name as an operator may see it: a path made absolute, a URI
// without its user, password and query (which may hold a password).
std::string TargetOf(const std::string& svc) {
  if (svc.compare(0, 7, "sqlite:") == 0) {
    char full[4096];
    return "sqlite " + std::string(Plat_FullPath(svc.c_str() + 7, full, sizeof full) ? full : svc.c_str() + 7);
  }
  size_t scheme = svc.find("://");
  if (scheme != std::string::npos) {
    std::string rest = svc.substr(scheme + 3);
    size_t end = rest.find_first_of("?#");
    if (end != std::string::npos) rest.erase(end);
    size_t slash = rest.find('/');
    size_t at = rest.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos) rest.erase(0, at + 1);
    return "postgresql " + rest;
  }
  return "odbc " + (svc.compare(0, 5, "odbc:") == 0 ? svc.substr(5) : svc);
}

// Takes a trailing ";timeout=SECONDS" off the service name.  False when the
// suffix is there but not a whole number of seconds from 1 to 3600.
bool TakeCallLimit(std::string* svc, uint32_t* ms) {
  static const char kKey[] = ";timeout=";
  size_t at = svc->rfind(kKey);
  if (at == std::string::npos) return true;
  std::string digits = svc->substr(at + sizeof kKey - 1);
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long seconds = std::stoul(digits);
  if (seconds < 1 || seconds > 3600) return false;
  *ms = static_cast<uint32_t>(seconds * 1000);
  svc->erase(at);
  return true;
}

}  // namespace

bool Sql_IsConnectionLost(int32_t code) { return code == SQL_NOT_CONNECTED || code == SQL_CONNECTION_LOST; }

void Sql_Disconnect() {
  for (auto& c : g_cursors) c.reset();
  g_conn.reset();
  g_statements.clear();
}

bool Sql_Connected() { return g_conn != nullptr; }

const char* Sql_BackendName() { return g_conn ? g_conn->Name() : ""; }

const char* Sql_Target() { return g_target.c_str(); }

const char* Sql_Remedy() {
  const char* m = sqlca.sqlerrm;
  // The tables missing: SQLite's, PostgreSQL's (42P01) and Oracle's words.
  bool noTable = strstr(m, "no such table") != nullptr || strstr(m, "ORA-00942") != nullptr ||
                 strstr(m, "42P01") != nullptr ||
                 (strstr(m, "relation") != nullptr && strstr(m, "does not exist") != nullptr);
  if (noTable) return "; create the tables with 'brakmorctl db init'";
  // An SQLite database file that is not there (the service never makes one).
  if (strstr(m, "unable to open database file") != nullptr) {
    return "; is the path in the settings right? 'brakmorctl db init' creates the database";
  }
  return "";
}

const char* Sql_DialectName() {
  if (!g_conn) return "";
  switch (g_conn->dialect()) {
    case db::Dialect::Sqlite: return "sqlite";
    case db::Dialect::Postgres: return "postgresql";
    case db::Dialect::Oracle: break;
  }
  return "oracle";
}

void Sql_SetDefaultConnectFlags(uint32_t flags) { g_defaultFlags = flags; }

void Sql_Connect(const SqlVarChar* connect, uint32_t flags) {
  Sql_Disconnect();
  flags |= g_defaultFlags;
  if (connect->len > sizeof connect->arr) {
    SetResult(SQL_CONNECT_TOO_LONG, "connect string longer than 100 characters");
    return;
  }
  std::string text(connect->arr, connect->len);
  db::Login login;
  if (!SplitConnect(text, &login)) {
    SetResult(SQL_BAD_SERVICE, "connect string is not user/password@service");
    return;
  }
  login.create = (flags & SQL_CONNECT_CREATE) != 0;
  g_target = TargetOf(login.service.substr(0, login.service.rfind(";timeout=")));
  if (!TakeCallLimit(&login.service, &login.callLimitMs)) {
    SetResult(SQL_BAD_SERVICE, "\";timeout=\" in the service name takes whole seconds from 1 to 3600");
    return;
  }
  db::Status status;
  const std::string& svc = login.service;
  if (svc.compare(0, 7, "sqlite:") == 0) {
    login.service = svc.substr(7);
    g_conn = db::OpenSqlite(login, &status);
  } else if (svc.compare(0, 13, "postgresql://") == 0 || svc.compare(0, 11, "postgres://") == 0) {
    g_conn = db::OpenPostgres(login, &status);
  } else if (svc.compare(0, 5, "odbc:") == 0) {
    login.service = svc.substr(5);
    g_conn = db::OpenOdbc(login, &status);
  } else if (!svc.empty() && !HasScheme(svc)) {
    // A plain service name, as a site's Oracle client would have it: the
    // ODBC data source of that name.
    g_conn = db::OpenOdbc(login, &status);
  } else {
    SetResult(SQL_BAD_SERVICE, svc.empty() ? "empty service name" : "unknown kind of service name");
    return;
  }
  if (!g_conn) {
    SetResult(status.code != 0 ? status.code : SQL_NOT_CONNECTED, status.message);
    return;
  }
  SetResult(SQL_OK, "");
}

namespace {

// The inputs of the change in progress, kept from one change to the next so
// that a record costs no allocation for its values.
std::vector<db::Value> g_inputs;

// What Sql_Execute and Sql_ExecuteCommit share, once they have looked the
// statement up: its inputs taken into g_inputs, and a transaction begun
// when none is open.  False (with sqlca set) when the statement cannot go.
bool ReadyForChange(const Statement* st, const SqlBind* in, int inCount) {
  if (!Inputs(st->t, in, inCount, &g_inputs)) return false;
  if (!g_conn->InTransaction()) {
    db::Status b = g_conn->Begin();
    if (b.code != 0 || b.lost) {
      SetStatus(b);
      return false;
    }
    g_firstSavepoint = st->kind == 's' ? st->savepoint : "";
  }
  return true;
}

// After a commit was tried: a failed one leaves nothing behind, since some
// databases keep the transaction open after a refused commit (a deferred
// constraint), and a later commit would then store what was reported as not
// stored.
void CommitTried(const db::Status& s) {
  if (s.code != 0 && !s.lost && g_conn->InTransaction()) g_conn->Rollback();
  g_firstSavepoint.clear();
  SetStatus(s);
}

}  // namespace

void Sql_Execute(const char* text, const SqlBind* in, int inCount) {
  if (!Connected()) return;
  const Statement* st = StatementOf(text);
  if (st == nullptr) return;
  // Rolling back to the savepoint that opened the transaction leaves nothing
  // of it: the transaction ends, in one step, so that an embedded database
  // does not keep its write lock (and every other writer waiting) until the
  // next commit, and a server is asked once, not twice (or not at all, when
  // the backend ran the change alone in autocommit).  This is the one place
  // that decides what undoes a refused change.
  if (st->kind == 'r' && !g_firstSavepoint.empty() && st->savepoint == g_firstSavepoint && inCount == 0) {
    g_firstSavepoint.clear();
    SetStatus(g_conn->Rollback());
    return;
  }
  if (!ReadyForChange(st, in, inCount)) return;
  SetStatus(g_conn->Execute(st->t.sql, g_inputs));
}

bool Sql_ExecuteCommit(const char* text, const SqlBind* in, int inCount) {
  if (!Connected()) return false;
  const Statement* st = StatementOf(text);
  if (st == nullptr || !ReadyForChange(st, in, inCount)) return false;
  bool changeFailed = true;
  db::Status s = g_conn->ExecuteCommit(st->t.sql, g_inputs, &changeFailed);
  if (changeFailed) {
    SetStatus(s);
    return false;
  }
  CommitTried(s);
  return true;
}

void Sql_SelectInto(const char* text, const SqlBind* in, int inCount, const SqlBind* out, int outCount) {
  if (!Connected()) return;
  const db::Translated* t = TranslationOf(text);
  std::vector<db::Value> values;
  if (t == nullptr || !Inputs(*t, in, inCount, &values)) return;
  std::unique_ptr<db::Cursor> cur;
  db::Status s = g_conn->Query(t->sql, values, &cur);
  if (s.code != 0 || s.lost) {
    SetStatus(s);
    return;
  }
  std::vector<db::Value> row;
  s = cur->Next(&row);
  cur.reset();
  if (s.code == 0 && !s.lost) Outputs(row, out, outCount);
  SetStatus(s);
}

void Sql_Open(int cursor, const char* text, const SqlBind* in, int inCount) {
  if (cursor < 0 || cursor >= SQL_CURSORS) {
    SetResult(SQL_BAD_CURSOR, "no such cursor");
    return;
  }
  if (!Connected()) return;
  const db::Translated* t = TranslationOf(text);
  std::vector<db::Value> values;
  if (t == nullptr || !Inputs(*t, in, inCount, &values)) return;
  g_cursors[cursor].reset();
  SetStatus(g_conn->OpenCursor(t->sql, values, &g_cursors[cursor]));
}

void Sql_Fetch(int cursor, const SqlBind* out, int outCount) {
  if (cursor < 0 || cursor >= SQL_CURSORS || !g_cursors[cursor]) {
    if (Connected()) SetResult(SQL_BAD_CURSOR, "cursor is not open");
    return;
  }
  std::vector<db::Value> row;
  db::Status s = g_cursors[cursor]->Next(&row);
  if (s.code == 0 && !s.lost) Outputs(row, out, outCount);
  SetStatus(s);
}

void Sql_Close(int cursor) {
  if (cursor < 0 || cursor >= SQL_CURSORS || !g_cursors[cursor]) {
    if (Connected()) SetResult(SQL_BAD_CURSOR, "cursor is not open");
    return;
  }
  g_cursors[cursor].reset();
  SetResult(SQL_OK, "");
}

void Sql_Commit() {
  if (!Connected()) return;
  CommitTried(g_conn->InTransaction() ? g_conn->Commit() : db::Status::Ok());
}

void Sql_Rollback() {
  if (!Connected()) return;
  g_firstSavepoint.clear();
  SetStatus(g_conn->InTransaction() ? g_conn->Rollback() : db::Status::Ok());
}

void Sql_ExecuteScript(const char* script) {
  if (!Connected()) return;
  SetStatus(g_conn->ExecuteScript(script));
}

long Sql_PrepareCount() { return g_conn ? g_conn->PrepareCount() : 0; }
long Sql_RoundTrips() { return g_conn ? g_conn->RoundTrips() : 0; }
