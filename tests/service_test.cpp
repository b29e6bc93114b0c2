// The transfer service: Buf_Transfer in-process, and the real brakmor
// process end to end, on real files and a real SQLite database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "platform/plat.h"
#include "platform/testing.h"
#include "buffile/buffile.h"
#include "service/buf_pass.h"
#include "service/buf_pass_testing.h"
#include "tests/dbsite.h"
#include "tests/records.h"
#include "tests/writer_moves.h"

namespace {

using tu::Record;

struct Row {
  int lfn;
  std::string dta;
  std::string esb;
};

class ServiceSite : public ::testing::Test {
 protected:
  tu::Namespace ns;
  std::unique_ptr<tu::Site> site;
  void SetUp() override {
    site = std::make_unique<tu::Site>("sqlite:brakmor.db", "/dev/shm");
    std::string out;
    ASSERT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
  }
  void TearDown() override {
    Sql_Disconnect();
    Plat_ClearFaults();
  }
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    EXPECT_EQ(chdir(site->work.c_str()), 0);
    if (Db_Connect() != 0) return rows;
    if (Rcv_CurOpen() == 0) {
      RcvRow r;
      while (Rcv_CurFetch(&r) == 0) rows.push_back(Row{r.RcvLfn, r.RcvDta, r.RcvEsb});
      Rcv_CurClose();
    }
    Sql_Disconnect();
    EXPECT_EQ(chdir("/"), 0);
    return rows;
  }
  int32_t Count() {
    EXPECT_EQ(chdir(site->work.c_str()), 0);
    int32_t n = Db_Connect() == 0 ? Rcv_Count() : -1;
    Sql_Disconnect();
    EXPECT_EQ(chdir("/"), 0);
    return n;
  }
  void Sql(const char* script) {
    ASSERT_EQ(chdir(site->work.c_str()), 0);
    ASSERT_EQ(Db_Connect(), 0);
    Sql_ExecuteScript(script);
    ASSERT_EQ(sqlca.sqlcode, 0) << sqlca.sqlerrm;
    Sql_Commit();
    Sql_Disconnect();
    ASSERT_EQ(chdir("/"), 0);
  }
  std::unique_ptr<tu::Child> Start(const std::vector<std::string>& env = {}) {
    auto c = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site->work, env);
    EXPECT_EQ(site->Ctl({"wait-start", "--timeout", "20"}), 0);
    return c;
  }
  std::string Log() { return tu::ReadFile(site->work + "/Msg/Brakmor.txt"); }
};

// ---- Buf_Transfer on its own ----

// How a pass may run: one record at a time (the default), or in batches
// with the progress table in use.  The tests that say what a pass must
// never do (lose, double, misnumber) run in both.
struct PassMode {
  const char* name;
  int batch;
  bool progress;
};
const PassMode kModes[] = {{"OneByOne", 1, false}, {"Batches", 8, true}};

class TransferTest : public ServiceSite {
 protected:
  PassMode mode{"OneByOne", 1, false};
  void TearDown() override {
    Buf_SetBatch(1);
    Buf_UseProgress(nullptr);
    Buf_TestSetRecordsPerPass(0);  // a test that failed midway leaves no hook set
    Buf_TestSetPassBudget(0);
    ServiceSite::TearDown();
  }
  // One pass with the file held, as the control loop makes it.
  int32_t Pass(TransferState* st) {
    EXPECT_EQ(chdir(site->work.c_str()), 0);
    EXPECT_EQ(Db_Connect(), 0) << sqlca.sqlerrm;
    Buf_SetBatch(mode.batch);
    // As after a connect: the progress rows are read before the first insert.
    Buf_UseProgress(mode.progress ? "0123456789abcdef0123456789abcdef" : nullptr);
    Buf_FileHandle = BufFile_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING, Buf_WriteThrough());
    EXPECT_NE(Buf_FileHandle, INVALID_HANDLE_VALUE);
    *st = TransferState{};
    int32_t r = Buf_Transfer(st);
    CloseHandle(Buf_FileHandle);
    Sql_Disconnect();
    EXPECT_EQ(chdir("/"), 0);
    return r;
  }
};

