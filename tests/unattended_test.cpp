// A site left alone for weeks: buffer files past 2 and 4 GiB, records the
// database refuses for ever, a drained file that cannot be deleted, a
// refusal of every record, a log that cannot be written.  The real service
// on real files and real databases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "buffile/buffile.h"
#include "buffile/deadletter.h"
#include "tests/dbbackends.h"
#include "tests/dbsite.h"
#include "tests/records.h"
#include "tests/writer_moves.h"

namespace {

using tu::PutRecord;
using tu::Record;

int Entries(const std::string& log) {
  int n = 0;
  for (size_t p = 0; (p = log.find("\xFE\r\n", p)) != std::string::npos; ++p) ++n;
  return n;
}

int Occurrences(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// CPU time (user + system) of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(f);
    if (i == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A site on one backend, with the service and its database at hand.
class SiteOnBackend {
 protected:
  // Lays the site out; false (the test is skipped) when the backend is not here.
  bool Open(const std::string& name) {
    backend = tu::FindBackend(name);
    if (backend == nullptr) return false;
    site = std::make_unique<tu::Site>(backend->NewDatabase(), "/dev/shm");
    std::string out;
    EXPECT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
    return true;
  }
  void Close() {
    Sql_Disconnect();
    EXPECT_EQ(chdir("/"), 0);
  }
  // Runs `f` in the site's working directory with the runtime connected.
  template <class F>
  void WithDb(F f) {
    ASSERT_EQ(chdir(site->work.c_str()), 0);
    ASSERT_EQ(Db_Connect(), 0) << sqlca.sqlerrm;
    f();
    Sql_Disconnect();
    ASSERT_EQ(chdir("/"), 0);
  }
  std::multiset<std::string> Texts() {
    std::multiset<std::string> texts;
    WithDb([&] {
      ASSERT_EQ(Rcv_CurOpen(), 0) << sqlca.sqlerrm;
      RcvRow r;
      while (Rcv_CurFetch(&r) == 0) texts.insert(r.RcvDta);
      Rcv_CurClose();
    });
    return texts;
  }
  std::vector<DlqEntry> Quarantined() {
    std::vector<DlqEntry> entries;
    EXPECT_EQ(chdir(site->work.c_str()), 0);
    EXPECT_EQ(Dlq_Read(&entries), 0u);
    EXPECT_EQ(chdir("/"), 0);
    return entries;
  }
  std::unique_ptr<tu::Child> Start(const std::vector<std::string>& env = {}) {
    auto c = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site->work, env);
    EXPECT_EQ(site->Ctl({"wait-start", "--timeout", "20"}), 0);
    return c;
  }
  void Stop(tu::Child* svc) {
    std::string out;
    EXPECT_EQ(site->Ctl({"stop", "--timeout", "10"}, &out), 0) << out;
    EXPECT_EQ(svc->Wait(), 0);
  }
  std::string Log() { return tu::ReadFile(site->work + "/Msg/Brakmor.txt"); }

  const tu::Backend* backend = nullptr;
  tu::Namespace ns;
  std::unique_ptr<tu::Site> site;
};

class Unattended : public SiteOnBackend, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!Open(GetParam())) GTEST_SKIP() << GetParam() << " is not available here";
  }
  void TearDown() override { Close(); }
};

