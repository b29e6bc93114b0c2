// I/O faults at every step of a pass, injected in the real service through
// the platform layer: whatever fails, once the faults are gone every record
// is in the table or (the refused one) in the dead-letter file, exactly once
// (a mark that failed after its row was committed is made good from the
// progress table, not by a second insert).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "buffile/buffile.h"
#include "buffile/deadletter.h"
#include "tests/dbsite.h"
#include "tests/records.h"

namespace {

struct FaultCase {
  const char* name;
  const char* faults;
  bool refuse;  // make the database refuse one record, so reports are written
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

using tu::PutRecord;

TEST_P(FaultTest, NothingIsLost) {
  const FaultCase& c = GetParam();
  tu::Namespace ns;
  tu::Site site("sqlite:brakmor.db", "/dev/shm");
  ASSERT_EQ(site.Ctl({"db", "init"}), 0);
  ASSERT_EQ(chdir(site.work.c_str()), 0);
  ASSERT_EQ(Db_Connect(), 0);
  if (c.refuse) {
    Sql_ExecuteScript("CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv WHEN NEW.RcvDta = 'r2' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Sql_Commit();
  }
  std::string file;
  for (int i = 0; i < 6; ++i) file += PutRecord("r" + std::to_string(i));
  tu::WriteFile(site.buffer, file);
  {
    tu::Child svc({tu::Bin("brakmor")}, site.work, {std::string("BRAKMOR_FAULTS=") + c.faults});
    // Either the fault stops the service, or it goes on and drains what it can.
    tu::Eventually([&] { return !svc.Running() || !tu::Exists(site.buffer); }, 8000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    bool stoppedByFault = !svc.Running();
    if (!stoppedByFault) site.Ctl({"stop"});
    // A failure that ended it is no success; a stop asked for is.
    EXPECT_EQ(svc.Wait(), stoppedByFault ? 1 : 0);
  }
  if (c.refuse) {
    Sql_ExecuteScript("DROP TRIGGER refuse");
    Sql_Commit();
  }
  Sql_Disconnect();
  {
    tu::Child svc({tu::Bin("brakmor")}, site.work);
    // Started before it is asked to stop: the file may be gone already.
    ASSERT_EQ(site.Ctl({"wait-start"}), 0);
    EXPECT_TRUE(tu::Eventually([&] { return !tu::Exists(site.buffer); }, 15000));
    site.Ctl({"stop"});
    EXPECT_EQ(svc.Wait(), 0);
  }
  std::map<std::string, int> texts;
  ASSERT_EQ(Db_Connect(), 0);
  ASSERT_EQ(Rcv_CurOpen(), 0);
  RcvRow r;
  while (Rcv_CurFetch(&r) == 0) ++texts[r.RcvDta];
  Rcv_CurClose();
  Sql_Disconnect();
  std::vector<DlqEntry> quarantined;
  ASSERT_EQ(Dlq_Read(&quarantined), 0u);
  for (const DlqEntry& e : quarantined) ++texts[std::string(e.record.text, strnlen(e.record.text, BUF_TEXT_SIZE))];
  ASSERT_EQ(chdir("/"), 0);
  for (int i = 0; i < 6; ++i) {
    std::string t = "r" + std::to_string(i);
    EXPECT_GE(texts[t], 1) << t << " lost";
    EXPECT_LE(texts[t], 1) << t << " more than once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FaultTest,
    ::testing::Values(FaultCase{"FirstRead", "ReadFile@RCVUPL.BUF:1:30", false},
                      FaultCase{"MiddleRead", "ReadFile@RCVUPL.BUF:4:30", false},
                      FaultCase{"LastRead", "ReadFile@RCVUPL.BUF:7:30", false},
                      FaultCase{"FirstStatusWrite", "WriteFile@RCVUPL.BUF:1:29", false},
                      FaultCase{"LastStatusWrite", "WriteFile@RCVUPL.BUF:6:112", false},
                      FaultCase{"OpenFailsThrice", "CreateFileA@RCVUPL.BUF:1:5:3", false},
                      FaultCase{"DeleteFails", "DeleteFileA@RCVUPL.BUF:1:5", false},
                      FaultCase{"LogOpenFails", "CreateFileA@Brakmor.txt:1:3:0", true},
                      FaultCase{"LogWriteFails", "WriteFile@Brakmor.txt:1:29:0", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