// The same tests in each mode.
class ModeTest : public TransferTest, public ::testing::WithParamInterface<PassMode> {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    mode = GetParam();
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ModeTest, MixedFileRowsAndStatusBytes) {
  std::string full(512, 'F');
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  std::string file = Record('*', "done before") + Record('$', "abc") + Record('#', "other status") +
                     Record('$', full) + Record('$', "") + Record('$', bytes) + Record('$', "short", 100);
  tu::WriteFile(site->buffer, file);
  TransferState st;
  EXPECT_EQ(Pass(&st), 1);
  EXPECT_EQ(st.drained, 1);
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  std::map<int, std::string> byLfn;
  for (const Row& r : rows) {
    byLfn[r.lfn] = r.dta;
    EXPECT_EQ(r.esb, "RcvUsr");
  }
  EXPECT_EQ(byLfn[1], "abc");
  EXPECT_EQ(byLfn[2], full) << "512 bytes without a zero byte, and not bytes 550 and 551";
  EXPECT_EQ(byLfn[3], "");
  EXPECT_EQ(byLfn[4], bytes);
  EXPECT_EQ(byLfn[5], "short");
  std::string expected = file;
  for (size_t k : {1, 3, 4, 5, 6}) expected[k * BUF_RECORD_SIZE] = '*';
  EXPECT_EQ(tu::ReadFile(site->buffer), expected) << "only pending status bytes change";
}

TEST_F(TransferTest, EmptyFileAndFileWithoutPendingRecords) {
  tu::WriteFile(site->buffer, "");
  TransferState st;
  EXPECT_EQ(Pass(&st), 1);
  EXPECT_EQ(st.drained, 1);
  std::string file = Record('*', "x") + Record('X', "y");
  tu::WriteFile(site->buffer, file);
  EXPECT_EQ(Pass(&st), 1);
  EXPECT_EQ(st.drained, 1);
  EXPECT_EQ(tu::ReadFile(site->buffer), file);
  EXPECT_EQ(Count(), 0);
}

// Resuming a pass where the last one stopped must change nothing a writer
// can see.  Between two passes a writer makes one of the moves it may make;
// passes then run until the file is drained.  Every record that ever stood
// pending in the file (and that the writer did not itself cut away) becomes
// exactly one row, and a pass says "drained" only while nothing in the file
// is pending.  The first pass stops after ten records, one of them refused
// and left pending.
class WriterMoveTest : public TransferTest,
                       public ::testing::WithParamInterface<std::tuple<tu::WriterMove, PassMode>> {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    mode = std::get<1>(GetParam());
  }
};

TEST_P(WriterMoveTest, EveryPendingRecordArrivesOnce) {
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv WHEN NEW.RcvDta = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::string file;
  for (int i = 0; i < 40; ++i) file += Record('$', i == 5 ? "poison" : "r" + std::to_string(i));
  std::set<std::string> expected = tu::PendingTexts(file);
  expected.erase("poison");
  tu::WriteFile(site->buffer, file);
  Buf_TestSetRecordsPerPass(10);
  TransferState st;
  ASSERT_EQ(Pass(&st), 1);
  ASSERT_EQ(st.drained, 0);
  ASSERT_EQ(Count(), 9) << "the first pass walked ten records, one refused";

  std::string now = tu::ReadFile(site->buffer);
  std::set<std::string> added, cut;
  tu::ApplyWriterMove(std::get<0>(GetParam()), &now, "", &added, &cut);
  tu::WriteFile(site->buffer, now);  // in place: the same file, only its bytes change
  for (const std::string& t : cut) expected.erase(t);
  expected.insert(added.begin(), added.end());

  int passes = 0;
  do {
    ASSERT_EQ(Pass(&st), 1);
    if (st.drained != 0) {
      EXPECT_EQ(tu::PendingTexts(tu::ReadFile(site->buffer)).size(), 0u) << "drained too soon";
    }
  } while (st.drained == 0 && ++passes < 200);
  Buf_TestSetRecordsPerPass(0);
  ASSERT_EQ(st.drained, 1);
  std::multiset<std::string> rows;
  for (const Row& r : Rows()) rows.insert(r.dta);
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);
  EXPECT_EQ(rows.size(), expected.size()) << "no record twice";
}