// Records a trigger and a CHECK constraint refuse, among good ones that a
// writer keeps appending: quarantined byte for byte, the file drains, the log
// says so in a few entries; then the operator takes them back or drops them.
TEST_P(Unattended, PoisonRecordsAreQuarantinedAndTheFileDrains) {
  WithDb([&] {
    backend->InstallCheckRefusal();  // first: on SQLite it makes the table anew
    backend->InstallRefusal();
  });
  auto svc = Start();
  std::set<std::string> good;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::string t = "good" + std::to_string(i);
      if (site->Ctl({"put", "--quiet", t}) == 0) good.insert(t);
      if (i == 3) site->Ctl({"put", "--quiet", "poison", "bad check"});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(6));
  stop = true;
  writer.join();
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 60000))
      << "the file drains although two of its records are refused for ever";

  std::vector<DlqEntry> q = Quarantined();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[0].record), BUF_RECORD_SIZE), PutRecord("poison"))
      << "byte for byte, status \"$\" included";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q[1].record), BUF_RECORD_SIZE), PutRecord("bad check"));
  EXPECT_NE(q[0].message.find("refused by the test"), std::string::npos) << q[0].message;
  EXPECT_NE(q[1].message.find("no_bad_check"), std::string::npos) << q[1].message;
  EXPECT_EQ(q[0].position % BUF_RECORD_SIZE, 0u);
  std::multiset<std::string> rows = Texts();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), good);
  EXPECT_EQ(rows.size(), good.size());
  std::string log = Log();
  EXPECT_LE(Entries(log), 6) << "a start, a quarantine and an end, not one per pass:\n" << log;
  EXPECT_NE(log.find("refused by the test"), std::string::npos) << "the database's own message\n" << log;
  EXPECT_NE(log.find("Saetze in die Err-Datei verschoben"), std::string::npos) << log;

  std::string out;
  ASSERT_EQ(site->Ctl({"quarantine", "list"}, &out), 0) << out;
  EXPECT_NE(out.find("1\t" + std::to_string(q[0].position) + "\t"), std::string::npos) << out;
  EXPECT_NE(out.find("\tpoison\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tbad check\n"), std::string::npos) << out;
  ASSERT_EQ(site->Ctl({"quarantine", "list", "--json"}, &out), 0) << out;
  EXPECT_NE(out.find("{\"n\":2,\"position\":" + std::to_string(q[1].position) + ",\"quarantined_at\":\"20"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"text\":\"bad check\"}\n"), std::string::npos) << out;
  EXPECT_EQ(site->Ctl({"quarantine", "retry", "3"}, &out), 1) << "no record 3: " << out;
  EXPECT_EQ(site->Ctl({"quarantine", "retry"}, &out), 2) << out;

  // The cause removed, record 1 comes back and arrives; record 2 is dropped.
  WithDb([&] { backend->RawSql("DROP TRIGGER refuse" + std::string(GetParam() == "sqlite" ? "" : " ON Quz570Rcv")); });
  ASSERT_EQ(site->Ctl({"quarantine", "retry", "1"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return Texts().count("poison") == 1; }, 15000)) << "retried and transferred";
  ASSERT_EQ(Quarantined().size(), 1u);
  ASSERT_EQ(site->Ctl({"quarantine", "drop", "--all"}, &out), 0) << out;
  EXPECT_TRUE(Quarantined().empty());
  EXPECT_EQ(Texts().count("bad check"), 0u);
  Stop(svc.get());
}

// Every move a writer may make, made through its exclusive open while the
// running service works through a backlog in passes that resume: each
// record that ever stood pending (and that the writer did not cut away
// itself) arrives exactly once, and the file goes only once nothing in it
// is pending.
TEST_P(Unattended, WriterMovesDuringABacklogLoseNothing) {
  // Long enough that every move finds the service still at work.
  const int kBacklog = GetParam() == "sqlite" ? 100000 : 20000;
  std::string file;
  file.reserve(static_cast<size_t>(kBacklog) * BUF_RECORD_SIZE);
  for (int i = 0; i < kBacklog; ++i) file += tu::PendingRecord("backlog" + std::to_string(i));
  std::set<std::string> expected = tu::PendingTexts(file);
  tu::WriteFile(site->buffer, file);
  auto svc = Start();
  size_t movesMade = 0;
  for (const tu::WriterMove& move : tu::WriterMoves()) {
    // Once the service has walked some way on, behind where it stopped.
    const off_t mark = static_cast<off_t>(300 * (movesMade + 1) * BUF_RECORD_SIZE);
    ASSERT_TRUE(tu::Eventually(
        [&] {
          char status = 0;
          int fd = open(site->buffer.c_str(), O_RDONLY);
          bool walked = fd >= 0 && pread(fd, &status, 1, mark) == 1 && status == BUF_STATUS_DONE;
          if (fd >= 0) close(fd);
          return walked;
        },
        60000))
        << "the service walks on";
    HANDLE held = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(tu::Eventually([&] {
      held = BufFile_OpenExclusive(site->buffer.c_str(), OPEN_EXISTING);
      return held != INVALID_HANDLE_VALUE;
    }, 20000)) << "the writer gets the file between passes (error " << GetLastError() << ")";
    std::string now = tu::ReadFile(site->buffer);
    std::set<std::string> added, cut;
    tu::ApplyWriterMove(move, &now, std::to_string(movesMade), &added, &cut);
    tu::WriteFile(site->buffer, now);
    CloseHandle(held);
    for (const std::string& t : cut) expected.erase(t);
    expected.insert(added.begin(), added.end());
    ++movesMade;
  }
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 120000)) << "the file drains";
  Stop(svc.get());
  std::multiset<std::string> rows = Texts();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);
  EXPECT_EQ(rows.size(), expected.size()) << "no record twice";
}

