// brakmorctl's controller verbs and the reference writer, as processes.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "platform/win.h"
#include "buffile/buffile.h"
#include "tests/records.h"
#include "tests/testutil.h"

namespace {

// Each test gets its own namespace and temporary directory, with COMM/BUFF and work made before it
// runs. Ctl points brakmorctl at work with --dir, yet the put tests find the buffer at
// COMM/BUFF/RCVUPL.BUF under the same directory. So bufPath is where put writes when given that
// --dir.
class CtlTest : public ::testing::Test {
 protected:
  tu::Namespace ns;
  tu::TempDir dir;
  std::string bufPath() { return dir / "COMM/BUFF/RCVUPL.BUF"; }
  void SetUp() override { tu::MakeDirs(dir / "COMM/BUFF"); tu::MakeDirs(dir / "work"); }
  // Builds the argument list as binary, "--dir <temp>/work", then the test's own arguments. It
  // feeds `input` on standard input and returns the exit code. The output goes to `out`, or to a
  // string that is thrown away when `out` is null.
  int Ctl(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& input = "") {
    std::vector<std::string> argv{tu::Bin("brakmorctl"), "--dir", dir / "work"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    return tu::Run(argv, out != nullptr ? out : &ignored, "", {}, input);
  }
};

using tu::PutRecord;

TEST_F(CtlTest, StatusStopAndWaitStartAgainstAStandIn) {
  std::string out;
  EXPECT_EQ(Ctl({"status"}, &out), 3) << out;
  EXPECT_NE(out.find("not running"), std::string::npos);
  EXPECT_EQ(Ctl({"stop"}, &out), 0) << "nothing to stop is stopped: " << out;
  EXPECT_NE(out.find("not running; nothing to stop"), std::string::npos) << out;
  tu::Child standIn({tu::Bin("plat_holder"), "stand-in"});
  EXPECT_EQ(Ctl({"wait-start", "--timeout", "10"}, &out), 0) << out;
  EXPECT_EQ(Ctl({"status"}, &out), 0) << out;
  EXPECT_NE(out.find("StartBrakmorEvent: signalled"), std::string::npos) << out;
  EXPECT_NE(out.find("StopBrakmorEvent:  signalled"), std::string::npos) << out;
  EXPECT_EQ(Ctl({"stop", "--timeout", "10"}, &out), 0) << out;
  EXPECT_EQ(standIn.Wait(), 0);
  EXPECT_EQ(Ctl({"status"}, &out), 3) << out;
}

TEST_F(CtlTest, StopTimesOutWhenTheServiceDoesNotEnd) {
  // Holding BRAKMOR_MTX makes the service look as if it runs, but nothing answers the stop event.
  // So stop and wait-start each run out their fractional timeout and exit 1.
  tu::Child holder({tu::Bin("plat_holder"), "mutex", "BRAKMOR_MTX"});  // runs, never polls
  std::string line;
  // Waits for the holder's first line, so the mutex is taken before stop is tried; without it stop
  // could find no service and exit 0.
  ASSERT_TRUE(holder.ReadLine(&line));
  std::string out;
  EXPECT_EQ(Ctl({"stop", "--timeout", "0.3"}, &out), 1) << out;
  EXPECT_EQ(Ctl({"wait-start", "--timeout", "0.2"}, &out), 1) << out;
  // A timeout that is no number is a usage error, exit 2, and not a timeout.
  EXPECT_EQ(Ctl({"stop", "--timeout", "soon"}, &out), 2) << out;
}

TEST_F(CtlTest, PutWritesPendingRecordsFromArgumentsAndStandardInput) {
  std::string out;
  // An empty text and a 512-byte text each become a record; 512 is the most put takes, since the
  // next test refuses 513.
  ASSERT_EQ(Ctl({"put", "hello", "", std::string(512, 'x')}, &out), 0) << out;
  // Standard input is cut at line ends: "\r\n" and "\n" both end a line, and the last line counts
  // without one.
  ASSERT_EQ(Ctl({"put"}, &out, "line one\r\nline two\nlast"), 0) << out;
  // Records appear in call order, the arguments' call first, each text through PutRecord.
  std::string want = PutRecord("hello") + PutRecord("") + PutRecord(std::string(512, 'x')) + PutRecord("line one") +
                     PutRecord("line two") + PutRecord("last");
  EXPECT_EQ(tu::ReadFile(bufPath()), want);
}

TEST_F(CtlTest, PutRefusesATooLongTextAndWritesNothing) {
  std::string out;
  // One text over the limit refuses the whole call, so "ok" is not written either and the buffer
  // file is never created.
  EXPECT_EQ(Ctl({"put", "ok", std::string(513, 'y')}, &out), 1);
  EXPECT_NE(out.find("513 bytes"), std::string::npos) << out;
  EXPECT_FALSE(tu::Exists(bufPath()));
  // A --file whose directory does not exist is refused with exit 1.
  EXPECT_EQ(Ctl({"put", "--file", dir / "nowhere/x.buf", "a"}, &out), 1);
  EXPECT_NE(out.find("does not exist"), std::string::npos) << out;
}

TEST_F(CtlTest, PutFillsUpAShortLastRecordFirst) {
  // A 4-byte stub shorter than one record.
  tu::WriteFile(bufPath(), std::string("*abc", 4));
  std::string out;
  ASSERT_EQ(Ctl({"put", "next"}, &out), 0) << out;
  std::string first(BUF_RECORD_SIZE, '\0');
  memcpy(&first[0], "*abc", 4);
  // put first pads the stub with zero bytes up to BUF_RECORD_SIZE, then appends "next", so the
  // file stays a whole number of records.
  EXPECT_EQ(tu::ReadFile(bufPath()), first + PutRecord("next"));
}

TEST_F(CtlTest, PutWaitsWhileTheFileIsHeldExclusively) {
  tu::WriteFile(bufPath(), "");
  // The holder prints a line beginning "ok" once it holds the file; closing its standard input
  // makes it let go.
  tu::Child holder({tu::Bin("plat_holder"), "file", bufPath(), "rw", "0", "3"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line.substr(0, 2), "ok");
  tu::Child put({tu::Bin("brakmorctl"), "--dir", dir / "work", "put", "waited"});
  // 300 ms later put must still be running, and the file still empty: it waits rather than failing
  // or writing around the hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(put.Running()) << "put must wait while the file is held";
  EXPECT_EQ(tu::ReadFile(bufPath()), "");
  // Releasing the hold lets the waiting put finish with exit 0 and its one record.
  holder.CloseInput();
  EXPECT_EQ(put.Wait(), 0);
  EXPECT_EQ(tu::ReadFile(bufPath()), PutRecord("waited"));
  std::string out;
  tu::Child holder2({tu::Bin("plat_holder"), "file", bufPath(), "rw", "0", "3"});
  ASSERT_TRUE(holder2.ReadLine(&line));
  // With a second holder and --wait 0.2, put gives up with exit 1 and says the file is held.
  EXPECT_EQ(Ctl({"put", "--wait", "0.2", "late"}, &out), 1) << out;
  EXPECT_NE(out.find("held"), std::string::npos) << out;
}

// Help exits 0; an unknown verb or option exits 2.
TEST_F(CtlTest, HelpAndUsageErrors) {
  std::string out;
  EXPECT_EQ(Ctl({"--help"}, &out), 0);
  EXPECT_NE(out.find("Usage: brakmorctl"), std::string::npos);
  EXPECT_EQ(Ctl({"put", "--help"}, &out), 0);
  EXPECT_NE(out.find("--file PATH"), std::string::npos);
  EXPECT_EQ(Ctl({"frobnicate"}, &out), 2);
  EXPECT_EQ(Ctl({"status", "--bogus"}, &out), 2);
}

}  // namespace

namespace {

// The command line as people expect it: help for every verb and group,
// --opt=value like --opt value (also --dir), stray words refused in one
// line with exit 2, --version, and a cipher text checked before it is read.
TEST(CommandLineTest, BehavesAsACommandLineShould) {
  tu::TempDir dir;
  // One command line, its expected exit code and a piece of its output. Exit 2 cases are also held
  // to one line of output by the loop below.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;  // a piece of what it prints (stdout and stderr)
  } cases[] = {
      {{"--version"}, 0, "brakmorctl " BRAKMOR_VERSION},
      {{"--help"}, 0, "wait-start"},
      {{"db", "--help"}, 0, "Usage: brakmorctl db [OPTIONS] SUBCOMMAND"},
      {{"settings", "--help"}, 0, "  write "},
      {{"quarantine", "--help"}, 0, "  drop "},
      {{"quarantine", "list", "--help"}, 0, "Usage: brakmorctl quarantine list"},
      {{"check", "--help"}, 0, "--max-disconnected"},
      {{"settings", "write", "-h"}, 0, "--password-file"},
      {{"quarantine"}, 2, "needs a subverb (see 'brakmorctl quarantine --help')"},
      {{"status", "stray"}, 2, "unexpected argument 'stray' (see 'brakmorctl status --help')"},
      {{"status", "--bogus"}, 2, "unknown option --bogus"},
      {{"frobnicate"}, 2, "unknown verb 'frobnicate' (see 'brakmorctl --help')"},
      {{"--frob"}, 2, "unknown option --frob"},
      {{"stop", "--timeout=x"}, 2, "--timeout: takes a number of seconds, not 'x'"},
      {{"stop", "--timeout"}, 2, "--timeout"},
      {{"db", "frob"}, 2, "unknown subverb 'frob' (see 'brakmorctl db --help')"},
      {{"delete", "--mdt", "2026", "--lfn", "1"}, 2, "--mdt: takes 14 digits"},
      {{"delete", "--mdt", "20261212000000"}, 2, "--lfn is required"},
      {{"rows", "--before=20261212000000"}, 2, "--before applies to --table rvs"},
      {{"rows", "--table", "xyz"}, 2, "--table"},
      {{"quarantine", "retry"}, 2, "give --all or the numbers"},
      {{"quarantine", "drop", "--all", "3"}, 2, "--all excludes N"},
      {{"encrypt", "one", "two"}, 2, "unexpected argument 'two'"},
      {{"settings", "write", "--user", "u", "--service", "s", "--password", "p", "--password-file", "f"}, 2,
       "excludes"},
      // A monitoring check keeps its conventions: UNKNOWN, exit 3.
      {{"check", "--max-pending", "-1"}, 3, "BRAKMOR UNKNOWN - --max-pending: takes a whole number, not '-1'"},
      {{"decrypt", "not a cipher"}, 1, "is no cipher text"},
      {{"decrypt", "--letters", "A"}, 1, "is no cipher text"},
      {{"--dir=" + dir.path(), "count"}, 1, "the settings file "},
      {{"--dir", dir.path(), "count"}, 1, " does not exist"},
      // Typos get the nearest name; help VERB is VERB --help; --dir and -C
      // after the verb too.
      {{"stauts"}, 2, "unknown verb 'stauts'; did you mean 'status'?"},
      {{"status", "--jsno"}, 2, "unknown option --jsno; did you mean '--json'?"},
      {{"rows", "--tabel=rvs"}, 2, "unknown option --tabel; did you mean '--table'?"},
      {{"quarantine", "retyr", "1"}, 2, "unknown subverb 'retyr'; did you mean 'retry'?"},
      {{"xyzzy"}, 2, "unknown verb 'xyzzy' (see"},
      {{"help", "put"}, 0, "Usage: brakmorctl put [OPTIONS] [TEXT...]"},
      {{"help", "quarantine", "retry"}, 0, "Usage: brakmorctl quarantine retry"},
      {{"help", "stauts"}, 2, "no verb 'stauts'; did you mean 'status'?"},
      {{"count", "--dir", dir.path()}, 1, " does not exist"},
      {{"count", "-C", dir.path()}, 1, " does not exist"},
      {{"check", "-V"}, 0, "brakmorctl check " BRAKMOR_VERSION},
  };
  // Runs brakmorctl with just the case's arguments (no --dir unless the case gives one). It joins
  // them into `shown` so a failure names the command.
  for (const Case& c : cases) {
    std::vector<std::string> argv{tu::Bin("brakmorctl")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    int rc = tu::Run(argv, &out);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(rc, c.rc) << shown << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << shown << out;
    if (c.rc == 2) {
      // Exactly one newline: a usage error prints its single message and not the whole usage text.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line, not the usage: " << out;
    }
  }
  std::string out;
  std::string cipher;
  // encrypt's output ends in a newline; pop_back removes it so decrypt gets the bare cipher text
  // and must give back the plain text.
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "encrypt", "round trip"}, &cipher), 0);
  cipher.pop_back();
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "decrypt", cipher}, &out), 0) << out;
  EXPECT_EQ(out, "round trip\n");
}

}  // namespace
