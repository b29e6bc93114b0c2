// The database layer and the two tables, on real databases.  One suite,
// run for every backend that this machine offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/dialect.h"
#include "db/runtime.h"
#include "db/testing.h"
#include "settings/idea.h"
#include "sql_scripts.h"
#include "tests/dbbackends.h"
#include "tests/dbsite.h"


namespace {

// Parameterised by backend name; one run per name from tu::BackendNames. Each test gets a new
// database with the tables created and committed. The working directory is the site's work
// directory for the whole test, because Db_Connect reads its settings file relative to it.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend = tu::FindBackend(GetParam());
    // A backend this machine lacks is skipped, not failed.
    if (backend == nullptr) GTEST_SKIP() << GetParam() << " is not available here";
    site = std::make_unique<tu::Site>(backend->NewDatabase());
    ASSERT_EQ(chdir(site->work.c_str()), 0);
    // The create flag holds only for this first connect. It is reset so the later Db_Connect calls
    // in tests (a reconnect, an unreachable service) open without creating.
    Sql_SetDefaultConnectFlags(SQL_CONNECT_CREATE);
    ASSERT_EQ(Db_Connect(), 0) << sqlca.sqlerrm;
    Sql_SetDefaultConnectFlags(0);
    // The backend's own table script, checked through sqlca, then committed so every test starts
    // from empty committed tables.
    Sql_ExecuteScript(backend->TablesScript());
    ASSERT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
    Db_Commit();
  }
  void TearDown() override {
    // Disconnects, then leaves the site's directory so nothing keeps it as the working directory.
    Sql_Disconnect();
    ASSERT_EQ(chdir("/"), 0);
  }
  // Rows of the receive table as "lfn|dta|esb", in cursor order.
  std::vector<std::string> RcvRows() {
    std::vector<std::string> rows;
    EXPECT_EQ(Rcv_CurOpen(), 0) << sqlca.sqlerrm;
    RcvRow r;
    while (Rcv_CurFetch(&r) == 0) rows.push_back(std::to_string(r.RcvLfn) + "|" + r.RcvDta + "|" + r.RcvEsb);
    // The loop ends only on a failed fetch, so a nonzero sqlcode shows it reached the end and was
    // not cut short.
    EXPECT_NE(sqlca.sqlcode, 0);
    EXPECT_EQ(Rcv_CurClose(), 0);
    return rows;
  }
  // Runs an Oracle query of one text column through the runtime.
  std::vector<std::string> Column(const char* query) {
    std::vector<std::string> out;
    // Cursor number 3, read one text column at a time into a 600-byte buffer until a fetch sets a
    // nonzero sqlcode.
    Sql_Open(3, query, nullptr, 0);
    EXPECT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
    char buf[600];
    SqlBind b{SQL_TYPE_TEXT, buf, sizeof buf, nullptr};
    for (Sql_Fetch(3, &b, 1); sqlca.sqlcode == 0; Sql_Fetch(3, &b, 1)) out.push_back(buf);
    Sql_Close(3);
    return out;
  }
  const tu::Backend* backend = nullptr;
  std::unique_ptr<tu::Site> site;
};

TEST_P(DbTest, InsertCursorCountAndDelete) {
  EXPECT_EQ(Rcv_Count(), 0);
  EXPECT_EQ(Rcv_PKeyIns(1, "first", "RcvUsr"), 0);
  EXPECT_EQ(Rcv_PKeyIns(2, "second", "RcvUsr"), 0);
  // A repeated RcvLfn, possibly in the same second, is a second row and not a key clash.
  EXPECT_EQ(Rcv_PKeyIns(1, "same number, same second", "RcvUsr"), 0) << "no unique key on (RcvMdt, RcvLfn)";
  EXPECT_EQ(Rcv_Count(), 3);
  ASSERT_EQ(Rcv_CurOpen(), 0);
  RcvRow row;
  ASSERT_EQ(Rcv_CurFetch(&row), 0);
  // RcvMdt comes back as 14 digits, the yyyymmddHH24MISS form the cursor text asks for.
  EXPECT_EQ(strlen(row.RcvMdt), 14u);
  RcvRow kept = row;
  std::vector<RcvRow> all{row};
  while (Rcv_CurFetch(&row) == 0) all.push_back(row);
  RcvRow after = row;
  // The loop above already ended on a failed fetch; a further failed fetch must leave the row
  // exactly as that one left it, checked byte for byte.
  EXPECT_NE(Rcv_CurFetch(&row), 0) << "a fetch after the last row fails";
  EXPECT_EQ(memcmp(&row, &after, sizeof row), 0) << "and leaves the row unchanged";
  EXPECT_EQ(Rcv_CurClose(), 0);
  // Delete by (RcvMdt, RcvLfn): every row numbered 1 of that second goes,
  // and only those (the three inserts may straddle a second).
  RcvRow key = kept;
  key.RcvLfn = 1;
  std::vector<std::string> left;
  for (const RcvRow& r : all) {
    if (r.RcvLfn != 1 || strcmp(r.RcvMdt, key.RcvMdt) != 0) {
      left.push_back(std::to_string(r.RcvLfn) + "|" + r.RcvDta + "|" + r.RcvEsb);
    }
  }
  // At most two survive, so the delete must take at least one of the three rows.
  EXPECT_LE(left.size(), 2u);
  EXPECT_EQ(Rcv_PKeyDel(&key), 0);
  EXPECT_EQ(RcvRows(), left);
  // A delete matching nothing still returns 0, and the count stays the same.
  key.RcvLfn = 77;
  EXPECT_EQ(Rcv_PKeyDel(&key), 0) << "a delete that matches nothing";
  EXPECT_EQ(Rcv_Count(), static_cast<int32_t>(left.size()));
}

