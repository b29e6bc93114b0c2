// The message log, byte for byte, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "msglog/msglog.h"
#include "platform/plat.h"
#include "platform/testing.h"
#include "tests/testutil.h"

namespace {

// A fixed clock for Plat_SetFixedTime, in SYSTEMTIME order: year, month, day of week, day, hour,
// minute, second, milliseconds. Every header therefore carries the same date and time.
const SYSTEMTIME kFixed{2026, 12, 5, 11, 9, 5, 7, 0};

// The header every entry starts with. It holds a marker line, the date as day.month.two-digit
// year, the time, the class names, the message, the function and the error code, each line ended
// by CR LF. Data and extra blocks follow it.
std::string Header(const std::string& classes, const std::string& message, const std::string& funktion, int code) {
  return "\xFE\r\nSystem-Date: 11.12.26\r\nSystem-Time: 09:05:07\r\nMsgArt_____: " + classes +
         "\r\nMessage____: " + message + "\r\nFunktion___: " + funktion + "\r\nErrorCode__: " +
         std::to_string(code) + "\r\n";
}

class MsgLogTest : public ::testing::Test {
 protected:
  // The log lives in a Msg directory under a temporary directory in /dev/shm. The log path is
  // relative, so SetUp changes into that directory.
  tu::TempDir dir{"/dev/shm"};
  tu::Namespace ns;
  void SetUp() override {
    tu::MakeDirs(dir / "Msg");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Plat_SetFixedTime(&kFixed);
  }
  // Clears the fixed time and any injected faults so they do not reach the next test, then leaves
  // the directory.
  void TearDown() override {
    Plat_SetFixedTime(nullptr);
    Plat_ClearFaults();
    ASSERT_EQ(chdir("/"), 0);
  }
  std::string Log() { return tu::ReadFile(dir / "Msg/Brakmor.txt"); }
  bool LogExists() { return tu::Exists(dir / "Msg/Brakmor.txt"); }
};

// mask goes to Msg_Init and classes to the entry; touchesFile tells whether the log file exists
// afterwards.
struct FilterCase {
  int32_t mask;
  int32_t classes;
  bool touchesFile;
  std::string expected;  // empty and touchesFile: an empty file
};

class MsgFilterTest : public MsgLogTest, public ::testing::WithParamInterface<FilterCase> {};

// The entry carries a 4-byte data block "DATA" and an extra text. The entry count grows only when
// the log file was touched.
TEST_P(MsgFilterTest, MaskAndClasses) {
  const FilterCase& c = GetParam();
  Msg_Init(c.mask, ".\\Msg\\Brakmor.txt");
  MsgInfo e{"ReadFile", "Fehler beim Lesen aus der Buff-Datei", c.classes, -1, "DATA", 4, "extra"};
  int32_t before = Msg_EntryCount();
  Msg_Write(&e);
  EXPECT_EQ(LogExists(), c.touchesFile);
  EXPECT_EQ(Log(), c.expected);
  EXPECT_EQ(Msg_EntryCount(), before + (c.touchesFile ? 1 : 0));
}

const std::string kMsg = "Fehler beim Lesen aus der Buff-Datei";
// Classes are bits: DMSG 1, SMSG 2, FMSG 4, WMSG 8, CMSG 16. An entry is written when its classes
// share one of these bits with the mask, and its header then lists all its classes. The data block
// follows when DMSG is in both; the extra text and a blank line follow when SMSG is in both. Mask
// 7 with classes 16 writes nothing. Mask 32 with classes 32 only leaves an empty file, and -1 with
// -1 leaves no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgFilterTest,
    ::testing::Values(
        FilterCase{7, 16, false, ""},
        FilterCase{0x17, 16, true, Header("CMSG ", kMsg, "ReadFile", -1)},
        FilterCase{7, 17, true, Header("DMSG CMSG ", kMsg, "ReadFile", -1) + "DATA\r\n"},
        FilterCase{4, 5, true, Header("DMSG FMSG ", kMsg, "ReadFile", -1)},
        FilterCase{2, 2, true, Header("SMSG ", kMsg, "ReadFile", -1) + "extra\r\n\r\n"},
        FilterCase{32, 32, true, ""},
        FilterCase{-1, -1, false, ""},
        FilterCase{31, 31, true, Header("DMSG SMSG FMSG WMSG CMSG ", kMsg, "ReadFile", -1) + "DATA\r\nextra\r\n\r\n"}));

// Mask 0 lets no class through, so the file is not even created.
TEST_F(MsgLogTest, NothingBeforeInit) {
  // A fresh process has mask 0; here other tests may have run, so only the
  // mask-0 behaviour is checked.
  Msg_Init(0, ".\\Msg\\Brakmor.txt");
  Msg_Put(1, "f", "m", -1);
  EXPECT_FALSE(LogExists());
}

