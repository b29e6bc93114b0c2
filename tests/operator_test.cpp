// What an operator sees: the service's lines on standard error, its state
// through `brakmorctl status`, `check` and `metrics`, the service manager's
// notifications, and the log verb.  Real processes on real sites.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "db/DbDb.h"
#include "db/runtime.h"
#include "tests/dbbackends.h"
#include "tests/dbsite.h"

namespace {

// The service with its standard error gathered in the background.
class Service {
 public:
  Service(tu::Site& site, const std::vector<std::string>& env = {})
      : child_(std::vector<std::string>{tu::Bin("brakmor")}, site.work, env), reader_([this] {
          std::string line;
          while (child_.ReadLine(&line, 100000)) {
            std::lock_guard<std::mutex> g(lock_);
            said_ += line + "\n";
          }
        }) {}
  ~Service() {
    child_.Kill(SIGKILL);
    child_.Wait();
    reader_.join();
  }
  std::string Said() {
    std::lock_guard<std::mutex> g(lock_);
    return said_;
  }
  bool Says(const std::string& what, int timeoutMs = 10000) {
    return tu::Eventually([&] { return Said().find(what) != std::string::npos; }, timeoutMs);
  }
  tu::Child& child() { return child_; }

 private:
  tu::Child child_;
  std::mutex lock_;
  std::string said_;
  std::thread reader_;
};

std::string Field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

class OperatorTest : public ::testing::Test {
 protected:
  tu::Namespace ns;
  tu::Site site{"sqlite:later.db", "/dev/shm"};
  std::string Ctl(const std::vector<std::string>& args, int* rc = nullptr) {
    std::string out;
    int r = site.Ctl(args, &out);
    if (rc != nullptr) *rc = r;
    return out;
  }
};

// A database that is missing at the start and appears later: the service
// says why it waits, status and check say so too, and once the database is
// there the lines, the state and the metrics follow it.
TEST_F(OperatorTest, DatabaseMissingAtStartThenThere) {
  Service svc(site);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  std::string work = site.work;
  EXPECT_TRUE(svc.Says("brakmor: brakmor " BRAKMOR_VERSION " starting: pid " + std::to_string(svc.child().pid()) +
                       ", working directory " + work + ", buffer file " + site.root.path() +
                       "/srv/app/site/COMM/BUFF/RCVUPL.BUF, settings file " + site.root.path() +
                       "/files/velquaris.ini, namespace " + ns.path()))
      << svc.Said();
  EXPECT_TRUE(svc.Says("cannot connect to the database sqlite " + work + "/later.db: ")) << svc.Said();
  EXPECT_TRUE(svc.Says("'brakmorctl db init' creates the database")) << "with what to do: " << svc.Said();
  EXPECT_EQ(svc.Said().find("secret"), std::string::npos) << "never the password";

  int rc = 0;
  std::string put = Ctl({"put", "--quiet", "one", "two"});
  ASSERT_TRUE(tu::Eventually([&] { return Field(Ctl({"status", "--json"}), "pending") == "2"; }, 5000))
      << Ctl({"status", "--json"}) << " -- the records are counted while the database is away";
  std::string json = Ctl({"status", "--json"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Field(json, "connected"), "false") << json;
  EXPECT_NE(Field(json, "last_error").find("later.db"), std::string::npos) << json;
  EXPECT_EQ(Field(json, "pid"), std::to_string(svc.child().pid()));
  EXPECT_EQ(Field(json, "working_directory"), "\"" + work + "\"");
  std::string plain = Ctl({"status"});
  EXPECT_NE(plain.find("not connected to sqlite " + work + "/later.db since"), std::string::npos) << plain;
  EXPECT_NE(plain.find("pending:           2 records"), std::string::npos) << plain;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::string check = Ctl({"check", "--max-disconnected", "1"}, &rc);
  EXPECT_EQ(rc, 2) << check;
  EXPECT_EQ(check.rfind("BRAKMOR CRITICAL - not connected to the database", 0), 0u) << check;

  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  EXPECT_TRUE(svc.Says("connected to the database sqlite " + work + "/later.db (sqlite) again, after ")) << svc.Said();
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }));
  ASSERT_TRUE(tu::Eventually([&] { return Field(Ctl({"status", "--json"}), "transferred") == "2"; }, 5000));
  json = Ctl({"status", "--json"});
  EXPECT_EQ(Field(json, "connected"), "true") << json;
  EXPECT_EQ(Field(json, "pending"), "0") << json;
  check = Ctl({"check", "--max-disconnected", "1"}, &rc);
  EXPECT_EQ(rc, 0) << check;
  EXPECT_EQ(check.rfind("BRAKMOR OK - ", 0), 0u) << check;
  EXPECT_NE(check.find("| pending=0;1000;;0; age="), std::string::npos) << check;
  EXPECT_NE(check.find(" disconnected=0s;;1;0; refused=0c;;;0; quarantined=0c;;;0; set_aside=0;0;;0; transferred=2c;;;0;"),
            std::string::npos)
      << check;
  // The monitoring-plugin options: thresholds in range syntax, a time-out,
  // a version, more detail; a bad range is UNKNOWN.
  const struct {
    std::vector<std::string> args;
    int rc;
    std::string first;  // the first line starts so
    std::string more;   // and somewhere after it, this
  } kChecks[] = {
      {{"check", "-w", "~:-1"}, 1, "BRAKMOR WARNING - 0 records pending (warning: ~:-1) | pending=0;~:-1;;0;", ""},
      {{"check", "-w", "10", "-c", "@0:0"}, 2, "BRAKMOR CRITICAL - 0 records pending (critical: @0:0)", ""},
      {{"check", "--critical", "0:5", "-t", "5"}, 0, "BRAKMOR OK - running for", "pending=0;1000;0:5;0;"},
      {{"check", "-w", "abc"}, 3, "BRAKMOR UNKNOWN - ", ""},
      {{"check", "-w", "5:1"}, 3, "BRAKMOR UNKNOWN - ", ""},
      {{"check", "-V"}, 0, "brakmorctl check " BRAKMOR_VERSION, ""},
      {{"check", "-v"}, 0, "BRAKMOR OK - ", "\ndatabase: connected to sqlite "},
      {{"check", "-vv"}, 0, "BRAKMOR OK - ", "\nworking directory: " + work},
  };
  for (const auto& c : kChecks) {
    std::string said = Ctl(c.args, &rc);
    EXPECT_EQ(rc, c.rc) << c.args[1] << " " << said;
    EXPECT_EQ(said.rfind(c.first, 0), 0u) << c.args[1] << " " << said;
    EXPECT_NE(said.find(c.more), std::string::npos) << c.args[1] << " " << said;
  }
  std::string metrics = Ctl({"metrics"});
  EXPECT_NE(metrics.find("\nbrakmor_records_transferred_total{site=\"" + site.root.path().substr(site.root.path().rfind('/') + 1) + "\"} 2\n"),
            std::string::npos)
      << "labelled with the site's folder: " << metrics;
  EXPECT_EQ(Ctl({"count"}), "2\n") << "the metric is the table's";
  // The connection's trouble is in the message log too, once when it
  // starts (with the database's reason on the entry's line) and once when
  // it ends.
  std::string log = Ctl({"log"});
  EXPECT_NE(log.find("\tDb_Connect\tFehler bei der Verbindung zur Datenbank\t-1\tsqlcode "), std::string::npos) << log;
  EXPECT_NE(log.find("unable to open database file"), std::string::npos) << log;
  EXPECT_NE(log.find("\tDb_Connect\tFehler bei der Verbindung beendet\t0\tunreachable since "), std::string::npos)
      << log;

  // From another directory, the tool says where the service works.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"rows"}, {"log"}, {"put", "x"}}) {
    std::string out;
    args.insert(args.begin(), tu::Bin("brakmorctl"));
    EXPECT_EQ(tu::Run(args, &out, "/"), 1) << out;
    EXPECT_NE(out.find("; the service runs in " + work + ": brakmorctl --dir " + work + " " + args[1]),
              std::string::npos)
        << args[1] << ": " << out;
  }
  // A missing table is named with its remedy.
  std::string out;
  ASSERT_EQ(tu::Run({"/usr/bin/sqlite3", work + "/later.db", "ALTER TABLE Quz570Rcv RENAME TO away"}, &out), 0) << out;
  out = Ctl({"count"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("no such table: Quz570Rcv; create the tables with 'brakmorctl db init'"), std::string::npos) << out;

  Ctl({"stop"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(svc.Says("stopping: the stop event was reset")) << svc.Said();
  check = Ctl({"check"}, &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(check, "BRAKMOR CRITICAL - not running\n");
}

// A refused record and its quarantine are said, counted in the state, and
// the metrics read by a real parser of the exposition format.
TEST_F(OperatorTest, QuarantineIsSaidAndCountedAndMetricsParse) {
  site.WriteSettings("sqlite:brakmor.db");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  ASSERT_EQ(Db_Connect(), 0);
  tu::FindBackend("sqlite")->InstallRefusal();
  Sql_Disconnect();
  ASSERT_EQ(chdir("/"), 0);
  Service svc(site);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  Ctl({"put", "--quiet", "poison", "good"});
  EXPECT_TRUE(svc.Says("the record at byte 0 is refused for its content: sqlite: refused by the test")) << svc.Said();
  EXPECT_TRUE(svc.Says("was refused 3 times and moved to " + site.root.path() + "/srv/app/site/COMM/BUFF/RCVUPL.ERR"))
      << svc.Said();
  ASSERT_TRUE(tu::Eventually([&] { return Field(Ctl({"status", "--json"}), "quarantined") == "1"; }, 5000));
  std::string json = Ctl({"status", "--json"});
  EXPECT_EQ(Field(json, "refused"), "3") << json;
  EXPECT_EQ(Field(json, "transferred"), "1") << json;
  // Set aside, a record waits for an operator: the check says so.
  int checked = -1;
  std::string check = Ctl({"check"}, &checked);
  EXPECT_EQ(checked, 1) << check;
  EXPECT_EQ(check.rfind("BRAKMOR WARNING - 1 records set aside in the dead-letter file (brakmorctl quarantine list)", 0),
            0u)
      << check;
  EXPECT_NE(check.find(" set_aside=1;0;;0; "), std::string::npos) << check;

  tu::TempDir textfile;
  int rc = 0;
  Ctl({"metrics", "--textfile", textfile.path(), "--site", "north"}, &rc);
  ASSERT_EQ(rc, 0);
  std::string parsed;
  ASSERT_EQ(tu::Run({"/usr/bin/python3", "-c",
                     "import sys\n"
                     "from prometheus_client.parser import text_string_to_metric_families\n"
                     "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                     "  for s in f.samples: print(f.type, s.name, s.value, sorted(s.labels.items()))\n",
                     textfile / "brakmor-north.prom"},
                    &parsed),
            0)
      << parsed;
  for (const char* expected : {"gauge brakmor_build_info 1.0 [('site', 'north'), ('version', '" BRAKMOR_VERSION "')]",
                               "gauge brakmor_up 1.0 [('site', 'north')]", "gauge brakmor_db_connected 1.0",
                               "gauge brakmor_buffer_file_error 0.0", "gauge brakmor_records_pending",
                               "gauge brakmor_last_transfer_timestamp_seconds",
                               "counter brakmor_records_transferred_total 1.0",
                               "counter brakmor_records_refused_total 3.0",
                               "counter brakmor_records_quarantined_total 1.0", "counter brakmor_passes_total",
                               "gauge brakmor_last_pass_timestamp_seconds", "gauge brakmor_start_time_seconds"}) {
    EXPECT_NE(parsed.find(expected), std::string::npos) << expected << " in\n" << parsed;
  }
  // What the shipped dashboard and alert rules look at, these figures have.
  std::string monitoring = std::string(BRAKMOR_SOURCE_DIR) + "/packaging/monitoring/";
  std::string said;
  EXPECT_EQ(tu::Run({"/usr/bin/python3", std::string(BRAKMOR_SOURCE_DIR) + "/tests/check_monitoring.py",
                     textfile / "brakmor-north.prom", monitoring + "brakmor-dashboard.json",
                     monitoring + "brakmor-alerts.yml"},
                    &said),
            0)
      << said;
}

// Under a service manager: READY=1 once the start event is set, STATUS with
// the counters, WATCHDOG=1 while it polls, STOPPING=1 on the way out; lines
// carry their priority for the journal.
TEST_F(OperatorTest, ServiceManagerHearsReadinessStatusWatchdogAndStopping) {
  site.WriteSettings("sqlite:brakmor.db");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  tu::TempDir dir;
  std::string path = dir / "notify";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  struct timeval tv = {0, 200000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::set<std::string> heard;
  std::string statusLine;
  auto listen = [&](const std::string& want, int ms) {
    return tu::Eventually(
        [&] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(sock, buf, sizeof buf - 1, 0)) > 0) {
            buf[n] = '\0';
            std::string msg(buf);
            heard.insert(msg);
            if (msg.rfind("STATUS=", 0) == 0) statusLine = msg;
          }
          for (const std::string& h : heard) {
            if (h.find(want) != std::string::npos) return true;
          }
          return false;
        },
        ms);
  };
  {
    Service svc(site, {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=2000000", "JOURNAL_STREAM=8:12345"});
    EXPECT_TRUE(listen("READY=1", 10000));
    EXPECT_TRUE(listen("WATCHDOG=1", 5000));
    Ctl({"put", "--quiet", "a", "b"});
    EXPECT_TRUE(listen("2 transferred", 10000)) << statusLine;
    EXPECT_NE(statusLine.find("STATUS=connected; 2 transferred, 0 pending"), std::string::npos) << statusLine;
    EXPECT_TRUE(svc.Says("<6>brakmor: brakmor " BRAKMOR_VERSION " starting")) << svc.Said();
    Ctl({"stop"});
    EXPECT_TRUE(listen("STOPPING=1", 5000));
  }
  close(sock);
}

// A service that stops answering (here: stopped by SIGSTOP) shows as not
// responding, and the check is critical.
TEST_F(OperatorTest, StoppedServiceIsNotResponding) {
  site.WriteSettings("sqlite:brakmor.db");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  Service svc(site);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  ASSERT_TRUE(tu::Eventually([&] { return Field(Ctl({"status", "--json"}), "responding") == "true"; }));
  svc.child().Kill(SIGSTOP);
  int rc = 0;
  EXPECT_TRUE(tu::Eventually([&] { return Field(Ctl({"status", "--json"}), "responding") == "false"; }, 8000));
  std::string plain = Ctl({"status"}, &rc);
  EXPECT_EQ(rc, 0) << "running all the same; the service (" << (svc.child().Running() ? "alive" : "ended")
                   << ") said:\n" << svc.Said();
  EXPECT_NE(plain.find("running but not responding: no update for"), std::string::npos) << plain;
  std::string check = Ctl({"check"}, &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(check.rfind("BRAKMOR CRITICAL - not responding", 0), 0u) << check;
  svc.child().Kill(SIGCONT);
  EXPECT_TRUE(tu::Eventually([&] { return Field(Ctl({"status", "--json"}), "responding") == "true"; }, 5000));
  Ctl({"stop"});
}

// Records that cannot move are never healthy: a buffer file the service
// cannot open (immutable) is said once and named by status and check, and
// is said again once it opens; records that every insert refuses (a
// missing table) make check critical once max-age has passed.
TEST_F(OperatorTest, StuckRecordsAreNeverHealthy) {
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  ASSERT_EQ(site.Ctl({"put", "one"}), 0);
  std::string out;
  if (tu::Run({"/usr/bin/chattr", "+i", site.buffer}, &out) != 0) GTEST_SKIP() << "no immutable files here: " << out;
  Service svc(site);
  EXPECT_TRUE(svc.Says("cannot open the buffer file " + site.buffer)) << svc.Said();
  int rc = -1;
  std::string json;
  ASSERT_TRUE(tu::Eventually([&] {
    json = Ctl({"status", "--json"});
    return Field(json, "buffer_error") != "null";
  }, 5000)) << json;
  EXPECT_EQ(Field(json, "pending"), "null") << "not known while the file cannot be read: " << json;
  EXPECT_NE(Field(json, "buffer_error").find(site.buffer), std::string::npos) << json;
  std::string check = Ctl({"check"}, &rc);
  EXPECT_EQ(rc, 2) << check;
  EXPECT_EQ(check.rfind("BRAKMOR CRITICAL - cannot open the buffer file " + site.buffer, 0), 0u) << check;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(tu::Run({"/usr/bin/chattr", "-i", site.buffer}, &out), 0) << out;
  EXPECT_TRUE(svc.Says("can be opened again")) << svc.Said();
  EXPECT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 5000)) << "the record moved";
  size_t said = 0;
  for (size_t at = 0; (at = svc.Said().find("cannot open the buffer file", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << "once, not once a second: " << svc.Said();
  EXPECT_TRUE(tu::Eventually([&] {
    check = Ctl({"check"}, &rc);
    return rc == 0;
  }, 5000)) << check;

  // Every insert refused for the database's own reason.
  ASSERT_EQ(tu::Run({"/usr/bin/sqlite3", site.work + "/later.db", "ALTER TABLE Quz570Rcv RENAME TO away"}, &out), 0)
      << out;
  ASSERT_EQ(site.Ctl({"put", "two"}), 0);
  // Times are whole seconds and the state is published once a second: 4 s
  // after the put, the record has waited well over max-age.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  check = Ctl({"check", "--max-age", "1"}, &rc);
  EXPECT_EQ(rc, 2) << check;
  EXPECT_EQ(check.rfind("BRAKMOR CRITICAL - 1 records pending and none transferred for", 0), 0u) << check;
  Ctl({"stop"});
}

// The log verb on a site that has logged nothing yet, and as JSON; the
// service's own --help and --version.
TEST_F(OperatorTest, LogVerbAndServiceArguments) {
  int rc = -1;
  std::string out = Ctl({"log"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("no log yet: " + site.work + "/Msg/Brakmor.txt does not exist"), std::string::npos) << out;
  std::string entry =
      "\xFE\r\nSystem-Date: 11.12.26\r\nSystem-Time: 09:05:07\r\nMsgArt_____: SMSG CMSG \r\nMessage____: M\r\n"
      "Funktion___: F\r\nErrorCode__: -1\r\nsqlcode -19: \"quoted\"\r\n\r\n";
  tu::WriteFile(site.work + "/Msg/Brakmor.txt", entry);
  out = Ctl({"log", "--json"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "{\"time\":\"2026-12-11T09:05:07\",\"classes\":[\"SMSG\",\"CMSG\"],\"function\":\"F\",\"message\":\"M\","
            "\"error_code\":-1,\"extra\":\"sqlcode -19: \\\"quoted\\\"\"}\n");
  for (const char* arg : {"--help", "--version"}) {
    ASSERT_EQ(tu::Run({tu::Bin("brakmor"), arg}, &out, site.work), 0);
    EXPECT_NE(out.find(std::string(arg) == "--help" ? "usage: brakmor" : "brakmor " BRAKMOR_VERSION), std::string::npos) << out;
    EXPECT_EQ(site.Ctl({"status"}), 3) << "nothing was started";
  }
}

}  // namespace

namespace {

// Operators in the site's group, and root, reach a service whose namespace
// directory is the site's (named, shared with the group, mode 2770): status,
// check, metrics and stop; anybody else is refused with the reason.
TEST(GroupOperatorTest, OperatorsOfTheGroupAndRootReachTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  tu::Namespace own;
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  // Owned by the service's user, a system account (uid and group 990 here).
  tu::SharedNamespaceDir ns(990);
  ASSERT_TRUE(ns.ok());
  const std::string& shared = ns.path();
  std::vector<std::string> env{"BRAKMOR_NAMESPACE_DIR=" + shared, "BRAKMOR_FILE_MODE=0660"};
  tu::Child svc({tu::Bin("brakmor")}, site.work, env);
  std::string out;
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "wait-start", "--timeout", "20"}, &out, "", env), 0) << out;
  auto as = [&](const char* uid, const char* gid, std::vector<std::string> args, std::string* said) {
    args.insert(args.begin(), tu::Bin("brakmorctl"));
    return tu::RunAs(uid, gid, args, said, env);
  };
  EXPECT_EQ(as("65533", "990", {"status"}, &out), 0) << "a member of the group: " << out;
  EXPECT_NE(out.find("service:           running for"), std::string::npos) << out;
  EXPECT_EQ(as("65533", "990", {"check"}, &out), 0) << out;
  EXPECT_EQ(as("65533", "990", {"metrics"}, &out), 0) << out;
  EXPECT_NE(out.find("\"} 1\n", out.find("\nbrakmor_up{")), std::string::npos) << out;
  EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "status"}, &out, "/", env), 0) << "root: " << out;
  EXPECT_EQ(as("65533", "65533", {"status"}, &out), 1) << "not of the group: " << out;
  EXPECT_NE(out.find("cannot use the namespace directory: " + shared), std::string::npos) << out;
  EXPECT_EQ(as("65533", "990", {"stop", "--timeout", "10"}, &out), 0) << out;
  EXPECT_EQ(svc.Wait(), 0);
}

// Gives a site the package's folders (setgid 2770, the service's user and
// group 990), then writes its settings and makes its tables as root does.
void LayOutAsThePackage(tu::Site& site) {
  ASSERT_EQ(chmod(site.root.path().c_str(), 0755), 0);
  for (const char* dir : {"files", "srv", "srv/app", "srv/app/site", "srv/app/site/work", "srv/app/site/work/Msg",
                          "srv/app/site/COMM", "srv/app/site/COMM/BUFF"}) {
    std::string path = site.root / dir;
    ASSERT_EQ(chown(path.c_str(), 990, 990), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 02770), 0) << path;
  }
  ASSERT_EQ(unlink((site.root / "files/velquaris.ini").c_str()), 0);
  site.WriteSettings("sqlite:brakmor.db");  // by root, as the package's README has it
  std::string out;
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
}

