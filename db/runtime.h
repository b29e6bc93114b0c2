// The database runtime: one connection per process, statements given as the
// system's own (Oracle) texts.
//
// A failure is made once, where it happens, as an SqlResult (code, the
// engine's own number and SQLSTATE, whose fault it is, its text, the call
// that failed) and handed back to the caller that asks for it; `sqlca` is
// the same result as the table modules' callers have always read it, a view
// kept up to date by every call, never the channel the service reports from.
//
// Every call sets sqlca.sqlcode: 0 success, anything else failure
// (SQL_NO_DATA at the end of a cursor's rows).  The texts are translated to
// the backend's dialect here, once per text, and prepared once per
// connection.  Transactions begin implicitly with the first change after a
// commit or rollback; a failed statement fails alone, the transaction stays
// usable.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sqlca {
  int32_t sqlcode;
  char sqlerrm[512];  // what the backend said; never holds the login
  int32_t sqlcause;   // SQL_CAUSE_*: whose fault a failure is
};
extern Sqlca sqlca;

constexpr int32_t SQL_OK = 0;
constexpr int32_t SQL_NO_DATA = 1403;           // a fetch after the last row
constexpr int32_t SQL_NOT_CONNECTED = -1012;    // no connection (never made, or refused)
constexpr int32_t SQL_CONNECTION_LOST = -3113;  // the connection broke
constexpr int32_t SQL_BAD_SERVICE = -12154;     // empty or unknown service name
constexpr int32_t SQL_CONNECT_TOO_LONG = -12899;  // connect string over 100 characters
constexpr int32_t SQL_BAD_STATEMENT = -900;     // a text the runtime cannot translate
constexpr int32_t SQL_BAD_CURSOR = -1001;       // fetch or close of a cursor not open

// sqlca.sqlcause.  RECORD: the statement was refused for the values it
// carried (a data exception, an integrity constraint, an error raised by a
// trigger); another record may well be taken.  DATABASE: anything else
// (connection, time-out, missing table, permission, read-only or full,
// locks, or what the database does not make clear).
constexpr int32_t SQL_CAUSE_NONE = 0;
constexpr int32_t SQL_CAUSE_RECORD = 1;
constexpr int32_t SQL_CAUSE_DATABASE = 2;

// One failure (or success) of the database layer, whole.  Fixed size: it is
// copied by value up to whoever reports it.
struct SqlResult {
  int32_t code;       // the sqlcode, as sqlca.sqlcode
  int32_t native;     // the engine's own number (SQLite's result code, a driver's native error); 0: none
  char sqlstate[6];   // five characters where the engine gives them, else ""
  int32_t cause;      // SQL_CAUSE_*
  char where[32];     // the call that failed ("connect", "Rcv_PKeyIns", "commit"); "" on success
  char text[512];     // what the database said; never holds the login
};

// The whole result of the last call, for the table modules that hand it
// on to their callers (sqlca shows part of it).
void Sql_GetResult(SqlResult* out);
// The result in one line for an operator: "TEXT (sqlcode N, SQLSTATE S)",
// the SQLSTATE where there is one, cut to `cap`.  Returns `out`.
const char* Sql_Describe(const SqlResult* result, char* out, size_t cap);
// What an operator can do about a failure, as words to follow its message
// ("; create the tables with 'brakmorctl db init'"), or "" when there is
// nothing so plain to say.
const char* Sql_RemedyFor(const SqlResult* result);
// The same for the failure now in sqlca.
const char* Sql_Remedy();

// True for the codes after which a new connect is the way back.
bool Sql_IsConnectionLost(int32_t code);

// The connect string: a 16-bit length and at most 100 characters.
struct SqlVarChar {
  uint16_t len;
  char arr[100];
};

enum SqlType { SQL_TYPE_TEXT, SQL_TYPE_INT };

// One bound value.  Text: zero-terminated, `cap` bytes with the terminator;
// inputs are read up to the terminator, outputs come back terminated (cut to
// cap - 1).  Int: an int32_t.  `indicator` (outputs, may be null) becomes -1
// for a NULL column (the value then is "" or 0), else 0.
struct SqlBind {
  SqlType type;
  void* data;
  size_t cap;
  int16_t* indicator;
};

// Connect flags.
constexpr uint32_t SQL_CONNECT_CREATE = 1;  // an embedded database file may be created

