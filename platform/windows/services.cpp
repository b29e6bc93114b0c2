// The services of plat.h on Windows, over the real kernel32: paths, error
// texts, the state file's directory, stop requests from the console,
// diagnostics, text-mode reading, the operator tool's console and files.  The kernel objects and files themselves
// are kernel32's own (win.h includes windows.h).
//
// The file calls and the local clock pass the test seams of
// platform/testing.h first (win.h routes the modules' calls here).
#define BRAKMOR_PLATFORM_IMPL
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat.h"
#include "platform/seams.h"
#include "platform/testing.h"

#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>

// ---- Paths ----

bool Plat_NativePath(const char* path, char* out, size_t cap) {
  if (cap == 0) return false;
  size_t len = strlen(path);
  if (len + 1 > cap) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, path, len + 1);  // the system's paths are Windows paths already
  return true;
}

bool Plat_FullPath(const char* path, char* out, size_t cap) {
  if (cap == 0) return false;
  DWORD n = GetFullPathNameA(path, static_cast<DWORD>(cap), out, nullptr);
  if (n == 0 || n >= cap) {
    out[0] = '\0';
    return false;
  }
  return true;
}

const char* Plat_ErrorText(DWORD code) {
  static thread_local char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = '\0';
  if (n == 0) snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(code));
  return text;
}

// ---- Where the published state lives ----

// Windows keeps the named objects in the session's own namespace; what the
// system adds (the state file) goes to BRAKMOR_NAMESPACE_DIR, or a folder of
// the user's own under the user's temporary folder.
namespace {
char g_serviceName[65] = "";  // Plat_UseServiceNamespace's
}  // namespace

void Plat_UseServiceNamespace(const char* serviceName) {
  snprintf(g_serviceName, sizeof g_serviceName, "%s", serviceName == nullptr ? "" : serviceName);
}

SECURITY_ATTRIBUTES* Plat_SharedObjectSecurity() {
  if (g_serviceName[0] == '\0') return nullptr;
  // SYSTEM (a service's usual account) and the administrators, whoever made
  // the object: a stop from an administrator's session must be able to
  // reset the event the service made, which the creator's default list
  // would not allow.
  static SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (sa.lpSecurityDescriptor == nullptr &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                            &sa.lpSecurityDescriptor, nullptr)) {
    return nullptr;
  }
  return &sa;
}

bool Plat_NamespaceDir(char* out, size_t cap, char* why, size_t whyCap) {
  const char* env = getenv("BRAKMOR_NAMESPACE_DIR");
  std::string dir;
  if (env != nullptr && *env != '\0') {
    dir = env;
  } else if (g_serviceName[0] != '\0') {
    // One place for the service and a tool in any session, whoever runs it:
    // the machine's folder for programs' data, asked of the shell (the
    // environment's ProgramData need not be set, or the same, in both).
    char data[MAX_PATH + 1] = "";
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, data) != S_OK) {
      snprintf(why, whyCap, "no folder for programs' data; set BRAKMOR_NAMESPACE_DIR");
      if (cap > 0) out[0] = '\0';
      return false;
    }
    std::string base = std::string(data) + "\\Brakmor";
    if (!CreateDirectoryA(base.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      snprintf(why, whyCap, "%s: cannot create (%s); set BRAKMOR_NAMESPACE_DIR", base.c_str(),
               Plat_ErrorText(GetLastError()));
      if (cap > 0) out[0] = '\0';
      return false;
    }
    dir = base + "\\" + g_serviceName;
  } else {
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) {
      snprintf(why, whyCap, "no temporary folder; set BRAKMOR_NAMESPACE_DIR");
      if (cap > 0) out[0] = '\0';
      return false;
    }
    dir = std::string(temp) + "brakmor";
  }
  snprintf(out, cap, "%s", dir.c_str());
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    snprintf(why, whyCap, "%s: cannot create (%s)", dir.c_str(), Plat_ErrorText(GetLastError()));
    return false;
  }
  return true;
}

// ---- Stop requests ----

namespace {
volatile LONG g_stopRequested = 0;
HANDLE g_stopEvent = nullptr;

// How long a closing console or a shutdown waits for the service's own end:
// Windows ends the process as soon as the handler returns (and gives it
// about 5 s in all), so the handler holds on meanwhile; the process ends
// with main's return, usually long before.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI OnConsoleStop(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      InterlockedExchange(&g_stopRequested, 1);
      return TRUE;  // handled: the service finishes its record and ends
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&g_stopRequested, 1);
      Sleep(kCloseGraceMs);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Some user's logoff: an unattended service keeps running.
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void Plat_InstallStopSignals() { SetConsoleCtrlHandler(OnConsoleStop, TRUE); }

