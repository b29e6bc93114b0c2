// A PostgreSQL server through libpq.
//
// Texts cross as 8-bit bytes: the client encoding is LATIN1, in which every
// byte 1..255 is one character, so a UTF-8 database stores any record and
// gives it back byte for byte.  Every call is one round trip (a pipeline);
// what can wait for the next call travels with it.
//
// Poolers (pgbouncer in session or transaction mode) stand between many
// sites and one server.  The call limit is SET after connecting (a startup
// "options" parameter is refused by poolers), and the session's name is its
// application_name, which poolers carry to the server.  Directly, texts are
// prepared once per connection and their plans kept.  Through a pooler,
// which the connect tells (the process id it announces is not that of the
// server process that answers), nothing may outlast a transaction: each
// may run on another server connection, where a name prepared before does
// not exist or is another site's.  So there statements go unnamed (parsed
// with each call, still in the same one round trip; a batch parses each of
// its texts once, under names it drops again before its end: see Pipeline)
// and the call limit is set again, SET LOCAL, in each transaction of ours.
//
// The transaction, as the runtime asks for it (Begin, a change by intent,
// a statement, Commit, Rollback) and what is held back or sent:
//
//   IDLE --Begin--> BEGIN OWED        nothing sent; BEGIN (through a
//                                      pooler with its SET LOCAL of the call
//                                      limit) travels in front of the next
//                                      call
//   IDLE --Change(commit)--> IDLE     the change alone, in autocommit: the
//                                      server commits it or leaves nothing;
//                                      with an `along` statement [BEGIN,
//                                      change, along, COMMIT], refused:
//                                      ROLLBACK in a second round trip
//   IDLE --Change(no commit)--> OPEN  [BEGIN, change]; refused: ROLLBACK
//   BEGIN OWED | OPEN --Change-->     [BEGIN,] SAVEPOINT sp, change[, COMMIT]
//                                      in one round trip; refused: ROLLBACK
//                                      TO sp in a second; committed: IDLE
//   BEGIN OWED | OPEN --statement-->  [BEGIN,] SAVEPOINT guard, statement,
//                                      RELEASE guard; refused: ROLLBACK TO
//                                      guard, so it fails alone (the
//                                      transaction's own structure statements
//                                      go unguarded)
//   OPEN --a failure that aborts it--> ABORTED --ROLLBACK--> IDLE (at once:
//                                      an aborted transaction refuses all)
//   any --Rollback--> IDLE            an owed BEGIN is dropped unsent
//   any --no answer within the call limit--> the connection is given up
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "db/backend.h"
#include "db/dialect.h"
#include "db/runtime.h"
#include "platform/plat.h"
#include "platform/win.h"

namespace db {
namespace {

constexpr const char* kConnectTimeoutSeconds = "5";

class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

class PgCursor : public Cursor {
 public:
  explicit PgCursor(PGresult* r) : r_(r) {}
  ~PgCursor() override { PQclear(r_); }
  Status Next(std::vector<Value>* row) override {
    if (next_ >= PQntuples(r_)) {
      Status s;
      s.code = SQL_NO_DATA;
      s.message = "no more rows";
      return s;
    }
    row->clear();
    for (int c = 0; c < PQnfields(r_); ++c) {
      Value v;
      if (PQgetisnull(r_, next_, c)) {
        v.null = true;
      } else {
        v.s.assign(PQgetvalue(r_, next_, c), static_cast<size_t>(PQgetlength(r_, next_, c)));
      }
      row->push_back(std::move(v));
    }
    ++next_;
    return Status::Ok();
  }

 private:
  PGresult* r_;
  int next_ = 0;
};

// The inputs as libpq takes them: each as text, and a pointer to it (null
// for NULL); `values` points into `texts`.
void ParamTexts(const std::vector<Value>& in, std::vector<std::string>* texts, std::vector<const char*>* values) {
  texts->assign(in.size(), std::string());
  values->assign(in.size(), nullptr);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].null) continue;
    (*texts)[i] = in[i].isInt ? std::to_string(in[i].i) : in[i].s;
    (*values)[i] = (*texts)[i].c_str();
  }
}

// One statement of a pipeline: a text (prepared once) and its inputs.
struct Call {
  const std::string* sql;
  const std::vector<Value>* in;
};

