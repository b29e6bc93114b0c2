// Error codes, the handle table, paths, the clock, sleeping, stop signals,
// text-mode reading, fault injection, and what the operator's tool needs
// (working directory, terminal, private files).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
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

#include "platform/internal.h"
#include "platform/testing.h"

namespace plat {
namespace {

thread_local DWORD g_lastError = 0;

std::mutex g_tableLock;
// Index + 1 is the handle value.  Never destroyed: handles still open at
// exit are the operating system's to close, as on Windows.
std::vector<Object*>& g_table = *new std::vector<Object*>;

}  // namespace

HANDLE AddHandle(Object obj) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  for (size_t i = 0; i < g_table.size(); ++i) {
    if (g_table[i] == nullptr) {
      g_table[i] = new Object(std::move(obj));
      return reinterpret_cast<HANDLE>(static_cast<intptr_t>(i + 1));
    }
  }
  g_table.push_back(new Object(std::move(obj)));
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(g_table.size()));
}

Object* FindHandle(HANDLE h) {
  intptr_t v = reinterpret_cast<intptr_t>(h);
  std::lock_guard<std::mutex> guard(g_tableLock);
  if (v <= 0 || static_cast<size_t>(v) > g_table.size()) return nullptr;
  return g_table[static_cast<size_t>(v) - 1];
}

bool RemoveHandle(HANDLE h, Object* out) {
  intptr_t v = reinterpret_cast<intptr_t>(h);
  std::lock_guard<std::mutex> guard(g_tableLock);
  if (v <= 0 || static_cast<size_t>(v) > g_table.size()) return false;
  Object*& slot = g_table[static_cast<size_t>(v) - 1];
  if (slot == nullptr) return false;
  *out = std::move(*slot);
  delete slot;
  slot = nullptr;
  return true;
}

DWORD ErrnoToWin(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_ACCESS_FILE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

std::string Native(const char* path) {
  std::string s(path == nullptr ? "" : path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// ---- Fault injection ----

}  // namespace plat

using namespace plat;

DWORD GetLastError() { return g_lastError; }
void SetLastError(DWORD code) { g_lastError = code; }

bool Plat_NativePath(const char* path, char* out, size_t cap) {
  if (cap == 0) return false;
  std::string s = Native(path);
  if (s.size() + 1 > cap) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

const char* Plat_ErrorText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "success";
    case ERROR_FILE_NOT_FOUND: return "file not found";
    case ERROR_PATH_NOT_FOUND: return "directory not found";
    case ERROR_TOO_MANY_OPEN_FILES: return "too many open files";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case ERROR_WRITE_FAULT: return "write fault";
    case ERROR_READ_FAULT: return "read fault";
    case ERROR_GEN_FAILURE: return "general failure";
    case ERROR_SHARING_VIOLATION: return "sharing violation: another process holds the file";
    case ERROR_LOCK_VIOLATION: return "lock violation";
    case ERROR_HANDLE_EOF: return "end of file";
    case ERROR_NOT_SUPPORTED: return "not supported";
    case ERROR_FILE_EXISTS: return "the file exists";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_DISK_FULL: return "disk full";
    case ERROR_INVALID_NAME: return "invalid name";
    case ERROR_NEGATIVE_SEEK: return "position before the start of the file";
    case ERROR_ALREADY_EXISTS: return "already exists";
    case ERROR_FILENAME_EXCED_RANGE: return "name too long";
    case ERROR_DIRECTORY: return "not a directory";
    case ERROR_IO_DEVICE: return "I/O error";
    case ERROR_CANT_ACCESS_FILE: return "cannot access the file (a symbolic link?)";
    case ERROR_TIMEOUT: return "timed out: another process kept the lock (stopped or hung?)";
    default: return "unknown error";
  }
}

bool Plat_FullPath(const char* path, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  std::string native = Native(path);
  std::string joined;
  if (native.empty() || native[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    joined.assign(cwd);
    joined.push_back('/');
    joined.append(native);
  } else {
    joined = native;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string full;
  for (const std::string& p : parts) {
    full.push_back('/');
    full.append(p);
  }
  if (full.empty()) full = "/";
  if (full.size() + 1 > cap) return false;
  memcpy(out, full.c_str(), full.size() + 1);
  return true;
}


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

// ---- Files the system creates ----

namespace {

std::string ParentOf(const std::string& native) {
  size_t slash = native.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
}

// A folder shared with a group the way a site shares it: setgid, the group
// may read, write and enter, others nothing.
bool SharedGroupFolder(const std::string& dir, gid_t* group) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_ISGID) == 0 || (st.st_mode & 070) != 070 || (st.st_mode & 007) != 0) return false;
  if (group != nullptr) *group = st.st_gid;
  return true;
}

}  // namespace

