// The real brakmor.exe and brakmorctl.exe on Windows (under Wine in CI):
// records written in the buffer format arrive as rows, the drained file is
// deleted, the service stops when asked, and the operator's tool keeps bytes
// and files as they are.  Processes are started with CreateProcess, as a
// site's scheduler would start them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// What ctest hands over are the Linux paths of the two programs; Wine shows
// the Linux root as drive Z:.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

const std::string& ServicePath() {
  static const std::string path = WindowsPath(BRAKMOR_EXE);
  return path;
}
const std::string& CtlPath() {
  static const std::string path = WindowsPath(BRAKMORCTL_EXE);
  return path;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadAll(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  CloseHandle(h);
}

std::string Quote(const std::string& arg) { return "\"" + arg + "\""; }

struct Outcome {
  DWORD code = 0xFFFFFFFF;
  std::string out;  // standard output and error together, lines ending in LF
};

// The tools print text as Windows programs do (CR LF); compared as lines.
std::string Lines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

// Starts `program` with `args` in `dir`, its standard input `in` and its
// output and errors `out` (inheritable handles), with CreateProcess flags.
bool Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& dir, HANDLE in,
           HANDLE out, DWORD flags, PROCESS_INFORMATION* pi) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  std::string line = Quote(program);
  for (const std::string& a : args) line += " " + Quote(a);
  std::vector<char> mutableLine(line.begin(), line.end());
  mutableLine.push_back('\0');
  return CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, flags, nullptr, dir.c_str(), &si, pi) !=
         FALSE;
}

// Runs `program` with `args` in `dir`, feeding `input` on standard input;
// waits at most `timeoutMs` (then kills it: code stays 0xFFFFFFFF).
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::string& input = "", DWORD timeoutMs = 60000) {
  Outcome result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0)) return result;
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  bool started = Spawn(program, args, dir, inRead, outWrite, 0, &pi);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!started) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    result.out = "cannot start " + program;
    return result;
  }
  DWORD n = 0;
  if (!input.empty()) WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
  CloseHandle(inWrite);
  char buf[4096];
  while (ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) result.out.append(buf, n);
  CloseHandle(outRead);
  result.out = Lines(result.out);
  if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &result.code);
  } else {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result;
}

// Removes a folder with everything in it.
void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = dir + "\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) RemoveTree(path);
      else DeleteFileA(path.c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(dir.c_str());
}

