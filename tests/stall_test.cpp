// Nothing outside the service can stall it: other processes' locks on its
// files, a database that holds a lock or stops answering, a backlog of a
// hundred thousand records.  Each time the service lets writers in, answers
// a stop within about a second (or the call limit), and loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#ifdef BRAKMOR_HAVE_POSTGRES
#include <libpq-fe.h>
#endif

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "buffile/buffile.h"
#include "tests/dbbackends.h"
#include "tests/dbsite.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::multiset<std::string> Texts(const tu::Site& site) {
  std::multiset<std::string> texts;
  EXPECT_EQ(chdir(site.work.c_str()), 0);
  if (Db_Connect() == 0 && Rcv_CurOpen() == 0) {
    RcvRow r;
    while (Rcv_CurFetch(&r) == 0) texts.insert(r.RcvDta);
    Rcv_CurClose();
  }
  Sql_Disconnect();
  EXPECT_EQ(chdir("/"), 0);
  return texts;
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<tu::Site>("sqlite:brakmor.db", "/dev/shm");
    std::string out;
    ASSERT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
  }
  std::unique_ptr<tu::Child> Start() {
    auto c = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site->work);
    EXPECT_EQ(site->Ctl({"wait-start", "--timeout", "20"}), 0);
    return c;
  }
  // Stops the service by its event; how long that took.
  double StopTimed(tu::Child* svc) {
    auto t0 = Clock::now();
    std::string out;
    EXPECT_EQ(site->Ctl({"stop", "--timeout", "40"}, &out), 0) << out;
    double took = Seconds(Clock::now() - t0);
    EXPECT_EQ(svc->Wait(), 0);
    return took;
  }
  tu::Namespace ns;
  std::unique_ptr<tu::Site> site;
};

// Another process locks the buffer file, the message log, or the SQLite
// database's shared memory: the service goes on polling, a stop comes
// through within about a second, and once the lock is gone every record
// arrives.
TEST_F(StallTest, OtherProcessesLocksHoldNothing) {
  std::string out;
  auto svc = Start();
  ASSERT_EQ(site->Ctl({"put", "--quiet", "first"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return Texts(*site).count("first") == 1; }));
  std::string shm = site->work + "/brakmor.db-shm";
  ASSERT_TRUE(tu::Exists(shm));

  struct Case {
    const char* name;
    std::string path;
    bool flockIt;
    off_t start, len;
  } cases[] = {
      {"buffer file", site->buffer, true, 0, 0},
      {"message log", site->work + "/Msg/Brakmor.txt", true, 0, 0},
      {"SQLite shared memory", shm, false, 120, 8},  // every WAL lock slot
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "during " + std::to_string(++n);
    ASSERT_EQ(site->Ctl({"put", "--quiet", text}, &out), 0) << out;
    if (!tu::Exists(c.path)) tu::WriteFile(c.path, "");
    {
      tu::LockHolder lock(c.path, c.flockIt, c.start, c.len);
      ASSERT_TRUE(lock.ok()) << "the lock on " << c.path << " was taken";
      auto t0 = Clock::now();
      int rc = site->Ctl({"put", "--quiet", "--wait", "2", text + " again"}, &out);
      double took = Seconds(Clock::now() - t0);
      EXPECT_LT(took, 4.0) << "a writer's own wait is kept: " << out;
      if (rc == 0) text += "|" + text + " again";
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(svc->Running());
      double stop = StopTimed(svc.get());
      EXPECT_LT(stop, 2.5) << "a stop within about a second while the lock is held";
    }
    svc = Start();
    for (size_t at = 0, bar; at != std::string::npos; at = bar == std::string::npos ? bar : bar + 1) {
      bar = text.find('|', at);
      std::string t = text.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      EXPECT_TRUE(tu::Eventually([&] { return Texts(*site).count(t) == 1; }, 15000)) << t << " arrives";
    }
  }
  StopTimed(svc.get());
}

// A namespace directory that another user made first, or that is open to
// others, keeps the service from starting, and it says so with the path and
// the reason instead of ending in silence.
TEST_F(StallTest, RefusedNamespaceIsSaidOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"another user's", [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0); }, "another user"},
      {"open to others", [](const std::string& d) { ASSERT_EQ(chmod(d.c_str(), 0777), 0); }, "open to other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool otherUser = std::string(c.name) == "another user's";
    if (otherUser && geteuid() != 0) continue;  // chown needs root
    tu::TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    std::string ns = base / "ns";
    ASSERT_EQ(mkdir(ns.c_str(), 0700), 0);
    c.make(ns);
    // The service of a user (not root, who may use a place it names for
    // itself) finds the directory another user made.
    std::vector<std::string> argv{tu::Bin("brakmor")};
    if (otherUser) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"});
    tu::Child svc(argv, site->work, {"BRAKMOR_NAMESPACE_DIR=" + ns});
    std::string line;
    ASSERT_TRUE(svc.ReadLine(&line, 10000)) << "a line on standard error";
    EXPECT_NE(line.find("brakmor: "), std::string::npos) << line;
    EXPECT_NE(line.find(ns), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_EQ(svc.Wait(), 1) << "not started is a failure";
  }
}