const char* Plat_StopRequestName() {
  return "a stop request (the service control manager's stop or shutdown, Ctrl-C, or a closing console)";
}

void Plat_WatchStopEvent(HANDLE event) { g_stopEvent = event; }

bool Plat_StopRequested() {
  if (g_stopRequested != 0) return true;
  if (g_stopEvent == nullptr) return false;
  DWORD saved = GetLastError();
  bool reset = WaitForSingleObject(g_stopEvent, 0) == WAIT_TIMEOUT;
  SetLastError(saved);
  return reset;
}

// ---- Diagnostics and the service manager ----

namespace {
// The Event Log's source while the program runs as a service (null
// otherwise): every diagnostic line goes there too, with the same
// once-per-episode rules as on standard error.
HANDLE g_eventSource = nullptr;

// The event ids of service/brakmor_events.mc: severity in the top bits.
constexpr DWORD kEventInfo = 0x40000001;
constexpr DWORD kEventWarning = 0x80000002;
constexpr DWORD kEventError = 0xC0000003;

void ToEventLog(int priority, const char* text) {
  if (g_eventSource == nullptr) return;
  WORD type = EVENTLOG_INFORMATION_TYPE;
  DWORD id = kEventInfo;
  if (priority <= PLAT_ERR) {
    type = EVENTLOG_ERROR_TYPE;
    id = kEventError;
  } else if (priority == PLAT_WARNING) {
    type = EVENTLOG_WARNING_TYPE;
    id = kEventWarning;
  }
  const char* strings[] = {text};
  ReportEventA(g_eventSource, type, 0, id, nullptr, 1, 0, strings, nullptr);
}
}  // namespace

void Plat_Diag(int priority, const char* fmt, ...) {
  char line[2048];
  int at = snprintf(line, sizeof line, "brakmor: ");
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line + at, sizeof line - static_cast<size_t>(at), fmt, ap);
  va_end(ap);
  size_t len = n < 0 ? static_cast<size_t>(at) : static_cast<size_t>(at + n);
  if (len > sizeof line - 2) len = sizeof line - 2;
  line[len] = '\0';
  ToEventLog(priority, line + at);
  line[len] = '\n';
  fwrite(line, 1, len + 1, stderr);
  fflush(stderr);
}

// ---- The service control manager ----

namespace {
// How long the service manager is told to wait for the next sign while the
// service starts (its first connect may take the connect time-out, 5 s per
// host, and the leftover sessions' end, 2 s) and while it stops (the record
// in hand, then the state written).
constexpr DWORD kStartHintMs = 30000;
constexpr DWORD kStopHintMs = 10000;

int (*g_body)(const char*) = nullptr;
int g_exitCode = 0;
SERVICE_STATUS_HANDLE g_serviceStatus = nullptr;
SERVICE_STATUS g_serviceState{};

// The controls come on the dispatcher's thread while the body runs on the
// service's: the status is reported under this lock.
CRITICAL_SECTION g_statusLock;

void Report(DWORD state, DWORD waitHint) {
  EnterCriticalSection(&g_statusLock);
  g_serviceState.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_serviceState.dwCurrentState = state;
  g_serviceState.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // An exit code of 1 is a failure the manager's recovery actions answer.
  g_serviceState.dwWin32ExitCode = g_exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_serviceState.dwServiceSpecificExitCode = static_cast<DWORD>(g_exitCode);
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  g_serviceState.dwCheckPoint = pending ? g_serviceState.dwCheckPoint + 1 : 0;
  g_serviceState.dwWaitHint = pending ? waitHint : 0;
  SetServiceStatus(g_serviceStatus, &g_serviceState);
  LeaveCriticalSection(&g_statusLock);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // As a stop event reset: the record in hand is finished, then a
      // clean end.
      InterlockedExchange(&g_stopRequested, 1);
      Report(SERVICE_STOP_PENDING, kStopHintMs);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  g_serviceStatus = RegisterServiceCtrlHandlerExA("", OnServiceControl, nullptr);
  if (g_serviceStatus == nullptr) {
    g_exitCode = 1;
    return;
  }
  Report(SERVICE_START_PENDING, kStartHintMs);
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // The source is the service's name, registered at install.
  g_eventSource = RegisterEventSourceA(nullptr, *name != '\0' ? name : "Brakmor");
  g_exitCode = g_body(name);
  if (g_eventSource != nullptr) DeregisterEventSource(g_eventSource);
  g_eventSource = nullptr;
  Report(SERVICE_STOPPED, 0);
}
}  // namespace

bool Plat_RunAsService(int (*body)(const char*), int* exitCode) {
  InitializeCriticalSection(&g_statusLock);
  g_body = body;
  char name[] = "";  // ignored for a service of its own process
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) in a process
  // that no service control manager started.
  if (!StartServiceCtrlDispatcherA(table)) return false;
  *exitCode = g_exitCode;
  return true;
}