// A DMSG entry without data still gets an empty data line, its CR LF, and entries are appended one
// after another. Msg_Put takes the code first, then the function, the message and the classes.
TEST_F(MsgLogTest, DataBlockOfLengthZeroAndEntriesAppend) {
  Msg_Init(1, ".\\Msg\\Brakmor.txt");
  MsgInfo e{"Fn", "Msg", DMSG, 42, nullptr, 0, nullptr};
  Msg_Write(&e);
  Msg_Put(-7, "Put", "second", DMSG | FMSG);
  EXPECT_EQ(Log(), Header("DMSG ", "Msg", "Fn", 42) + "\r\n" + Header("DMSG FMSG ", "second", "Put", -7) + "\r\n");
}

TEST_F(MsgLogTest, OverLongTextsAreCutAndTheEntryKeepsItsLines) {
  Msg_Init(16, ".\\Msg\\Brakmor.txt");
  std::string longText(300, 'M');
  std::string longFun(300, 'F');
  std::string extra(2000, 'x');
  MsgInfo e{longFun.c_str(), longText.c_str(), CMSG | SMSG, -2147483647 - 1, nullptr, 0, extra.c_str()};
  // Mask 18 is CMSG | SMSG, so the header and the extra text are both written.
  Msg_Init(18, ".\\Msg\\Brakmor.txt");
  Msg_Write(&e);
  std::string log = Log();
  // 52 characters for message, function and code together.
  std::string code = "-2147483648";
  // The code takes 11 of the 52 characters, leaving 41: the function gets 41 / 2 = 20 and the
  // message the other 21.
  int avail = 52 - static_cast<int>(code.size());
  EXPECT_NE(log.find("\r\nMessage____: " + std::string(static_cast<size_t>(avail - avail / 2), 'M') + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("\r\nFunktion___: " + std::string(static_cast<size_t>(avail / 2), 'F') + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("ErrorCode__: -2147483648\r\n" + std::string(997, 'x') + "\r\n\r\n"), std::string::npos);
  // The file ends 26 bytes after "ErrorCode__" ("ErrorCode__: -2147483648\r\n"), followed by the
  // 2000-character extra text cut to 997 and two CR LF.
  EXPECT_EQ(log.size(), log.find("ErrorCode__") + 26 + 997 + 4);
}

// The name the tool reads a backup under is the one the writer rotates to.
TEST(MsgBackupNameTest, TheReaderAsksTheWritersRule) {
  // The last component of the log name loses everything from its first dot and gets ".old". A dot
  // in a directory does not count, a name without a dot just gains ".old", and no name at all
  // gives "msg.old".
  const struct {
    const char* log;
    const char* backup;
  } cases[] = {{".\\Msg\\Brakmor.txt", ".\\Msg\\Brakmor.old"},
               {"./Msg/x.y.txt", "./Msg/x.old"},
               {"site.d/Msg/Brakmor.txt", "site.d/Msg/Brakmor.old"},
               {"LOG", "LOG.old"},
               {nullptr, "msg.old"}};
  for (const auto& c : cases) EXPECT_EQ(Msg_BackupNameOf(c.log), c.backup) << (c.log ? c.log : "null");
}

TEST_F(MsgLogTest, BackupNames) {
  // The backup lies beside the log: checked through a rotation.
  struct { const char* log; const char* backup; } cases[] = {
      {"msg.dat", "msg.old"}, {"a.b.c", "a.old"}, {"LOG", "LOG.old"}, {".\\Msg\\Brakmor.txt", "Msg/Brakmor.old"}};
  // Each of the four names gets one entry, so a fresh process stands at count 4 here. The
  // backslash path is written as Msg/Brakmor.txt.
  for (auto c : cases) {
    Msg_Init(4, c.log);
    Msg_Put(0, "f", "m", FMSG);
    ASSERT_TRUE(tu::Exists(dir / (std::string(c.log) == ".\\Msg\\Brakmor.txt" ? "Msg/Brakmor.txt" : c.log)));
  }
  if (Msg_EntryCount() != 4) GTEST_SKIP() << "rotation needs a fresh process (ctest runs each test alone)";
  // 4 + 2997 = 3001 entries, the most a log holds, so the next entry in any case rotates.
  for (int i = 0; i < 2997; ++i) Msg_Put(0, "f", "m", FMSG);  // count is now 3001
  for (auto c : cases) {
    Msg_Init(4, c.log);
    Msg_Put(0, "f", "rotated", FMSG);
    EXPECT_TRUE(tu::Exists(dir / c.backup)) << c.log;
    Msg_Init(4, c.log);
    // After the rotation the count is 1, and 3000 more bring it back to 3001, so the next case
    // rotates too.
    for (int i = 0; i < 3000; ++i) Msg_Put(0, "f", "m", FMSG);  // due again for the next case
  }
}

// Counts entries by the marker line each header begins with.
int CountEntries(const std::string& log) {
  int n = 0;
  for (size_t p = 0; (p = log.find("\xFE\r\n", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST_F(MsgLogTest, RotationBeforeThe3002ndEntryWithAndWithoutBackup) {
  // The entry count is process-wide and survives Msg_Init, so this test must start from 0.
  if (Msg_EntryCount() != 0) GTEST_SKIP() << "needs a fresh process (ctest runs each test alone)";
  Msg_Init(4, ".\\Msg\\Brakmor.txt");
  for (int i = 0; i < 3001; ++i) Msg_Put(i, "f", "m", FMSG);
  EXPECT_EQ(CountEntries(Log()), 3001);
  EXPECT_FALSE(tu::Exists(dir / "Msg/Brakmor.old"));
  Msg_Put(3001, "f", "m", FMSG);  // first rotation, no backup yet
  EXPECT_EQ(CountEntries(tu::ReadFile(dir / "Msg/Brakmor.old")), 3001);
  // After rotating, the log holds just the new entry and the count restarts at 1.
  EXPECT_EQ(Log(), Header("FMSG ", "m", "f", 3001));
  EXPECT_EQ(Msg_EntryCount(), 1);
  Msg_Init(4, ".\\Msg\\Brakmor.txt");
  EXPECT_EQ(Msg_EntryCount(), 1) << "a repeated Msg_Init keeps the count";
  for (int i = 0; i < 3000; ++i) Msg_Put(9, "f", "m", FMSG);
  Msg_Put(7, "g", "new", FMSG);  // second rotation replaces the backup
  EXPECT_EQ(CountEntries(tu::ReadFile(dir / "Msg/Brakmor.old")), 3001);
  EXPECT_EQ(Log(), Header("FMSG ", "new", "g", 7));
  // The log missing when a rotation is due: the entry starts a new log.
  for (int i = 0; i < 3000; ++i) Msg_Put(9, "f", "m", FMSG);
  // 1 + 3000 makes 3001 again, so the next entry is due to rotate. Removing the log first shows
  // that it then simply starts a new file.
  ASSERT_EQ(unlink((dir / "Msg/Brakmor.txt").c_str()), 0);
  Msg_Put(1, "h", "after", FMSG);
  EXPECT_EQ(Log(), Header("FMSG ", "after", "h", 1));
  EXPECT_EQ(Msg_EntryCount(), 1);
  Msg_Put(2, "h", "next", FMSG);
  EXPECT_EQ(CountEntries(Log()), 2);
}

// The Nope directory is never created; the entry is lost and not counted.
TEST_F(MsgLogTest, MissingDirectoryDropsEntriesAndIsNotCreated) {
  Msg_Init(4, ".\\Nope\\Brakmor.txt");
  int32_t before = Msg_EntryCount();
  Msg_Put(0, "f", "m", FMSG);
  EXPECT_FALSE(tu::Exists(dir / "Nope"));
  EXPECT_EQ(Msg_EntryCount(), before);
}

TEST_F(MsgLogTest, WriterWaitsWhileAnotherProcessHoldsTheLog) {
  tu::WriteFile(dir / "Msg/Brakmor.txt", "");
  // plat_holder keeps the log open from another process until its input is closed, which the
  // thread below does after 800 ms.
  tu::Child holder({tu::Bin("plat_holder"), "file", dir / "Msg/Brakmor.txt", "rw", "1", "3"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line.substr(0, 2), "ok");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    holder.CloseInput();
  });
  Msg_Init(4, ".\\Msg\\Brakmor.txt");
  auto t0 = std::chrono::steady_clock::now();
  Msg_Put(5, "f", "waited", FMSG);
  auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(666)) << "at least two 333 ms steps";
  EXPECT_EQ(Log(), Header("FMSG ", "waited", "f", 5));
}

TEST_F(MsgLogTest, WriterGivesUpAfterOneBoundedWaitPerInit) {
  tu::WriteFile(dir / "Msg/Brakmor.txt", "");
  // This holder is never released during the test, so every write attempt meets a held file.
  tu::Child holder({tu::Bin("plat_holder"), "file", dir / "Msg/Brakmor.txt", "rw", "0", "3"});
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  Msg_Init(4, ".\\Msg\\Brakmor.txt");
  int32_t before = Msg_EntryCount();
  auto timed = [](auto f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
  };
  auto first = timed([] { Msg_Put(5, "f", "dropped", FMSG); });
  EXPECT_GE(first, std::chrono::milliseconds(900)) << "the retry rule waits its bound once";
  EXPECT_LT(first, std::chrono::milliseconds(2000));
  auto later = timed([] {
    for (int i = 0; i < 10; ++i) Msg_Put(5, "f", "dropped too", FMSG);
  });
  EXPECT_LT(later, std::chrono::milliseconds(900)) << "no further bounded wait (900 ms or more) until the next Msg_Init";
  Msg_Init(4, ".\\Msg\\Brakmor.txt");
  auto again = timed([] { Msg_Put(5, "f", "dropped", FMSG); });
  EXPECT_GE(again, std::chrono::milliseconds(900)) << "a new cycle waits again";
  // Every entry was dropped: the log stays empty and the count is unchanged.
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Msg_EntryCount(), before);
}

TEST_F(MsgLogTest, WriteFailingInMidEntry) {
  Msg_Init(1, ".\\Msg\\Brakmor.txt");
  int32_t before = Msg_EntryCount();
  // The second write of the next entry fails with a full disk. The header is already in the file
  // but the data block is not, and the entry is not counted.
  Plat_InjectFault(PLAT_WRITE, 2, ERROR_DISK_FULL, 1, "Brakmor.txt");  // the data block
  Msg_Put(1, "f", "first", DMSG);
  EXPECT_EQ(Log(), Header("DMSG ", "first", "f", 1));
  EXPECT_EQ(Msg_EntryCount(), before);
  Msg_Put(2, "f", "second", DMSG);
  // The next entry is appended right after the cut one, which keeps its header without a data
  // line.
  EXPECT_EQ(Log(), Header("DMSG ", "first", "f", 1) + Header("DMSG ", "second", "f", 2) + "\r\n");
}

TEST_F(MsgLogTest, AppendLine) {
  std::string path = dir / "lines.txt";
  // An empty line still adds CR LF. The length, not a terminator, ends the text, so an embedded
  // NUL is written. A missing directory returns 3.
  EXPECT_EQ(File_AppendLine(path.c_str(), "", 0), 0);
  EXPECT_EQ(File_AppendLine(path.c_str(), "ab\0cd", 5), 0);
  EXPECT_EQ(tu::ReadFile(path), std::string("\r\nab\0cd\r\n", 9));
  EXPECT_EQ(File_AppendLine((dir / "no/x.txt").c_str(), "x", 1), 3) << "ERROR_PATH_NOT_FOUND";
}

TEST_F(MsgLogTest, LogVerbPrintsOneLinePerEntry) {
  // Mask 0x17 lets DMSG, SMSG, FMSG and CMSG through.
  Msg_Init(0x17, ".\\Msg\\Brakmor.txt");
  Msg_Put(-1, "Rcv_PKeyIns", "Fehler beim Schreiben in Quz570Rcv", CMSG);
  MsgInfo e{"Fn", "with data", DMSG | FMSG, 3, "a\r\nb", 4, nullptr};
  Msg_Write(&e);
  std::string out;
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "--dir", dir.path(), "log"}, &out), 0) << out;
  // Each entry becomes one tab-separated line: date, time, class names without their trailing
  // blank, function, message and code. Data blocks are not printed.
  EXPECT_EQ(out,
            "11.12.26\t09:05:07\tCMSG\tRcv_PKeyIns\tFehler beim Schreiben in Quz570Rcv\t-1\n"
            "11.12.26\t09:05:07\tDMSG FMSG\tFn\twith data\t3\n");
  // A log that does not exist yet gives exit code 0 and a notice naming the path.
  ASSERT_EQ(tu::Run({tu::Bin("brakmorctl"), "log", "--file", dir / "Msg/none.txt"}, &out), 0)
      << "a log not written yet is no failure";
  EXPECT_NE(out.find("no log yet: " + (dir / "Msg/none.txt") + " does not exist"), std::string::npos) << out;
}

TEST_F(MsgLogTest, LogVerbFollows) {
  Msg_Init(4, ".\\Msg\\Brakmor.txt");
  Msg_Put(1, "f", "one", FMSG);
  // --follow prints the existing entries, then keeps printing new ones; the second ReadLine waits
  // up to 5 s for them.
  tu::Child follow({tu::Bin("brakmorctl"), "--dir", dir.path(), "log", "--follow"});
  std::string line;
  ASSERT_TRUE(follow.ReadLine(&line));
  EXPECT_NE(line.find("\tone\t"), std::string::npos) << line;
  Msg_Put(2, "f", "two", FMSG);
  ASSERT_TRUE(follow.ReadLine(&line, 5000));
  EXPECT_NE(line.find("\ttwo\t"), std::string::npos) << line;
}

}  // namespace
