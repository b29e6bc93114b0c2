// The process: the clock and sleeping, the service manager's
// notifications, stop requests (signals and the watched stop event), and
// the diagnostic lines on standard error or the journal.
//
// Process-wide state: the stop flag, set by the signal handler and read by
// anybody; the watched stop event, set by the control loop, read by any
// thread (atomic).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <sys/random.h>
#include <unistd.h>
#ifdef BRAKMOR_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>
#include "platform/posix/internal.h"
#include "platform/testing.h"

using namespace plat;

// ---- Clock and sleep ----

void GetLocalTime(SYSTEMTIME* out) {
  if (plat::FixedTime(out)) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  out->wYear = static_cast<WORD>(tm.tm_year + 1900);
  out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out->wDay = static_cast<WORD>(tm.tm_mday);
  out->wHour = static_cast<WORD>(tm.tm_hour);
  out->wMinute = static_cast<WORD>(tm.tm_min);
  out->wSecond = static_cast<WORD>(tm.tm_sec);
  out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

void Sleep(DWORD milliseconds) {
  // Windows' Sleep is not cut short by signals; neither is this one, so a
  // stop signal is seen at the next test of the loop, not in mid-sleep.
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint64_t GetTickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetModuleFileNameA(HANDLE module, char* out, DWORD size) {
  if (module != nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastError(ErrnoToWin(errno));
    return 0;
  }
  size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  memcpy(out, path, len);
  out[len] = '\0';
  if (len < static_cast<size_t>(n)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  return static_cast<DWORD>(len);
}

BOOL GetComputerNameA(char* name, DWORD* size) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) {
    SetLastError(ErrnoToWin(errno));
    return FALSE;
  }
  host[sizeof host - 1] = '\0';
  size_t len = strlen(host);
  if (len + 1 > *size) {
    *size = static_cast<DWORD>(len + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  memcpy(name, host, len + 1);
  *size = static_cast<DWORD>(len);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100u;
  out->dwLowDateTime = static_cast<DWORD>(t);
  out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// ---- The service manager ----

void Plat_Notify(const char* state) {
#ifdef BRAKMOR_HAVE_SYSTEMD
  sd_notify(0, state);
#else
  (void)state;
#endif
}

bool Plat_WatchdogWanted() {
#ifdef BRAKMOR_HAVE_SYSTEMD
  uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0;
#else
  return false;
#endif
}

// ---- Stop requests ----

namespace {
volatile sig_atomic_t g_stopRequested = 0;
std::atomic<HANDLE> g_stopEvent{nullptr};
extern "C" void OnStopSignal(int) { g_stopRequested = 1; }
}  // namespace

const char* Plat_StopRequestName() { return "a stop signal (SIGTERM or SIGINT)"; }

// There is no service control manager to register with; systemd and the
// like run the console program as it is.
bool Plat_RunAsService(int (*)(const char*), int*) { return false; }
void Plat_UseServiceNamespace(const char*) {}
SECURITY_ATTRIBUTES* Plat_SharedObjectSecurity() { return nullptr; }
DWORD Plat_InstallService(const PlatServiceDefinition*) { return ERROR_NOT_SUPPORTED; }
DWORD Plat_RemoveService(const char*, DWORD) { return ERROR_NOT_SUPPORTED; }

void Plat_InstallStopSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void Plat_WatchStopEvent(HANDLE event) { g_stopEvent = event; }

bool Plat_StopRequested() {
  if (g_stopRequested != 0) return true;
  HANDLE event = g_stopEvent;
  if (event == nullptr) return false;
  DWORD saved = GetLastError();
  bool reset = WaitForSingleObject(event, 0) == WAIT_TIMEOUT;
  SetLastError(saved);
  return reset;
}

// ---- Diagnostics ----

void Plat_Diag(int priority, const char* fmt, ...) {
  char line[2048];
  int at = 0;
  const char* journal = getenv("JOURNAL_STREAM");
  if (journal != nullptr && *journal != '\0') at = snprintf(line, sizeof line, "<%d>", priority);
  at += snprintf(line + at, sizeof line - static_cast<size_t>(at), "brakmor: ");
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line + at, sizeof line - static_cast<size_t>(at), fmt, ap);
  va_end(ap);
  size_t len = n < 0 ? static_cast<size_t>(at) : static_cast<size_t>(at + n);
  if (len > sizeof line - 2) len = sizeof line - 2;  // cut, but always one whole line
  line[len] = '\n';
  ssize_t ignored = write(2, line, len + 1);
  (void)ignored;
}

// ---- Randomness ----

bool Plat_RandomBytes(void* out, size_t len) {
  unsigned char* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
