// The platform layer against real processes and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "platform/plat.h"
#include "platform/testing.h"
#include "tests/testutil.h"

namespace {

// Runs plat_holder as a separate process so that each test can hold a mutex, event or file from
// outside its own process; first holds the "ok N" or "fail N" line in which plat_holder reports
// the outcome and GetLastError as a number.
struct Holder {
  // The constructor returns only after plat_holder has printed its first line, so the object is
  // already held, or has already failed, when a test goes on.
  explicit Holder(std::vector<std::string> args) : child(Prepend(std::move(args))) {
    EXPECT_TRUE(child.ReadLine(&first));
  }
  // Puts the path of the built plat_holder binary before the arguments, forming the full command
  // line for tu::Child.
  static std::vector<std::string> Prepend(std::vector<std::string> a) {
    a.insert(a.begin(), tu::Bin("plat_holder"));
    return a;
  }
  // Sends one command and reads one reply line; plat_holder replies only to "set", "reset" and
  // "wait MS", so any other command gets no line for ReadLine to read.
  std::string Ask(const std::string& cmd) {
    child.Write(cmd + "\n");
    std::string line;
    EXPECT_TRUE(child.ReadLine(&line));
    return line;
  }
  tu::Child child;
  std::string first;
};

// The fixture shared by every test here, including the parameterised share-mode suite.
class PlatformTest : public ::testing::Test {
 protected:
  // The namespace's directory holds the ".lock" file used in the stopped-holder test.
  tu::Namespace ns;
  tu::TempDir dir;
  // Each test's injected faults are cleared at its end, so they cannot fail a call in the next
  // test.
  void TearDown() override { Plat_ClearFaults(); }
};

// ---- Named objects ----

TEST_F(PlatformTest, MutexExistsAcrossProcessesAndVanishesWithItsHolder) {
  Holder holder({"mutex", "BRAKMOR_MTX"});
  ASSERT_EQ(holder.first, "ok 0");
  // The holder created the mutex first, so this call still returns a handle but reports
  // ERROR_ALREADY_EXISTS.
  HANDLE m = CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // This handle is closed first, so only the holder's handle remains when the holder exits.
  CloseHandle(m);
  // Closing the holder's stdin ends plat_holder's read loop; it then closes its handle and exits
  // with 0.
  holder.child.CloseInput();
  EXPECT_EQ(holder.child.Wait(), 0);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "BRAKMOR_MTX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformTest, KilledHolderNeverBlocksTheNextStart) {
  {
    Holder holder({"mutex", "BRAKMOR_MTX"});
    ASSERT_EQ(holder.first, "ok 0");
    Holder ev({"event", "StopBrakmorEvent", "0"});
    ASSERT_EQ(ev.first, "ok 0");
    // SIGKILL gives neither holder a chance to close its handles, yet the next create below must
    // still see no existing mutex or event.
    holder.child.Kill(SIGKILL);
    ev.child.Kill(SIGKILL);
    holder.child.Wait();
    ev.child.Wait();
  }
  HANDLE m = CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // A fresh object gets its initial state again, not the dead one's.
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, "StopBrakmorEvent");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The dead holder made the event with initial state 0 and this call passes TRUE; a signalled
  // result shows that a new object was made.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
  CloseHandle(m);
}

// A process stopped while it holds the namespace lock (a tool suspended
// with Ctrl-Z in the middle of an open) holds up nobody for long: creating
// and opening fail with ERROR_TIMEOUT after a bounded wait, closing still
// closes, and once it is gone all is as before.
TEST_F(PlatformTest, AStoppedHolderOfTheNamespaceLockHoldsNobodyUp) {
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, "StopBrakmorEvent");
  ASSERT_NE(e, nullptr);
  // This keeps the namespace's .lock file locked, as a process stopped during an open would.
  auto holder = std::make_unique<tu::LockHolder>(ns.path() + "/.lock", true);
  ASSERT_TRUE(holder->ok());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "StopBrakmorEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_TRUE(CloseHandle(e));
  // Each of the three calls above must give up on its own; the 60-second limit fails the test if
  // any one of them waits without end.
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 60) << "three bounded waits, not one without end";
  // Releasing the lock stands for the stopped process going away.
  holder.reset();
  // The event's file, left behind unlocked, counts as absent.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "StopBrakmorEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE m = CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(m);
}