// A site's layout under the temporary folder, as the Linux tests lay it out:
// the working directory four levels below the settings file's folder.
class WindowsSite : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // Wine hands out the same process ids run after run: the clock makes
    // the name new.
    root_ = std::string(temp) + "brakmor-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount64()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (size_t i = std::string(temp).size(); i < root_.size(); ++i) {
      if (root_[i] == '/') root_[i] = '-';  // a parameterized test's name
    }
    for (const char* sub : {"", "\\files", "\\srv", "\\srv\\brakmor", "\\srv\\brakmor\\site",
                            "\\srv\\brakmor\\site\\work", "\\srv\\brakmor\\site\\work\\Msg",
                            "\\srv\\brakmor\\site\\COMM", "\\srv\\brakmor\\site\\COMM\\BUFF"}) {
      CreateDirectoryA((root_ + sub).c_str(), nullptr);
    }
    work_ = root_ + "\\srv\\brakmor\\site\\work";
    buffer_ = root_ + "\\srv\\brakmor\\site\\COMM\\BUFF\\RCVUPL.BUF";
    settings_ = root_ + "\\files\\velquaris.ini";
    WriteAll(root_ + "\\password.txt", "secret\r\n");
  }

  Outcome Ctl(const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(CtlPath(), args, work_, input);
  }

  // Writes the settings file for an SQLite database in the working
  // directory, or for PostgreSQL through odbc32 (the data source that
  // BRAKMOR_WIN_PG_DSN names; skipped without it), and creates the tables.
  void SqliteSite() { DatabaseSite("sqlite"); }
  void DatabaseSite(const std::string& kind) {
    std::string service = "sqlite:brakmor.db";
    std::string user = "u";
    if (kind == "odbc_postgresql") {
      char dsn[256];
      DWORD n = GetEnvironmentVariableA("BRAKMOR_WIN_PG_DSN", dsn, sizeof dsn);
      if (n == 0 || n >= sizeof dsn) GTEST_SKIP() << "no PostgreSQL data source (BRAKMOR_WIN_PG_DSN)";
      service = "odbc:" + std::string(dsn);
      user = "brakmor";
    }
    Outcome o = Ctl({"settings", "write", "--user", user, "--service", service, "--password-file",
                     root_ + "\\password.txt"});
    ASSERT_EQ(o.code, 0u) << o.out;
    o = Ctl({"db", "init"});
    ASSERT_EQ(o.code, 0u) << o.out;
  }

  // Starts brakmor.exe in the working directory, its output to a file;
  // `env` entries ("NAME=VALUE") are set for it (and for this process,
  // until the test ends: it has no other children meanwhile).
  void StartService(const std::vector<std::pair<std::string, std::string>>& env = {}, DWORD creationFlags = 0) {
    for (const auto& [name, value] : env) {
      SetEnvironmentVariableA(name.c_str(), value.c_str());
      setEnv_.push_back(name);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    serviceLog_ = root_ + "\\service.log";
    HANDLE log = CreateFileA(serviceLog_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Spawn(ServicePath(), {}, work_, nullptr, log, creationFlags, &service_));
    CloseHandle(log);
    Outcome o = Ctl({"wait-start", "--timeout", "30"});
    ASSERT_EQ(o.code, 0u) << o.out << ReadAll(serviceLog_);
  }

  // Stops it with `brakmorctl stop` (the stop event) and returns its exit code.
  DWORD StopService() {
    Outcome o = Ctl({"stop", "--timeout", "30"});
    EXPECT_EQ(o.code, 0u) << o.out;
    DWORD code = 0xFFFFFFFF;
    if (WaitForSingleObject(service_.hProcess, 30000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(service_.hProcess, &code);
    } else {
      TerminateProcess(service_.hProcess, 1);
    }
    CloseHandle(service_.hThread);
    CloseHandle(service_.hProcess);
    service_ = PROCESS_INFORMATION{};
    return code;
  }

  void TearDown() override {
    for (const std::string& name : setEnv_) SetEnvironmentVariableA(name.c_str(), nullptr);
    if (service_.hProcess != nullptr) {
      TerminateProcess(service_.hProcess, 1);
      WaitForSingleObject(service_.hProcess, 10000);
      CloseHandle(service_.hThread);
      CloseHandle(service_.hProcess);
    }
    if (!HasFailure()) RemoveTree(root_);  // kept for a look when something failed
  }

  // Waits up to `ms` for `done`.
  template <typename F>
  bool Eventually(F done, DWORD ms = 20000) {
    for (DWORD waited = 0; waited < ms; waited += 100) {
      if (done()) return true;
      Sleep(100);
    }
    return done();
  }

  std::string root_, work_, buffer_, settings_, serviceLog_;
  std::vector<std::string> setEnv_;
  PROCESS_INFORMATION service_{};
};

class WindowsTransfer : public WindowsSite, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowsTransfer, RecordsArriveTheDrainedFileGoesAndTheServiceStopsWhenAsked) {
  DatabaseSite(GetParam());
  if (IsSkipped()) return;
  // Binary standard input: a CR inside a record and the byte 0x1A (a text
  // mode read would end there) arrive as they were written.
  std::string input = std::string("one\n") + "two\rhalf\n" + "three\x1A" + "end\n";
  Outcome put = Ctl({"put", "--quiet"}, input);
  ASSERT_EQ(put.code, 0u) << put.out;
  ASSERT_TRUE(Exists(buffer_));
  StartService();
  EXPECT_TRUE(Eventually([&] { return !Exists(buffer_); })) << "the drained file is deleted\n"
                                                            << ReadAll(serviceLog_);
  Outcome rows = Ctl({"rows"});
  ASSERT_EQ(rows.code, 0u) << rows.out;
  EXPECT_NE(rows.out.find("\tone\t"), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("\ttwo\\rhalf\t"), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("\tthree\x1A" "end\t"), std::string::npos) << rows.out;
  // Later records go into a new file, which drains as well.
  put = Ctl({"put", "--quiet", "four"});
  ASSERT_EQ(put.code, 0u) << put.out;
  EXPECT_TRUE(Eventually([&] { return Ctl({"count"}).out == "4\n" && !Exists(buffer_); }))
      << ReadAll(serviceLog_);
  Outcome status = Ctl({"status"});
  EXPECT_EQ(status.code, 0u) << status.out;
  EXPECT_NE(status.out.find("transferred:       4"), std::string::npos) << status.out;
  EXPECT_EQ(StopService(), 0u) << ReadAll(serviceLog_);
  EXPECT_EQ(Ctl({"status"}).code, 3u) << "not running after the stop";
}

