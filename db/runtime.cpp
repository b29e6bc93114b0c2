// The runtime: result area, the one connection, translation, transactions.
//
// Process-wide state, one thread: the connection and its cursors (dropped
// together when the connection is lost), the translations of this
// connection's texts, the last result (g_last, of which sqlca is the view)
// and the inputs of the change in hand.  Only the Sql_ calls touch them.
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
// Each statement text's translation for the connection's dialect, worked out
// at its first use and looked up by the text itself, without a copy.
std::map<std::string, db::Translated, std::less<>> g_statements;
uint32_t g_defaultFlags = 0;
std::string g_target;
// The whole of the last result; sqlca is its view.
SqlResult g_last;

template <size_t N>
void CopyText(char (&dst)[N], const std::string& src) {
  snprintf(dst, N, "%s", src.c_str());
}

// The one place a result is made: kept whole in g_last, shown in sqlca,
// returned for the caller to carry on.
const SqlResult& SetResult(int32_t code, const std::string& message, const char* where,
                           db::Cause cause = db::Cause::Database, int32_t native = 0,
                           const std::string& sqlstate = "") {
  bool failed = code != SQL_OK && code != SQL_NO_DATA;
  g_last.code = code;
  g_last.native = failed ? native : 0;
  CopyText(g_last.sqlstate, failed ? sqlstate.substr(0, 5) : "");
  g_last.cause = !failed ? SQL_CAUSE_NONE : cause == db::Cause::Record ? SQL_CAUSE_RECORD : SQL_CAUSE_DATABASE;
  CopyText(g_last.where, failed ? where : "");
  CopyText(g_last.text, message);
  sqlca.sqlcode = g_last.code;
  snprintf(sqlca.sqlerrm, sizeof sqlca.sqlerrm, "%s", g_last.text);
  sqlca.sqlcause = g_last.cause;
  return g_last;
}

const SqlResult& SetStatus(const db::Status& s, const char* where) {
  if (s.lost) {
    // The connection is gone: report it as such, once, and drop it, so that
    // every later call says "not connected" until a new connect.  The
    // engine's own number and SQLSTATE stay with the result.
    for (auto& c : g_cursors) c.reset();
    g_conn.reset();
    return SetResult(SQL_CONNECTION_LOST, s.message.empty() ? "connection lost" : s.message, where,
                     db::Cause::Database, s.native != 0 ? s.native : s.code, s.sqlstate);
  }
  return SetResult(s.code, s.message, where, s.cause, s.native, s.sqlstate);
}

bool Connected(const char* where) {
  if (g_conn) return true;
  SetResult(SQL_NOT_CONNECTED, "not connected to a database", where);
  return false;
}

const db::Translated* TranslationOf(const char* text, const char* where) {
  auto it = g_statements.find(std::string_view(text));
  if (it == g_statements.end()) {
    it = g_statements.emplace(text, db::Translate(text, g_conn->dialect(), g_conn->markers())).first;
  }
  if (!it->second.ok) {
    SetResult(SQL_BAD_STATEMENT, "cannot translate statement: " + it->second.error, where);
    return nullptr;
  }
  return &it->second;
}