// The database's own trouble (a missing table, a read-only database) is
// never the records': nothing is quarantined, every record waits, and 200
// refused records cost a handful of log entries, not one per record or pass.
struct SystemicCase {
  const char* name;
  const char* backend;
  const char* cause;   // SQL of the backend's own that breaks the database
  const char* remedy;  // and that mends it ("": only a new connection would see it mended)
};

class SystemicRefusal : public SiteOnBackend, public ::testing::TestWithParam<SystemicCase> {
 protected:
  void SetUp() override {
    if (!Open(GetParam().backend)) GTEST_SKIP() << GetParam().backend << " is not available here";
  }
  void TearDown() override { Close(); }
};

TEST_P(SystemicRefusal, QuarantinesNothingAndLogsAFewEntries) {
  const SystemicCase& c = GetParam();
  WithDb([&] { backend->RawSql(c.cause); });
  std::string input;
  for (int i = 0; i < 200; ++i) input += "wait" + std::to_string(i) + "\n";
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "--quiet"}, &out, input), 0) << out;
  auto svc = Start();
  std::this_thread::sleep_for(std::chrono::seconds(7));  // more passes than a quarantine takes
  EXPECT_TRUE(Quarantined().empty()) << "nothing is the records' fault";
  std::string file = tu::ReadFile(site->buffer);
  ASSERT_EQ(file.size(), 200 * BUF_RECORD_SIZE);
  EXPECT_EQ(Occurrences(file, std::string("$\0\0\0", 4)), 200) << "every record still pending";
  EXPECT_LE(Entries(Log()), 2) << Log();
  EXPECT_NE(Log().find("the database's: the records wait"), std::string::npos) << Log();
  // The refusal reaches the state whole: who refused, the database's words,
  // and the SQLSTATE where the engine gives one.
  site->Ctl({"status", "--json"}, &out);
  EXPECT_NE(out.find("\"last_error\":\"Rcv_PKeyIns refused a record: "), std::string::npos) << out;
  if (std::string(c.backend) == "postgresql") {
    EXPECT_NE(out.find(", SQLSTATE "), std::string::npos) << out;
  }
  if (*c.remedy != '\0') {
    WithDb([&] { backend->RawSql(c.remedy); });
    ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 30000));
    EXPECT_EQ(Texts().size(), 200u);
    EXPECT_NE(Log().find("Message____: Fehler in Quz570Rcv beendet\r\n"), std::string::npos) << Log();
    EXPECT_LE(Entries(Log()), 3) << Log();
  }
  Stop(svc.get());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SystemicRefusal,
    ::testing::Values(SystemicCase{"sqlite_table_missing", "sqlite", "ALTER TABLE Quz570Rcv RENAME TO Quz570Rcv_away",
                                   "ALTER TABLE Quz570Rcv_away RENAME TO Quz570Rcv"},
                      SystemicCase{"postgresql_table_missing", "postgresql",
                                   "ALTER TABLE Quz570Rcv RENAME TO Quz570Rcv_away",
                                   "ALTER TABLE Quz570Rcv_away RENAME TO Quz570Rcv"},
                      SystemicCase{"postgresql_read_only", "postgresql",
                                   "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
                                   "default_transaction_read_only = on', current_database()); END $$",
                                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The drained file cannot be deleted: one pass a second, not a busy loop,
// and one log entry, not one per pass.
TEST_P(Unattended, UndeletableDrainedFileIsNotABusyLoop) {
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "--quiet", "one", "two"}, &out), 0) << out;
  auto svc = Start({"BRAKMOR_FAULTS=DeleteFileA@RCVUPL.BUF:1:5:0"});
  ASSERT_TRUE(tu::Eventually([&] { return Texts().size() == 2; }, 15000));
  double before = CpuSeconds(svc->pid());
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double used = CpuSeconds(svc->pid()) - before;
  EXPECT_LT(used, 0.05 * 4) << "under 5 % of a core while the delete keeps failing";
  EXPECT_TRUE(tu::Exists(site->buffer));
  EXPECT_EQ(Occurrences(Log(), "Fehler beim Loeschen der Buff-Datei"), 1) << Log();
  ASSERT_EQ(site->Ctl({"put", "--quiet", "three"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return Texts().size() == 3; }, 15000)) << "later records still arrive";
  EXPECT_EQ(Texts().size(), 3u);
  Stop(svc.get());
}