TEST_F(PlatformTest, EventStateIsSeenAcrossProcessesAndKeptOnCreate) {
  Holder holder({"event", "StopBrakmorEvent", "1"});
  ASSERT_EQ(holder.first, "ok 0");
  // The holder created the event signalled; passing FALSE here neither resets it nor fails, and
  // the state check on the next lines depends on that.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "StopBrakmorEvent");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "creating an existing event keeps its state";
  // The reply is ResetEvent's BOOL as printed by plat_holder, so "1" means the holder's reset
  // succeeded.
  EXPECT_EQ(holder.Ask("reset"), "1");
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  // "0" is WAIT_OBJECT_0: the holder sees the SetEvent made in this process.
  EXPECT_EQ(holder.Ask("wait 0"), "0");
  CloseHandle(e);
}

TEST_F(PlatformTest, WaitWithTimeoutEndsWhenAnotherProcessSets) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "StartBrakmorEvent");
  ASSERT_NE(e, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 150), WAIT_TIMEOUT);
  // The timed-out wait must have lasted at least its full 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  Holder holder({"event", "StartBrakmorEvent", "0"});
  // The holder opens an event this process already made, so its GetLastError is
  // ERROR_ALREADY_EXISTS, whose value 183 it prints.
  ASSERT_EQ(holder.first, "ok 183");
  // No reply is read before SetEvent, so the holder is blocked in its 10-second wait when the
  // event is set; a "0" reply shows the set woke it.
  holder.child.Write("wait 10000\n");
  EXPECT_TRUE(SetEvent(e));
  std::string line;
  ASSERT_TRUE(holder.child.ReadLine(&line));
  EXPECT_EQ(line, "0");
  CloseHandle(e);
}

// A change notification on a folder is signalled by another process's
// file made, written or removed there, and not before; once taken, it waits
// for the next change.
TEST_F(PlatformTest, ChangeNotificationSeesAnotherProcessWriteInTheFolder) {
  HANDLE h = FindFirstChangeNotificationA(dir.path().c_str(), FALSE,
                                          FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  // FindFirstChangeNotificationA reports failure with INVALID_HANDLE_VALUE, not with nullptr.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT) << "nothing changed yet";
  std::string out;
  // Each change comes from a separate process (touch, a shell append, rm); after each one the
  // notification must be signalled, then re-armed by FindNextChangeNotification and unsignalled
  // again.
  for (const char* step : {"touch", "append", "remove"}) {
    std::string file = dir.path() + "/RCVUPL.BUF";
    std::vector<std::string> cmd = std::string(step) == "touch"    ? std::vector<std::string>{"/usr/bin/touch", file}
                                   : std::string(step) == "append" ? std::vector<std::string>{"/bin/sh", "-c", "echo x >> " + file}
                                                                   : std::vector<std::string>{"/bin/rm", file};
    ASSERT_EQ(tu::Run(cmd, &out), 0) << step << ": " << out;
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << step;
    EXPECT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << step << ": taken";
  }
  EXPECT_TRUE(FindCloseChangeNotification(h));
  // A folder that does not exist gives INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(FindFirstChangeNotificationA((dir.path() + "/missing").c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformTest, ObjectCallsOnBadHandlesFail) {
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(static_cast<intptr_t>(4711))));
  EXPECT_FALSE(CloseHandle(nullptr));
  HANDLE m = CreateMutexA(nullptr, FALSE, "Same");
  ASSERT_NE(m, nullptr);
  // The name "Same" is already taken by a mutex, so an event with that name is refused.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Same"), nullptr) << "one name, one kind";
  // A mutex handle is also refused by SetEvent.
  EXPECT_FALSE(SetEvent(m));
  CloseHandle(m);
}

TEST_F(PlatformTest, NamespaceDirectoryOfOthersOrThroughALinkIsRefused) {
  std::string real = dir / "real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  std::string link = dir / "link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // The namespace directory is named through a symlink to a 0700 directory; it is refused with
  // ERROR_ACCESS_DENIED even though the target itself has the right mode.
  setenv("BRAKMOR_NAMESPACE_DIR", link.c_str(), 1);
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so chmod is needed to make the directory readable and
  // writable by everyone.
  chmod(open.c_str(), 0777);
  setenv("BRAKMOR_NAMESPACE_DIR", open.c_str(), 1);
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX"), nullptr);
  char out[256];
  char why[512];
  // Plat_NamespaceDir explains its refusal in why, and that text must name the mode it wants.
  EXPECT_FALSE(Plat_NamespaceDir(out, sizeof out, why, sizeof why));
  EXPECT_NE(std::string(why).find("0700"), std::string::npos) << why;
  // A directory of root's is "another user" for everybody else; as root we
  // can at least check that a fresh one is made with mode 0700.
  std::string fresh = dir / "fresh";
  // A directory that does not exist yet is made by the first create inside it.
  setenv("BRAKMOR_NAMESPACE_DIR", fresh.c_str(), 1);
  HANDLE m = CreateMutexA(nullptr, TRUE, "BRAKMOR_MTX");
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseHandle(m);
}

