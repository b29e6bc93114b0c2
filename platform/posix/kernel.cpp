// The kernel's bookkeeping as Windows keeps it: the last error of the
// thread, the handle table, system errors translated once into Windows
// codes (ErrnoToWin) with their texts, and paths: the system's own names
// ("..\\COMM\\BUFF\\RCVUPL.BUF") become native ones here and nowhere else.
//
// Process-wide state: the handle table, any thread, under g_tableLock
// (handles are used from the service's thread and the tests' threads); the
// last error, per thread, as on Windows.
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
#include "platform/posix/internal.h"
#include "platform/testing.h"

namespace plat {
namespace {

// The last error lives per thread, so one thread's failure never overwrites another's code;
// GetLastError and SetLastError below read and write it.
thread_local DWORD g_lastError = 0;

// Every read or write of g_table in AddHandle, FindHandle and RemoveHandle happens under this
// lock.
std::mutex g_tableLock;
// Index + 1 is the handle value.  Never destroyed: handles still open at
// exit are the operating system's to close, as on Windows.
std::vector<Object*>& g_table = *new std::vector<Object*>;

}  // namespace

// Reuses the lowest freed slot before growing the table, so a closed handle's value can be handed
// out again: with slots [A, null, C] the new object goes to index 1 and gets handle 2. Handles
// start at 1, so a valid one is never null.
HANDLE AddHandle(Object obj) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  for (size_t i = 0; i < g_table.size(); ++i) {
    if (g_table[i] == nullptr) {
      g_table[i] = new Object(std::move(obj));
      return reinterpret_cast<HANDLE>(static_cast<intptr_t>(i + 1));
    }
  }
  g_table.push_back(new Object(std::move(obj)));
  // After push_back the new object's index is size - 1, so its handle value is the size.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(g_table.size()));
}

// The pointer is returned after the lock is released; it stays valid only until RemoveHandle frees
// that slot.
Object* FindHandle(HANDLE h) {
  intptr_t v = reinterpret_cast<intptr_t>(h);
  std::lock_guard<std::mutex> guard(g_tableLock);
  // Zero, negative values and values past the table are unknown; a slot freed by RemoveHandle
  // yields its null.
  if (v <= 0 || static_cast<size_t>(v) > g_table.size()) return nullptr;
  return g_table[static_cast<size_t>(v) - 1];
}

// Moves the object out into *out and frees its slot for reuse. Returns false, leaving *out
// untouched, for an unknown or already removed handle.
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

// Several system errors share one Windows code. EAGAIN becomes a lock violation, which is how a
// refused non-blocking lock shows up. Any error not listed becomes ERROR_GEN_FAILURE.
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

// A null path gives an empty string. Only backslashes change, so "a\\b" becomes "a/b"; case and
// the rest are kept.
std::string Native(const char* path) {
  std::string s(path == nullptr ? "" : path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace plat

using namespace plat;

DWORD GetLastError() { return g_lastError; }
void SetLastError(DWORD code) { g_lastError = code; }

// cap counts the terminating zero: "a\\b" needs cap 4. When the result does not fit, out is left
// as an empty string.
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

// Returns static text that the caller must not free. Codes not listed give "unknown error".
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

// Purely textual, with no symbolic link resolved. A relative path is joined to the working
// directory, then "." and empty parts are dropped and ".." removes the previous part. With cwd
// /home/u, "..\\x\\.\\y" becomes /home/x/y. A ".." at the root stays at the root.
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
  // The <= lets the part after the last slash be read; after a trailing slash that part is empty
  // and skipped.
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
  // When every part cancels out, the result is the root.
  if (full.empty()) full = "/";
  // On failure out stays empty, as set at the start.
  if (full.size() + 1 > cap) return false;
  memcpy(out, full.c_str(), full.size() + 1);
  return true;
}