// The log cannot be written (a directory stands in its place) while records
// are refused: each pass waits for the log once, boundedly, and a writer
// still gets the buffer file within a few seconds.
TEST_P(Unattended, UnwritableLogCostsAPassOneBoundedWait) {
  ASSERT_EQ(rmdir((site->work + "/Msg").c_str()), 0);
  tu::MakeDirs(site->work + "/Msg/Brakmor.txt");
  WithDb([&] { backend->RawSql("ALTER TABLE Quz570Rcv RENAME TO Quz570Rcv_away"); });
  std::string input;
  for (int i = 0; i < 14; ++i) input += "r" + std::to_string(i) + "\n";
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "--quiet"}, &out, input), 0) << out;
  auto svc = Start();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(site->Ctl({"put", "--quiet", "--wait", "3", "more" + std::to_string(i)}, &out), 0)
        << "the writer got the file within its wait: " << out;
  }
  WithDb([&] { backend->RawSql("ALTER TABLE Quz570Rcv_away RENAME TO Quz570Rcv"); });
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 30000));
  EXPECT_EQ(Texts().size(), 17u);
  Stop(svc.get());
}

// A backlog committed in batches, with records the database refuses in its
// middle: each refused record costs only itself (the others of its batch
// arrive, numbered as one by one), and is quarantined as it would be alone.
TEST_P(Unattended, PoisonInsideABatchCostsOnlyItself) {
  WithDb([&] { backend->InstallRefusal(); });
  std::string input;
  std::set<std::string> good;
  for (int i = 0; i < 200; ++i) {
    std::string t = i == 37 || i == 150 ? "poison" : "batched" + std::to_string(i);
    input += t + "\n";
    if (t != "poison") good.insert(t);
  }
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "--quiet"}, &out, input), 0) << out;
  auto svc = Start({"BRAKMOR_BATCH=64"});
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 30000)) << "drained, the refused quarantined";
  std::multiset<std::string> rows = Texts();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), good);
  EXPECT_EQ(rows.size(), good.size()) << "no record twice";
  EXPECT_EQ(Quarantined().size(), 2u);
  // Numbered as one by one: the first pass numbered 1 to 200, the refused
  // ones keeping theirs unused.
  std::map<std::string, int> lfnOf;
  WithDb([&] {
    ASSERT_EQ(Rcv_CurOpen(), 0);
    RcvRow r;
    while (Rcv_CurFetch(&r) == 0) lfnOf[r.RcvDta] = r.RcvLfn;
    Rcv_CurClose();
  });
  EXPECT_EQ(lfnOf["batched0"], 1);
  EXPECT_EQ(lfnOf["batched38"], 39);
  EXPECT_EQ(lfnOf["batched199"], 200);
  Stop(svc.get());
}