TEST_P(DbTest, TextsAreStoredByteForByte) {
  std::string full(512, 'x');
  // Bytes cycle through 1 to 255 over 512 characters, so every nonzero value appears and no zero
  // byte cuts the C string.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>(1 + i % 255);
  ASSERT_EQ(Rcv_PKeyIns(9, full.c_str(), "RcvUsr"), 0) << sqlca.sqlerrm;
  std::string high;
  for (int b = 128; b < 256; ++b) high += static_cast<char>(b);
  ASSERT_EQ(Rcv_PKeyIns(10, high.c_str(), "\xe4\xf6\xfc"), 0) << sqlca.sqlerrm;
  ASSERT_EQ(Rcv_CurOpen(), 0);
  RcvRow r;
  std::vector<std::string> texts;
  while (Rcv_CurFetch(&r) == 0) texts.push_back(std::string(r.RcvDta) + "|" + r.RcvEsb);
  Rcv_CurClose();
  ASSERT_EQ(texts.size(), 2u);
  // Both rows have the same order key class, so either may come first; each text must appear whole
  // at one of the two positions.
  EXPECT_TRUE(texts[0] == full + "|RcvUsr" || texts[1] == full + "|RcvUsr");
  EXPECT_TRUE(texts[0] == high + "|\xe4\xf6\xfc" || texts[1] == high + "|\xe4\xf6\xfc");
}

TEST_P(DbTest, RefusedInsertLeavesNothingAndKeepsEarlierRows) {
  ASSERT_EQ(Rcv_PKeyIns(1, "good", "RcvUsr"), 0);
  // From here the backend refuses the text "poison", so only the second insert fails.
  backend->InstallRefusal();
  EXPECT_NE(Rcv_PKeyIns(2, "poison", "RcvUsr"), 0);
  // A refused record is not a lost connection, and the next insert goes on in the same
  // transaction; only the refused row is missing.
  EXPECT_FALSE(Sql_IsConnectionLost(sqlca.sqlcode));
  EXPECT_EQ(Rcv_PKeyIns(3, "after", "RcvUsr"), 0) << "the transaction is still usable: " << sqlca.sqlerrm;
  EXPECT_EQ(Rcv_Count(), 2);
  std::vector<std::string> rows = RcvRows();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1|good|RcvUsr", "3|after|RcvUsr"}));
}

// Whose fault a refusal is decides whether a record may ever be set aside:
// a trigger or a CHECK refuses the record, a missing table is the
// database's.  The database's own message survives the undo.
TEST_P(DbTest, RefusalsSayWhoseFaultTheyAre) {
  // The check refusal is installed first because on SQLite it makes the table anew, which would
  // lose a refusal installed earlier.
  backend->InstallCheckRefusal();  // first: on SQLite it makes the table anew
  backend->InstallRefusal();
  struct Case {
    const char* text;
    int32_t cause;
    const char* said;  // a piece of the database's message
  } cases[] = {{"poison", SQL_CAUSE_RECORD, "refused by the test"},
               {"bad check", SQL_CAUSE_RECORD, "no_bad_check"},
               {"fine", SQL_CAUSE_NONE, ""}};
  for (const Case& c : cases) {
    int32_t rc = Rcv_PKeyIns(1, c.text, "RcvUsr");
    // The insert's return value and sqlca.sqlcode agree, and so does the cause, even after the
    // savepoint is rolled back.
    EXPECT_EQ(rc, sqlca.sqlcode) << c.text << ": the change's own code stays in sqlca";
    EXPECT_EQ(sqlca.sqlcause, c.cause) << c.text << ": " << sqlca.sqlerrm;
    EXPECT_NE(std::string(sqlca.sqlerrm).find(c.said), std::string::npos) << c.text << ": " << sqlca.sqlerrm;
  }
  // With the table gone, the same "fine" insert fails with the database's cause, never the
  // record's.
  backend->RawSql("DROP TABLE Quz570Rcv");
  EXPECT_NE(Rcv_PKeyIns(1, "fine", "RcvUsr"), 0);
  EXPECT_EQ(sqlca.sqlcause, SQL_CAUSE_DATABASE) << "a missing table is never the record's fault: " << sqlca.sqlerrm;
  EXPECT_NE(std::string(sqlca.sqlerrm).find("uz570"), std::string::npos) << sqlca.sqlerrm;
}

