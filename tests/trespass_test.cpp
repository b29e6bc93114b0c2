// Odd files where the system expects its own, and other local users who
// plant links or make directories first: nothing hangs, nothing follows a
// link, nobody steers root's tool.  The real service and tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/dbsite.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where an odd file is put, relative to a site (ns: the namespace directory).
struct OddPlace {
  const char* name;
  std::string (*path)(const tu::Site& site, const std::string& ns);
};
enum class Odd { Fifo, LinkToDevZero, Directory };
struct OddCase {
  OddPlace place;
  Odd odd;
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.place.name << "/" << static_cast<int>(c.odd); }

void MakeOdd(Odd odd, const std::string& path) {
  unlink(path.c_str());
  switch (odd) {
    case Odd::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
    case Odd::LinkToDevZero: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path; break;
    case Odd::Directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; break;
  }
}

class OddFileTest : public ::testing::TestWithParam<OddCase> {};

// The service runs with a record to move and the odd file in place; every
// verb answers, and a stop comes through within a few seconds.
TEST_P(OddFileTest, NothingHangs) {
  tu::Namespace ns;
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  ASSERT_EQ(site.Ctl({"put", "one"}), 0);
  std::string path = GetParam().place.path(site, ns.path());
  MakeOdd(GetParam().odd, path);
  tu::Child svc({tu::Bin("brakmor")}, site.work);
  ASSERT_EQ(site.Ctl({"wait-start", "--timeout", "10"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a pass or two
  for (std::vector<std::string> verb : std::vector<std::vector<std::string>>{
           {"status"}, {"check"}, {"metrics"}, {"log"}, {"quarantine", "list"}, {"quarantine", "drop", "--all"}}) {
    std::string out;
    auto t0 = Clock::now();
    int rc = site.Ctl(verb, &out);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8)) << verb[0] << " answers: " << out;
    EXPECT_NE(rc, -1) << verb[0] << " did not end";
    EXPECT_LT(out.size(), 100000u) << verb[0] << " read without end";
  }
  auto t0 = Clock::now();
  std::string out;
  EXPECT_EQ(site.Ctl({"stop", "--timeout", "10"}, &out), 0) << out;
  EXPECT_EQ(svc.Wait(5000), 0) << "the service ends";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

const OddPlace kPlaces[] = {
    {"state", [](const tu::Site&, const std::string& ns) { return ns + "/brakmor.state"; }},
    {"log", [](const tu::Site& s, const std::string&) { return s.work + "/Msg/Brakmor.txt"; }},
    {"deadletter", [](const tu::Site& s, const std::string&) { return s.root / "srv/app/site/COMM/BUFF/RCVUPL.ERR"; }},
    {"settings", [](const tu::Site& s, const std::string&) { return s.root / "files/velquaris.ini"; }},
};

std::vector<OddCase> AllOddCases() {
  std::vector<OddCase> cases;
  for (const OddPlace& p : kPlaces) {
    for (Odd o : {Odd::Fifo, Odd::LinkToDevZero, Odd::Directory}) cases.push_back(OddCase{p, o});
  }
  return cases;
}

std::string OddCaseName(const ::testing::TestParamInfo<OddCase>& info) {
  static const char* kinds[] = {"Fifo", "LinkToDevZero", "Directory"};
  return std::string(info.param.place.name) + "_" + kinds[static_cast<int>(info.param.odd)];
}

INSTANTIATE_TEST_SUITE_P(Places, OddFileTest, ::testing::ValuesIn(AllOddCases()), OddCaseName);

// ---- Other users (as root) ----

class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  }
};