unsigned Plat_NewFileMode(const char* path) {
  static const int override = [] {
    const char* text = getenv("BRAKMOR_FILE_MODE");
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 8);
    if (*end != '\0' || v > 0777) return -1;
    return static_cast<int>((v & 0770) | 0600u);  // never for others; always for the owner
  }();
  if (override >= 0) return static_cast<unsigned>(override);
  // As a new file inherits its folder's ACL on Windows: the folder's group
  // may read and write it when the folder is shared with that group
  // (setgid, which also gives the file that group); otherwise it is private.
  return SharedGroupFolder(ParentOf(plat::Native(path)), nullptr) ? 0660u : 0600u;
}

// ---- Text files ----

struct PlatText {
  FILE* f;
  uint64_t read;  // bytes so far: a file that grows while it is read stops at the limit
};

PlatText* PlatText_Open(const char* path) {
  std::string native = Native(path);
  // Non-blocking, so that a FIFO (or a device) in the file's place cannot
  // hold the caller; refused below once fstat says what it is.
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetLastError(ErrnoToWin(errno));
    return nullptr;
  }
  struct stat st;
  DWORD refused = 0;
  if (fstat(fd, &st) != 0) refused = ErrnoToWin(errno);
  else if (!S_ISREG(st.st_mode)) refused = ERROR_INVALID_NAME;
  else if (static_cast<uint64_t>(st.st_size) > PLAT_TEXT_MAX) refused = ERROR_FILE_TOO_LARGE;
  int flags = refused == 0 ? fcntl(fd, F_GETFL) : -1;
  if (refused == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) refused = ErrnoToWin(errno);
  FILE* f = refused == 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    close(fd);
    SetLastError(refused != 0 ? refused : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return new PlatText{f, 0};
}

bool PlatText_ReadLine(PlatText* file, char* buffer, size_t cap) {
  if (file == nullptr || cap == 0) return false;
  size_t n = 0;
  bool any = false;
  while (n + 1 < cap) {
    if (file->read >= PLAT_TEXT_MAX) break;
    int c = getc(file->f);
    if (c == EOF) break;
    ++file->read;
    any = true;
    if (c == '\r') {
      // Text mode: CR LF reads as LF; a CR alone stays.
      int next = getc(file->f);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        ungetc(next, file->f);
      }
    }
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

bool Plat_ChangeDir(const char* dir) {
  if (chdir(dir) == 0) return true;
  SetLastError(plat::ErrnoToWin(errno));
  return false;
}

void Plat_BinaryStdio() {}

bool Plat_StdinIsTerminal() { return isatty(0) != 0; }

bool Plat_AskHidden(const char* prompt, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = '\0';
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  struct termios saved;
  bool ok = tcgetattr(tty, &saved) == 0;
  if (ok) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo off before the prompt shows, so that an answer typed at once is
    // neither echoed nor thrown away.
    ok = tcsetattr(tty, TCSAFLUSH, &quiet) == 0 && write(tty, prompt, strlen(prompt)) > 0;
    size_t n = 0;
    char ch;
    while (ok && read(tty, &ch, 1) == 1 && ch != '\n') {
      if (n + 1 < cap) out[n++] = ch;
    }
    out[n] = '\0';
    tcsetattr(tty, TCSAFLUSH, &saved);
  }
  close(tty);
  return ok;
}

