// Many sites on one PostgreSQL, as a central installation runs them: through
// a pooler (pgbouncer, in transaction and in session mode), across a
// failover to a synchronous standby, and through a network that hangs for
// longer than the call limit.  Real servers, a real pooler, real services.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/dbbackends.h"
#include "tests/dbsite.h"
#include "tests/pg_proxy.h"
#include "tests/records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every RcvDta of Quz570Rcv in the database of `uri`, read as the
// administrator, directly (not through the pooler).
std::multiset<std::string> Texts(const std::string& uri) {
  std::multiset<std::string> out;
  PGconn* c = PQconnectdb((uri + "?user=postgres&client_encoding=LATIN1").c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "select RcvDta from Quz570Rcv");
  for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return out;
}

// One answer of one row as text ("" when there is none).
std::string Ask(const std::string& uri, const std::string& sql) {
  PGconn* c = PQconnectdb((uri + "?user=postgres").c_str());
  std::string v;
  PGresult* r = PQexec(c, sql.c_str());
  if (PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  return v;
}

// A pgbouncer of the test's own in front of a server (tests/pgbouncer.sh).
class Bouncer {
 public:
  Bouncer(const std::string& serverPort, const std::string& mode) {
    static int counter = 0;
    dir_ = "/tmp/brakmor-bouncer-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string out;
    ok_ = tu::Run({"/bin/bash", Script(), "start", dir_, serverPort, mode}, &out) == 0;
    EXPECT_TRUE(ok_) << out;
    port_ = tu::ReadFile(dir_ + "/port");
    while (!port_.empty() && port_.back() == '\n') port_.pop_back();
  }
  ~Bouncer() {
    std::string out;
    tu::Run({"/bin/bash", Script(), "stop", dir_}, &out);
  }
  bool ok() const { return ok_ && !port_.empty(); }
  const std::string& port() const { return port_; }

 private:
  static std::string Script() { return std::string(BRAKMOR_SOURCE_DIR) + "/tests/pgbouncer.sh"; }
  std::string dir_;
  std::string port_;
  bool ok_ = false;
};

// Sites, each with its namespace, its service and records of its own.
class Fleet {
 public:
  struct Member {
    std::unique_ptr<tu::Site> site;
    std::unique_ptr<tu::TempDir> ns;
    std::vector<std::string> env;
    std::unique_ptr<tu::Child> service;
    std::string output;  // what the service said, once it has ended
  };

  Fleet(int sites, const std::string& service, const std::vector<std::string>& env = {}) {
    for (int i = 0; i < sites; ++i) {
      Member m;
      m.site = std::make_unique<tu::Site>(service);
      m.ns = std::make_unique<tu::TempDir>("/tmp");
      m.env = env;
      m.env.push_back("BRAKMOR_NAMESPACE_DIR=" + m.ns->path() + "/ns");
      m.env.push_back("BRAKMOR_SITE_NAME=site" + std::to_string(i));
      members.push_back(std::move(m));
    }
  }
  ~Fleet() { Stop(); }

  // `records` pending records for each site ("s<site>r<n>"), in its buffer
  // file before its service starts; their texts added to *sent.
  void Fill(int records, std::set<std::string>* sent) {
    for (size_t i = 0; i < members.size(); ++i) {
      std::string file;
      for (int r = 0; r < records; ++r) {
        std::string t = "s" + std::to_string(i) + "r" + std::to_string(r);
        file += tu::PutRecord(t);
        sent->insert(t);
      }
      tu::WriteFile(members[i].site->buffer, file);
    }
  }

  void Start() {
    for (Member& m : members) {
      m.service = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, m.site->work, m.env);
    }
    for (Member& m : members) {
      std::string out;
      EXPECT_EQ(Ctl(m, {"wait-start", "--timeout", "30"}, &out), 0) << out;
    }
  }

  bool Drained(int timeoutMs) {
    return tu::Eventually(
        [&] {
          for (Member& m : members) {
            if (tu::Exists(m.site->buffer)) return false;
          }
          return true;
        },
        timeoutMs);
  }

  int Ctl(Member& m, std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), {tu::Bin("brakmorctl"), "--dir", m.site->work});
    return tu::Run(args, out, "", m.env);
  }

  void Stop() {
    for (Member& m : members) {
      if (m.service == nullptr) continue;
      std::string out;
      Ctl(m, {"stop"}, &out);
    }
    for (Member& m : members) {
      if (m.service == nullptr) continue;
      EXPECT_EQ(m.service->Wait(30000), 0) << "a clean stop";
      std::string line;
      while (m.service->ReadLine(&line, 200)) m.output += line + "\n";
      m.service.reset();
    }
  }

  std::vector<Member> members;
};