// Woken by changes in the buffer file's folder: records arrive, and the
// service's own writes or a record that keeps being refused never turn the
// wake into a busy loop (at most about two passes a second).
TEST_P(Unattended, WakeOnChangeDeliversAndIsNoBusyLoop) {
  std::string out;
  auto svc = Start({"BRAKMOR_WAKE=change"});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(site->Ctl({"put", "--quiet", "woken" + std::to_string(i)}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return Texts().size() == 5; }, 15000));
  WithDb([&] { backend->RawSql("ALTER TABLE Quz570Rcv RENAME TO Quz570Rcv_away"); });
  ASSERT_EQ(site->Ctl({"put", "--quiet", "waits"}, &out), 0) << out;
  auto passes = [&] {
    site->Ctl({"status", "--json"}, &out);
    size_t at = out.find("\"passes\":");
    return at == std::string::npos ? -1L : atol(out.c_str() + at + 9);
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = passes();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long after = passes();
  EXPECT_LE(after - before, 14) << "passes in 5 s while a record is refused";
  WithDb([&] { backend->RawSql("ALTER TABLE Quz570Rcv_away RENAME TO Quz570Rcv"); });
  ASSERT_TRUE(tu::Eventually([&] { return Texts().size() == 6; }, 15000));
  Stop(svc.get());
  std::string said;
  for (std::string line; svc->ReadLine(&line, 100);) said += line + "\n";
  EXPECT_NE(said.find("woken by changes in "), std::string::npos) << said;
}