// A FIFO in the settings file's place: the service starts all the same,
// says why it has no login, and stops when asked.
TEST_F(StallTest, SettingsFifoNeitherHangsNorSilencesTheService) {
  std::string ini = site->root / "files/velquaris.ini";
  ASSERT_EQ(unlink(ini.c_str()), 0);
  ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
  tu::Child svc({tu::Bin("brakmor")}, site->work);
  ASSERT_EQ(site->Ctl({"wait-start", "--timeout", "10"}), 0) << "started, not stuck on the FIFO";
  std::string said;
  std::string line;
  while (said.find("cannot connect to the database") == std::string::npos && svc.ReadLine(&line, 5000)) {
    said += line + "\n";
  }
  EXPECT_NE(said.find("the settings file " + ini + " is not a regular file"), std::string::npos) << said;
  EXPECT_NE(said.find("cannot connect to the database"), std::string::npos) << said;
  EXPECT_LT(StopTimed(&svc), 2.5);
}

// A settings file without the service's entry: said by its name.
TEST_F(StallTest, SettingsFileWithoutItsEntriesIsSaidSo) {
  tu::WriteFile(site->root / "files/velquaris.ini", ";DB;nothing useful\r\n1;OTHER;12345\r\n");
  tu::Child svc({tu::Bin("brakmor")}, site->work);
  ASSERT_EQ(site->Ctl({"wait-start", "--timeout", "10"}), 0);
  std::string said;
  std::string line;
  while (said.find("cannot connect") == std::string::npos && svc.ReadLine(&line, 5000)) said += line + "\n";
  EXPECT_NE(said.find("velquaris.ini has no entry NET8 (the service name)"), std::string::npos) << said;
  StopTimed(&svc);
}

// Every file the system makes is closed to other users, whatever the umask.
TEST_F(StallTest, CreatedFilesAreClosedToOthers) {
  mode_t old = umask(022);
  site = std::make_unique<tu::Site>("sqlite:brakmor.db", "/dev/shm");
  std::string out;
  ASSERT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
  ASSERT_EQ(chdir(site->work.c_str()), 0);
  ASSERT_EQ(Db_Connect(), 0);
  tu::FindBackend("sqlite")->InstallRefusal();
  Sql_Disconnect();
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_EQ(site->Ctl({"put", "--quiet", "poison", "fine"}, &out), 0) << out;
  struct stat st;
  ASSERT_EQ(stat(site->buffer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the buffer file the writer made has mode " << std::oct << (st.st_mode & 0777);
  auto svc = Start();
  ASSERT_TRUE(tu::Eventually([&] { return tu::Exists(site->work + "/../COMM/BUFF/RCVUPL.ERR"); }, 20000));
  umask(old);
  // Looked at while the service runs: SQLite removes its -wal and -shm files
  // with its last connection.
  const char* expected[] = {"files/velquaris.ini", "srv/app/site/work/brakmor.db", "srv/app/site/work/brakmor.db-wal",
                            "srv/app/site/work/brakmor.db-shm", "srv/app/site/work/Msg/Brakmor.txt",
                            "srv/app/site/COMM/BUFF/RCVUPL.ERR",
                            "srv/app/site/COMM/BUFF/RCVUPL.ERI"};
  for (const char* rel : expected) {
    std::string path = site->root / rel;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path << " was made";
    EXPECT_EQ(st.st_mode & 077, 0u) << path << " has mode " << std::oct << (st.st_mode & 0777);
  }
  StopTimed(svc.get());
}

// A backlog of 100,000 records: a writer that puts a record every 100 ms
// gets the file within 2 s each time, a stop by the event comes through
// within about a second, and every record arrives once.
TEST_F(StallTest, BigBacklogShutsNoWriterOut) {
  constexpr int kBacklog = 100000;
  std::string file;
  file.reserve(static_cast<size_t>(kBacklog) * BUF_RECORD_SIZE);
  for (int i = 0; i < kBacklog; ++i) {
    BufRecord r;
    std::string t = "backlog" + std::to_string(i);
    BufFile_MakePending(t.data(), static_cast<uint32_t>(t.size()), &r);
    file.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  tu::WriteFile(site->buffer, file);
  file.clear();
  file.shrink_to_fit();
  auto svc = Start();
  std::atomic<bool> done{false};
  std::atomic<int> puts{0};
  std::atomic<int> late{0};
  std::atomic<double> slowest{0};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      std::string out;
      auto t0 = Clock::now();
      int rc = site->Ctl({"put", "--quiet", "--wait", "2", "live" + std::to_string(i)}, &out);
      double took = Seconds(Clock::now() - t0);
      if (took > slowest) slowest = took;
      if (rc == 0) ++puts;
      else ++late;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double stop = StopTimed(svc.get());
  EXPECT_LT(stop, 2.5) << "a stop by the event within about a second, backlog or not";
  svc = Start();
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 180000)) << "the backlog drains";
  done = true;
  writer.join();
  if (tu::Exists(site->buffer)) {  // the writer's last records
    ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 30000));
  }
  StopTimed(svc.get());
  EXPECT_EQ(late, 0) << "every put got the file within its 2 s; the slowest took " << slowest << " s";
  std::multiset<std::string> texts = Texts(*site);
  EXPECT_EQ(texts.size(), static_cast<size_t>(kBacklog + puts)) << "each once";
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
  printf("backlog: %d records, %d puts during the drain, the slowest put %.2f s, stop by event %.2f s\n", kBacklog,
         puts.load(), slowest.load(), stop);
}

}  // namespace