// The results of a pipeline's calls, by index; what is not taken is
// cleared with it.
class Results {
 public:
  Results() = default;
  Results(const Results&) = delete;
  Results& operator=(const Results&) = delete;
  ~Results() {
    for (PGresult* r : kept_) PQclear(r);
  }
  void Keep(size_t i, PGresult* r) {
    if (kept_.size() <= i) kept_.resize(i + 1, nullptr);
    PQclear(kept_[i]);
    kept_[i] = r;
  }
  // The result of call i (null when it failed or was not run); the caller
  // clears it.
  PGresult* Take(size_t i) {
    if (i >= kept_.size()) return nullptr;
    PGresult* r = kept_[i];
    kept_[i] = nullptr;
    return r;
  }

 private:
  std::vector<PGresult*> kept_;
};

// A server connection before it is handed out, and how long a call on it
// may wait.
struct Server {
  PGconn* c;
  uint32_t callLimitMs;
  void (*onWait)(uint32_t waitedMs);
};

// PQgetResult without waiting past `deadline` (*late then, and null).  A
// server that does not answer, stopped or cut off, holds us no longer;
// `onWait` hears of a wait that lasts (counted from `start`), about once a
// second, and of its end.
PGresult* GetResultBy(const Server& s, uint64_t start, uint64_t deadline, bool* late) {
  bool told = false;
  while (PQconsumeInput(s.c) == 1 && PQisBusy(s.c)) {
    uint64_t now = GetTickCount64();
    if (now >= deadline) {
      *late = true;
      break;
    }
    if (s.onWait != nullptr && now - start >= 1000) {
      s.onWait(static_cast<uint32_t>(now - start));
      told = true;
    }
    struct pollfd p = {PQsocket(s.c), POLLIN, 0};
    uint64_t wait = deadline - now < 1000 ? deadline - now : 1000;
    poll(&p, 1, static_cast<int>(wait));
  }
  if (told) s.onWait(0);
  return *late ? nullptr : PQgetResult(s.c);
}

// Eight hexadecimal digits drawn by lot.
std::string RandomTag() {
  uint32_t lot = 0;
  Plat_RandomBytes(&lot, sizeof lot);
  char text[9];
  snprintf(text, sizeof text, "%08x", lot);
  return text;
}

// When the answer to a call must be in: the call limit, and a second more,
// so that the server's own statement_timeout (the same limit) normally
// cancels a statement first and the connection stays.
uint64_t DeadlineFrom(uint64_t start, uint32_t callLimitMs) { return start + callLimitMs + 1000; }

// One text query (outside any transaction), within the call limit; false
// on a failure, with why.
bool Ask(const Server& s, const char* sql, const std::vector<std::string>& params, std::vector<std::string>* row,
         std::string* error) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  if (PQsendQueryParams(s.c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0) != 1) {
    *error = PQerrorMessage(s.c);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }
  uint64_t start = GetTickCount64();
  uint64_t deadline = DeadlineFrom(start, s.callLimitMs);
  bool late = false;
  PgResult r(GetResultBy(s, start, deadline, &late));
  for (PGresult* rest = GetResultBy(s, start, deadline, &late); rest != nullptr;
       rest = GetResultBy(s, start, deadline, &late)) {
    PQclear(rest);
  }
  if (late) {
    *error = "no answer within " + std::to_string(s.callLimitMs / 1000) + " s (the call limit)";
    return false;
  }
  ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    *error = r.get() != nullptr ? PQresultErrorMessage(r.get()) : PQerrorMessage(s.c);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
  }
  row->clear();
  if (PQntuples(r.get()) > 0) {
    for (int i = 0; i < PQnfields(r.get()); ++i) row->push_back(PQgetvalue(r.get(), 0, i));
  }
  return true;
}

