// Files the system makes for the operator and the tools: the mode of a
// new file, text-mode reading, the working directory and the terminal, and
// files written aside and renamed into place (private, or replaced whole).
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

using namespace plat;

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
