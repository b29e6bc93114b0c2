// Named mutexes and manual-reset events, machine-wide for the user.
//
// Each object is a small file in the namespace directory: byte 0 its kind
// ('M' or 'E'), byte 1 the event state (1 signalled).  Every handle holds a
// shared flock on its own open of that file; the kernel drops the lock when
// the handle is closed or its process dies, even by SIGKILL.  So "the object
// lives" means "someone holds a lock on its file": a file nobody locks is a
// leftover and is taken as absent, and re-created with its initial state.
// Creating, opening and closing run under an exclusive flock of the
// directory's ".lock" file, so that the test for holders and the taking of a
// lock are one step for every process.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/internal.h"

using namespace plat;

namespace {

constexpr char kMutexTag = 'M';
constexpr char kEventTag = 'E';

// Accounts below this uid are the system's (Debian's UID_MIN): a service's
// own user is one, an ordinary person's login is not.
constexpr uid_t kFirstOrdinaryUid = 1000;

// Whether the namespace directory may be used.  Never when others may
// enter it, nor through a link.  A default place must be the user's own and
// 0700.  A place the site names (BRAKMOR_NAMESPACE_DIR) may also be shared
// with a group (mode 2770): then root, and a member of that group, may use
// one that root or a system account (the service's user) owns; never one
// that another ordinary user owns, who could replace its objects at will.
bool CheckDir(int dirfd, char* why, size_t whyCap, const char* path, bool named) {
  struct stat st;
  if (fstat(dirfd, &st) != 0) {
    snprintf(why, whyCap, "%s: cannot examine (%s)", path, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    snprintf(why, whyCap, "%s: not a directory", path);
    return false;
  }
  unsigned mode = st.st_mode & 0777;
  if ((mode & 007) != 0 || (!named && (mode & 070) != 0)) {
    snprintf(why, whyCap, "%s: open to other users (mode %03o, must be 0700%s)", path, mode,
             named ? ", or 0770 for a group" : "");
    return false;
  }
  uid_t me = geteuid();
  if (st.st_uid == me) return true;
  if (named && st.st_uid != 0 && st.st_uid >= kFirstOrdinaryUid) {
    snprintf(why, whyCap,
             "%s: owned by another user (uid %u), not by root or a system account; made first by somebody else?",
             path, static_cast<unsigned>(st.st_uid));
    return false;
  }
  bool inGroup = me == 0 || getegid() == st.st_gid;
  gid_t groups[256];
  int n = named && !inGroup ? getgroups(256, groups) : 0;
  for (int i = 0; i < n && !inGroup; ++i) inGroup = groups[i] == st.st_gid;
  if (named && inGroup && (mode & 070) == 070) return true;
  snprintf(why, whyCap, "%s: owned by another user (uid %u)%s", path, static_cast<unsigned>(st.st_uid),
           named ? " and not shared with a group of ours (mode 2770)" : "");
  return false;
}

// What a file made in the namespace gets, whoever makes it (root's tool
// included): the directory's group, and read and write for that group when
// the directory is shared with it, so that nobody's first touch locks the
// others out.
void TakeDirectorysWay(int dirfd, int fd) {
  struct stat dir;
  if (fstat(dirfd, &dir) != 0) return;
  fchmod(fd, (dir.st_mode & 070) == 070 ? 0660 : 0600);
  if (geteuid() == 0) {
    if (fchown(fd, static_cast<uid_t>(-1), dir.st_gid) != 0) {
      // The mode above still keeps the file ours alone: nothing opened up.
    }
  }
}

// The installed service's place (the package's unit makes it, 2770, for
// its user and the operators' group).  Only root can make a name in /run.
std::string g_packagePlace = "/run/brakmor";

// Where the objects live when BRAKMOR_NAMESPACE_DIR does not say: a place
// no other user can create first, worked out from the user alone (not from
// a session's environment), so that the service and its operator, started
// apart, meet in the same one.  root: /run/brakmor.  Others: ".brakmor" in
// the home directory of the user's account, when that home is the user's
// and closed to other writers.  False, with the reason, when there is none.
bool DefaultDir(std::string* out, char* why, size_t whyCap) {
  uid_t uid = geteuid();
  if (uid == 0) {
    *out = g_packagePlace;
    return true;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr || pw.pw_dir == nullptr ||
      pw.pw_dir[0] != '/') {
    snprintf(why, whyCap, "user %u has no home directory for its objects; set BRAKMOR_NAMESPACE_DIR",
             static_cast<unsigned>(uid));
    return false;
  }
  struct stat st;
  if (stat(pw.pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 022) != 0) {
    snprintf(why, whyCap,
             "%s: the home directory is missing, not the user's or writable by others; set BRAKMOR_NAMESPACE_DIR",
             pw.pw_dir);
    return false;
  }
  *out = std::string(pw.pw_dir) + "/.brakmor";
  return true;
}

// True when the installed service's place is there and shared with a group
// that lets us in (as a place the site names would be): then it is the
// default for root and for the operators, who find the service without
// naming anything.
bool PackagePlaceUsable() {
  int fd = open(g_packagePlace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char why[512];
  bool usable = fstat(fd, &st) == 0 && (st.st_mode & 070) == 070 &&
                CheckDir(fd, why, sizeof why, g_packagePlace.c_str(), true);
  close(fd);
  return usable;
}

// Opens the namespace directory (creating it, mode 0700, when missing) and
// checks it.  Returns -1 with the reason in why.
int OpenNamespace(std::string* pathOut, char* why, size_t whyCap) {
  const char* env = getenv("BRAKMOR_NAMESPACE_DIR");
  bool named = env != nullptr && *env != '\0';
  std::string path;
  if (named) {
    path = env;
  } else if (PackagePlaceUsable()) {
    path = g_packagePlace;
    named = true;  // shared with the group as a named place may be
  } else if (!DefaultDir(&path, why, whyCap)) {
    return -1;
  }
  if (pathOut != nullptr) *pathOut = path;
  // A named place for a group (made in a folder shared with one, or with
  // BRAKMOR_FILE_MODE giving group bits) is made for the group; any other 0700.
  mode_t dirMode = named && (Plat_NewFileMode(path.c_str()) & 060) == 060 ? 02770 : 0700;
  if (mkdir(path.c_str(), dirMode) == 0) {
    chmod(path.c_str(), dirMode);  // whatever the umask let through
  } else if (errno != EEXIST) {
    snprintf(why, whyCap, "%s: cannot create (%s)", path.c_str(), strerror(errno));
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      snprintf(why, whyCap, "%s: is a symbolic link or not a directory; refused", path.c_str());
    } else {
      int err = errno;
      struct stat st;
      if (err == EACCES && lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
        // Made by somebody else first, who keeps us out.
        snprintf(why, whyCap, "%s: owned by another user (uid %u), who keeps us out", path.c_str(),
                 static_cast<unsigned>(st.st_uid));
      } else {
        snprintf(why, whyCap, "%s: cannot open (%s)", path.c_str(), strerror(err));
      }
    }
    return -1;
  }
  if (!CheckDir(fd, why, whyCap, path.c_str(), named)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The file name of an object: its name, with every byte outside a safe set
// written as %XX, so that any object name maps to one plain file name.
bool ObjectFileName(const char* name, std::string* out) {
  if (name == nullptr || *name == '\0') return false;
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "obj.";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  if (s.size() > 250) return false;
  *out = s;
  return true;
}

// Holds the namespace lock for the lifetime of the guard.  Each holder
// keeps it for a few system calls; one that keeps it for seconds is stopped
// or hung (a tool suspended with Ctrl-Z, say), and is not waited for: after
// kLockWaitMs the guard gives up, ok() is false and the last error is
// ERROR_TIMEOUT.  Nothing here waits without a bound, the service's stop
// included.
constexpr uint64_t kLockWaitMs = 5000;

class NamespaceLock {
 public:
  explicit NamespaceLock(int dirfd) {
    // Made by whoever comes first, with the directory's group and mode, so
    // that root's first touch never locks the service's user out.
    fd_ = openat(dirfd, ".lock", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) TakeDirectorysWay(dirfd, fd_);
    if (fd_ < 0 && errno == EEXIST) {
      fd_ = openat(dirfd, ".lock", O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      // One made before the place was shared (by root, 0600) would keep
      // everybody else out: root gives it the directory's way again.
      if (fd_ >= 0 && geteuid() == 0) TakeDirectorysWay(dirfd, fd_);
    }
    if (fd_ < 0) {
      SetLastError(ErrnoToWin(errno));
      return;
    }
    uint64_t start = GetTickCount64();
    for (long pauseUs = 100;; pauseUs = pauseUs < 10000 ? pauseUs * 2 : pauseUs) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (GetTickCount64() - start >= kLockWaitMs) {
        errno = ETIMEDOUT;
        break;
      }
      struct timespec pause{0, pauseUs * 1000};
      nanosleep(&pause, nullptr);
    }
    SetLastError(errno == ETIMEDOUT ? ERROR_TIMEOUT : ErrnoToWin(errno));
    close(fd_);
    fd_ = -1;
  }
  ~NamespaceLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Mode { Create, OpenOnly };

// Creates or opens the object `name` of the given kind.  Sets the last error
// to ERROR_ALREADY_EXISTS when it lived already, 0 when it is new.
HANDLE Acquire(const char* name, char tag, bool initialState, Mode mode) {
  std::string fileName;
  if (!ObjectFileName(name, &fileName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  char why[512];
  int dirfd = OpenNamespace(nullptr, why, sizeof why);
  if (dirfd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE result = nullptr;
  {
    NamespaceLock lock(dirfd);
    if (!lock.ok()) {  // the last error says why
      close(dirfd);
      return nullptr;
    }
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::Create ? O_CREAT : 0);
    int fd = openat(dirfd, fileName.c_str(), flags, 0600);
    if (fd < 0) {
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin(errno));
      close(dirfd);
      return nullptr;
    }
    if (geteuid() == 0) TakeDirectorysWay(dirfd, fd);  // a leftover of root's never keeps the group out
    bool lives = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!lives) {
      // Nobody holds it: a leftover, or brand new.
      if (mode == Mode::OpenOnly) {
        unlinkat(dirfd, fileName.c_str(), 0);
        close(fd);
        close(dirfd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      TakeDirectorysWay(dirfd, fd);
      char init[2] = {tag, static_cast<char>(initialState ? 1 : 0)};
      if (ftruncate(fd, 0) != 0 || pwrite(fd, init, 2, 0) != 2) {
        SetLastError(ErrnoToWin(errno));
        close(fd);
        close(dirfd);
        return nullptr;
      }
    } else {
      char got = 0;
      if (pread(fd, &got, 1, 0) != 1 || got != tag) {
        // The name belongs to an object of the other kind.
        close(fd);
        close(dirfd);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
    }
    flock(fd, LOCK_SH);  // the handle's hold on the object
    Object obj;
    obj.kind = tag == kMutexTag ? Kind::Mutex : Kind::Event;
    obj.fd = fd;
    obj.path = fileName;
    result = AddHandle(obj);
    SetLastError(lives ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  }
  close(dirfd);
  return result;
}

bool ReadState(int fd, char* state) { return pread(fd, state, 1, 1) == 1; }

}  // namespace

bool Plat_NamespaceDir(char* out, size_t cap, char* why, size_t whyCap) {
  std::string path;
  int fd = OpenNamespace(&path, why, whyCap);
  snprintf(out, cap, "%s", path.c_str());
  if (fd < 0) return false;
  close(fd);
  return true;
}

HANDLE CreateMutexA(void* security, BOOL initialOwner, LPCSTR name) {
  (void)initialOwner;  // ownership is never waited for in this system
  if (security != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Acquire(name, kMutexTag, false, Mode::Create);
}

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (security != nullptr || !manualReset) {
    SetLastError(manualReset ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return Acquire(name, kEventTag, initialState != 0, Mode::Create);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  HANDLE h = Acquire(name, kEventTag, false, Mode::OpenOnly);
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  HANDLE h = Acquire(name, kMutexTag, false, Mode::OpenOnly);
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

static BOOL WriteState(HANDLE h, char state) {
  Object* o = FindHandle(h);
  if (o == nullptr || o->kind != Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (pwrite(o->fd, &state, 1, 1) != 1) {
    SetLastError(ErrnoToWin(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL SetEvent(HANDLE event) { return WriteState(event, 1); }
BOOL ResetEvent(HANDLE event) { return WriteState(event, 0); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Object* o = FindHandle(handle);
  if (o == nullptr || o->kind == Kind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (o->kind == Kind::Mutex) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  if (o->kind == Kind::Change) return WaitForChange(o->fd, milliseconds);
  uint64_t start = GetTickCount64();
  long pauseUs = 500;
  for (;;) {
    char state = 0;
    if (!ReadState(o->fd, &state)) {
      SetLastError(ErrnoToWin(errno));
      return WAIT_FAILED;
    }
    if (state == 1) return WAIT_OBJECT_0;
    // Strictly more whole ticks than asked: the tick count is cut to the
    // millisecond, so this is never short of the time asked for.
    if (milliseconds != INFINITE && GetTickCount64() - start > milliseconds) return WAIT_TIMEOUT;
    // Polling the state byte: the waits in this system are short or rare, so
    // a few milliseconds of latency cost nothing.
    struct timespec pause{0, pauseUs * 1000};
    nanosleep(&pause, nullptr);
    if (pauseUs < 5000) pauseUs *= 2;
  }
}

// Closing of kernel objects; file handles are closed in files.cpp.
bool PlatCloseObject(const Object& o) {
  char why[512];
  int dirfd = OpenNamespace(nullptr, why, sizeof why);
  if (dirfd >= 0) {
    NamespaceLock lock(dirfd);
    // The last holder removes the file, so that nothing is left behind.
    // Without the lock the file stays: nobody locks it, so it counts as
    // absent and is made anew by the next creator.
    if (lock.ok() && flock(o.fd, LOCK_EX | LOCK_NB) == 0) unlinkat(dirfd, o.path.c_str(), 0);
    close(o.fd);
    close(dirfd);
    return true;
  }
  close(o.fd);
  return true;
}

void Plat_SetPackageNamespaceForTest(const char* path) { g_packagePlace = path; }