// A transaction of several changes through the runtime itself: a refused
// change inside it (sent together with its savepoint and commit where the
// backend batches them) undoes only itself, and what came before it is
// committed later as one.  Its whole result comes back to the caller.
TEST_P(DbTest, RefusedChangeInsideALongerTransactionUndoesOnlyItself) {
  backend->InstallRefusal();
  char dta[513];
  int32_t lfn = 0;
  // The binds point at lfn and dta, so `put` changes what the next execution sends without
  // building new binds.
  SqlBind in[] = {{SQL_TYPE_INT, &lfn, sizeof lfn, nullptr}, {SQL_TYPE_TEXT, dta, sizeof dta, nullptr},
                  {SQL_TYPE_TEXT, const_cast<char*>("RcvUsr"), 7, nullptr}};
  const char kIns[] = "insert into Quz570Rcv (RcvLfn,RcvDta,RcvEsb) values (:b0,:b1,:b2)";
  // The change runs the insert under its savepoint; on failure it rolls back to that savepoint
  // only, leaving earlier work in the transaction.
  SqlChange change{"test insert", "savepoint Rcv_PKeyIns_Sp", kIns, "rollback  to Rcv_PKeyIns_Sp", true};
  auto put = [&](int32_t n, const char* text) {
    lfn = n;
    snprintf(dta, sizeof dta, "%s", text);
  };
  put(1, "kept");
  // A plain execute of row 1 with no commit: it must survive the refused change below and be
  // committed by the later one.
  Sql_Execute(kIns, in, 3);
  ASSERT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
  put(2, "poison");
  SqlResult refused;
  // The result is returned through `refused` as well as the return value: code, cause, the
  // change's `where` name and the database's text.
  EXPECT_NE(Sql_Change(&change, in, 3, &refused), 0) << "the change itself failed";
  EXPECT_NE(refused.code, 0);
  EXPECT_FALSE(Sql_IsConnectionLost(refused.code));
  EXPECT_EQ(refused.cause, SQL_CAUSE_RECORD) << refused.text;
  EXPECT_STREQ(refused.where, "test insert");
  EXPECT_NE(std::string(refused.text).find("refused by the test"), std::string::npos) << refused.text;
  EXPECT_EQ(sqlca.sqlcode, refused.code) << "sqlca shows the same result";
  put(3, "also kept");
  SqlResult done;
  EXPECT_EQ(Sql_Change(&change, in, 3, &done), 0) << done.text;
  EXPECT_EQ(done.code, 0);
  // A successful change reports an empty `where`.
  EXPECT_STREQ(done.where, "");
  std::vector<std::string> rows = RcvRows();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1|kept|RcvUsr", "3|also kept|RcvUsr"}));
  // Committed for good: a new connection sees both.
  ASSERT_EQ(Db_Connect(), 0) << sqlca.sqlerrm;
  EXPECT_EQ(Rcv_Count(), 2);
}

TEST_P(DbTest, FailedCommitIsReportedAndLeavesNothing) {
  // The installed refusal makes the first change's commit fail; a change reported failed must
  // leave no row, and the next change still commits.
  backend->InstallCommitRefusal();
  EXPECT_NE(Rcv_PKeyIns(1, "late", "RcvUsr"), 0) << "a change whose commit failed is not done";
  EXPECT_EQ(Rcv_PKeyIns(2, "fine", "RcvUsr"), 0) << sqlca.sqlerrm;
  EXPECT_EQ(RcvRows(), std::vector<std::string>{"2|fine|RcvUsr"});
}

TEST_P(DbTest, NullColumnsAreFetchedWithResultZero) {
  // Rows whose columns are NULL (in the second table all but RvsMdt), written past the runtime.
  backend->RawSql("insert into Quz570Rcv (RcvLfn, RcvDta, RcvEsb) values (NULL, NULL, NULL)");
  backend->RawSql(
      "insert into Quz571Rvs (RvsMdt, RvsMzt, RvsLfn, RvsVkz, RvsVdt, RvsDta, RvsEsb) values "
      "('2020-01-01 00:00:00', NULL, NULL, NULL, NULL, NULL, NULL)");
  ASSERT_EQ(Rcv_CurOpen(), 0);
  RcvRow r;
  // Filling the row with 'q' first shows that NULL columns are written as 0 and "" and not left as
  // they were.
  memset(&r, 'q', sizeof r);
  EXPECT_EQ(Rcv_CurFetch(&r), 0);
  EXPECT_EQ(r.RcvLfn, 0);
  EXPECT_STREQ(r.RcvDta, "");
  Rcv_CurClose();
  ASSERT_EQ(Rvs_CurOpen("20300101000000"), 0);
  RvsRow v;
  EXPECT_EQ(Rvs_CurFetch(&v), 0);
  // A stored '2020-01-01 00:00:00' comes back in the 14-digit form.
  EXPECT_STREQ(v.RvsMdt, "20200101000000");
  EXPECT_STREQ(v.RvsVkz, "");
  Rvs_CurClose();
}