// Without BRAKMOR_NAMESPACE_DIR the objects live where no other user can
// make the directory first: /run/brakmor for root, ~/.brakmor otherwise.
TEST_F(PlatformTest, DefaultNamespaceIsNoPlaceAnotherUserCanTake) {
  // The default location is only used when this variable is unset, and earlier tests may have set
  // it.
  unsetenv("BRAKMOR_NAMESPACE_DIR");
  char out[512];
  char why[512] = "";
  bool ok = Plat_NamespaceDir(out, sizeof out, why, sizeof why);
  if (geteuid() == 0) {
    // Usable, unless a site on this machine gave it to its service's user
    // (the package does): then refused, and said so.
    EXPECT_STREQ(out, "/run/brakmor");
    if (!ok) {
      EXPECT_NE(std::string(why).find("/run/brakmor"), std::string::npos) << why;
    }
  } else if (ok) {
    EXPECT_NE(std::string(out).find("/.brakmor"), std::string::npos) << out;
  }
  // Neither default may lie in /dev/shm or /tmp, where any user may create the directory first.
  EXPECT_EQ(std::string(out).find("/dev/shm"), std::string::npos) << out;
  EXPECT_EQ(std::string(out).find("/tmp"), std::string::npos) << out;
}

// ---- Files ----

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  // This wraps CreateFileA with no security attributes and no template file; flags default to
  // FILE_ATTRIBUTE_NORMAL.
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

struct ShareCase {
  // Letters as plat_holder reads them: r for read, w for write, d for delete.
  const char* holderAccess;
  // The holder's share mask as a decimal number: 1 read, 2 write, 4 delete, as in the FILE_SHARE_*
  // flags.
  int holderShare;
  DWORD access;
  DWORD share;
  // Whether this process's open is expected to succeed; when it is not, the expected error is
  // ERROR_SHARING_VIOLATION.
  bool opens;
};