// A session of this site that is not this connection's (one given up past
// the call limit or on a broken connection, or left by a process that was
// killed) may still be running a transaction sent to it, and commit it
// later, after its progress rows were gone: a record stored twice.  Only
// one instance of a site runs, so every other session that carries its key
// is such a leftover: they are ended, and waited for (2 s at most).  The key
// is matched anywhere in the name, so that a site renamed, or a pooler that
// adds the client's address to the name, still finds its own.  Through a
// pooler such a session may be a pooled server connection that served this
// site last and idles: ending it costs the pooler a reconnect, nothing more.
// False, with why, while one still runs: the connect fails, and is tried
// again later, the records waiting meanwhile.
bool Fence(const Server& s, const std::string& key, std::string* why) {
  // One statement finds and ends them and waits for their end: behind a
  // pooler in transaction mode each statement may run on another server
  // connection, and a leftover found by one and ended by the next could be
  // the one the finding ran on.
  static const char kEnd[] =
      "SELECT count(*) FILTER (WHERE NOT pg_terminate_backend(pid, $2::bigint)), min(pid)::text FROM "
      "pg_stat_activity WHERE application_name LIKE 'brakmor%' AND strpos(application_name, $1) > 0 AND pid <> "
      "pg_backend_pid()";
  // Not allowed to end them (another role's): they are waited for all the
  // same; a session whose client has gone ends at its next read.
  static const char kLeft[] =
      "SELECT count(*), min(pid)::text FROM pg_stat_activity WHERE application_name LIKE 'brakmor%' AND "
      "strpos(application_name, $1) > 0 AND pid <> pg_backend_pid()";
  // A short wait: an ended session goes at once, and the connect is tried
  // again later anyway; the service is not held longer.
  uint32_t waitMs = s.callLimitMs < 2000 ? s.callLimitMs : 2000;
  std::string endWait = std::to_string(waitMs / 2);
  std::vector<std::string> row;
  std::string error;
  for (uint64_t deadline = GetTickCount64() + waitMs;;) {
    if (!Ask(s, kEnd, {key, endWait}, &row, &error) && !Ask(s, kLeft, {key}, &row, &error)) {
      *why = "cannot tell whether earlier sessions of this site have ended: " + error;
      return false;
    }
    if (row.empty() || row[0] == "0") return true;
    if (GetTickCount64() >= deadline || Plat_StopRequested()) {
      *why = "an earlier session of this site (pid " + (row.size() > 1 ? row[1] : std::string("?")) +
             ") has not ended yet; the records wait for it, so that none is stored twice";
      return false;
    }
    Sleep(100);
  }
}

class PgConnection : public Connection {
 public:
  PgConnection(const Server& s, std::string reached, bool pooled)
      : c_(s.c),
        server_(s),
        pooled_(pooled),
        tag_(RandomTag()),
        callLimitMs_(s.callLimitMs),
        setLocal_("SET LOCAL statement_timeout = " + std::to_string(s.callLimitMs)),
        reached_(std::move(reached)) {}
  ~PgConnection() override { PQfinish(c_); }
  const char* Name() const override { return "postgresql"; }
  std::string Reached() const override { return reached_; }
  Dialect dialect() const override { return Dialect::Postgres; }

  Status Execute(const std::string& sql, const std::vector<Value>& in) override {
    PGresult* r = nullptr;
    Status s = Guarded(sql, in, &r);
    PQclear(r);
    return s;
  }

  // Round trips are what a change costs here beyond its commit: see the
  // map at the top of the file.
  Status Change(const ChangeIntent& change, ChangeOutcome* outcome) override {
    *outcome = ChangeOutcome{};
    if (!InTransaction() && change.commit && change.along == nullptr) {
      // The change is the whole transaction: in autocommit the server
      // commits it (deferred checks included) when it succeeds and leaves
      // nothing when it fails, so BEGIN, the savepoint and the COMMIT need
      // not travel at all.
      PGresult* r = nullptr;
      Status s = Alone(*change.sql, *change.in, &r);
      PQclear(r);
      outcome->changeFailed = s.failed();
      return s;
    }
    // [BEGIN,] SAVEPOINT (inside a longer transaction), the change[, its
    // along statement][, COMMIT] in one round trip; the server skips what
    // follows a failure.
    bool open = InTransaction();
    std::vector<Call> calls;
    if (beginOwed_ || !open) PushBegin(&calls);
    beginOwed_ = false;
    if (open) calls.push_back({change.savepoint, &kNone});
    int mine = static_cast<int>(calls.size());
    calls.push_back({change.sql, change.in});
    int along = change.along != nullptr ? static_cast<int>(calls.size()) : -1;
    if (change.along != nullptr) calls.push_back({change.along, change.alongIn});
    int commitAt = change.commit ? static_cast<int>(calls.size()) : -1;
    if (change.commit) calls.push_back({&kCommit, &kNone});
    int failed = -1;
    Results results;
    Status s = Pipeline(calls, &failed, &results);
    if (!s.failed()) {
      outcome->changeFailed = false;
      return change.commit ? Committed(s, results.Take(static_cast<size_t>(commitAt))) : s;
    }
    outcome->changeFailed = !change.commit || failed < commitAt;
    outcome->alongFailed = along >= 0 && failed == along;
    if (s.lost || !outcome->changeFailed) return s;
    if (failed == mine || failed == along) {
      // Refused: back to the savepoint, in a second round trip; the
      // transaction keeps what it held before the change, or, when the
      // change was all of it, ends.
      std::vector<Call> back{{open ? change.undo : &kRollback, &kNone}};
      int f = -1;
      Status undo = Pipeline(back, &f, nullptr);
      if (undo.lost) return undo;
    }
    // A BEGIN or the savepoint failed, or the undo did: nothing later could
    // succeed in an aborted transaction, so it ends here rather than
    // refusing for ever.
    if (PQtransactionStatus(c_) == PQTRANS_INERROR) {
      Status r = Rollback();
      if (r.lost) return r;
    }
    return s;
  }