// A site's database from before the progress table: the records still
// arrive (at least once), the service and `status` say so, and `db init`
// adds the table without touching the rows, after which the service's next
// connect delivers exactly once.
TEST_P(Unattended, DatabaseWithoutProgressTableDeliversAtLeastOnceAndSaysSo) {
  WithDb([&] { backend->RawSql("DROP TABLE BrakmorProgress"); });
  std::string out;
  ASSERT_EQ(site->Ctl({"put", "--quiet", "old1", "old2"}, &out), 0) << out;
  auto svc = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site->work);
  ASSERT_EQ(site->Ctl({"wait-start", "--timeout", "20"}), 0);
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 15000));
  EXPECT_EQ(Texts().size(), 2u);
  site->Ctl({"status", "--json"}, &out);
  EXPECT_NE(out.find("\"delivery\":\"at least once\""), std::string::npos) << out;
  site->Ctl({"status"}, &out);
  EXPECT_NE(out.find("delivery:          at least once (site "), std::string::npos) << out;
  Stop(svc.get());
  std::string said;
  for (std::string line; svc->ReadLine(&line, 100);) said += line + "\n";
  EXPECT_NE(said.find("delivery at least once: the database has no progress table BrakmorProgress"),
            std::string::npos)
      << said;

  ASSERT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
  EXPECT_NE(out.find("added the progress table BrakmorProgress"), std::string::npos) << out;
  EXPECT_EQ(Texts().size(), 2u) << "the rows are left as they are";
  EXPECT_EQ(site->Ctl({"db", "init"}, &out), 1) << out;
  EXPECT_NE(out.find("exist already; nothing was changed"), std::string::npos) << out;
  svc = Start();
  ASSERT_EQ(site->Ctl({"put", "--quiet", "new1"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 15000));
  EXPECT_EQ(Texts().size(), 3u);
  site->Ctl({"status", "--json"}, &out);
  EXPECT_NE(out.find("\"delivery\":\"exactly once\""), std::string::npos) << out;
  Stop(svc.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, Unattended, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Pending records that straddle 2^31 and 2^32 and lie past them, in a sparse
// file, with a refused record at the very start (so that the file lives on
// and status bytes are written far out): each arrives once, the file drains.
TEST(HugeBufferFile, RecordsPastTwoAndFourGiBArriveOnce) {
  tu::Namespace ns;
  tu::Site site("sqlite:brakmor.db");
  std::string out;
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  ASSERT_EQ(Db_Connect(), 0);
  tu::FindBackend("sqlite")->InstallRefusal();
  Sql_Disconnect();
  ASSERT_EQ(chdir("/"), 0);

  const uint64_t k31 = (uint64_t{1} << 31) / BUF_RECORD_SIZE;  // the record across 2^31
  const uint64_t k32 = (uint64_t{1} << 32) / BUF_RECORD_SIZE;  // the record across 2^32
  ASSERT_LT(k31 * BUF_RECORD_SIZE, uint64_t{1} << 31);
  ASSERT_GT((k31 + 1) * BUF_RECORD_SIZE, uint64_t{1} << 31);
  struct Placed {
    uint64_t index;
    std::string text;
  } placed[] = {{0, "poison"}, {k31, "across 2^31"}, {k31 + 1, "after 2^31"}, {k32, "across 2^32"},
                {k32 + 1, "after 2^32"}};
  int fd = open(site.buffer.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  for (const Placed& p : placed) {
    std::string r = Record('$', p.text);
    ASSERT_EQ(pwrite(fd, r.data(), r.size(), static_cast<off_t>(p.index * BUF_RECORD_SIZE)),
              static_cast<ssize_t>(r.size()));
  }
  // The file ends in a short record: the writer fills it up before its own.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>((k32 + 2) * BUF_RECORD_SIZE + 100)), 0);
  close(fd);
  ASSERT_EQ(site.Ctl({"put", "--quiet", "put past 4 GiB"}, &out), 0) << out;
  struct stat st;
  ASSERT_EQ(stat(site.buffer.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), (k32 + 4) * BUF_RECORD_SIZE) << "filled up, then one record";

  tu::Child svc({tu::Bin("brakmor")}, site.work);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 240000)) << "the file drains";
  site.Ctl({"stop"});
  EXPECT_EQ(svc.Wait(), 0);

  std::multiset<std::string> texts;
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  ASSERT_EQ(Db_Connect(), 0);
  ASSERT_EQ(Rcv_CurOpen(), 0);
  RcvRow r;
  while (Rcv_CurFetch(&r) == 0) texts.insert(r.RcvDta);
  Rcv_CurClose();
  Sql_Disconnect();
  std::vector<DlqEntry> q;
  ASSERT_EQ(Dlq_Read(&q), 0u);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(texts, (std::multiset<std::string>{"across 2^31", "after 2^31", "across 2^32", "after 2^32",
                                                "put past 4 GiB"}));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].position, 0u);
  EXPECT_EQ(std::string(q[0].record.text), "poison");
}

}  // namespace