int Plat_OthersMayRead(const char* path, unsigned* mode) {
  std::string native = plat::Native(path);
  struct stat st;
  if (stat(native.c_str(), &st) != 0) return -1;
  *mode = static_cast<unsigned>(st.st_mode & 0777);
  if ((st.st_mode & 007) != 0) return 1;
  // The group of a folder shared with it is the site's own, not "others".
  gid_t group = 0;
  bool siteGroup = SharedGroupFolder(ParentOf(native), &group) && st.st_gid == group;
  return (st.st_mode & 070) != 0 && !siteGroup ? 1 : 0;
}

namespace {

// Writes `len` bytes to a fresh file beside `native`, created exclusively
// under a name of its own (so nothing another user planted there is followed
// or reused), with `mode` whatever the umask, then renames it over `native`
// (or beside no existing file, without `replace`).  0 or the Windows error.
DWORD WriteAside(const std::string& native, const void* data, size_t len, unsigned mode, bool sync, bool replace) {
  static unsigned counter = 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    temp = native + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter) + "." +
           std::to_string(now.tv_nsec);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return plat::ErrnoToWin(errno);
  int err = fchmod(fd, mode) == 0 ? 0 : errno;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len && err == 0) {
    ssize_t n = write(fd, p + done, len - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n == 0) err = EIO;  // no progress: never loop on it
    else if (errno != EINTR) err = errno;
  }
  if (err == 0 && sync && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    int moved = replace ? rename(temp.c_str(), native.c_str())
                        : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, native.c_str(), RENAME_NOREPLACE);
    if (moved != 0) err = errno;
  }
  if (err != 0) {
    unlink(temp.c_str());
    return err == EEXIST ? ERROR_ALREADY_EXISTS : plat::ErrnoToWin(err);
  }
  if (sync) plat::SyncParentDir(native);  // the rename on disk too
  return 0;
}

}  // namespace

DWORD Plat_WritePrivateFile(const char* path, const void* data, size_t len, bool replace) {
  return WriteAside(plat::Native(path), data, len, Plat_NewFileMode(path) & 0660, true, replace);
}

DWORD Plat_ReplaceFile(const char* path, const void* data, size_t len, unsigned mode, bool sync) {
  return WriteAside(plat::Native(path), data, len, mode & 0777, sync, true);
}

DWORD Plat_ReadSmallFile(const char* path, char* buf, size_t cap, size_t* len) {
  *len = 0;
  if (cap > 0) buf[0] = '\0';
  std::string p = plat::Native(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? ERROR_INVALID_NAME : plat::ErrnoToWin(errno);
  struct stat st;
  struct stat dir;
  size_t slash = p.rfind('/');
  std::string dirPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  DWORD err = 0;
  if (fstat(fd, &st) != 0) {
    err = plat::ErrnoToWin(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = ERROR_INVALID_NAME;
  } else if (st.st_uid != geteuid() && st.st_uid != 0 && (stat(dirPath.c_str(), &dir) != 0 || st.st_uid != dir.st_uid)) {
    err = ERROR_ACCESS_DENIED;  // planted by a user who may write the directory but does not own it
  } else if (static_cast<uint64_t>(st.st_size) >= cap) {
    err = ERROR_FILE_TOO_LARGE;
  }
  size_t done = 0;
  while (err == 0 && done + 1 < cap) {
    ssize_t n = read(fd, buf + done, cap - 1 - done);
    if (n == 0) break;
    if (n > 0) done += static_cast<size_t>(n);
    else if (errno != EINTR) err = plat::ErrnoToWin(errno);
  }
  close(fd);
  if (err != 0) return err;
  buf[done] = '\0';
  *len = done;
  return 0;
}