INSTANTIATE_TEST_SUITE_P(Moves, WriterMoveTest, ::testing::Combine(::testing::ValuesIn(tu::WriterMoves()),
                                                                    ::testing::ValuesIn(kModes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });


// The passes of one read of the file number as one pass: a long file worked
// through in short passes is numbered 1..9999, 1.. as in one go.
TEST_P(ModeTest, ResumedPassesContinueTheSequence) {
  std::string file;
  for (int i = 0; i < 10003; ++i) file += Record('$', "r" + std::to_string(i));
  tu::WriteFile(site->buffer, file);
  Buf_TestSetRecordsPerPass(1000);
  TransferState st;
  int passes = 0;
  do {
    ASSERT_EQ(Pass(&st), 1);
  } while (st.drained == 0 && ++passes < 100);
  Buf_TestSetRecordsPerPass(0);
  EXPECT_GT(passes, 9);
  std::map<std::string, int> lfnOf;
  for (const Row& r : Rows()) lfnOf[r.dta] = r.lfn;
  ASSERT_EQ(lfnOf.size(), 10003u);
  EXPECT_EQ(lfnOf["r0"], 1);
  EXPECT_EQ(lfnOf["r1000"], 1001);
  EXPECT_EQ(lfnOf["r9998"], 9999);
  EXPECT_EQ(lfnOf["r9999"], 1);
  EXPECT_EQ(lfnOf["r10002"], 4);
}

// A pass holds the file for its time budget at most: a long file is worked
// through in several passes, each ending early, none losing or repeating a
// record.  The budget is shortened so that the number of passes does not
// depend on how fast this machine's disk syncs.
TEST_F(TransferTest, LongFileIsWorkedThroughInPassesEndedByTheirBudget) {
  site = std::make_unique<tu::Site>("sqlite:brakmor.db");
  ASSERT_EQ(site->Ctl({"db", "init"}), 0);
  std::string file;
  for (int i = 0; i < 20000; ++i) file += Record('$', "long" + std::to_string(i));
  tu::WriteFile(site->buffer, file);
  Buf_TestSetPassBudget(5);
  int passes = 0;
  TransferState st;
  do {
    ASSERT_EQ(Pass(&st), 1);
    ++passes;
    if (st.drained == 0) {
      EXPECT_EQ(st.endedEarly, 1) << "pass " << passes;
      EXPECT_EQ(st.progressed, 1) << "pass " << passes;
    }
  } while (st.drained == 0 && passes < 100000);
  Buf_TestSetPassBudget(0);
  EXPECT_GT(passes, 1) << "20,000 synced commits take more than 5 ms";
  std::vector<Row> rows = Rows();
  std::set<std::string> texts;
  for (const Row& r : rows) texts.insert(r.dta);
  EXPECT_EQ(rows.size(), 20000u);
  EXPECT_EQ(texts.size(), 20000u);
}

// The progress rows cannot be read (their table gone under the running
// service, or refused): nothing is inserted, since a row in doubt could be
// stored twice, and the pass says why instead of passing silently.
TEST_F(TransferTest, UnreadableProgressRowsInsertNothingAndSaySo) {
  mode = PassMode{"Exactly", 1, true};
  tu::WriteFile(site->buffer, Record('$', "one") + Record('$', "two"));
  Sql("DROP TABLE BrakmorProgress;");
  TransferState st;
  ASSERT_EQ(Pass(&st), 1);
  EXPECT_EQ(st.transferred, 0);
  EXPECT_EQ(st.progressUnreadable, 1);
  EXPECT_EQ(st.connectionLost, 0);
  EXPECT_NE(st.dbFailure.code, 0);
  EXPECT_NE(std::string(st.dbFailure.text).find("BrakmorProgress"), std::string::npos) << st.dbFailure.text;
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(tu::PendingTexts(tu::ReadFile(site->buffer)).size(), 2u) << "the records wait";
}

TEST_P(ModeTest, TenThousandRecordsAreNumberedOneTo9999ThenOne) {
  std::string file;
  for (int i = 0; i < 10001; ++i) file += Record('$', "r" + std::to_string(i));
  tu::WriteFile(site->buffer, file);
  TransferState st;
  EXPECT_EQ(Pass(&st), 1);
  std::map<std::string, int> lfnOf;
  for (const Row& r : Rows()) lfnOf[r.dta] = r.lfn;
  ASSERT_EQ(lfnOf.size(), 10001u);
  EXPECT_EQ(lfnOf["r0"], 1);
  EXPECT_EQ(lfnOf["r9998"], 9999);
  EXPECT_EQ(lfnOf["r9999"], 1);
  EXPECT_EQ(lfnOf["r10000"], 2);
}

TEST_P(ModeTest, RefusedInsertKeepsItsRecordPendingAndIsLogged) {
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv WHEN NEW.RcvDta = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  tu::WriteFile(site->buffer, Record('$', "one") + Record('$', "poison") + Record('$', "three"));
  TransferState st;
  EXPECT_EQ(Pass(&st), 1);
  EXPECT_EQ(st.drained, 0) << "a pending record is left: not drained";
  EXPECT_EQ(st.pendingLeft, 1);
  std::string f = tu::ReadFile(site->buffer);
  EXPECT_EQ(std::string({f[0], f[552], f[1104]}), "*$*");
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> got{rows[0].dta + std::to_string(rows[0].lfn), rows[1].dta + std::to_string(rows[1].lfn)};
  EXPECT_EQ(got, (std::set<std::string>{"one1", "three3"}));
  EXPECT_NE(Log().find("MsgArt_____: SMSG CMSG \r\nMessage____: Fehler beim Schreiben in Quz570Rcv\r\n"
                       "Funktion___: Rcv_PKeyIns\r\nErrorCode__: -1\r\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("refused"), std::string::npos) << "the database's own message is in the entry: " << Log();
}

// A block of records refused for their own content is quarantined at the
// rate the database refuses them: three passes take all 2,000 of them out,
// not 256 every three passes.
TEST_P(ModeTest, ABlockOfPoisonRecordsIsQuarantinedInThreePasses) {
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv WHEN NEW.RcvDta LIKE 'poison%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::string file;
  for (int i = 0; i < 2000; ++i) file += Record('$', "poison" + std::to_string(i));
  file += Record('$', "good");
  tu::WriteFile(site->buffer, file);
  TransferState st;
  int quarantined = 0;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(Pass(&st), 1);
    quarantined += st.quarantined;
  }
  EXPECT_EQ(quarantined, 2000);
  EXPECT_EQ(tu::PendingTexts(tu::ReadFile(site->buffer)).size(), 0u);
  EXPECT_EQ(Count(), 1);
}

// ---- The real process ----

class ServiceTest : public ServiceSite {};

TEST_F(ServiceTest, MovesRecordsAndDeletesTheDrainedFile) {
  auto svc = Start();
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "alpha", "beta"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); })) << "the drained file is deleted";
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(site->Ctl({"rows"}, &out), 0);
  EXPECT_NE(out.find("\t1\talpha\tRcvUsr\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\t2\tbeta\tRcvUsr\n"), std::string::npos) << out;
  ASSERT_EQ(site->Ctl({"stop"}, &out), 0) << out;
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(tu::Exists(site->work + "/Msg/Brakmor.txt")) << "nothing failed, nothing logged";
}