  // The whole batch in one round trip: [BEGIN,] each change and its along
  // statement, COMMIT; the server skips what follows a failure, and the
  // transaction it aborted is rolled back in a second.
  Status ChangeAll(const std::vector<ChangeIntent>& changes, int* failed) override {
    *failed = -1;
    std::vector<Call> calls;
    std::vector<int> changeOf;  // the change each call belongs to (-1: BEGIN or COMMIT)
    if (beginOwed_ || !InTransaction()) {
      PushBegin(&calls);
      changeOf.resize(calls.size(), 0);
    }
    beginOwed_ = false;
    for (size_t i = 0; i < changes.size(); ++i) {
      calls.push_back({changes[i].sql, changes[i].in});
      changeOf.push_back(static_cast<int>(i));
      if (changes[i].along != nullptr) {
        calls.push_back({changes[i].along, changes[i].alongIn});
        changeOf.push_back(static_cast<int>(i));
      }
    }
    size_t commitAt = calls.size();
    calls.push_back({&kCommit, &kNone});
    changeOf.push_back(-1);
    int at = -1;
    Results results;
    Status s = Pipeline(calls, &at, &results);
    if (!s.failed()) return Committed(s, results.Take(commitAt));
    *failed = at >= 0 && static_cast<size_t>(at) < changeOf.size() ? changeOf[static_cast<size_t>(at)] : -1;
    if (s.lost) return s;
    if (ServerInTransaction()) {
      Status r = Rollback();
      if (r.lost) return r;
    }
    return s;
  }

  Status Query(const std::string& sql, const std::vector<Value>& in, std::unique_ptr<Cursor>* out) override {
    PGresult* r = nullptr;
    Status s = Guarded(sql, in, &r);
    if (s.failed()) {
      PQclear(r);
      return s;
    }
    out->reset(new PgCursor(r));
    return s;
  }

  Status Begin() override {
    beginOwed_ = true;
    return Status::Ok();
  }

  Status Commit() override {
    std::vector<Call> calls;
    if (beginOwed_) PushBegin(&calls);
    beginOwed_ = false;
    calls.push_back({&kCommit, &kNone});
    Results results;
    int failed = -1;
    Status s = Pipeline(calls, &failed, &results);
    return Committed(s, results.Take(calls.size() - 1));
  }

  Status Rollback() override {
    beginOwed_ = false;  // it never reached the server
    if (!ServerInTransaction()) return Status::Ok();
    std::vector<Call> calls{{&kRollback, &kNone}};
    int failed = -1;
    return Pipeline(calls, &failed, nullptr);
  }

  bool InTransaction() override { return beginOwed_ || ServerInTransaction(); }

  Status ExecuteScript(const std::string& script) override {
    if (beginOwed_) {
      std::vector<Call> calls;
      PushBegin(&calls);
      beginOwed_ = false;
      int failed = -1;
      Status s = Pipeline(calls, &failed, nullptr);
      if (s.failed()) return s;
    }
    return Simple(script.c_str());
  }
  long PrepareCount() const override { return static_cast<long>(names_.size()); }
  long RoundTrips() const override { return roundTrips_; }

 private:
  static inline const std::string kBegin = "BEGIN";
  static inline const std::string kCommit = "COMMIT";
  static inline const std::string kRollback = "ROLLBACK";
  static inline const std::string kGuard = "SAVEPOINT brakmor_stmt";
  static inline const std::string kGuardRelease = "RELEASE SAVEPOINT brakmor_stmt";
  static inline const std::string kGuardUndo = "ROLLBACK TO SAVEPOINT brakmor_stmt";
  static inline const std::vector<Value> kNone{};