// Nothing the server said went unread: a notice ("WARNING: there is no
// transaction in progress") means the service's statements and the
// server's answers went out of step.
void ExpectNoNotices(const Fleet& fleet) {
  for (const Fleet::Member& m : fleet.members) {
    EXPECT_EQ(("\n" + m.output).find("\nWARNING:"), std::string::npos) << m.output;
  }
}

// Each record sent is in the table exactly once.
void ExpectEachOnce(const std::multiset<std::string>& got, const std::set<std::string>& sent) {
  std::set<std::string> distinct(got.begin(), got.end());
  size_t lost = 0;
  for (const std::string& t : sent) lost += distinct.count(t) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "records lost";
  EXPECT_EQ(got.size(), distinct.size()) << "records stored twice";
  EXPECT_EQ(distinct, sent);
}

// The parameter: pgbouncer's pool mode.
class PoolerTest : public ::testing::TestWithParam<std::string> {};

// Transaction mode hands each transaction whichever server connection is
// free: nothing of a session (a named statement, a SET, a startup option)
// may be relied on.  Twenty sites share five server connections; session
// mode gives each site one of its own, so five sites use it.
TEST_P(PoolerTest, SitesDrainThroughThePoolEachRecordOnce) {
  const tu::Backend* pg = tu::FindBackend("postgresql");
  ASSERT_NE(pg, nullptr);
  std::string direct = pg->NewDatabase();
  std::string port = tu::PgTestPort();
  std::string name = direct.substr(direct.rfind('/') + 1);
  Bouncer bouncer(port, GetParam());
  ASSERT_TRUE(bouncer.ok());
  std::string pooled = "postgresql://127.0.0.1:" + bouncer.port() + "/" + name;
  int sites = GetParam() == "transaction" ? 20 : 5;
  Fleet fleet(sites, pooled);
  std::string out;
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"db", "init"}, &out), 0) << out;
  std::set<std::string> sent;
  fleet.Fill(300, &sent);
  fleet.Start();
  ASSERT_TRUE(fleet.Drained(180000)) << "every site drained";
  // While they run: each site's session goes by its name at the server.
  std::string names = Ask(direct.substr(0, direct.rfind('/') + 1) + "postgres",
                          "SELECT string_agg(DISTINCT application_name, ',') FROM pg_stat_activity "
                          "WHERE application_name LIKE 'brakmor/%'");
  EXPECT_NE(names.find("brakmor/site"), std::string::npos) << names;
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"check"}, &out), 0) << out;
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"status"}, &out), 0);
  EXPECT_NE(out.find("session:           brakmor/site0/"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused"), out.find("refused 0 times")) << "nothing refused: " << out;
  fleet.Stop();
  ExpectNoNotices(fleet);
  ExpectEachOnce(Texts(direct), sent);
}

// Batches through a transaction pool: a batch parses its texts once, under
// names of its own that it drops at its end.  A record refused inside a
// batch (its own fault, so quarantined after three refusals) aborts the
// batch before the drops; the names left are dropped with the rollback.
// Nothing collides later, whichever server connection a site is given.
TEST(PoolerBatchTest, RefusedRecordsInBatchesLeaveNothingBehind) {
  const tu::Backend* pg = tu::FindBackend("postgresql");
  ASSERT_NE(pg, nullptr);
  std::string direct = pg->NewDatabase();
  std::string name = direct.substr(direct.rfind('/') + 1);
  Bouncer bouncer(tu::PgTestPort(), "transaction");
  ASSERT_TRUE(bouncer.ok());
  Fleet fleet(6, "postgresql://127.0.0.1:" + bouncer.port() + "/" + name, {"BRAKMOR_BATCH=512"});
  std::string out;
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"db", "init"}, &out), 0) << out;
  Ask(direct.substr(0, direct.rfind('/') + 1) + name,
      "ALTER TABLE Quz570Rcv ADD CONSTRAINT no_poison CHECK (RcvDta NOT LIKE 'poison%')");
  std::set<std::string> sent;
  for (size_t i = 0; i < fleet.members.size(); ++i) {
    std::string file;
    for (int r = 0; r < 2000; ++r) {
      std::string t = r == 1000 ? "poison" + std::to_string(i) : "s" + std::to_string(i) + "r" + std::to_string(r);
      file += tu::PutRecord(t);
      if (r != 1000) sent.insert(t);
    }
    tu::WriteFile(fleet.members[i].site->buffer, file);
  }
  fleet.Start();
  ASSERT_TRUE(fleet.Drained(120000)) << "each site drained, its poison quarantined";
  for (auto& m : fleet.members) {
    ASSERT_EQ(fleet.Ctl(m, {"status"}, &out), 0);
    EXPECT_EQ(out.find("prepared statement"), std::string::npos) << out;
    EXPECT_NE(out.find("1 quarantined"), std::string::npos) << out;
  }
  fleet.Stop();
  ExpectNoNotices(fleet);
  ExpectEachOnce(Texts(direct), sent);
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolerTest, ::testing::Values("transaction", "session"),
                         [](const auto& info) { return std::string(info.param); });