namespace {
constexpr char kEventSources[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Closes a service handle at the end of its scope.
struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};
}  // namespace

DWORD Plat_InstallService(const PlatServiceDefinition* def) {
  ScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (manager.h == nullptr) return GetLastError();
  bool system = def->account == nullptr || *def->account == '\0';
  ScHandle service{CreateServiceA(manager.h, def->name, def->displayName, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  def->commandLine, nullptr, nullptr, nullptr, system ? nullptr : def->account,
                                  system || def->password == nullptr ? nullptr : def->password)};
  if (service.h == nullptr) return GetLastError();
  SERVICE_DESCRIPTIONA description{const_cast<char*>(def->description)};
  ChangeServiceConfig2A(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  // Delayed: the database and the network are more likely up by then.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  ChangeServiceConfig2A(service.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
  // A failure (exit code 1: the buffer file could not be read or marked)
  // is answered by a restart, as systemd's Restart=on-failure does; a clean
  // stop (exit code 0) is not a failure.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSA failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2A(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return GetLastError();
  SERVICE_FAILURE_ACTIONS_FLAG onExitCode{TRUE};
  ChangeServiceConfig2A(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCode);
  // The Application log's source of the same name, its messages in the
  // program itself.
  std::string key = std::string(kEventSources) + def->name;
  HKEY source = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &source, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(def->messageFile),
                      static_cast<DWORD>(strlen(def->messageFile) + 1));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(source, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(source);
  return static_cast<DWORD>(rc);
}

DWORD Plat_RemoveService(const char* name, DWORD waitMs) {
  ScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) return GetLastError();
  ScHandle service{OpenServiceA(manager.h, name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (service.h == nullptr) return GetLastError();
  SERVICE_STATUS status{};
  if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    for (uint64_t deadline = GetTickCount64() + waitMs; GetTickCount64() < deadline;) {
      if (!QueryServiceStatus(service.h, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(200);
    }
  }
  if (!DeleteService(service.h)) return GetLastError();
  // Its event source goes with it; the events already logged stay.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kEventSources) + name).c_str());
  return 0;
}

void Plat_Notify(const char* state) {
  if (g_serviceStatus == nullptr) return;
  if (strcmp(state, "READY=1") == 0) Report(SERVICE_RUNNING, 0);
  if (strcmp(state, "STOPPING=1") == 0) Report(SERVICE_STOP_PENDING, kStopHintMs);
}

bool Plat_WatchdogWanted() { return false; }

// Windows gives a new file the folder's inherited access; there is no mode.
unsigned Plat_NewFileMode(const char*) { return 0600u; }  // the folder's ACL governs

// ---- Text files ----

struct PlatText {
  FILE* f;
  uint64_t read;
};

PlatText* PlatText_Open(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &info)) return nullptr;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > PLAT_TEXT_MAX) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return nullptr;
  }
  FILE* f = fopen(path, "r");  // text mode: CR LF reads as LF
  if (f == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new PlatText{f, 0};
}

bool PlatText_ReadLine(PlatText* file, char* buffer, size_t cap) {
  if (file == nullptr || cap == 0) return false;
  size_t n = 0;
  bool any = false;
  while (n + 1 < cap && file->read < PLAT_TEXT_MAX) {
    int c = getc(file->f);
    if (c == EOF) break;
    ++file->read;
    any = true;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return any;
}

void PlatText_Close(PlatText* file) {
  if (file == nullptr) return;
  fclose(file->f);
  delete file;
}

// ---- The operator's tool ----

bool Plat_ChangeDir(const char* dir) { return SetCurrentDirectoryA(dir) != FALSE; }

void Plat_BinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool Plat_StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

bool Plat_AskHidden(const char* prompt, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  DWORD saved = 0;
  bool ok = in != INVALID_HANDLE_VALUE && screen != INVALID_HANDLE_VALUE && GetConsoleMode(in, &saved) &&
            SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  DWORD n = 0;
  if (ok) ok = WriteConsoleA(screen, prompt, static_cast<DWORD>(strlen(prompt)), &n, nullptr) != FALSE;
  size_t len = 0;
  while (ok) {
    char ch;
    if (!ReadConsoleA(in, &ch, 1, &n, nullptr) || n == 0 || ch == '\n') break;
    if (ch != '\r' && len + 1 < cap) out[len++] = ch;
  }
  out[len] = '\0';
  if (in != INVALID_HANDLE_VALUE) {
    if (ok) SetConsoleMode(in, saved);
    CloseHandle(in);
  }
  if (screen != INVALID_HANDLE_VALUE) {
    if (ok) WriteConsoleA(screen, "\r\n", 2, &n, nullptr);
    CloseHandle(screen);
  }
  return ok;
}

int Plat_OthersMayRead(const char*, unsigned*) { return -1; }

namespace {

// Writes `len` bytes to a fresh file beside `path`, made under a name of its
// own (CREATE_NEW: nothing found there is reused), then moves it over
// `path` (or beside no existing file, without `replace`).
DWORD WriteAside(const char* path, const void* data, size_t len, bool replace) {
  static unsigned counter = 0;
  std::string temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = std::string(path) + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(++counter) +
           "." + std::to_string(GetTickCount64());
    h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const char* p = static_cast<const char*>(data);
  DWORD err = 0;
  for (size_t done = 0; done < len && err == 0;) {
    DWORD chunk = len - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len - done);
    DWORD written = 0;
    if (!WriteFile(h, p + done, chunk, &written, nullptr) || written == 0) err = GetLastError();
    done += written;
  }
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (err == 0 && !MoveFileExA(temp.c_str(), path, flags)) err = GetLastError();
  if (err != 0) DeleteFileA(temp.c_str());
  return err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err;
}

}  // namespace