// The progress table goes under the running service, before its first
// pass: the passes insert nothing and say why; after three of them the
// service connects again, finds the table gone, says that delivery is now at
// least once, and the records arrive.
TEST_F(ServiceTest, ProgressTableGoneIsSaidAndEndsInAtLeastOnce) {
  auto svc = Start();
  Sql("DROP TABLE BrakmorProgress;");
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "--quiet", "alpha", "beta"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 20000)) << "the records arrive";
  EXPECT_EQ(Rows().size(), 2u);
  ASSERT_EQ(site->Ctl({"status"}, &out), 0);
  EXPECT_NE(out.find("delivery:          at least once"), std::string::npos) << out;
  ASSERT_EQ(site->Ctl({"stop"}, &out), 0) << out;
  EXPECT_EQ(svc->Wait(), 0);
  std::string said, line;
  while (svc->ReadLine(&line, 200)) said += line + "\n";
  EXPECT_NE(said.find("the progress rows (BrakmorProgress) cannot be read"), std::string::npos) << said;
  EXPECT_NE(said.find("delivery at least once: the database has no progress table"), std::string::npos) << said;
}

TEST_F(ServiceTest, SecondInstanceEndsAtOnceAndLeavesTheEvents) {
  auto svc = Start();
  std::string out;
  tu::Child second({tu::Bin("brakmor")}, site->work);
  EXPECT_EQ(second.Wait(5000), 0);
  ASSERT_EQ(site->Ctl({"status"}, &out), 0) << out;
  EXPECT_NE(out.find("StopBrakmorEvent:  signalled"), std::string::npos) << out;
  EXPECT_NE(out.find("StartBrakmorEvent: signalled"), std::string::npos) << out;
  EXPECT_TRUE(svc->Running());
  site->Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

TEST_F(ServiceTest, StopEventFoundResetAtStartUpStopsBeforeTheFileIsOpened) {
  tu::Child holder({tu::Bin("plat_holder"), "event", "StopBrakmorEvent", "0"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  tu::WriteFile(site->buffer, Record('$', "waits"));
  tu::Child svc({tu::Bin("brakmor")}, site->work);
  EXPECT_EQ(svc.Wait(10000), 0);
  EXPECT_EQ(tu::ReadFile(site->buffer), Record('$', "waits"));
  EXPECT_EQ(Count(), 0);
  holder.Write("wait 0\n");
  ASSERT_TRUE(holder.ReadLine(&line));
  EXPECT_EQ(line, "0") << "the service set the stop event again on its way out";
}

TEST_F(ServiceTest, WithoutAFileItOnlyPollsAndSignalsStopCleanly) {
  auto svc = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(svc->Running());
  EXPECT_FALSE(tu::Exists(site->work + "/Msg/Brakmor.txt"));
  svc->Kill(SIGTERM);
  EXPECT_EQ(svc->Wait(5000), 0);
  EXPECT_EQ(site->Ctl({"status"}), 3);
}

TEST_F(ServiceTest, RefusedRecordWaitsUntilTheDatabaseAcceptsIt) {
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv WHEN NEW.RcvDta = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  tu::WriteFile(site->buffer, Record('$', "one") + Record('$', "poison") + Record('$', "three"));
  auto svc = Start();
  ASSERT_TRUE(tu::Eventually([&] { return Count() == 2; }));
  ASSERT_TRUE(tu::Eventually([&] { return Log().find("Rcv_PKeyIns") != std::string::npos; }));
  EXPECT_TRUE(tu::Exists(site->buffer)) << "the file is kept while a record waits";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  size_t reports = 0;
  for (size_t p = 0; (p = Log().find("Rcv_PKeyIns", p)) != std::string::npos; ++p) ++reports;
  EXPECT_LE(reports, 4u) << "tried again once per poll delay, not in a busy loop";
  Sql("DROP TRIGGER refuse");
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }));
  EXPECT_EQ(Count(), 3);
  site->Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

TEST_F(ServiceTest, DatabaseUnreachableAtStartUpThenReachable) {
  site->WriteSettings("sqlite:later.db");
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "a", "b", "c"}, &out), 0);
  auto svc = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(tu::ReadFile(site->buffer).size(), 3 * BUF_RECORD_SIZE);
  EXPECT_EQ(tu::ReadFile(site->buffer)[0], '$') << "records wait while there is no database";
  ASSERT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }));
  EXPECT_EQ(Count(), 3);
  site->Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