// A service file with both servers, the standby listed first: the service
// reaches whichever takes writes.  The primary fails while the sites drain
// and its standby, synchronous, is promoted: nothing the sites marked done
// is lost, nothing is stored twice, and they go on by themselves.
TEST(FailoverTest, PromotedSynchronousStandbyLosesNothing) {
  tu::PgServer primary;
  ASSERT_TRUE(primary.ok());
  tu::PgServer standby(&primary);
  ASSERT_TRUE(standby.ok());
  std::string service =
      "[central]\nhost=127.0.0.1,127.0.0.1\nport=" + standby.port() + "," + primary.port() +
      "\ndbname=postgres\ntarget_session_attrs=read-write\nconnect_timeout=2\n";
  Fleet fleet(3, "pgservice:central", {"BRAKMOR_SYNC_STANDBY=required"});
  for (auto& m : fleet.members) tu::WriteFile(m.site->work + "/pg_service.conf", service);
  std::string out;
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"db", "init"}, &out), 0) << out;
  std::set<std::string> sent;
  fleet.Fill(1500, &sent);
  fleet.Start();
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"status"}, &out), 0);
  EXPECT_NE(out.find("postgresql service central at 127.0.0.1:" + primary.port()), std::string::npos) << out;
  fleet.Ctl(fleet.members[0], {"check"}, &out);
  EXPECT_EQ(out.find("synchronous standby"), std::string::npos) << "a synchronous standby: " << out;

  // Mid-drain, with the standby behind: its WAL receiver held for a
  // second before the primary fails.  Asynchronous replication would have
  // gone on committing (and the sites marking) what the standby never got.
  ASSERT_TRUE(tu::Eventually([&] { return Texts(primary.Uri()).size() >= 300; }, 60000));
  pid_t receiver = std::stoi("0" + Ask(standby.Uri(), "SELECT pid FROM pg_stat_wal_receiver"));
  ASSERT_GT(receiver, 0);
  ASSERT_EQ(kill(receiver, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(primary.Crash());
  kill(receiver, SIGCONT);
  ASSERT_TRUE(standby.Promote());
  auto promoted = Clock::now();
  ASSERT_TRUE(fleet.Drained(120000)) << "the sites went on with the new primary";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - promoted).count(), 100);
  ASSERT_EQ(fleet.Ctl(fleet.members[0], {"status"}, &out), 0);
  EXPECT_NE(out.find("postgresql service central at 127.0.0.1:" + standby.port()), std::string::npos) << out;
  // The new primary has no standby of its own: the site asked for one.
  EXPECT_EQ(fleet.Ctl(fleet.members[0], {"check"}, &out), 1) << out;
  EXPECT_NE(out.find("no synchronous standby"), std::string::npos) << out;
  fleet.Stop();
  ExpectEachOnce(Texts(standby.Uri()), sent);
}

// The server refuses the site's connections (its role's connection limit,
// as a server with all its slots taken does, SQLSTATE 53300): the service
// says so once in the message log with what to do, knocks less and less
// often instead of every second, and connects once it may.
TEST(ConnectionsTest, RefusedConnectionsBackOffAndAreLoggedOnce) {
  tu::PgServer server;
  ASSERT_TRUE(server.ok());
  Fleet fleet(1, server.Uri());
  Fleet::Member& m = fleet.members[0];
  std::string out;
  ASSERT_EQ(fleet.Ctl(m, {"db", "init"}, &out), 0) << out;
  // A superuser is not held to a connection limit.
  Ask(server.Uri(), "ALTER ROLE brakmor NOSUPERUSER CONNECTION LIMIT 0");
  std::set<std::string> sent;
  fleet.Fill(20, &sent);
  m.service = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, m.site->work, m.env);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  ASSERT_EQ(fleet.Ctl(m, {"status"}, &out), 0);
  EXPECT_NE(out.find("put a pooler (pgbouncer) in front of it or raise max_connections"), std::string::npos) << out;
  Ask(server.Uri(), "ALTER ROLE brakmor CONNECTION LIMIT -1");
  ASSERT_TRUE(fleet.Drained(90000)) << "connected once it may";
  fleet.Stop();
  ExpectEachOnce(Texts(server.Uri()), sent);
  ASSERT_EQ(fleet.Ctl(m, {"log"}, &out), 0);
  size_t first = out.find("\tDb_Connect\tFehler bei der Verbindung zur Datenbank\t-1\tsqlcode ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Fehler bei der Verbindung zur Datenbank", first + 40), std::string::npos) << "said once: " << out;
  EXPECT_NE(out.find("SQLSTATE 53300"), std::string::npos) << out;
  // Twelve seconds refused: tried at about 0, 1, 2, 5 and 11 s, not twelve
  // times or more.
  size_t tries = out.find(" tries", out.find("Fehler bei der Verbindung beendet"));
  ASSERT_NE(tries, std::string::npos) << out;
  size_t digits = out.rfind(' ', tries - 1) + 1;
  int n = std::stoi(out.substr(digits, tries - digits));
  EXPECT_GE(n, 3) << out;
  EXPECT_LE(n, 8) << "backed off: " << out;
}