  // BEGIN, and the call limit for this transaction: a pooler in transaction
  // mode may give each transaction another server connection, where the
  // session's SET does not hold.
  void PushBegin(std::vector<Call>* calls) const {
    calls->push_back({&kBegin, &kNone});
    if (pooled_) calls->push_back({&setLocal_, &kNone});
  }

  // Sends one statement: by its prepared name directly, unnamed through a
  // pooler.  False when it could not be sent.
  bool Send(const std::string& sql, const std::string* name, const std::vector<Value>& in) {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    ParamTexts(in, &texts, &values);
    int n = static_cast<int>(in.size());
    if (name == nullptr) return PQsendQueryParams(c_, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0) == 1;
    return PQsendQueryPrepared(c_, name->c_str(), n, values.data(), nullptr, nullptr, 0) == 1;
  }

  // The prepared statement's name for `sql` in *name, preparing it at its
  // first use (one round trip); null through a pooler.
  Status Prepare(const std::string& sql, const std::string** name) {
    *name = nullptr;
    if (pooled_) return Status::Ok();
    auto it = names_.find(sql);
    if (it == names_.end()) {
      std::string fresh = "b" + std::to_string(names_.size() + 1);
      if (PQsendPrepare(c_, fresh.c_str(), sql.c_str(), 0, nullptr) != 1) return Lost(Failure(nullptr));
      ++roundTrips_;
      uint64_t deadline = Deadline();
      bool late = false;
      PgResult r(GetResult(deadline, &late));
      if (late) return TooLate();
      for (PGresult* rest = GetResult(deadline, &late); rest != nullptr; rest = GetResult(deadline, &late)) {
        PQclear(rest);
      }
      if (late) return TooLate();
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return Lost(Failure(r.get()));
      it = names_.emplace(sql, fresh).first;
    }
    *name = &it->second;
    return Status::Ok();
  }

  bool ServerInTransaction() {
    PGTransactionStatusType t = PQtransactionStatus(c_);
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
  }

  // The result of a COMMIT (cleared here).  A transaction that an error had
  // aborted answers COMMIT with ROLLBACK: nothing was stored, and that must
  // not be reported as done.  What a failed commit leaves open, the runtime
  // rolls back, as for every backend.
  Status Committed(Status s, PGresult* r) {
    if (!s.failed() && (r == nullptr || strcmp(PQcmdStatus(r), "COMMIT") != 0)) {
      s.code = SqlStateCode("25P02");
      s.sqlstate = "25P02";
      s.cause = Cause::Database;
      s.message = "postgresql: the transaction had failed and was rolled back at commit";
    }
    PQclear(r);
    return s;
  }

  // A statement on its own, with an owed BEGIN in front of it; inside a
  // transaction guarded by a savepoint of ours, so that a refused statement
  // fails alone and leaves the transaction usable, as the modules expect.
  // The transaction's own structure (a caller's savepoint, rollback or
  // release) goes unguarded: a guard released around it would release it.
  Status Guarded(const std::string& sql, const std::vector<Value>& in, PGresult** out) {
    bool guard = InTransaction() && !IsTransactionStructure(sql);
    std::vector<Call> calls;
    if (beginOwed_) PushBegin(&calls);
    beginOwed_ = false;
    if (guard) calls.push_back({&kGuard, &kNone});
    int mine = static_cast<int>(calls.size());
    calls.push_back({&sql, &in});
    if (guard) calls.push_back({&kGuardRelease, &kNone});
    int failed = -1;
    Results results;
    Status s = Pipeline(calls, &failed, &results);
    *out = results.Take(static_cast<size_t>(mine));
    if (!s.failed() || s.lost) return s;
    Status undo = Status::Ok();
    if (guard && failed == mine) {
      std::vector<Call> back{{&kGuardUndo, &kNone}};
      int f = -1;
      undo = Pipeline(back, &f, nullptr);
    }
    if (undo.lost) return undo;
    // Whatever failed before the guard was set (a BEGIN), or a structure
    // statement that left the transaction aborted: nothing later could
    // succeed in it, so it ends here rather than refusing for ever.
    if (PQtransactionStatus(c_) == PQTRANS_INERROR) {
      Status r = Rollback();
      if (r.lost) return r;
    }
    return s;
  }

