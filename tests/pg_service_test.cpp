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

namespace {

// Rows of Quz570Rcv, read with libpq directly (the service's side is what is tested).
std::multiset<std::string> Texts(const std::string& uri) {
  std::multiset<std::string> out;
  PGconn* c = PQconnectdb((uri + "?user=postgres&client_encoding=LATIN1").c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "select RcvDta from Quz570Rcv");
    for (int i = 0; i < PQntuples(r); ++i) out.insert(PQgetvalue(r, i, 0));
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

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
    if (GetParam() == "odbc" && tu::OdbcSourceForPg("postgresql://127.0.0.1:1/none").empty()) {
      GTEST_SKIP() << "this build has no ODBC";
    }
  }
  // The service name a site uses for the database of `uri`.
  std::string Service(const std::string& uri) { return GetParam() == "odbc" ? tu::OdbcSourceForPg(uri) : uri; }
  tu::Namespace ns;
  const tu::Backend* pg = tu::FindBackend("postgresql");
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
  for (int b = 1; b < 256; ++b) {
    if (b != '\n' && b != '\r') bytes += static_cast<char>(b);
  }
  std::set<std::string> sent{bytes};
  ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, bytes + "\n" + Lines("pg", 200, &sent)), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 30000));
  std::multiset<std::string> got = Texts(uri);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  EXPECT_EQ(got.size(), sent.size());
  ASSERT_EQ(site.Ctl({"count"}, &out), 0);
  EXPECT_EQ(out, "201\n");
  ASSERT_EQ(site.Ctl({"rows"}, &out), 0);
  EXPECT_NE(out.find("\tpg199\tRcvUsr\n"), std::string::npos) << out;
  size_t at = out.find("\t7\tpg5\t");  // the bytes record is 1, pg0 is 2, ...
  ASSERT_NE(at, std::string::npos) << out;
  std::string mdt = out.substr(at - 14, 14);
  std::string lfn = "7";
  ASSERT_EQ(site.Ctl({"delete", "--mdt", mdt, "--lfn", lfn}, &out), 0) << out;
  ASSERT_EQ(site.Ctl({"count"}, &out), 0);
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
  ASSERT_TRUE(server.Stop());
  ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, Lines("during", 50, &sent)), 0) << out;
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

// A TCP proxy on loopback between the service and its server.  While armed
// it cuts a connection at the server's answer to a COMMIT (or to an insert
// in autocommit): the row is committed, and the service never hears so.
class CuttingProxy {
 public:
  explicit CuttingProxy(int serverPort) : serverPort_(serverPort) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) {
      close(p.first);
      close(p.second);
    }
    close(listen_);
  }
  int port() const { return port_; }
  void Arm(int cuts) { armed_ = cuts; }
  int cuts() const { return cuts_; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      // The pairs polled; one accepted now is polled from the next round.
      size_t polled = pairs_.size();
      if (fds[0].revents & POLLIN) Accept();
      std::vector<size_t> dead;
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& f = fds[1 + 2 * i + static_cast<size_t>(side)];
          if (f.revents == 0) continue;
          if (!Forward(f.fd, side == 0 ? pairs_[i].second : pairs_[i].first, side == 1)) {
            dead.push_back(i);
            break;
          }
        }
      }
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        close(pairs_[*it].first);
        close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<long>(*it));
      }
    }
  }
  void Accept() {
    int c = accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs_.push_back({c, s});
  }
  // False when the pair is to go: an end closed, or a cut.
  bool Forward(int from, int to, bool fromServer) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    // The answer to a COMMIT, or to an insert that commits on its own
    // (autocommit): CommandComplete tags, with their zero bytes.
    static const char kCommit[] = "COMMIT";
    static const char kInsert[] = "INSERT 0 1";
    bool committed = memmem(buf, static_cast<size_t>(n), kCommit, sizeof kCommit) != nullptr ||
                     memmem(buf, static_cast<size_t>(n), kInsert, sizeof kInsert) != nullptr;
    if (fromServer && armed_ > 0 && committed) {
      --armed_;
      ++cuts_;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> armed_{0};
  std::atomic<int> cuts_{0};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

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
  CuttingProxy proxy(serverPort);
  ASSERT_NE(proxy.port(), 0);
  std::string viaProxy = direct.substr(0, colon + 1) + std::to_string(proxy.port()) + "/postgres";
  tu::Site site(viaProxy);
  std::string out;
  ASSERT_EQ(site.Ctl({"db", "init"}, &out), 0) << out;
  auto svc = std::make_unique<tu::Child>(std::vector<std::string>{tu::Bin("brakmor")}, site.work);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "20"}), 0);
  std::set<std::string> sent;
  proxy.Arm(5);
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(site.Ctl({"put", "--quiet"}, &out, Lines("cut" + std::to_string(round) + "_", 10, &sent)), 0) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 60000)) << "the service connected again";
  EXPECT_EQ(proxy.cuts(), 5) << "each cut fell after a commit";
  std::multiset<std::string> got = Texts(direct);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent) << "nothing lost";
  EXPECT_EQ(got.size(), sent.size()) << "nothing twice";
  site.Ctl({"stop"});
  EXPECT_EQ(svc->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, PgServiceTest, ::testing::Values("libpq", "odbc"),
                         [](const auto& info) { return info.param; });

}  // namespace