DWORD Plat_WritePrivateFile(const char* path, const void* data, size_t len, bool replace) {
  return WriteAside(path, data, len, replace);
}

DWORD Plat_ReplaceFile(const char* path, const void* data, size_t len, unsigned, bool) {
  return WriteAside(path, data, len, true);
}

DWORD Plat_ReadSmallFile(const char* path, char* buf, size_t cap, size_t* len) {
  *len = 0;
  if (cap > 0) buf[0] = '\0';
  // A reparse point (a link) is opened as itself and refused, not followed.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  DWORD err = 0;
  if (!GetFileInformationByHandle(h, &info)) {
    err = GetLastError();
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
             GetFileType(h) != FILE_TYPE_DISK) {
    err = ERROR_INVALID_NAME;
  } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow >= cap) {
    err = ERROR_FILE_TOO_LARGE;
  }
  size_t done = 0;
  while (err == 0 && done + 1 < cap) {
    DWORD got = 0;
    DWORD want = cap - 1 - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap - 1 - done);
    if (!ReadFile(h, buf + done, want, &got, nullptr)) err = GetLastError();
    if (got == 0) break;
    done += got;
  }
  CloseHandle(h);
  if (err != 0) return err;
  buf[done] = '\0';
  *len = done;
  return 0;
}

// ---- The calls the test seams reach ----

namespace {

// The path of an open file, for a fault's path filter; asked only while a
// fault is armed.
std::string PathOf(HANDLE file) {
  char path[MAX_PATH * 2];
  DWORD n = GetFinalPathNameByHandleA(file, path, sizeof path, FILE_NAME_NORMALIZED);
  return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

bool HandleFault(PlatOp op, HANDLE file) { return plat::FaultsArmed() && plat::FaultHit(op, PathOf(file)); }

}  // namespace

HANDLE PlatWin_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (plat::FaultHit(PLAT_OPEN, path)) return INVALID_HANDLE_VALUE;
  return CreateFileA(path, access, share, security, disposition, flagsAndAttributes, templateFile);
}

BOOL PlatWin_ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  if (HandleFault(PLAT_READ, file)) {
    if (read != nullptr) *read = 0;
    return FALSE;
  }
  return ReadFile(file, buffer, toRead, read, overlapped);
}

BOOL PlatWin_WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  if (HandleFault(PLAT_WRITE, file)) {
    if (written != nullptr) *written = 0;
    return FALSE;
  }
  return WriteFile(file, buffer, toWrite, written, overlapped);
}

BOOL PlatWin_FlushFileBuffers(HANDLE file) { return HandleFault(PLAT_WRITE, file) ? FALSE : FlushFileBuffers(file); }

BOOL PlatWin_DeleteFileA(LPCSTR path) { return plat::FaultHit(PLAT_DELETE, path) ? FALSE : DeleteFileA(path); }

BOOL PlatWin_MoveFileA(LPCSTR from, LPCSTR to) { return plat::FaultHit(PLAT_MOVE, from) ? FALSE : MoveFileA(from, to); }

BOOL PlatWin_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  return plat::FaultHit(PLAT_MOVE, from) ? FALSE : MoveFileExA(from, to, flags);
}

BOOL PlatWin_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (kind == FileDispositionInfo && HandleFault(PLAT_DELETE, file)) return FALSE;
  return SetFileInformationByHandle(file, kind, info, size);
}

void PlatWin_GetLocalTime(LPSYSTEMTIME out) {
  if (!plat::FixedTime(out)) GetLocalTime(out);
}

bool Plat_RandomBytes(void* out, size_t len) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(len), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}
