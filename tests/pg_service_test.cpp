// The service against a real PostgreSQL server: end to end, across a server
// restart, and several sites on one server; each through libpq and through
// the ODBC driver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/dbbackends.h"
#include "tests/dbsite.h"
#include "tests/pg_proxy.h"

namespace {

// Rows of Quz570Rcv, read with libpq directly (the service's side is what is tested).
std::multiset<std::string> Texts(const std::string& uri) {
  std::multiset<std::string> out;
  // The LATIN1 client encoding asks the server for a single-byte encoding, so the record of raw
  // bytes 1 to 255 comes back byte for byte and can be compared with what was put.
  PGconn* c = PQconnectdb((uri + "?user=postgres&client_encoding=LATIN1").c_str());
  // When the connection fails the result stays empty, so the callers' comparisons report every
  // record missing instead of reading a result that is not there.
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "select RcvDta from Quz570Rcv");
    for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// Builds n lines, prefix0 to prefix(n-1), each ending in a newline, as input for put, and adds
// each text to *sent; Lines("pg", 3, &s) gives "pg0\npg1\npg2\n".
std::string Lines(const std::string& prefix, int n, std::set<std::string>* sent) {
  std::string input;
  for (int i = 0; i < n; ++i) {
    std::string t = prefix + std::to_string(i);
    input += t + "\n";
    sent->insert(t);
  }
  return input;
}

// The parameter names the route to the server: "libpq" or "odbc".
class PgServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The dummy address only probes whether this build can make an ODBC source at all; an empty
    // answer skips the odbc instance of each test in this suite.
    if (GetParam() == "odbc" && tu::OdbcSourceForPg("postgresql://127.0.0.1:1/none").empty()) {
      GTEST_SKIP() << "this build has no ODBC";
    }
  }
  // The service name a site uses for the database of `uri`.
  std::string Service(const std::string& uri) { return GetParam() == "odbc" ? tu::OdbcSourceForPg(uri) : uri; }
  tu::Namespace ns;
  const tu::Backend* pg = tu::FindBackend("postgresql");
  // Launches the service in the site's work directory, then blocks on wait-start with the same
  // environment for up to 20 s, so records are put only once it is ready; a failed wait is
  // reported, but the child is still returned.
  std::unique_ptr<tu::Child> Start(tu::Site& site, const std::vector<std::string>& env = {}) {
    auto c = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site.work, env);
    std::string out;
    std::vector<std::string> argv{tu::Bin("brakmorctl"), "--dir", site.work, "wait-start", "--timeout", "20"};
    EXPECT_EQ(tu::Run(argv, &out, "", env), 0) << out;
    return c;
  }
};

TEST_P(PgServiceTest, RecordsArriveWithEveryByteAndTheFileIsDeleted) {
  ASSERT_NE(pg, nullptr);
  std::string uri = pg->NewDatabase();
  tu::Site site(Service(uri));
  std::string out;
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
  auto svc = Start(site);
  std::string bytes;
  // Byte values 1 to 255 except newline and carriage return, which would split the record for put;
  // zero is never included since b starts at 1.
  for (int b = 1; b < 256; ++b) {
    if (b != '\n' && b != '\r') bytes += static_cast<char>(b);
  }
  std::set<std::string> sent{bytes};
  // One record of raw bytes, then pg0 to pg199: 201 records, the count expected below.
  ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, bytes + "\n" + Lines("pg", 200, &sent)), 0) << out;
  // The buffer file vanishing is the sign that each pending record was delivered.
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 30000));
  std::multiset<std::string> got = Texts(uri);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  EXPECT_EQ(got.size(), sent.size());
  ASSERT_EQ(site.Ctl({"count"}, &out), 0);
  EXPECT_EQ(out, "201\n");
  ASSERT_EQ(site.Ctl({"rows"}, &out), 0);
  EXPECT_NE(out.find("\tpg199\tRcvUsr\n"), std::string::npos) << out;
  // Rows are tab-separated; with the bytes record at RcvLfn 1 and pg0 at 2, pg5 has RcvLfn 7.
  size_t at = out.find("\t7\tpg5\t");  // the bytes record is 1, pg0 is 2, ...
  ASSERT_NE(at, std::string::npos) << out;
  // The 14 characters just before that tab are taken as the row's RcvMdt, which this relies on
  // being 14 characters wide.
  std::string mdt = out.substr(at - 14, 14);
  std::string lfn = "7";
  ASSERT_EQ(site.Ctl({"delete", "--mdt", mdt, "--lfn", lfn}, &out), 0) << out;
  ASSERT_EQ(site.Ctl({"count"}, &out), 0);
  // Only fewer than 201 rows is required, not exactly 200.
  EXPECT_LT(std::stoi(out), 201) << "delete by (RcvMdt, RcvLfn) on PostgreSQL";
  site.Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