bool Inputs(const db::Translated& t, const SqlBind* in, int inCount, std::vector<db::Value>* values,
            const char* where) {
  if (inCount != t.placeholders) {
    SetResult(SQL_BAD_STATEMENT, "statement has " + std::to_string(t.placeholders) + " placeholders, " +
                                     std::to_string(inCount) + " values given", where);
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
  static const char* kSchemes[] = {"sqlite:", "postgresql://", "postgres://", "pgservice:", "odbc:"};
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
  if (svc.compare(0, 10, "pgservice:") == 0) return "postgresql service " + svc.substr(10);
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

void Sql_SyncStandbyProblem(char* out, size_t cap) {
  snprintf(out, cap, "%s", "");
  if (!g_conn) {
    snprintf(out, cap, "there is no connection to ask");
    return;
  }
  if (g_conn->dialect() != db::Dialect::Postgres) {
    snprintf(out, cap, "%s shows no synchronous standby", g_conn->Name());
    return;
  }
  std::unique_ptr<db::Cursor> cursor;
  db::Status s = g_conn->Query(
      "SELECT current_setting('synchronous_standby_names'), current_setting('synchronous_commit')", {}, &cursor);
  std::vector<db::Value> row;
  if (s.failed() || cursor->Next(&row).failed() || row.size() != 2) {
    snprintf(out, cap, "the server's replication settings cannot be read (%s)", s.message.c_str());
    return;
  }
  const std::string& names = row[0].s;
  const std::string& commit = row[1].s;
  if (names.empty()) {
    snprintf(out, cap, "the server has no synchronous standby (synchronous_standby_names is empty)");
  } else if (commit != "on" && commit != "remote_write" && commit != "remote_apply") {
    snprintf(out, cap, "the server commits without waiting for its standby (synchronous_commit = %s)", commit.c_str());
  }
}

const char* Sql_RemedyFor(const SqlResult* result) {
  const char* m = result->text;
  // The tables missing: SQLite's, PostgreSQL's (42P01) and Oracle's words.
  bool noTable = strstr(m, "no such table") != nullptr || strstr(m, "ORA-00942") != nullptr ||
                 strcmp(result->sqlstate, "42P01") == 0 || strstr(m, "42P01") != nullptr ||
                 (strstr(m, "relation") != nullptr && strstr(m, "does not exist") != nullptr);
  if (noTable) return "; create the tables with 'brakmorctl db init'";
  // An SQLite database file that is not there (the service never makes one).
  if (strstr(m, "unable to open database file") != nullptr) {
    return "; is the path in the settings right? 'brakmorctl db init' creates the database";
  }
  // The server's connection slots are all taken (many sites on one
  // server): a pooler, or a higher max_connections, is the cure.
  if (strcmp(result->sqlstate, "53300") == 0) {
    return "; the server's connections are all in use: put a pooler (pgbouncer) in front of it or raise "
           "max_connections (a pooler's own limit: max_client_conn)";
  }
  return "";
}

const char* Sql_Remedy() { return Sql_RemedyFor(&g_last); }

void Sql_GetResult(SqlResult* out) { *out = g_last; }

const char* Sql_Describe(const SqlResult* result, char* out, size_t cap) {
  if (result->sqlstate[0] != '\0') {
    snprintf(out, cap, "%s (sqlcode %d, SQLSTATE %s)", result->text, static_cast<int>(result->code), result->sqlstate);
  } else {
    snprintf(out, cap, "%s (sqlcode %d)", result->text, static_cast<int>(result->code));
  }
  return out;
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

namespace {
std::string g_sessionName;
std::string g_sessionKey;
void (*g_waitHook)(uint32_t) = nullptr;
}  // namespace

void Sql_SetSession(const char* name, const char* key) {
  g_sessionName = name == nullptr ? "" : std::string(name).substr(0, 63);
  g_sessionKey = key == nullptr ? "" : key;
}

void Sql_SetWaitHook(void (*hook)(uint32_t waitedMs)) { g_waitHook = hook; }

namespace {

// Sql_Connect without the copy out.
const SqlResult& Connect(const SqlVarChar* connect, uint32_t flags) {
  static const char kWhere[] = "connect";
  Sql_Disconnect();
  flags |= g_defaultFlags;
  if (connect->len > sizeof connect->arr) {
    return SetResult(SQL_CONNECT_TOO_LONG,
                     "connect string of " + std::to_string(connect->len) + " characters; at most " +
                         std::to_string(sizeof connect->arr),
                     kWhere);
  }
  std::string text(connect->arr, connect->len);
  db::Login login;
  if (!SplitConnect(text, &login)) {
    return SetResult(SQL_BAD_SERVICE, "connect string is not user/password@service", kWhere);
  }
  login.create = (flags & SQL_CONNECT_CREATE) != 0;
  login.sessionName = g_sessionName;
  login.sessionKey = g_sessionKey;
  login.onWait = g_waitHook;
  g_target = TargetOf(login.service.substr(0, login.service.rfind(";timeout=")));
  if (!TakeCallLimit(&login.service, &login.callLimitMs)) {
    return SetResult(SQL_BAD_SERVICE, "\";timeout=\" in the service name takes whole seconds from 1 to 3600", kWhere);
  }
  db::Status status;
  const std::string& svc = login.service;
  if (svc.compare(0, 7, "sqlite:") == 0) {
    login.service = svc.substr(7);
    g_conn = db::OpenSqlite(login, &status);
  } else if (svc.compare(0, 13, "postgresql://") == 0 || svc.compare(0, 11, "postgres://") == 0 ||
             svc.compare(0, 10, "pgservice:") == 0) {
    g_conn = db::OpenPostgres(login, &status);
  } else if (svc.compare(0, 5, "odbc:") == 0) {
    login.service = svc.substr(5);
    g_conn = db::OpenOdbc(login, &status);
  } else if (!svc.empty() && !HasScheme(svc)) {
    // A plain service name, as a site's Oracle client would have it: the
    // ODBC data source of that name.
    g_conn = db::OpenOdbc(login, &status);
  } else {
    return SetResult(SQL_BAD_SERVICE, svc.empty() ? "empty service name" : "unknown kind of service name", kWhere);
  }
  if (!g_conn) {
    return SetResult(status.code != 0 ? status.code : SQL_NOT_CONNECTED, status.message, kWhere, db::Cause::Database,
                     status.native, status.sqlstate);
  }
  // Where a service may lead to one of several servers, which one it was.
  std::string reached = g_conn->Reached();
  if (!reached.empty() && (g_target.find(reached) == std::string::npos || g_target.find(',') != std::string::npos)) {
    g_target += " at " + reached;
  }
  return SetResult(SQL_OK, "", kWhere);
}

// The inputs of the change in progress, kept from one change to the next so
// that a record costs no allocation for its values.
std::vector<db::Value> g_inputs;

// A transaction begun when none is open.  False (with the result set) when
// it cannot be.
bool InTransaction(const char* where) {
  if (g_conn->InTransaction()) return true;
  db::Status b = g_conn->Begin();
  if (!b.failed()) return true;
  SetStatus(b, where);
  return false;
}

// After a commit was tried: a failed one leaves nothing behind, since some
// databases keep the transaction open after a refused commit (a deferred
// constraint), and a later commit would then store what was reported as not
// stored.
const SqlResult& CommitTried(const db::Status& s, const char* where) {
  if (s.failed() && !s.lost && g_conn->InTransaction()) g_conn->Rollback();
  return SetStatus(s, where);
}

// The inputs of the change's `along` statement, kept as g_inputs are.
std::vector<db::Value> g_alongInputs;

const SqlResult& Change(const SqlChange* change, const SqlBind* in, int inCount) {
  const char* where = change->name != nullptr ? change->name : "change";
  if (!Connected(where)) return g_last;
  const db::Translated* savepoint = TranslationOf(change->savepoint, where);
  const db::Translated* undo = savepoint == nullptr ? nullptr : TranslationOf(change->undo, where);
  const db::Translated* t = undo == nullptr ? nullptr : TranslationOf(change->change, where);
  if (t == nullptr || !Inputs(*t, in, inCount, &g_inputs, where)) return g_last;
  db::ChangeIntent intent{&t->sql, &g_inputs, &savepoint->sql, &undo->sql, change->commit};
  const char* alongWhere = change->alongName != nullptr ? change->alongName : where;
  if (change->along != nullptr) {
    const db::Translated* along = TranslationOf(change->along, alongWhere);
    if (along == nullptr ||
        !Inputs(*along, change->alongIn, change->alongCount, &g_alongInputs, alongWhere)) {
      return g_last;
    }
    intent.along = &along->sql;
    intent.alongIn = &g_alongInputs;
  }
  db::ChangeOutcome outcome;
  db::Status s = g_conn->Change(intent, &outcome);
  if (outcome.changeFailed || !change->commit) return SetStatus(s, outcome.alongFailed ? alongWhere : where);
  return CommitTried(s, where);
}

}  // namespace

// The generic way to a change with an undo point, for backends with no
// cheaper one: the undo point's own texts inside an open transaction; a
// transaction of its own, rolled back whole, otherwise.
db::Status db::Connection::Change(const ChangeIntent& change, ChangeOutcome* outcome) {
  *outcome = ChangeOutcome{};
  bool open = InTransaction();
  // A savepoint that cannot be set leaves the change unmade: there would be
  // no undo for its refusal.
  Status s = open ? Execute(*change.savepoint, {}) : Begin();
  if (s.failed()) return s;
  s = Execute(*change.sql, *change.in);
  if (!s.failed() && change.along != nullptr) {
    s = Execute(*change.along, *change.alongIn);
    outcome->alongFailed = s.failed();
  }
  if (s.failed()) {
    if (s.lost) return s;
    Status undo = open ? Execute(*change.undo, {}) : Rollback();
    // An undo that found the connection gone says so (the caller must
    // connect again); otherwise the refusal itself is the news.
    return undo.lost ? undo : s;
  }
  outcome->changeFailed = false;
  return change.commit ? Commit() : Status::Ok();
}

void Sql_Connect(const SqlVarChar* connect, uint32_t flags, SqlResult* result) {
  const SqlResult& r = Connect(connect, flags);
  if (result != nullptr) *result = r;
}

void Sql_Execute(const char* text, const SqlBind* in, int inCount) {
  static const char kWhere[] = "execute";
  if (!Connected(kWhere)) return;
  const db::Translated* t = TranslationOf(text, kWhere);
  if (t == nullptr || !Inputs(*t, in, inCount, &g_inputs, kWhere) || !InTransaction(kWhere)) return;
  SetStatus(g_conn->Execute(t->sql, g_inputs), kWhere);
}

int32_t Sql_Change(const SqlChange* change, const SqlBind* in, int inCount, SqlResult* result) {
  const SqlResult& r = Change(change, in, inCount);
  if (result != nullptr) *result = r;
  return r.code;
}

namespace {

// The queue of Sql_Queue: each change's texts (translated, owned by
// g_statements) and its inputs, copied.
struct Queued {
  const db::Translated* sql;
  const db::Translated* along;
  std::vector<db::Value> in;
  std::vector<db::Value> alongIn;
  const char* name;
  const char* alongName;
};
std::vector<Queued> g_queue;

}  // namespace

db::Status db::Connection::ChangeAll(const std::vector<ChangeIntent>& changes, int* failed) {
  *failed = -1;
  if (!InTransaction()) {
    Status b = Begin();
    if (b.failed()) {
      *failed = 0;
      return b;
    }
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    Status s = Execute(*changes[i].sql, *changes[i].in);
    if (!s.failed() && changes[i].along != nullptr) s = Execute(*changes[i].along, *changes[i].alongIn);
    if (s.failed()) {
      *failed = static_cast<int>(i);
      if (!s.lost) Rollback();
      return s;
    }
  }
  return Commit();
}

int32_t Sql_Queue(const SqlChange* change, const SqlBind* in, int inCount) {
  const char* where = change->name != nullptr ? change->name : "change";
  if (!Connected(where)) return g_last.code;
  Queued q{};
  q.name = where;
  q.alongName = change->alongName != nullptr ? change->alongName : where;
  q.sql = TranslationOf(change->change, where);
  if (q.sql == nullptr || !Inputs(*q.sql, in, inCount, &q.in, where)) return g_last.code;
  if (change->along != nullptr) {
    q.along = TranslationOf(change->along, q.alongName);
    if (q.along == nullptr || !Inputs(*q.along, change->alongIn, change->alongCount, &q.alongIn, q.alongName)) {
      return g_last.code;
    }
  }
  g_queue.push_back(std::move(q));
  return SQL_OK;
}

void Sql_DropQueued() { g_queue.clear(); }

int32_t Sql_CommitQueued(int* failed, SqlResult* result) {
  *failed = -1;
  std::vector<Queued> queue;
  queue.swap(g_queue);
  const char* where = queue.empty() ? "commit" : queue[0].name;
  if (!Connected(where)) {
    if (result != nullptr) *result = g_last;
    return g_last.code;
  }
  std::vector<db::ChangeIntent> intents;
  intents.reserve(queue.size());
  for (const Queued& q : queue) {
    db::ChangeIntent c{&q.sql->sql, &q.in, nullptr, nullptr, true};
    if (q.along != nullptr) {
      c.along = &q.along->sql;
      c.alongIn = &q.alongIn;
    }
    intents.push_back(c);
  }
  db::Status s = intents.empty() ? db::Status::Ok() : g_conn->ChangeAll(intents, failed);
  const char* failedWhere = *failed >= 0 ? queue[static_cast<size_t>(*failed)].name : "commit";
  const SqlResult& r = CommitTried(s, failedWhere);
  if (result != nullptr) *result = r;
  return r.code;
}

void Sql_SelectInto(const char* text, const SqlBind* in, int inCount, const SqlBind* out, int outCount) {
  static const char kWhere[] = "select";
  if (!Connected(kWhere)) return;
  const db::Translated* t = TranslationOf(text, kWhere);
  std::vector<db::Value> values;
  if (t == nullptr || !Inputs(*t, in, inCount, &values, kWhere)) return;
  std::unique_ptr<db::Cursor> cur;
  db::Status s = g_conn->Query(t->sql, values, &cur);
  if (s.failed()) {
    SetStatus(s, kWhere);
    return;
  }
  std::vector<db::Value> row;
  s = cur->Next(&row);
  cur.reset();
  if (!s.failed()) Outputs(row, out, outCount);
  SetStatus(s, kWhere);
}

void Sql_Open(int cursor, const char* text, const SqlBind* in, int inCount) {
  static const char kWhere[] = "open";
  if (cursor < 0 || cursor >= SQL_CURSORS) {
    SetResult(SQL_BAD_CURSOR, "no such cursor", kWhere);
    return;
  }
  if (!Connected(kWhere)) return;
  const db::Translated* t = TranslationOf(text, kWhere);
  std::vector<db::Value> values;
  if (t == nullptr || !Inputs(*t, in, inCount, &values, kWhere)) return;
  g_cursors[cursor].reset();
  SetStatus(g_conn->OpenCursor(t->sql, values, &g_cursors[cursor]), kWhere);
}

void Sql_Fetch(int cursor, const SqlBind* out, int outCount) {
  static const char kWhere[] = "fetch";
  if (cursor < 0 || cursor >= SQL_CURSORS || !g_cursors[cursor]) {
    if (Connected(kWhere)) SetResult(SQL_BAD_CURSOR, "cursor is not open", kWhere);
    return;
  }
  std::vector<db::Value> row;
  db::Status s = g_cursors[cursor]->Next(&row);
  if (!s.failed()) Outputs(row, out, outCount);
  SetStatus(s, kWhere);
}

void Sql_Close(int cursor) {
  static const char kWhere[] = "close";
  if (cursor < 0 || cursor >= SQL_CURSORS || !g_cursors[cursor]) {
    if (Connected(kWhere)) SetResult(SQL_BAD_CURSOR, "cursor is not open", kWhere);
    return;
  }
  g_cursors[cursor].reset();
  SetResult(SQL_OK, "", kWhere);
}

void Sql_Commit() {
  if (!Connected("commit")) return;
  CommitTried(g_conn->InTransaction() ? g_conn->Commit() : db::Status::Ok(), "commit");
}

void Sql_Rollback() {
  if (!Connected("rollback")) return;
  SetStatus(g_conn->InTransaction() ? g_conn->Rollback() : db::Status::Ok(), "rollback");
}

void Sql_ExecuteScript(const char* script) {
  if (!Connected("script")) return;
  SetStatus(g_conn->ExecuteScript(script), "script");
}

long Sql_PrepareCount() { return g_conn ? g_conn->PrepareCount() : 0; }
long Sql_RoundTrips() { return g_conn ? g_conn->RoundTrips() : 0; }