struct FaultCase {
  const char* faults;
  const char* statuses;  // the file's status bytes afterwards
  int rows;
  const char* reported;
};

class ServiceFaultTest : public ServiceSite, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServiceFaultTest, FailedReadOrStatusWriteStopsTheServiceAndKeepsTheFile) {
  const FaultCase& c = GetParam();
  tu::WriteFile(site->buffer, Record('$', "one") + Record('$', "two") + Record('$', "three"));
  tu::Child svc({tu::Bin("brakmor")}, site->work, {std::string("BRAKMOR_FAULTS=") + c.faults});
  EXPECT_EQ(svc.Wait(15000), 1) << "a failure that ended it is no success";
  std::string f = tu::ReadFile(site->buffer);
  ASSERT_EQ(f.size(), 3 * BUF_RECORD_SIZE);
  EXPECT_EQ(std::string({f[0], f[552], f[1104]}), c.statuses);
  EXPECT_EQ(Count(), c.rows);
  EXPECT_NE(Log().find(c.reported), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceFaultTest,
    ::testing::Values(FaultCase{"ReadFile@RCVUPL.BUF:2:30", "*$$", 1, "Fehler beim Lesen aus der Buff-Datei"},
                      // The row of record 2 is committed but its mark fails: it
                      // is transferred again after a restart (a duplicate).
                      FaultCase{"WriteFile@RCVUPL.BUF:2:29", "*$$", 2, "Fehler beim Schreiben in die Buff-Datei"}));

TEST_F(ServiceTest, WriterAppendingWhileTheServiceDrains) {
  auto svc = Start();
  std::set<std::string> sent;
  for (int batch = 0; batch < 20; ++batch) {
    std::string input;
    for (int i = 0; i < 25; ++i) {
      std::string t = "b" + std::to_string(batch) + "r" + std::to_string(i);
      input += t + "\n";
      sent.insert(t);
    }
    std::string out;
    ASSERT_EQ(site->Ctl({"put", "--quiet"}, &out, input), 0) << out;
  }
  ASSERT_TRUE(tu::Eventually([&] { return Count() == 500; }, 30000)) << Count();
  std::set<std::string> got;
  for (const Row& r : Rows()) got.insert(r.dta);
  EXPECT_EQ(got, sent);
  site->Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

TEST_F(ServiceTest, SigtermDuringAPassLosesNothing) {
  // On a real disk, so that a pass takes long enough to be interrupted.
  site = std::make_unique<tu::Site>("sqlite:brakmor.db");
  ASSERT_EQ(site->Ctl({"db", "init"}), 0);
  std::string file;
  for (int i = 0; i < 3000; ++i) file += Record('$', "t" + std::to_string(i));
  tu::WriteFile(site->buffer, file);
  auto svc = Start();
  ASSERT_TRUE(tu::Eventually([&] { return Count() > 0; }));
  svc->Kill(SIGTERM);
  EXPECT_EQ(svc->Wait(20000), 0);
  int32_t first = Count();
  if (first < 3000) {
    EXPECT_TRUE(tu::Exists(site->buffer));
    svc = Start();
    ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 120000));
    site->Ctl({"stop"});
    EXPECT_EQ(svc->Wait(), 0);
  }
  std::set<std::string> got;
  for (const Row& r : Rows()) got.insert(r.dta);
  EXPECT_EQ(got.size(), 3000u) << "every record arrived";
  EXPECT_EQ(Count(), 3000) << "and none twice: the record in progress was finished and marked";
}

}  // namespace