// Logs on with "user/password@service".  The service name selects the
// backend: "sqlite:PATH" (user and password unused), "postgresql://..." or
// "postgres://..." (a libpq URI), "pgservice:NAME" (a service of the
// site's libpq service file "pg_service.conf", or of PGSERVICEFILE's),
// "odbc:DSN" or a plain name without a
// scheme (an ODBC data source).  Any of them may end in ";timeout=SECONDS"
// (1 to 3600, default 30): the longest one database call may take before
// the statement is cancelled or the connection dropped.  An existing
// connection is closed first.  *result (may be null) gets the outcome too.
void Sql_Connect(const SqlVarChar* connect, uint32_t flags, SqlResult* result = nullptr);
// Flags added to every later connect (the operator tool's `db init` lets
// Db_Connect create the embedded database file).
void Sql_SetDefaultConnectFlags(uint32_t flags);
// The name under which a server shows this process's sessions, where it
// has such names (PostgreSQL's application_name; at most 63 characters),
// and the key that makes a session this process's own: with a key, each new
// connection first ends every other session whose name starts with
// "brakmor" and holds the key, and waits (2 s at most) until they are gone:
// a session given up, or left by a process that was killed, could still
// commit what it was sent.  Only one process may use a key at a time; the
// name may change between runs, the key may not.  "" (the default):
// "brakmor", and nobody's session is ended.
void Sql_SetSession(const char* name, const char* key);
// Called about once a second while a call waits for its server, with how
// long it has waited (ms), and with 0 once that wait is over: from the thread
// that made the call, inside it.  Null (the default) for none.  Takes effect
// at the next connect.
void Sql_SetWaitHook(void (*hook)(uint32_t waitedMs));
// Drops the connection (no commit).
void Sql_Disconnect();
bool Sql_Connected();
// The backend's name, "" when not connected.
const char* Sql_BackendName();
// What the last connect went to, for an operator to read, never with a
// password: "sqlite /abs/path/brakmor.db", "postgresql host:port/db",
// "postgresql service NAME at host:port", "odbc DSN"; "" before any
// connect.  Where a service names several servers, the one reached.
const char* Sql_Target();
// Why what the connected database commits could be lost at a failover to
// a standby, in `out` ("" when its settings make every commit wait for a
// synchronous standby: synchronous_standby_names set, synchronous_commit
// on, remote_write or remote_apply).  Outside any transaction.
void Sql_SyncStandbyProblem(char* out, size_t cap);
// The SQL the connected database speaks: "sqlite", "postgresql" or
// "oracle"; "" when not connected.
const char* Sql_DialectName();

// A statement that changes (an insert, a delete, a savepoint, a rollback to
// one), inputs by position: one value per placeholder occurrence.
void Sql_Execute(const char* text, const SqlBind* in, int inCount);

// A change with its undo point, as the table modules make every change:
// the texts of its savepoint, of the change and of the rollback to that
// savepoint, and whether its transaction is committed when it succeeds.
// The runtime hands the backend this intent whole; no backend reads it
// back out of the texts.
struct SqlChange {
  const char* name;       // the caller's name for it, for SqlResult.where ("Rcv_PKeyIns")
  const char* savepoint;  // "savepoint NAME"
  const char* change;
  const char* undo;       // "rollback to NAME"
  bool commit;
  // A second statement that goes in the same transaction right after the
  // change and stands or falls with it: refused, it undoes the change too
  // (SqlResult.where then is `alongName`).  Null for none.
  const char* along = nullptr;
  const SqlBind* alongIn = nullptr;
  int alongCount = 0;
  const char* alongName = nullptr;
};
// Runs the change.  Refused, nothing of it stays and the transaction keeps
// what it held before it (when the change was all of it, it ends); done
// and `commit` set, the transaction is committed, and a commit that fails
// leaves nothing of it.  Returns the sqlcode: 0 only when the change is
// done (and committed, with `commit`); else the change's own failure or the
// commit's.  *result (may be null) gets the whole result, as does sqlca.
int32_t Sql_Change(const SqlChange* change, const SqlBind* in, int inCount, SqlResult* result);

// Changes queued to be committed together, all of them or none, in one
// step that a backend may send in one round trip (a batch).  No undo point
// of their own: a refused one fails the whole step, and the caller, told
// which, takes them on one by one.  Sql_Queue copies the inputs (and the
// along statement's); a text that cannot be translated is refused at once
// (nonzero, with the result in sqlca).  Sql_CommitQueued runs and commits
// the queue, which is empty afterwards, and returns 0 when all are
// committed; otherwise the first failure's sqlcode, its change's index in
// *failed (-1: the commit itself), and nothing of them stays.  No other
// transaction may be open.
int32_t Sql_Queue(const SqlChange* change, const SqlBind* in, int inCount);
int32_t Sql_CommitQueued(int* failed, SqlResult* result);
// Forgets what is queued, running nothing.
void Sql_DropQueued();
// A single-row query "select ... into :x ..." into the outputs.
void Sql_SelectInto(const char* text, const SqlBind* in, int inCount, const SqlBind* out, int outCount);
// Cursors: a small number of slots, each open on one query at a time.
constexpr int SQL_CURSORS = 4;
void Sql_Open(int cursor, const char* text, const SqlBind* in, int inCount);
void Sql_Fetch(int cursor, const SqlBind* out, int outCount);
void Sql_Close(int cursor);
// A commit that fails is rolled back: nothing of the transaction stays.
void Sql_Commit();
void Sql_Rollback();

// Runs a script of the backend's own dialect (table definitions), untranslated.
void Sql_ExecuteScript(const char* script);