#ifdef BRAKMOR_HAVE_POSTGRES
namespace {

// A database of its own on the test server with a name short enough for a
// service name with ";timeout=3" to fit the settings file's 40 characters.
std::string ShortPgService(std::string* admin) {
  std::string port = tu::PgTestPort();
  std::string name = "w" + std::to_string(getpid() % 100000);
  *admin = "postgresql://postgres@127.0.0.1:" + port + "/";
  PGconn* c = PQconnectdb((*admin + "postgres").c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0").c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  *admin += name;
  return "postgres://127.1:" + port + "/" + name + ";timeout=3";
}

// The service's server process: SIGSTOP holds it as a hung server would.
// Always sent SIGCONT again when the guard ends.
class Stopped {
 public:
  explicit Stopped(PGconn* admin) {
    // The service may be between two connections: wait for its one session.
    tu::Eventually(
        [&] {
          PGresult* r = PQexec(admin, "SELECT pid FROM pg_stat_activity WHERE application_name LIKE 'brakmor/%' "
                                      "AND datname = current_database()");
          pid_ = PQntuples(r) == 1 ? atoi(PQgetvalue(r, 0, 0)) : 0;
          PQclear(r);
          return pid_ > 0;
        },
        10000);
    EXPECT_GT(pid_, 0) << "one server process of the service";
    if (pid_ > 0) {
      EXPECT_EQ(kill(pid_, SIGSTOP), 0);
    }
  }
  ~Stopped() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_ = 0;
};

TEST_F(StallTest, HungDatabaseHoldsNeitherServiceNorFile) {
  std::string admin;
  std::string service = ShortPgService(&admin);
  ASSERT_LE(service.size(), 40u) << service;
  site = std::make_unique<tu::Site>(service, "/dev/shm");
  std::string out;
  ASSERT_EQ(site->Ctl({"db", "init"}, &out), 0) << out;
  PGconn* other = PQconnectdb(admin.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  auto svc = Start();
  ASSERT_EQ(site->Ctl({"put", "--quiet", "before"}, &out), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 15000));

  // The table locked by another session: the server cancels the insert at
  // the call limit, the record waits, the file is free meanwhile.
  PQclear(PQexec(other, "BEGIN; LOCK TABLE Quz570Rcv IN ACCESS EXCLUSIVE MODE"));
  ASSERT_EQ(site->Ctl({"put", "--quiet", "locked out"}, &out), 0) << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = Clock::now();
  ASSERT_EQ(site->Ctl({"put", "--quiet", "--wait", "8", "locked out 2"}, &out), 0) << "the file is released: " << out;
  EXPECT_LT(Seconds(Clock::now() - t0), 6.0);
  PQclear(PQexec(other, "ROLLBACK"));
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 20000)) << "arrive once the lock is gone";

  // The service's server process stopped: past the call limit the service
  // gives the connection up and releases the file.  The stopped session
  // could still commit what it was sent once it runs again, so the records
  // wait until it has ended (the service ends it); then they arrive, once.
  {
    Stopped hung(other);
    ASSERT_EQ(site->Ctl({"put", "--quiet", "hung"}, &out), 0) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    t0 = Clock::now();
    ASSERT_EQ(site->Ctl({"put", "--quiet", "--wait", "8", "hung 2"}, &out), 0) << "the file is released: " << out;
    EXPECT_LT(Seconds(Clock::now() - t0), 6.0);
    std::string status;
    EXPECT_TRUE(tu::Eventually(
        [&] {
          site->Ctl({"status"}, &status);
          return status.find("has not ended yet; the records wait for it") != std::string::npos;
        },
        20000))
        << status;
    EXPECT_TRUE(tu::Exists(site->buffer)) << "nothing inserted while the session given up may still commit";
  }
  EXPECT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 20000)) << "then a new connection takes them";
  // Stopped again, and a stop asked for during the wait: honoured at the
  // call limit at the latest.
  {
    Stopped hung(other);
    ASSERT_EQ(site->Ctl({"put", "--quiet", "at the stop"}, &out), 0) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(StopTimed(svc.get()), 6.0) << "the call limit (3 s) and a little";
  }
  svc = Start();
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site->buffer); }, 20000));
  StopTimed(svc.get());
  PQfinish(other);

  std::multiset<std::string> texts = Texts(*site);
  for (const char* t : {"before", "locked out", "locked out 2", "hung", "hung 2", "at the stop"}) {
    EXPECT_EQ(texts.count(t), 1u) << t << " arrived, once";
  }
}

}  // namespace
#endif