// A site laid out as the package lays it out (folders setgid 2770 for the
// service's group, 990 here), the service run as its user: records that
// root and an operator put arrive, and every file made, by whomever, is
// the group's to read and write.  A private folder keeps its files private.
TEST(GroupOperatorTest, RecordsOfRootAndOperatorsArrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  tu::SharedNamespaceDir ns(990);
  ASSERT_TRUE(ns.ok());
  std::vector<std::string> env{"BRAKMOR_NAMESPACE_DIR=" + ns.path()};
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  LayOutAsThePackage(site);
  std::string ini = site.root / "files/velquaris.ini";
  std::string out;
  tu::Child svc({"/usr/bin/setpriv", "--reuid=990", "--regid=990", "--clear-groups", tu::Bin("brakmor")}, site.work,
                env);
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "wait-start", "--timeout", "20"}, &out, "", env), 0) << out;
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "--dir", site.work, "put", "from root"}, &out, "", env), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); })) << "root's record moved";
  ASSERT_EQ(tu::RunAs("65533", "990", {tu::Bin("brakmorctl"), "--dir", site.work, "put", "from an operator"}, &out, env),
            0)
      << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); })) << "the operator's record moved";
  ASSERT_EQ(site.Ctl({"rows"}, &out), 0);
  EXPECT_NE(out.find("from root"), std::string::npos) << out;
  EXPECT_NE(out.find("from an operator"), std::string::npos) << out;
  for (const std::string& file : {ini, site.work + "/brakmor.db", site.work + "/Msg/Brakmor.txt", ns.path() + "/brakmor.state"}) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) continue;  // a log only when something was logged
    EXPECT_EQ(st.st_mode & 0777, 0660u) << file;
    EXPECT_EQ(st.st_gid, 990u) << file;
  }
  EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "stop", "--timeout", "10"}, &out, "", env), 0) << out;
  EXPECT_EQ(svc.Wait(), 0);

  // A private folder: what root puts there is root's alone.
  tu::Site own("sqlite:brakmor.db", "/dev/shm");
  ASSERT_EQ(own.Ctl({"put", "mine"}), 0);
  struct stat st;
  ASSERT_EQ(stat(own.buffer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The installed service's place (/run/brakmor, 2770 for its user 990):
// root and an operator of the group find the service there without naming
// anything.  Only where no such place is there already.
TEST(GroupOperatorTest, ToolsFindTheInstalledServiceWithoutExports) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const std::string place = "/run/brakmor";
  // An empty one of root's (a tool run by root left it) is taken over.
  if (mkdir(place.c_str(), 0700) != 0 && (errno != EEXIST || rmdir(place.c_str()) != 0 || mkdir(place.c_str(), 0700) != 0)) {
    GTEST_SKIP() << place << " is in use (an installed service?)";
  }
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{place};
  ASSERT_EQ(chown(place.c_str(), 990, 990), 0);
  ASSERT_EQ(chmod(place.c_str(), 02770), 0);
  const char* named = getenv("BRAKMOR_NAMESPACE_DIR");
  std::string saved = named == nullptr ? "" : named;
  unsetenv("BRAKMOR_NAMESPACE_DIR");
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  LayOutAsThePackage(site);
  tu::Child svc({"/usr/bin/setpriv", "--reuid=990", "--regid=990", "--clear-groups", tu::Bin("brakmor")}, site.work);
  std::string out;
  EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "wait-start", "--timeout", "20"}, &out), 0) << "root: " << out;
  EXPECT_TRUE(tu::Eventually([&] { return tu::Run({tu::Bin("brakmorctl"), "check"}, &out) == 0; }, 5000)) << out;
  EXPECT_EQ(tu::RunAs("65533", "990", {tu::Bin("brakmorctl"), "status"}, &out), 0) << "an operator: " << out;
  EXPECT_NE(out.find("namespace:         " + place), std::string::npos) << out;
  EXPECT_EQ(tu::RunAs("65533", "990", {tu::Bin("brakmorctl"), "stop", "--timeout", "10"}, &out), 0) << out;
  EXPECT_EQ(svc.Wait(), 0);
  if (!saved.empty()) setenv("BRAKMOR_NAMESPACE_DIR", saved.c_str(), 1);
}