namespace {

// 100,000 dead-letter entries are listed and retried in one go, and a
// record whose status is not pending (an append cut short) is never
// dropped unasked: listed with its status, kept by retry --all, refused by
// a retry that names it, dropped only when named.
// `count` quarantined records "dead0".. as the service leaves them.
std::vector<DlqEntry> DeadLetters(size_t count) {
  std::vector<DlqEntry> entries(count);
  for (size_t i = 0; i < entries.size(); ++i) {
    DlqEntry& e = entries[i];
    std::string text = "dead" + std::to_string(i);
    BufFile_MakePending(text.data(), static_cast<uint32_t>(text.size()), &e.record);
    e.hasInfo = true;
    e.position = i * BUF_RECORD_SIZE;
    e.time = "20261213120000";
    e.code = 19;
    e.message = "refused";
  }
  return entries;
}

void WriteDeadLetters(const tu::Site& site, const std::vector<DlqEntry>& entries) {
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  ASSERT_EQ(Dlq_Rewrite(entries), 0u);
  ASSERT_EQ(chdir("/"), 0);
}

TEST(DeadLetterTest, ManyEntriesAndOddRecordsKeepEveryByte) {
  tu::Namespace ns;
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  constexpr size_t kEntries = 100000;
  std::vector<DlqEntry> entries = DeadLetters(kEntries + 1);
  entries[7].record.status = '\0';  // cut short: its original stayed in the buffer file
  entries[7].hasInfo = false;
  WriteDeadLetters(site, entries);

  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(site.Ctl({"quarantine", "list"}, &out), 0);
  double listed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(Occurrences(out, "\n"), static_cast<int>(kEntries + 1));
  EXPECT_NE(out.find("8\t?\t?\t?\t(status 0x00, not pending: an append cut short)\tdead7\n"), std::string::npos);
  EXPECT_NE(out.find("100001\t" + std::to_string(kEntries * BUF_RECORD_SIZE) + "\t2026-12-13 12:00:00\t19\trefused"),
            std::string::npos)
      << "each line with its record";
  EXPECT_EQ(site.Ctl({"quarantine", "retry", "8"}, &out), 1) << out;
  EXPECT_NE(out.find("record 8 has status 0x00, not pending"), std::string::npos) << out;

  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(site.Ctl({"quarantine", "retry", "--all"}, &out), 0) << out;
  double retried = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(out.find("kept 1 record whose status is not pending"), std::string::npos) << out;
  EXPECT_EQ(tu::PendingTexts(tu::ReadFile(site.buffer)).size(), kEntries) << "every other record pending again";
  ASSERT_EQ(site.Ctl({"quarantine", "list", "--json"}, &out), 0);
  EXPECT_EQ(out, "{\"n\":1,\"position\":null,\"quarantined_at\":null,\"sqlcode\":null,\"message\":null,\"status\":0,"
                 "\"text\":\"dead7\"}\n");
  ASSERT_EQ(site.Ctl({"quarantine", "drop", "1"}, &out), 0) << out;
  ASSERT_EQ(site.Ctl({"quarantine", "list", "--json"}, &out), 0);
  EXPECT_EQ(out, "");
  printf("dead-letter file of %zu entries: listed in %.2f s, retried in %.2f s\n", kEntries + 1, listed, retried);
}

// 100,000 quarantined records taken back while the service runs and a
// writer puts a record every 100 ms: no put waits long enough to fail, and
// every record arrives exactly once.
TEST(DeadLetterTest, RetryingManyShutsNoWriterOut) {
  tu::Namespace ns;
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  constexpr size_t kEntries = 100000;
  WriteDeadLetters(site, DeadLetters(kEntries));
  tu::Child svc({tu::Bin("brakmor")}, site.work);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  std::atomic<bool> done{false};
  std::atomic<int> puts{0}, late{0};
  std::atomic<double> slowest{0};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      int rc = site.Ctl({"put", "--quiet", "--wait", "5", "live" + std::to_string(i)});
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (took > slowest) slowest = took;
      (rc == 0 ? puts : late)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string out;
  EXPECT_EQ(site.Ctl({"quarantine", "list"}, &out), 0);
  EXPECT_EQ(site.Ctl({"quarantine", "retry", "--all", "--wait", "30"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 120000)) << "all of it arrives";
  done = true;
  writer.join();
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 30000));  // the writer's last
  EXPECT_EQ(site.Ctl({"stop", "--timeout", "10"}), 0);
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_EQ(late, 0) << "every put got the file within 5 s; the slowest took " << slowest << " s";
  std::string rows;
  ASSERT_EQ(site.Ctl({"count"}, &rows), 0) << rows;
  EXPECT_EQ(rows, std::to_string(kEntries + static_cast<size_t>(puts.load())) + "\n");
  ASSERT_EQ(site.Ctl({"rows"}, &rows), 0);
  std::set<std::string> lines;
  size_t n = 0;
  for (size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1, ++n) {
    std::string line = rows.substr(at, end - at);
    lines.insert(line.substr(line.find('\t', line.find('\t') + 1)));  // the text and what follows
  }
  EXPECT_EQ(lines.size(), n) << "no record twice";
  printf("retry of %zu entries with a writer putting every 100 ms: %d puts, the slowest %.2f s\n", kEntries,
         puts.load(), slowest.load());
}

}  // namespace