  // One statement on its own, outside pipeline mode, in autocommit: every
  // result up to the end is read, since a check deferred to the implicit
  // commit reports its failure after the statement's own result.
  Status Alone(const std::string& sql, const std::vector<Value>& in, PGresult** out) {
    const std::string* name = nullptr;
    Status p = Prepare(sql, &name);
    if (p.code != 0 || p.lost) return p;
    if (!Send(sql, name, in)) return Lost(Failure(nullptr));
    ++roundTrips_;
    uint64_t deadline = Deadline();
    bool late = false;
    Status first = Status::Ok();
    for (PGresult* r = GetResult(deadline, &late); r != nullptr; r = GetResult(deadline, &late)) {
      ExecStatusType st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        if (first.code == 0) first = Failure(r);
        PQclear(r);
      } else if (*out == nullptr) {
        *out = r;
      } else {
        PQclear(r);
      }
    }
    if (late) return TooLate();
    return Lost(first);
  }

  // Sends `calls` as one pipeline (one round trip) and reads every result.
  // The status is the first failure's, its index in *failed.  With
  // `results`, the result of each call that succeeded is kept there.
  Status Pipeline(const std::vector<Call>& calls, int* failed, Results* results) {
    std::vector<const std::string*> names(calls.size(), nullptr);
    for (size_t i = 0; i < calls.size(); ++i) {
      Status p = Prepare(*calls[i].sql, &names[i]);
      if (p.code != 0 || p.lost) {
        *failed = static_cast<int>(i);
        return p;
      }
    }
    // Through a pooler, a text sent more than once here (a batch's inserts
    // and progress rows) is parsed once, under a name of this pipeline's
    // own, and dropped again at its end: the whole pipeline runs on one
    // server connection, and nothing of it outlives it.  The names are
    // unique, so that one left behind by a pipeline that failed (the server
    // skips the drop then; it is dropped with the next pipeline, on the same
    // server connection while the failed transaction is rolled back) never
    // meets another client's.
    // Only a pipeline that ends its transaction gets names of its own, and
    // the drops: a drop that fails (a name already gone) inside an open
    // transaction would abort it.
    bool endsTransaction = !calls.empty() && (calls.back().sql == &kCommit || calls.back().sql == &kRollback);
    std::map<std::string, std::string> local;
    if (pooled_ && endsTransaction) {
      std::map<std::string, int> seen;
      for (size_t i = 0; i < calls.size(); ++i) {
        if (++seen[*calls[i].sql] == 2) local[*calls[i].sql] = "brakmor_" + tag_ + "_" + std::to_string(++localCount_);
      }
      for (size_t i = 0; i < calls.size(); ++i) {
        auto it = local.find(*calls[i].sql);
        if (it != local.end()) names[i] = &it->second;
      }
    }
    std::vector<std::string> drops;
    if (endsTransaction) drops.swap(leftNames_);
    for (const auto& [text, name] : local) drops.push_back(name);
    if (PQenterPipelineMode(c_) != 1) return Lost(Failure(nullptr));
    ++roundTrips_;
    Status first = Status::Ok();
    bool sentAll = true;
    for (const auto& [text, name] : local) {
      sentAll = sentAll && PQsendPrepare(c_, name.c_str(), text.c_str(), 0, nullptr) == 1;
    }
    size_t sent = 0;
    for (; sentAll && sent < calls.size(); ++sent) {
      if (!Send(*calls[sent].sql, names[sent], *calls[sent].in)) break;
    }
    std::vector<std::string> dropTexts;
    for (const std::string& name : drops) dropTexts.push_back("DEALLOCATE " + name);
    for (const std::string& drop : dropTexts) {
      sentAll = sentAll && sent == calls.size() && Send(drop, nullptr, kNone);
    }
    if (!sentAll || sent < calls.size() || PQpipelineSync(c_) != 1) {
      first = Failure(nullptr);
      *failed = static_cast<int>(sent);
      PQexitPipelineMode(c_);
      return Lost(first);
    }
    uint64_t deadline = Deadline();
    bool late = false;
    // The prepares' results: a failure there is the first call's.
    for (size_t i = 0; i < local.size(); ++i) {
      PGresult* r = GetResult(deadline, &late);
      if (late) return TooLate();
      if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) {
        if (first.code == 0) {
          first = Failure(r);
          *failed = 0;
        }
      }
      PQclear(r);
      while (r != nullptr && (r = GetResult(deadline, &late)) != nullptr) PQclear(r);
      if (late) return TooLate();
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      PGresult* r = GetResult(deadline, &late);
      if (late) return TooLate();
      if (r == nullptr) {  // the connection broke off
        if (first.code == 0) {
          first = Failure(nullptr);
          *failed = static_cast<int>(i);
        }
        break;
      }
      ExecStatusType st = PQresultStatus(r);
      bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
      if (!ok && st != PGRES_PIPELINE_ABORTED && first.code == 0) {
        first = Failure(r);
        *failed = static_cast<int>(i);
      }
      if (ok && results != nullptr) {
        results->Keep(i, r);
      } else {
        PQclear(r);
      }
      // Each call's results end with a null.
      while ((r = GetResult(deadline, &late)) != nullptr) PQclear(r);
      if (late) return TooLate();
    }
    // Then the drops, whose failure matters to nobody (a name already
    // gone), and the sync point; a broken connection ends the wait with a
    // null.  After a failure the server skipped the drops.
    if (first.code != 0) {
      for (const auto& [text, name] : local) leftNames_.push_back(name);
    }
    for (size_t i = 0; i < dropTexts.size(); ++i) {  // each a result (or skipped), then a null
      PGresult* r = GetResult(deadline, &late);
      if (r == nullptr) break;  // the connection broke off
      PQclear(r);
      while ((r = GetResult(deadline, &late)) != nullptr) PQclear(r);
      if (late) return TooLate();
    }
    if (late) return TooLate();
    for (PGresult* r = GetResult(deadline, &late); r != nullptr; r = GetResult(deadline, &late)) {
      bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (sync) break;
    }
    if (late) return TooLate();
    if (PQexitPipelineMode(c_) != 1 && first.code == 0) {
      first = Failure(nullptr);
      *failed = static_cast<int>(calls.size());
    }
    return Lost(first);
  }

  // When the answer to the call that starts now must be in.
  uint64_t Deadline() {
    callStart_ = GetTickCount64();
    return DeadlineFrom(callStart_, callLimitMs_);
  }

  PGresult* GetResult(uint64_t deadline, bool* late) { return GetResultBy(server_, callStart_, deadline, late); }

  // The server did not answer within the call limit: the connection is
  // given up (the runtime drops it; the service connects again later), and
  // whatever the call was about counts as not done.
  Status TooLate() {
    Status s;
    s.code = SQL_CONNECTION_LOST;
    s.message = "postgresql: no answer within " + std::to_string(callLimitMs_ / 1000) +
                " s (the call limit); the connection is given up";
    s.lost = true;
    s.cause = Cause::Database;
    return s;
  }

  // A failure on a connection that is gone is a lost connection, whatever
  // its text.
  Status Lost(Status s) {
    if (PQstatus(c_) == CONNECTION_BAD) {
      s.lost = true;
      s.cause = Cause::Database;
      if (s.code == 0) s.code = SQL_CONNECTION_LOST;
    }
    return s;
  }

  Status Failure(PGresult* r) {
    Status s;
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    s.code = SqlStateCode(state);
    const char* msg = r != nullptr ? PQresultErrorMessage(r) : "";
    if (msg == nullptr || *msg == '\0') msg = PQerrorMessage(c_);
    s.message = std::string("postgresql: ") + msg;
    while (!s.message.empty() && s.message.back() == '\n') s.message.pop_back();
    s.lost = PQstatus(c_) == CONNECTION_BAD;
    s.cause = CauseOf(Dialect::Postgres, state, 0);
    if (state != nullptr) s.sqlstate = state;
    return s;
  }

  Status Simple(const char* sql) {
    ++roundTrips_;
    PgResult r(PQexec(c_, sql));
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Status::Ok();
    return Failure(r.get());
  }

  PGconn* c_;
  Server server_;
  const bool pooled_;  // a pooler stands between: nothing outlasts a transaction
  std::map<std::string, std::string> names_;  // text -> prepared statement name (directly only)
  const std::string tag_;                     // this connection's part of a pipeline's own names
  long localCount_ = 0;                       // pipeline names made so far
  std::vector<std::string> leftNames_;        // left by a failed pipeline: dropped with the next
  uint32_t callLimitMs_;
  const std::string setLocal_;  // SET LOCAL of the call limit
  const std::string reached_;   // the host and port connected to
  uint64_t callStart_ = 0;      // when the call waited for began
  bool beginOwed_ = false;                     // BEGIN asked for, sent with the next call
  long roundTrips_ = 0;
};

}  // namespace