TEST_P(PgServiceTest, ServerStoppedAndStartedAgainLosesNothing) {
  // A server of this test's own: stopping the shared one would disturb the others.
  tu::PgServer server;
  ASSERT_TRUE(server.ok());
  std::string admin = server.Uri();
  std::string out;
  tu::Site site(Service(admin));
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
  auto svc = Start(site);
  std::set<std::string> sent;
  ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, Lines("before", 50, &sent)), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 30000));
  // Stopped only after the first 50 have drained, so the during records can do nothing but wait in
  // the buffer.
  ASSERT_TRUE(server.Stop());
  ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, Lines("during", 50, &sent)), 0) << out;
  // After 2.5 s of the server being down, the buffer must still exist and the service must not
  // have exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(tu::Exists(site.buffer)) << "the records wait while the server is down";
  EXPECT_TRUE(svc->Running());
  ASSERT_TRUE(server.Resume());
  ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, Lines("after", 50, &sent)), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 30000)) << "the service reconnected";
  std::multiset<std::string> got = Texts(admin);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent) << "nothing lost";
  EXPECT_EQ(got.size(), sent.size()) << "nothing twice";
  site.Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

TEST_P(PgServiceTest, TwoSitesOnOneServer) {
  ASSERT_NE(pg, nullptr);
  std::string db = pg->NewDatabase();
  tu::Site a(Service(db));
  tu::Site b(Service(db));
  std::string out;
  ASSERT_EQ(a.Ctl({"db", "init"}, &out), 0) << out;
  tu::TempDir nsA;
  tu::TempDir nsB;
  // Separate namespace directories let two service instances run side by side; the same
  // environment must go with every later command for that site.
  std::vector<std::string> envA{"BRAKMOR_NAMESPACE_DIR=" + nsA.path() + "/ns"};
  std::vector<std::string> envB{"BRAKMOR_NAMESPACE_DIR=" + nsB.path() + "/ns"};
  auto svcA = Start(a, envA);
  auto svcB = Start(b, envB);
  EXPECT_TRUE(svcA->Running());
  EXPECT_TRUE(svcB->Running()) << "each site has its own instance";
  std::set<std::string> sent;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(a.Ctl({"put", "--quiet"}, &out, Lines("a" + std::to_string(round) + "_", 40, &sent)), 0);
    ASSERT_EQ(b.Ctl({"put", "--quiet"}, &out, Lines("b" + std::to_string(round) + "_", 40, &sent)), 0);
  }
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(a.buffer) && !tu::Exists(b.buffer); }, 30000));
  std::multiset<std::string> got = Texts(db);
  // 5 rounds × 2 sites × 40 lines = 400 rows.
  EXPECT_EQ(got.size(), 400u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  // Each site has an identity of its own, and both deliver exactly once
  // through the one progress table without their rows ever meeting.
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    tu::Site* site = i == 0 ? &a : &b;
    std::vector<std::string> status{tu::Bin("brakmorctl"), "--dir", site->work, "status", "--json"};
    tu::Run(status, &out, "", i == 0 ? envA : envB);
    EXPECT_NE(out.find("\"delivery\":\"exactly once\""), std::string::npos) << out;
    size_t at = out.find("\"site_id\":\"");
    ASSERT_NE(at, std::string::npos) << out;
    // 11 is the length of the "site_id":" key with its quotes; the id is taken as 32 characters
    // and must match the first 32 of the site's brakmor.site file.
    ids[i] = out.substr(at + 11, 32);
    EXPECT_EQ(ids[i], tu::ReadFile(site->work + "/brakmor.site").substr(0, 32));
  }
  EXPECT_NE(ids[0], ids[1]);
  for (auto* site : {&a, &b}) {
    std::vector<std::string> stop{tu::Bin("brakmorctl"), "--dir", site->work, "stop"};
    tu::Run(stop, &out, "", site == &a ? envA : envB);
  }
  EXPECT_EQ(svcA->Wait(), 0);
  EXPECT_EQ(svcB->Wait(), 0);
}

// The server commits and the connection is cut before its answer comes:
// the service cannot know, connects again, reads its progress rows and marks
// those records instead of inserting them again.
TEST(PgCutTest, CommitsWhoseAnswerIsCutAreNotInsertedTwice) {
  tu::Namespace ns;
  tu::PgServer server;
  ASSERT_TRUE(server.ok());
  std::string direct = server.Uri();
  size_t colon = direct.rfind(':');
  int serverPort = std::stoi(direct.substr(colon + 1));
  tu::PgProxy proxy(serverPort);
  ASSERT_NE(proxy.port(), 0);
  std::string viaProxy = direct.substr(0, colon + 1) + std::to_string(proxy.port()) + "/postgres";
  tu::Site site(viaProxy);
  std::string out;
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
  // Started with no extra environment; wait-start is then run the same way.
  auto svc = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site.work);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  std::set<std::string> sent;
  // Armed before any put: the first five server answers carrying a COMMIT or INSERT 0 1 tag close
  // the connection instead of reaching the service, after the row is already committed.
  proxy.Arm(5);
  // Ten rounds of ten lines, 300 ms apart, so records are put in several batches rather than one.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, Lines("cut" + std::to_string(round) + "_", 10, &sent)), 0) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 60000)) << "the service connected again";
  // Exactly 5, since the proxy cuts only while armed and each cut uses one arming.
  EXPECT_EQ(proxy.cuts(), 5) << "each cut fell after a commit";
  std::multiset<std::string> got = Texts(direct);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent) << "nothing lost";
  EXPECT_EQ(got.size(), sent.size()) << "nothing twice";
  site.Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

// Each PgServiceTest runs once per route, with the route as the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Routes, PgServiceTest, ::testing::Values("libpq", "odbc"),
                         [](const auto& info) { return info.param; });

}  // namespace