INSTANTIATE_TEST_SUITE_P(Databases, WindowsTransfer, ::testing::Values("sqlite", "odbc_postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// While a writer holds the buffer file, the service leaves it alone and
// the writer's records arrive once it lets go.
TEST_F(WindowsSite, AHeldBufferFileWaitsForItsWriter) {
  SqliteSite();
  ASSERT_EQ(Ctl({"put", "--quiet", "first"}).code, 0u);
  HANDLE held = CreateFileA(buffer_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  StartService();
  Sleep(2500);
  EXPECT_EQ(Ctl({"count"}).out, "0\n") << "nothing read while the writer holds the file";
  Outcome blocked = Ctl({"put", "--quiet", "--wait", "0.3", "second"});
  EXPECT_EQ(blocked.code, 1u) << blocked.out;
  EXPECT_NE(blocked.out.find("held by another process"), std::string::npos) << blocked.out;
  CloseHandle(held);
  EXPECT_TRUE(Eventually([&] { return Ctl({"count"}).out == "1\n" && !Exists(buffer_); }))
      << ReadAll(serviceLog_);
  EXPECT_EQ(StopService(), 0u) << ReadAll(serviceLog_);
}

// The package's settings over the real kernel32: woken by a change
// notification on the buffer file's folder, a backlog in batches, each
// record exactly once (the progress table in use).
TEST_F(WindowsSite, ThePackagesSettingsWakeOnChangesAndBatch) {
  SqliteSite();
  StartService({{"BRAKMOR_WAKE", "change"}, {"BRAKMOR_BATCH", "512"}});
  std::string input;
  for (int i = 0; i < 300; ++i) input += "batched" + std::to_string(i) + "\n";
  ASSERT_EQ(Ctl({"put", "--quiet"}, input).code, 0u);
  EXPECT_TRUE(Eventually([&] { return Ctl({"count"}).out == "300\n" && !Exists(buffer_); }))
      << ReadAll(serviceLog_);
  ASSERT_EQ(Ctl({"put", "--quiet", "one more"}).code, 0u);
  EXPECT_TRUE(Eventually([&] { return Ctl({"count"}).out == "301\n"; })) << ReadAll(serviceLog_);
  Outcome status = Ctl({"status"});
  EXPECT_NE(status.out.find("delivery:          exactly once (site "), std::string::npos) << status.out;
  EXPECT_EQ(StopService(), 0u) << ReadAll(serviceLog_);
  std::string said = ReadAll(serviceLog_);
  EXPECT_NE(said.find("woken by changes in "), std::string::npos) << said;
  EXPECT_NE(said.find("batches of up to 512 records"), std::string::npos) << said;
}

// The test seams over the real kernel32: a delete of the drained file that
// keeps failing (an injected fault) leaves the file, is reported once in
// the message log under the fixed clock, and later records still arrive.
TEST_F(WindowsSite, AnUndeletableDrainedFileIsReportedOnceAndLaterRecordsArrive) {
  SqliteSite();
  ASSERT_EQ(Ctl({"put", "--quiet", "one", "two"}).code, 0u);
  StartService({{"BRAKMOR_FAULTS", "SetFileInformationByHandle@RCVUPL.BUF:1:5:0"},
                {"BRAKMOR_FIXED_TIME", "20261211090507"}});
  ASSERT_TRUE(Eventually([&] { return Ctl({"count"}).out == "2\n"; })) << ReadAll(serviceLog_);
  Sleep(2500);  // a few passes over the drained file
  EXPECT_TRUE(Exists(buffer_));
  ASSERT_EQ(Ctl({"put", "--quiet", "three"}).code, 0u);
  EXPECT_TRUE(Eventually([&] { return Ctl({"count"}).out == "3\n"; })) << ReadAll(serviceLog_);
  std::string log = ReadAll(work_ + "\\Msg\\Brakmor.txt");
  size_t first = log.find("Fehler beim Loeschen der Buff-Datei");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Fehler beim Loeschen der Buff-Datei", first + 1), std::string::npos) << "reported once\n" << log;
  EXPECT_NE(log.find("System-Date: 11.12.26\r\nSystem-Time: 09:05:07"), std::string::npos) << log;
  EXPECT_EQ(StopService(), 0u) << ReadAll(serviceLog_);
}

// Ctrl-Break (a console's control event, as a console window or a service
// wrapper sends it) stops the service as the stop event does.  Runs on a
// real Windows; under Wine console_stop.sh checks the same from the host.
TEST_F(WindowsSite, ACtrlBreakStopsTheService) {
  SqliteSite();
  // Control events travel within a console: run under one.
  AllocConsole();
  StartService({}, CREATE_NEW_PROCESS_GROUP);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, service_.dwProcessId)) {
    // Wine sends no control events between processes of a headless run;
    // there the host's SIGINT stands for Ctrl-C (tests/windows/console_stop.sh).
    StopService();
    GTEST_SKIP() << "GenerateConsoleCtrlEvent failed with " << GetLastError() << " (Wine?)";
  }
  ASSERT_EQ(WaitForSingleObject(service_.hProcess, 20000), WAIT_OBJECT_0) << ReadAll(serviceLog_);
  DWORD code = 1;
  GetExitCodeProcess(service_.hProcess, &code);
  EXPECT_EQ(code, 0u) << ReadAll(serviceLog_);
  EXPECT_NE(ReadAll(serviceLog_).find("stopping"), std::string::npos) << ReadAll(serviceLog_);
}

// The settings file is written byte for byte (CR LF, never CR CR LF),
// refused over an existing one, and replaced whole with --force.
TEST_F(WindowsSite, SettingsFileIsWrittenAsBytesAndReplacedOnlyWithForce) {
  SqliteSite();
  std::string first = ReadAll(settings_);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.find("\r\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\n"), std::string::npos);
  Outcome again = Ctl({"settings", "write", "--user", "other", "--service", "sqlite:other.db", "--password-file",
                       root_ + "\\password.txt"});
  EXPECT_EQ(again.code, 1u) << again.out;
  EXPECT_NE(again.out.find("exists already"), std::string::npos) << again.out;
  EXPECT_EQ(ReadAll(settings_), first);
  Outcome forced = Ctl({"settings", "write", "--user", "other", "--service", "sqlite:other.db", "--password-file",
                        root_ + "\\password.txt", "--force"});
  EXPECT_EQ(forced.code, 0u) << forced.out;
  Outcome login = Ctl({"login"});
  EXPECT_EQ(login.code, 0u) << login.out;
  EXPECT_NE(login.out.find("other/***@sqlite:other.db"), std::string::npos) << login.out;
  EXPECT_FALSE(Exists(settings_ + ".new"));
}

}  // namespace