// What the service manager hears on its notify socket, with when.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (std::string(buf, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos) {
          pings_.push_back(Clock::now());
        }
      }
    });
  }
  ~NotifyListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  // The longest time between two watchdog pings within [from, to].
  Clock::duration LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point last = from;
    Clock::duration longest{};
    for (Clock::time_point t : pings_) {
      if (t < from || t > to) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    return std::max(longest, to - last);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> pings_;
  std::thread thread_;
};

// The network to the server hangs for longer than the call limit (3 s).
// The service waits, says so, and keeps telling the service manager that
// it lives; it gives the call up at the limit, and once the network is
// back the records arrive, each once.
TEST(OutageTest, HungNetworkIsWaitedForVisiblyAndCostsNothing) {
  tu::PgServer server;
  ASSERT_TRUE(server.ok());
  tu::PgProxy proxy(std::stoi(server.port()));
  ASSERT_NE(proxy.port(), 0);
  // A database with a short name, for the service name to fit its 40 characters.
  Ask(server.Uri(), "CREATE DATABASE b");
  std::string db = "postgresql://127.0.0.1:" + server.port() + "/b";
  std::string service = "postgres://127.1:" + std::to_string(proxy.port()) + "/b;timeout=3";
  ASSERT_LE(service.size(), 40u);
  tu::TempDir sock("/tmp");
  NotifyListener listener(sock.path() + "/notify");
  Fleet fleet(1, service, {"NOTIFY_SOCKET=" + sock.path() + "/notify", "WATCHDOG_USEC=2000000"});
  Fleet::Member& m = fleet.members[0];
  std::string out;
  ASSERT_EQ(fleet.Ctl(m, {"db", "init"}, &out), 0) << out;
  fleet.Start();
  std::set<std::string> sent{"before"};
  ASSERT_EQ(fleet.Ctl(m, {"put", "--quiet", "before"}, &out), 0) << out;
  ASSERT_TRUE(fleet.Drained(20000));

  proxy.Freeze(true);
  auto frozen = Clock::now();
  for (const char* t : {"during", "during 2"}) {
    ASSERT_EQ(fleet.Ctl(m, {"put", "--quiet", t}, &out), 0) << out;
    sent.insert(t);
  }
  bool sawWaiting = false;
  bool checkSaidWaiting = false;
  while (Clock::now() - frozen < std::chrono::milliseconds(3500)) {
    fleet.Ctl(m, {"status"}, &out);
    if (out.find("waiting for the database") != std::string::npos) {
      sawWaiting = true;
      EXPECT_EQ(out.find("not responding"), std::string::npos) << out;
      std::string check;
      if (fleet.Ctl(m, {"check"}, &check) == 1 && check.find("waiting for the database") != std::string::npos) {
        checkSaidWaiting = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(sawWaiting) << "status while the call hangs: " << out;
  EXPECT_TRUE(checkSaidWaiting) << "check while the call hangs: a warning, not 'not responding'";
  // The call's whole wait, up to the limit and its second of grace.
  // Fed about once a second: a poll's delay and the first second of the
  // wait may meet, but never the whole call limit.
  EXPECT_LT(listener.LongestGap(frozen, frozen + std::chrono::milliseconds(3800)), std::chrono::milliseconds(2800))
      << "the watchdog was fed while the service waited";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(m.service->Running());
  proxy.Freeze(false);
  EXPECT_TRUE(fleet.Drained(90000)) << "the records arrive once the network is back";
  fleet.Stop();
  ExpectEachOnce(Texts(db), sent);
}

}  // namespace