TEST_P(DbTest, SecondTableCursorIsBoundStrictlyOlderAndOrderedByMzt) {
  // Three rows: b's RvsMdt is the bound below, c is the oldest.
  RvsRow a{"20250102030405", 1, "ABC", "a", "E1"};
  RvsRow b{"20250102030406", 2, "X", "b", "E2"};
  RvsRow c{"20240101000000", 3, "Y", "c", "E3"};
  for (const RvsRow* r : {&a, &b, &c}) ASSERT_EQ(Rvs_PKeyIns(r), 0) << sqlca.sqlerrm;
  // Bound "20250102030406" is compared with less-than, so b is left out. a and c come ordered by
  // RvsMzt, c (2024) before a (2025).
  ASSERT_EQ(Rvs_CurOpen("20250102030406"), 0);
  std::vector<std::string> got;
  RvsRow r;
  while (Rvs_CurFetch(&r) == 0) got.push_back(std::string(r.RvsMdt) + "|" + std::to_string(r.RvsLfn) + "|" + r.RvsVkz + "|" + r.RvsDta + "|" + r.RvsEsb);
  Rvs_CurClose();
  EXPECT_EQ(got, (std::vector<std::string>{"20240101000000|3|Y|c|E3", "20250102030405|1|ABC|a|E1"}))
      << "the row equal to the bound is not delivered";
  // RvsMzt equals RvsMdt; RvsVdt is the database's clock at the insert.
  EXPECT_EQ(Column("select TO_CHAR(RvsMzt,'yyyymmddHH24MISS') from Quz571Rvs order by RvsLfn"),
            (std::vector<std::string>{"20250102030405", "20250102030406", "20240101000000"}));
  // RvsVdt is checked only to the hour: its first 10 characters against local yyyymmddHH now.
  std::vector<std::string> vdt = Column("select TO_CHAR(RvsVdt,'yyyymmddHH24MISS') from Quz571Rvs");
  time_t now = time(nullptr);
  char expect[16];
  strftime(expect, sizeof expect, "%Y%m%d%H", localtime(&now));
  ASSERT_EQ(vdt.size(), 3u);
  EXPECT_EQ(vdt[0].substr(0, 10), std::string(expect)) << "local time of the insert";
  EXPECT_EQ(Rvs_PKeyDel(&a), 0);
  // After a is deleted, a bound far in the future yields the two left, b and c.
  ASSERT_EQ(Rvs_CurOpen("99991231235959"), 0);
  int n = 0;
  while (Rvs_CurFetch(&r) == 0) ++n;
  Rvs_CurClose();
  EXPECT_EQ(n, 2);
  RvsRow bad{"20251302030405", 4, "", "", ""};
  EXPECT_NE(Rvs_PKeyIns(&bad), 0) << "month 13 is no date";
}

// A cursor sees the table as it was when it was opened: rows committed
// later, on the same connection, do not come (a reader that inserts as it
// reads cannot loop for ever).  Two cursors on one text each go their way.
TEST_P(DbTest, CursorSeesTheTableAsItWasWhenOpened) {
  // Rows 1 to 3 exist when the cursor opens; rows 4 to 6 are committed on the same connection
  // after its first fetch.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Rcv_PKeyIns(i, ("r" + std::to_string(i)).c_str(), "RcvUsr"), 0);
  ASSERT_EQ(Rcv_CurOpen(), 0) << sqlca.sqlerrm;
  RcvRow r;
  ASSERT_EQ(Rcv_CurFetch(&r), 0);
  int fetched = 1;
  for (int i = 4; i <= 6; ++i) ASSERT_EQ(Rcv_PKeyIns(i, "later", "RcvUsr"), 0) << sqlca.sqlerrm;
  while (Rcv_CurFetch(&r) == 0) {
    ++fetched;
    EXPECT_STRNE(r.RcvDta, "later");
    // Caps the loop at 100 so a cursor that kept seeing new rows fails the test instead of hanging
    // it.
    ASSERT_LT(fetched, 100);
  }
  // Exactly the three rows present at open are fetched, while the table now holds six.
  EXPECT_EQ(fetched, 3);
  EXPECT_EQ(Rcv_CurClose(), 0);
  EXPECT_EQ(Rcv_Count(), 6);

  const char kText[] = "select RcvLfn from Quz570Rcv order by RcvLfn";
  int32_t lfn = 0;
  SqlBind out{SQL_TYPE_INT, &lfn, sizeof lfn, nullptr};
  // Two cursors, 2 and 3, on the same text. Each fetch writes the shared lfn, so each value is
  // checked right after its own fetch.
  Sql_Open(2, kText, nullptr, 0);
  ASSERT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
  Sql_Open(3, kText, nullptr, 0);
  ASSERT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
  Sql_Fetch(2, &out, 1);
  EXPECT_EQ(lfn, 1);
  Sql_Fetch(3, &out, 1);
  EXPECT_EQ(lfn, 1);
  Sql_Close(3);
  Sql_Fetch(2, &out, 1);
  EXPECT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
  // Cursor 2 goes on to row 2 after cursor 3 is closed, so closing one cursor leaves the other's
  // position alone.
  EXPECT_EQ(lfn, 2) << "closing the other cursor did not rewind this one";
  Sql_Close(2);
}