namespace {

// "pgservice:NAME" names a service of a libpq service file, as an Oracle
// site names a TNS alias: the host list, target_session_attrs=read-write and
// whatever else the connection needs live there, where 40 characters of
// settings could not hold them.  The site's own file is "pg_service.conf"
// in its working directory; PGSERVICEFILE, when the service is started
// with it, wins (libpq then reads that), as do libpq's own defaults when
// the site has no file.
constexpr char kServicePrefix[] = "pgservice:";
constexpr char kSiteServiceFile[] = "pg_service.conf";

void UseSiteServiceFile() {
  if (getenv("PGSERVICEFILE") != nullptr) return;
  char full[4096];
  if (access(kSiteServiceFile, F_OK) != 0) return;
  if (!Plat_FullPath(kSiteServiceFile, full, sizeof full)) return;
  // libpq takes the file's name only from the environment; the service is
  // one thread, and nothing else reads this variable.
  setenv("PGSERVICEFILE", full, 0);
}

std::string Trimmed(std::string msg) {
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const Login& login, Status* status) {
  // The login's user and password come first, so that a URI that carries
  // its own wins over them.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  if (!login.user.empty()) {
    keys.push_back("user");
    values.push_back(login.user.c_str());
  }
  if (!login.password.empty()) {
    keys.push_back("password");
    values.push_back(login.password.c_str());
  }
  keys.push_back("connect_timeout");
  values.push_back(kConnectTimeoutSeconds);
  keys.push_back("client_encoding");
  values.push_back("LATIN1");
  keys.push_back("application_name");
  values.push_back(login.sessionName.empty() ? "brakmor" : login.sessionName.c_str());
  std::string service;
  if (login.service.compare(0, sizeof kServicePrefix - 1, kServicePrefix) == 0) {
    UseSiteServiceFile();
    service = login.service.substr(sizeof kServicePrefix - 1);
    keys.push_back("service");
    values.push_back(service.c_str());
  } else {
    keys.push_back("dbname");
    values.push_back(login.service.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 1);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    status->code = SQL_NOT_CONNECTED;
    // libpq's messages name host and user, never the password.
    status->message = "postgresql: cannot connect: " + Trimmed(c != nullptr ? PQerrorMessage(c) : "out of memory");
    // A refusal for too many connections (53300) comes with its SQLSTATE
    // only in the text; it is kept so that the remedy can be told.
    // pgbouncer says its own words when its client slots are all taken.
    if (c != nullptr && (strstr(PQerrorMessage(c), "too many clients") != nullptr ||
                         strstr(PQerrorMessage(c), "too many connections") != nullptr ||
                         strstr(PQerrorMessage(c), "no more connections allowed") != nullptr)) {
      status->sqlstate = "53300";
    }
    PQfinish(c);
    return nullptr;
  }
  Server server{c, login.callLimitMs, login.onWait};
  std::vector<std::string> row;
  std::string why;
  // The server cancels a statement that runs (or waits for a lock) past the
  // call limit; set after connecting, as poolers refuse it as a startup
  // option.  A role's or database's own setting is overridden for this
  // session only.
  std::string setLimit = "SET statement_timeout = " + std::to_string(login.callLimitMs);
  if (!Ask(server, setLimit.c_str(), {}, &row, &why) ||
      (!login.sessionKey.empty() && !Fence(server, login.sessionKey, &why))) {
    status->code = SQL_NOT_CONNECTED;
    status->message = "postgresql: " + why;
    PQfinish(c);
    return nullptr;
  }
  std::string reached = std::string(PQhost(c) != nullptr ? PQhost(c) : "") + ":" + (PQport(c) != nullptr ? PQport(c) : "");
  // A pooler announces a process id of its own making; the server process
  // that answers has another.  Unknown (the question failed) counts as
  // pooled: unnamed statements work everywhere, named ones only directly.
  bool pooled = !Ask(server, "SELECT pg_backend_pid()", {}, &row, &why) || row.empty() ||
                row[0] != std::to_string(PQbackendPID(c));
  // Dates in the database's local time zone; the session keeps the server's.
  return std::make_unique<PgConnection>(server, reached, pooled);
}

}  // namespace db