class ShareModeTest : public PlatformTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareModeTest, BetweenProcesses) {
  const ShareCase& c = GetParam();
  std::string path = dir / "f";
  tu::WriteFile(path, "x");
  // The disposition "3" is OPEN_EXISTING, so the holder only opens the file written just above.
  Holder holder({"file", path, c.holderAccess, std::to_string(c.holderShare), "3"});
  ASSERT_EQ(holder.first.substr(0, 2), "ok");
  HANDLE h = Open(path, c.access, c.share, OPEN_EXISTING);
  if (c.opens) {
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  } else {
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
}

// Both sides must allow each other: the test's access must fit the holder's share mask and the
// holder's access must fit the test's share flags. For example "r" with 5 shares read and delete,
// so GENERIC_READ | DELETE opens, while "rd" with 7 holds DELETE, which a test sharing only read
// and write refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareModeTest,
    ::testing::Values(
        // Held exclusively: nothing else opens it.
        ShareCase{"rw", 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        ShareCase{"rw", 0, GENERIC_READ | GENERIC_WRITE, 0, false},
        // Held with read sharing for writing: readers that share writing open it.
        ShareCase{"rw", 1, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        // ... readers that refuse writers do not (the holder writes).
        ShareCase{"rw", 1, GENERIC_READ, FILE_SHARE_READ, false},
        // ... writers do not.
        ShareCase{"rw", 1, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, false},
        ShareCase{"rw", 1, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        // Held for reading, sharing reading: another reader opens, an exclusive one does not.
        ShareCase{"r", 1, GENERIC_READ, FILE_SHARE_READ, true},
        ShareCase{"r", 1, GENERIC_READ | GENERIC_WRITE, 0, false},
        // Delete access and delete sharing bind like the others.
        ShareCase{"r", 1, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
        ShareCase{"r", 5, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        ShareCase{"rd", 7, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false}));

TEST_F(PlatformTest, OpenDispositionsAndErrorCodes) {
  std::string path = dir / "a.txt";
  EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing parent folder gives ERROR_PATH_NOT_FOUND, even with OPEN_ALWAYS.
  EXPECT_EQ(Open(dir / "no/such/a.txt", GENERIC_READ, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  h = Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "opening an existing file with OPEN_ALWAYS";
  CloseHandle(h);
  // Opening a directory as a file fails with ERROR_ACCESS_DENIED.
  EXPECT_EQ(Open(dir.path(), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A link is never followed.
  std::string link = dir / "link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(Open(link, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
}

TEST_F(PlatformTest, BackslashPathsReadWriteAndSeek) {
  tu::MakeDirs(dir / "COMM/BUFF");
  // Working from COMM, "..\\COMM\\BUFF" leads back into COMM; the backslashes must be read as path
  // separators for this open to find BUFF.
  ASSERT_EQ(chdir((dir / "COMM").c_str()), 0);
  HANDLE h = Open("..\\COMM\\BUFF\\RCVUPL.BUF", GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS,
                  FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(buf, "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file reads 0 bytes";
  // After 11 bytes, 5 back from the end is 11 - 5 = 6.
  EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
  // A position before the start fails with INVALID_SET_FILE_POINTER and ERROR_NEGATIVE_SEEK.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(h);
  EXPECT_EQ(tu::ReadFile(dir / "COMM/BUFF/RCVUPL.BUF"), "hello world");
  // The working directory is set back to /, outside the temporary directory.
  ASSERT_EQ(chdir("/"), 0);
}

// As on Windows: a holder that shares nothing cannot delete its file by
// name; through its handle (DELETE access, disposition) the name goes at the
// close, and nobody opens the file in between.
TEST_F(PlatformTest, DeleteThroughTheHandleAtCloseNeverByNameWhileHeld) {
  std::string path = dir / "buf";
  tu::WriteFile(path, "old");
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  HANDLE plain = Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA(path.c_str())) << "not even the holder deletes by name";
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Marking a file for deletion needs a handle opened with DELETE access.
  EXPECT_FALSE(SetFileInformationByHandle(plain, FileDispositionInfo, &remove, sizeof remove));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a handle without DELETE access";
  CloseHandle(plain);

  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove));
  EXPECT_TRUE(tu::Exists(path)) << "the name stays until the close";
  // The handle h shares nothing, so this open is refused with ERROR_SHARING_VIOLATION (32), even
  // though the holder shares everything and uses OPEN_ALWAYS (4).
  Holder other({"file", path, "rw", "7", "4"});
  EXPECT_EQ(other.first, "fail 32") << "no writer gets in before the close";
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr)) << "the handle stays usable";
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(tu::Exists(path));
  // A writer after the close makes a new, empty file.
  Holder writer({"file", path, "rw", "0", "4"});
  EXPECT_EQ(writer.first, "ok 0");
  writer.child.CloseInput();
  writer.child.Wait();
  EXPECT_EQ(tu::ReadFile(path), "");

  // Where the holder shares everything, a pending delete still keeps others out.
  h = Open(path, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove));
  // Here h shares everything, but the pending delete itself refuses the open with
  // ERROR_ACCESS_DENIED (5).
  Holder late({"file", path, "r", "7", "3"});
  EXPECT_EQ(late.first, "fail 5");
  // Taken back: the file stays.
  FILE_DISPOSITION_INFO keep{};
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &keep, sizeof keep));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(tu::Exists(path));
}

TEST_F(PlatformTest, DeleteOfAFileHeldOnlyByOthersIsRefused) {
  std::string path = dir / "log";
  tu::WriteFile(path, "x");
  {
    // Share 3 allows reading and writing but not delete, so DeleteFileA from this process fails
    // while the holder is alive.
    Holder reader({"file", path, "r", "3", "3"});
    ASSERT_EQ(reader.first.substr(0, 2), "ok");
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // Once the holder has left its scope, the delete succeeds; a second delete finds no file.
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformTest, MoveNeverReplacesAndWaitsOnAHeldSource) {
  std::string a = dir / "a.txt";
  std::string b = dir / "a.old";
  tu::WriteFile(a, "A");
  tu::WriteFile(b, "B");
  // MoveFileA never overwrites an existing target, and the target's contents stay as they were.
  EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(tu::ReadFile(b), "B");
  ASSERT_TRUE(DeleteFileA(b.c_str()));
  for (const char* access : {"rw", "r"}) {
    // A writer, and a mere reader that does not share delete, keep the name.
    Holder holder({"file", a, access, "1", "3"});
    ASSERT_EQ(holder.first.substr(0, 2), "ok");
    EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str())) << access;
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  {
    // With delete shared, the name can be moved away and back while the file is held.
    Holder reader({"file", a, "r", "5", "3"});  // shares reading and delete
    ASSERT_EQ(reader.first.substr(0, 2), "ok");
    EXPECT_TRUE(MoveFileA(a.c_str(), b.c_str()));
    EXPECT_TRUE(MoveFileA(b.c_str(), a.c_str()));
  }
  EXPECT_TRUE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(tu::ReadFile(b), "A");
  // The source was moved away just above, so it is no longer found.
  EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformTest, FaultInjectionFailsTheNthCallOnly) {
  std::string path = dir / "f";
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The second WriteFile on a path matching "f" fails once with ERROR_DISK_FULL; the first and
  // third write, which is why the file reads "13".
  Plat_InjectFault(PLAT_WRITE, 2, ERROR_DISK_FULL, 1, "f");
  DWORD n;
  EXPECT_TRUE(WriteFile(h, "1", 1, &n, nullptr));
  EXPECT_FALSE(WriteFile(h, "2", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(WriteFile(h, "3", 1, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(tu::ReadFile(path), "13");
  // This open fault is limited to the path "other", so the open of "f" below is not affected.
  Plat_InjectFault(PLAT_OPEN, 1, ERROR_ACCESS_DENIED, 2, "other");
  EXPECT_NE((h = Open(path, GENERIC_READ, 1, OPEN_EXISTING)), INVALID_HANDLE_VALUE) << "filtered by path";
  CloseHandle(h);
  // Plat_ArmFaults parses a comma-separated text; its first entry makes the next DeleteFileA fail
  // with error 5, which the two checks below show is ERROR_ACCESS_DENIED.
  EXPECT_TRUE(Plat_ArmFaults("DeleteFileA:1:5,ReadFile@xyz:3:30:0"));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // An unknown call name or a malformed entry makes the whole text be refused.
  EXPECT_FALSE(Plat_ArmFaults("Bogus:1:5"));
  EXPECT_FALSE(Plat_ArmFaults("ReadFile:x"));
}

TEST_F(PlatformTest, TextModeLinesDropTheCarriageReturn) {
  std::string path = dir / "t.ini";
  tu::WriteFile(path, "ab\r\ncd\ref\n0123456789last");
  PlatText* t = PlatText_Open(path.c_str());
  ASSERT_NE(t, nullptr);
  // An 8-byte buffer holds at most 7 characters and a terminating zero, which makes longer lines
  // come back in pieces.
  char line[8];
  ASSERT_TRUE(PlatText_ReadLine(t, line, sizeof line));
  // CR LF comes back as "\n", while a lone CR, as in the next line, is kept.
  EXPECT_STREQ(line, "ab\n");
  ASSERT_TRUE(PlatText_ReadLine(t, line, sizeof line));
  EXPECT_STREQ(line, "cd\ref\n");
  ASSERT_TRUE(PlatText_ReadLine(t, line, sizeof line));
  EXPECT_STREQ(line, "0123456") << "a long line is read in pieces";
  ASSERT_TRUE(PlatText_ReadLine(t, line, sizeof line));
  // The last piece has no newline because the file ends without one; the next read reports the
  // end.
  EXPECT_STREQ(line, "789last");
  EXPECT_FALSE(PlatText_ReadLine(t, line, sizeof line));
  PlatText_Close(t);
  EXPECT_EQ(PlatText_Open((dir / "missing").c_str()), nullptr);
}

TEST_F(PlatformTest, FixedLocalTime) {
  // In SYSTEMTIME's field order (year, month, day of week, day, hour, minute, second,
  // milliseconds), 7 is wSecond.
  SYSTEMTIME fixed{2026, 12, 0, 11, 9, 5, 7, 0};
  Plat_SetFixedTime(&fixed);
  SYSTEMTIME t;
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2026);
  EXPECT_EQ(t.wSecond, 7);
  // Passing nullptr goes back to the real clock, which is checked here only by a lower bound on
  // the year.
  Plat_SetFixedTime(nullptr);
  GetLocalTime(&t);
  EXPECT_GE(t.wYear, 2024);
}

}  // namespace