// On a server, an accepted record is one round trip (its savepoint, the
// insert and the commit together) and a refused one two (the undo).
TEST_P(DbTest, ARecordCostsOneRoundTripARefusedOneTwo) {
  // Round trips are counted only on the PostgreSQL backend; the others skip.
  if (GetParam() != "postgresql") GTEST_SKIP() << "counted on the PostgreSQL backend";
  backend->InstallRefusal();
  ASSERT_EQ(Rcv_PKeyIns(1, "warm", "RcvUsr"), 0);
  // One accepted and one refused insert first, so every statement text, the undo too, is prepared
  // before counting starts.
  ASSERT_NE(Rcv_PKeyIns(2, "poison", "RcvUsr"), 0);  // every text prepared now
  long before = Sql_RoundTrips();
  ASSERT_EQ(Rcv_PKeyIns(3, "fine", "RcvUsr"), 0) << sqlca.sqlerrm;
  EXPECT_EQ(Sql_RoundTrips() - before, 1);
  before = Sql_RoundTrips();
  EXPECT_NE(Rcv_PKeyIns(4, "poison", "RcvUsr"), 0);
  EXPECT_NE(std::string(sqlca.sqlerrm).find("refused by the test"), std::string::npos) << sqlca.sqlerrm;
  // A refusal costs at most two trips: the batched savepoint, insert and commit, then the
  // rollback.
  EXPECT_LE(Sql_RoundTrips() - before, 2);
  before = Sql_RoundTrips();
  ASSERT_EQ(Rcv_PKeyIns(5, "after", "RcvUsr"), 0) << sqlca.sqlerrm;
  // The next accepted record costs one trip again: the refusal left nothing to send later.
  EXPECT_EQ(Sql_RoundTrips() - before, 1) << "nothing owed from the refusal";
  EXPECT_EQ(Rcv_Count(), 3);
}

TEST_P(DbTest, StatementsArePreparedOnce) {
  ASSERT_EQ(Rcv_PKeyIns(1, "a", "RcvUsr"), 0);
  // Counted after the first insert has prepared its texts; 50 more inserts must prepare nothing
  // new.
  long prepared = Sql_PrepareCount();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Rcv_PKeyIns(i, "b", "RcvUsr"), 0);
  EXPECT_EQ(Sql_PrepareCount(), prepared);
}

TEST_P(DbTest, FailedConnectThenEveryOperationFails) {
  // Settings with a service that cannot be reached, so the connect fails.
  site->WriteSettings(backend->UnreachableService());
  EXPECT_NE(Db_Connect(), 0);
  // The failed connect's message must not contain "secret".
  EXPECT_EQ(std::string(sqlca.sqlerrm).find("secret"), std::string::npos) << "no password in messages";
  RcvRow r{};
  RvsRow v{"20250101000000", 1, "", "", ""};
  EXPECT_NE(Rcv_PKeyIns(1, "x", "RcvUsr"), 0);
  // After a failed connect, every table call fails and reads as a lost connection. Rcv_Count
  // reports -1 rather than a count, and a commit also leaves a nonzero sqlcode.
  EXPECT_TRUE(Sql_IsConnectionLost(sqlca.sqlcode));
  EXPECT_NE(Rcv_CurOpen(), 0);
  EXPECT_NE(Rcv_CurFetch(&r), 0);
  EXPECT_NE(Rcv_CurClose(), 0);
  EXPECT_NE(Rcv_PKeyDel(&r), 0);
  EXPECT_EQ(Rcv_Count(), -1);
  EXPECT_NE(Rvs_CurOpen("20250101000000"), 0);
  EXPECT_NE(Rvs_PKeyIns(&v), 0);
  EXPECT_NE(Rvs_PKeyDel(&v), 0);
  Db_Commit();
  EXPECT_NE(sqlca.sqlcode, 0);
}

// The name generator makes each instance's name the backend name.
INSTANTIATE_TEST_SUITE_P(Backends, DbTest, ::testing::ValuesIn(tu::BackendNames()),
                         [](const auto& info) { return info.param; });

// ---- Independent of the backend ----