// A link that another user planted at the textfile's temporary name: root's
// metrics neither follow it nor truncate its target, and the .prom file is
// 0644 whatever the umask.
TEST_F(OtherUserTest, TextfileDirectoryLinkIsNotFollowed) {
  tu::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  tu::TempDir secret;
  std::string victim = secret / "root-only";
  tu::WriteFile(victim, "root's own\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string out;
  for (const char* name : {"brakmor-x.prom", "brakmor-x.prom.new", "brakmor-x.prom.tmp"}) {
    ASSERT_EQ(tu::RunAs("65533", "65533", {"/bin/ln", "-s", victim, dir / name}, &out, {}), 0) << out;
  }
  tu::Namespace ns;
  ASSERT_EQ(tu::Run({"/bin/sh", "-c", "umask 000; exec \"$0\" metrics --site x --textfile \"$1\"", tu::Bin("brakmorctl"),
                     dir.path()},
                    &out),
            0)
      << out;
  EXPECT_EQ(tu::ReadFile(victim), "root's own\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "brakmor-x.prom").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(tu::ReadFile(dir / "brakmor-x.prom").find("brakmor_up{site=\"x\"} 0"), std::string::npos);
}

// A shared namespace (2770, the service's system account 990): a member's
// link or file in place of the state is not believed by root's status; a
// directory at the state's temporary name does not stop the state; root's
// first touch leaves what it made open to the group.
TEST_F(OtherUserTest, SharedNamespaceCannotBeSteered) {
  tu::SharedNamespaceDir ns(990);
  ASSERT_TRUE(ns.ok());
  const std::string& shared = ns.path();
  std::vector<std::string> env{"BRAKMOR_NAMESPACE_DIR=" + shared};
  std::string out;
  // Root first, on an empty namespace: the lock it makes is the group's too.
  EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "status"}, &out, "/", env), 3) << out;
  struct stat st;
  ASSERT_EQ(stat((shared + "/.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 990u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(tu::RunAs("65533", "990", {tu::Bin("brakmorctl"), "status"}, &out, env), 3)
      << "a member still gets in after root: " << out;

  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  // A member's directories at every name the state could be written aside under.
  ASSERT_EQ(tu::RunAs("65533", "990", {"/bin/mkdir", shared + "/brakmor.state.new"}, &out, {}), 0) << out;
  std::vector<std::string> svcEnv = env;
  svcEnv.push_back("BRAKMOR_FILE_MODE=0660");
  tu::Child svc({tu::Bin("brakmor")}, site.work, svcEnv);
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "wait-start", "--timeout", "20"}, &out, "", env), 0) << out;
  ASSERT_TRUE(tu::Eventually([&] { return tu::Exists(shared + "/brakmor.state"); }, 5000))
      << "the state is published all the same";
  EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "status"}, &out, "/", env), 0) << out;

  // The service halted, so it does not write the state over: a member's
  // link to a root-only file, then a member's own file, in its place.
  svc.Kill(SIGSTOP);
  tu::TempDir secret;
  std::string victim = secret / "root-only";
  tu::WriteFile(victim, "last_error=ROOT SECRET\npending=424242\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(tu::RunAs("65533", "990", {"/bin/ln", "-sf", victim, shared + "/brakmor.state"}, &out, {}), 0) << out;
  tu::Run({tu::Bin("brakmorctl"), "status"}, &out, "/", env);
  EXPECT_EQ(out.find("ROOT SECRET"), std::string::npos) << out;
  EXPECT_NE(out.find("is refused"), std::string::npos) << out;
  ASSERT_EQ(tu::RunAs("65533", "990", {"/bin/rm", "-f", shared + "/brakmor.state"}, &out, {}), 0) << out;
  ASSERT_EQ(tu::RunAs("65533", "990", {"/bin/sh", "-c", "printf 'pending=424242\\nconnected=1\\n' > \"$0\"",
                                   shared + "/brakmor.state"},
                  &out, {}),
            0)
      << out;
  tu::Run({tu::Bin("brakmorctl"), "status"}, &out, "/", env);
  EXPECT_EQ(out.find("424242"), std::string::npos) << "a member's own state is not believed: " << out;
  svc.Kill(SIGCONT);
  EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "stop", "--timeout", "10"}, &out, "/", env), 0) << out;
  EXPECT_EQ(svc.Wait(), 0);
}

// A named namespace that another ordinary user made first (theirs, 0700):
// root's service does not start in it, and says why.
TEST_F(OtherUserTest, NamespaceMadeFirstByAnotherUserIsRefused) {
  tu::TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 01777), 0);
  std::string theirs = base / "ns";
  std::string out;
  ASSERT_EQ(tu::RunAs("65533", "65533", {"/bin/mkdir", "-m", "0700", theirs}, &out, {}), 0) << out;
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  tu::Child svc({tu::Bin("brakmor")}, site.work, {"BRAKMOR_NAMESPACE_DIR=" + theirs});
  EXPECT_EQ(svc.Wait(10000), 1) << "not started";
  std::string said, line;
  while (svc.ReadLine(&line, 1000)) said += line + "\n";
  EXPECT_NE(said.find("owned by another user (uid 65533)"), std::string::npos) << said;
  EXPECT_NE(said.find("not started"), std::string::npos) << said;
  EXPECT_FALSE(tu::Exists(theirs + "/obj.BRAKMOR_MTX")) << "nothing made in it";
}

}  // namespace