// metrics --every keeps a node exporter's file fresh until it is stopped,
// one file per site; --every without --textfile is a usage error.
TEST_F(OperatorTest, MetricsEveryKeepsTheTextfileFresh) {
  tu::TempDir dir;
  tu::Child writer({tu::Bin("brakmorctl"), "--dir", site.work, "metrics", "--textfile", dir.path(), "--every", "0.2"});
  std::string file = dir / ("brakmor-" + site.root.path().substr(site.root.path().rfind('/') + 1) + ".prom");
  ASSERT_TRUE(tu::Eventually([&] { return tu::Exists(file); }, 5000)) << file;
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_TRUE(tu::Eventually([&] { return tu::Exists(file); }, 5000)) << "written again";
  writer.Kill(SIGTERM);
  EXPECT_EQ(writer.Wait(3000), 0) << "a stop ends it cleanly";
  int rc = -1;
  Ctl({"metrics", "--every", "5"}, &rc);
  EXPECT_EQ(rc, 2);
}

// Whether the service runs cannot be told (a process stopped while it held
// the namespace lock): check is UNKNOWN and status says so, neither says
// "not running".
TEST_F(OperatorTest, CannotTellIsNotNotRunning) {
  tu::LockHolder holder(ns.path() + "/.lock", true);
  ASSERT_TRUE(holder.ok());
  int rc = -1;
  std::string check = Ctl({"check"}, &rc);
  EXPECT_EQ(rc, 3) << check;
  EXPECT_EQ(check.rfind("BRAKMOR UNKNOWN - cannot tell whether the service runs", 0), 0u) << check;
  check = Ctl({"check", "-t", "1"}, &rc);
  EXPECT_EQ(rc, 3) << check;
  EXPECT_EQ(check, "BRAKMOR UNKNOWN - no answer within 1 s\n") << "the monitor's own bound";
  std::string status = Ctl({"status"}, &rc);
  EXPECT_EQ(rc, 1) << status;
  EXPECT_NE(status.find("cannot tell whether it runs"), std::string::npos) << status;
  EXPECT_EQ(status.find("not running"), std::string::npos) << status;
}

}  // namespace