TEST(ConnectTest, ConnectStringRules) {
  tu::Site site;
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  // An empty service name and a scheme the runtime does not know are both SQL_BAD_SERVICE, while a
  // plain name is taken as an ODBC data source and fails differently.
  site.WriteSettings("");
  EXPECT_EQ(Db_Connect(), SQL_BAD_SERVICE) << "empty service name";
  site.WriteSettings("oracle-prod");
  EXPECT_NE(Db_Connect(), 0) << "a plain name is an ODBC data source, and there is none of that name";
  site.WriteSettings("mysql://127.0.0.1/db");
  EXPECT_EQ(Db_Connect(), SQL_BAD_SERVICE) << "a scheme the runtime does not know";
  // Over 100 characters the tool refuses to write such a file ...
  std::string out;
  // User 40 characters, password 21, service 40 ("sqlite:" and 33). brakmorctl refuses to write
  // these and says "more than 100".
  site.Ctl({"settings", "write", "--force", "--user", std::string(40, 'u'), "--password", std::string(21, 'p'),
            "--service", "sqlite:" + std::string(33, 'd')},
           &out);
  EXPECT_NE(out.find("more than 100"), std::string::npos) << out;
  // ... and the service, given one by hand, refuses the connect; exactly 100 is tried.
  auto write = [&](size_t passwordLength) {
    char u[256], p[256], s[256];
    Idea_EncryptText(std::string(40, 'u').c_str(), u, sizeof u, IDEA_SYSTEM_KEY, IDEA_MODE_DIGITS);
    Idea_EncryptText(std::string(passwordLength, 'p').c_str(), p, sizeof p, IDEA_SYSTEM_KEY, IDEA_MODE_DIGITS);
    Idea_EncryptText(("sqlite:" + std::string(33, 'd')).c_str(), s, sizeof s, IDEA_SYSTEM_KEY, IDEA_MODE_DIGITS);
    // The settings file written by hand in the pair format: a ";DB;" line, then number;name;cipher
    // text, numbers 1 to 3. It is the form the settings writer produces, without the text after
    // the section.
    tu::WriteFile(site.root / "files/velquaris.ini", std::string(";DB;\n1;LOGIN;") + u + "\n;DB;\n2;PASS;" + p +
                                                         "\n;DB;\n3;NET8;" + s + "\n");
  };
  write(21);
  // The same values given by hand are refused at connect with SQL_CONNECT_TOO_LONG. With an
  // 18-character password the connect is tried and fails only because the database file is
  // missing.
  EXPECT_EQ(Db_Connect(), SQL_CONNECT_TOO_LONG);
  write(18);
  EXPECT_EQ(Db_Connect(), SQL_NOT_CONNECTED) << "100 characters: tried, and the file is missing";
  EXPECT_EQ(chdir("/"), 0);
}

TEST(DialectTest, EveryStatementTextTranslates) {
  struct Expect {
    const char* sqlite;
    const char* postgres;
  };
  // Expected SQLite and PostgreSQL texts, in the order of DbUpl_StatementTexts. ":bN" markers
  // become "?" for SQLite and "$1", "$2"... for PostgreSQL; other words change only in the second
  // table's insert.
  const Expect expected[] = {
      {"select TO_CHAR(RcvMdt,'yyyymmddHH24MISS') ,RcvLfn ,RcvDta ,RcvEsb  from Quz570Rcv  order by RcvMdt            ",
       "select TO_CHAR(RcvMdt,'yyyymmddHH24MISS') ,RcvLfn ,RcvDta ,RcvEsb  from Quz570Rcv  order by RcvMdt            "},
      {"savepoint Rcv_PKeyIns_Sp", "savepoint Rcv_PKeyIns_Sp"},
      {"insert into Quz570Rcv (RcvLfn,RcvDta,RcvEsb) values (?,?,?)",
       "insert into Quz570Rcv (RcvLfn,RcvDta,RcvEsb) values ($1,$2,$3)"},
      {"rollback  to Rcv_PKeyIns_Sp", "rollback  to Rcv_PKeyIns_Sp"},
      {"savepoint Rcv_PKeyDel_Sp", "savepoint Rcv_PKeyDel_Sp"},
      {"delete  from Quz570Rcv  where (TO_CHAR(RcvMdt,'yyyymmddHH24MISS')=? and RcvLfn=?)",
       "delete  from Quz570Rcv  where (TO_CHAR(RcvMdt,'yyyymmddHH24MISS')=$1 and RcvLfn=$2)"},
      {"rollback  to Rcv_PKeyDel_Sp", "rollback  to Rcv_PKeyDel_Sp"},
      {"select count(*)    from Quz570Rcv ", "select count(*)    from Quz570Rcv "},
      {"select TO_CHAR(RvsMdt,'yyyymmddHH24MISS') ,RvsLfn ,RvsVkz ,RvsDta ,RvsEsb  from Quz571Rvs where "
       "TO_CHAR(RvsMdt,'yyyymmddHH24MISS')<? order by RvsMzt            ",
       "select TO_CHAR(RvsMdt,'yyyymmddHH24MISS') ,RvsLfn ,RvsVkz ,RvsDta ,RvsEsb  from Quz571Rvs where "
       "TO_CHAR(RvsMdt,'yyyymmddHH24MISS')<$1 order by RvsMzt            "},
      {"savepoint Rvs_PKeyIns_Sp", "savepoint Rvs_PKeyIns_Sp"},
      {"insert into Quz571Rvs (RvsMdt,RvsMzt,RvsLfn,RvsVkz,RvsVdt,RvsDta,RvsEsb) values "
       "(TO_DATE(?,'yyyymmddHH24MISS'),TO_DATE(?,'yyyymmddHH24MISS'),?,?,datetime('now','localtime'),?,?)",
       "insert into Quz571Rvs (RvsMdt,RvsMzt,RvsLfn,RvsVkz,RvsVdt,RvsDta,RvsEsb) values "
       "(CAST(to_timestamp($1,'yyyymmddHH24MISS') AS timestamp(0)),CAST(to_timestamp($2,'yyyymmddHH24MISS') AS "
       "timestamp(0)),$3,$4,LOCALTIMESTAMP(0),$5,$6)"},
      {"rollback  to Rvs_PKeyIns_Sp", "rollback  to Rvs_PKeyIns_Sp"},
      {"savepoint Rvs_PKeyDel_Sp", "savepoint Rvs_PKeyDel_Sp"},
      {"delete  from Quz571Rvs  where (TO_CHAR(RvsMdt,'yyyymmddHH24MISS')=? and RvsLfn=?)",
       "delete  from Quz571Rvs  where (TO_CHAR(RvsMdt,'yyyymmddHH24MISS')=$1 and RvsLfn=$2)"},
      {"rollback  to Rvs_PKeyDel_Sp", "rollback  to Rvs_PKeyDel_Sp"},
  };
  // Placeholder counts per text, in the same order; the second table's insert has 6.
  const int counts[] = {0, 0, 3, 0, 0, 2, 0, 0, 1, 0, 6, 0, 0, 2, 0};
  int i = 0;
  for (const char* const* text = DbUpl_StatementTexts; *text != nullptr; ++text, ++i) {
    // Stops the loop on a 16th text before it would index past both tables.
    ASSERT_LT(i, 15);
    db::Translated s = db::Translate(*text, db::Dialect::Sqlite);
    db::Translated p = db::Translate(*text, db::Dialect::Postgres);
    db::Translated o = db::Translate(*text, db::Dialect::Oracle);
    EXPECT_EQ(s.sql, expected[i].sqlite);
    EXPECT_EQ(p.sql, expected[i].postgres);
    // For the Oracle dialect the text comes back unchanged.
    EXPECT_EQ(o.sql, *text) << "Oracle gets the text as it is";
    EXPECT_EQ(s.placeholders, counts[i]) << *text;
    EXPECT_EQ(p.placeholders, counts[i]) << *text;
  }
  // Exactly 15 texts: a text added or removed fails here until both tables are updated.
  EXPECT_EQ(i, 15);
  // Literals are left alone.
  EXPECT_EQ(db::Translate("select ':b0 sysdate' from t where a=:x", db::Dialect::Sqlite).sql,
            "select ':b0 sysdate' from t where a=?");
  EXPECT_FALSE(db::Translate("select 'open", db::Dialect::Sqlite).ok);
}

// What an Oracle server would be sent through its ODBC driver: the texts as
// they are, but for ODBC's "?" markers and the outputs of a single-row
// query, which come back as columns.
TEST(DialectTest, OracleThroughOdbcGetsItsOwnTexts) {
  // With ODBC "?" markers, Oracle texts lose only their ":bN" markers and the "into :b0" of a
  // single-row query. The second table's insert names :b0 twice and still counts 6, each marker
  // once.
  struct Case {
    const char* text;
    const char* sent;
    int placeholders;
  } cases[] = {
      {"insert into Quz570Rcv (RcvLfn,RcvDta,RcvEsb) values (:b0,:b1,:b2)",
       "insert into Quz570Rcv (RcvLfn,RcvDta,RcvEsb) values (?,?,?)", 3},
      {"select count(*)  into :b0  from Quz570Rcv ", "select count(*)    from Quz570Rcv ", 0},
      {"insert into Quz571Rvs (RvsMdt,RvsMzt,RvsLfn,RvsVkz,RvsVdt,RvsDta,RvsEsb) values "
       "(TO_DATE(:b0,'yyyymmddHH24MISS'),TO_DATE(:b0,'yyyymmddHH24MISS'),:b2,:b3,sysdate,:b4,:b5)",
       "insert into Quz571Rvs (RvsMdt,RvsMzt,RvsLfn,RvsVkz,RvsVdt,RvsDta,RvsEsb) values "
       "(TO_DATE(?,'yyyymmddHH24MISS'),TO_DATE(?,'yyyymmddHH24MISS'),?,?,sysdate,?,?)",
       6},
      {"rollback  to Rcv_PKeyIns_Sp", "rollback  to Rcv_PKeyIns_Sp", 0},
      {"select ':b0 into :x' from dual where a=:x", "select ':b0 into :x' from dual where a=?", 1},
  };
  for (const Case& c : cases) {
    db::Translated t = db::Translate(c.text, db::Dialect::Oracle, db::Markers::Question);
    EXPECT_TRUE(t.ok) << c.text;
    EXPECT_EQ(t.sql, c.sent);
    EXPECT_EQ(t.placeholders, c.placeholders) << c.text;
  }
  // Every text of the tables keeps its words: only markers and "into" change.
  for (const char* const* text = DbUpl_StatementTexts; *text != nullptr; ++text) {
    db::Translated t = db::Translate(*text, db::Dialect::Oracle, db::Markers::Question);
    // No ':' is left in any translated table text, and each listed keyword is present after
    // translation exactly when it was before.
    EXPECT_EQ(t.sql.find(':'), std::string::npos) << t.sql;
    std::string words = *text;
    for (std::string w : {"TO_CHAR", "TO_DATE", "sysdate", "savepoint", "rollback", "order by"}) {
      EXPECT_EQ(words.find(w) != std::string::npos, t.sql.find(w) != std::string::npos) << w << " in " << *text;
    }
  }
}

TEST(DialectTest, DialectFollowsTheDriversDbmsName) {
  // The DBMS name reported by the driver picks the dialect; "sqlite3" counts as SQLite, and an
  // unknown name or an empty one falls back to Oracle.
  const std::pair<const char*, db::Dialect> cases[] = {
      {"Oracle", db::Dialect::Oracle},         {"PostgreSQL", db::Dialect::Postgres},
      {"SQLite", db::Dialect::Sqlite},         {"sqlite3", db::Dialect::Sqlite},
      {"Microsoft SQL Server", db::Dialect::Oracle}, {"", db::Dialect::Oracle},
  };
  for (const auto& [name, dialect] : cases) EXPECT_EQ(db::DialectOfDbms(name), dialect) << name;
}

// An Oracle driver takes one statement per call: the table script in pieces.
TEST(DialectTest, ScriptsAreCutIntoStatementsForOneStatementDrivers) {
  // Without SQLite rules the Oracle table script splits into 4 CREATE statements, with no ';' and
  // no comments left in them.
  std::vector<std::string> oracle = db::SplitScript(kOracleTables, false);
  ASSERT_EQ(oracle.size(), 4u);
  for (const std::string& statement : oracle) {
    EXPECT_EQ(statement.find(';'), std::string::npos) << statement;
    EXPECT_NE(statement.find("CREATE "), std::string::npos) << statement;
    EXPECT_EQ(statement.find("--"), std::string::npos) << "comments are left out: " << statement;
  }
  EXPECT_NE(oracle[0].find("RcvMdt DATE DEFAULT sysdate NOT NULL"), std::string::npos) << oracle[0];
  // A ';' inside quotes does not split, and a trailing comment after the last ';' yields no
  // statement.
  EXPECT_EQ(db::SplitScript("select 'a;b' from dual; -- done;\n", false), std::vector<std::string>{"select 'a;b' from dual"});
  // SQLite's rules keep a trigger's body whole.
  std::vector<std::string> sqlite = db::SplitScript(
      "CREATE TABLE t (a); CREATE TRIGGER r BEFORE INSERT ON t BEGIN SELECT RAISE(ABORT, 'x'); END; SELECT 1;", true);
  ASSERT_EQ(sqlite.size(), 3u);
  EXPECT_NE(sqlite[1].find("END;"), std::string::npos) << sqlite[1];
}

#ifdef BRAKMOR_HAVE_ODBC
// The route through ODBC for a site's own data source name.
class OdbcRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs only where an "odbc_sqlite" backend is available, and skips otherwise.
    backend = tu::FindBackend("odbc_sqlite");
    if (backend == nullptr) GTEST_SKIP() << "no SQLite ODBC driver here";
  }
  void TearDown() override {
    Sql_Disconnect();
    EXPECT_EQ(chdir("/"), 0);
  }
  const tu::Backend* backend = nullptr;
};

TEST_F(OdbcRouteTest, PlainServiceNameIsADataSource) {
  std::string source = backend->NewDatabase();  // "odbc:NAME"
  // substr(5) drops "odbc:", so the site's service is the bare data source name. Connect,
  // brakmorctl's db init and count all use it through ODBC with the SQLite dialect.
  tu::Site site(source.substr(5));
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  ASSERT_EQ(Db_Connect(), 0) << sqlca.sqlerrm;
  EXPECT_STREQ(Sql_BackendName(), "odbc-sqlite");
  EXPECT_STREQ(Sql_DialectName(), "sqlite");
  std::string out;
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
  EXPECT_NE(out.find("odbc-sqlite"), std::string::npos) << out;
  ASSERT_EQ(Rcv_PKeyIns(1, "through odbc", "RcvUsr"), 0) << sqlca.sqlerrm;
  ASSERT_EQ(site.Ctl({"count"}, &out), 0) << out;
  EXPECT_EQ(out, "1\n");
}

TEST_F(OdbcRouteTest, SqliteSourceWithoutTheDateFunctionsIsRefused) {
  std::string source = backend->NewDatabase();
  // The same kind of source, but without its LoadExt line.
  std::string ini = getenv("ODBCINI");
  std::string text = tu::ReadFile(ini);
  std::string name = source.substr(5);
  size_t at = text.find("[" + name + "]");
  ASSERT_NE(at, std::string::npos);
  size_t load = text.find("LoadExt=", at);
  ASSERT_NE(load, std::string::npos);
  // Turns "LoadExt=" into "NoLoadExt=", so the source keeps its database but loses its LoadExt
  // setting.
  text.replace(load, 7, "NoLoadExt");
  tu::WriteFile(ini, text);
  tu::Site site(source);
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  // The connect is refused with a message naming LoadExt, and no connection is left open.
  EXPECT_NE(Db_Connect(), 0);
  EXPECT_NE(std::string(sqlca.sqlerrm).find("LoadExt"), std::string::npos) << sqlca.sqlerrm;
  EXPECT_FALSE(Sql_Connected());
}
#endif

}  // namespace
