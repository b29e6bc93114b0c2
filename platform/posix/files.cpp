// Files with Windows share modes, write-through, delete-while-held and a
// rename that never replaces.
//
// Share modes are kept with open-file-description locks on single bytes far
// beyond any real file size, so they bind every handle (even two of one
// process) and vanish with a handle or its process:
// and a flock of the file serves as gate: exclusive while a handle is opened or
// a name is changed, so that testing the others' locks and taking one's own is
// one step.  The locks sit on a second open of the file, for reading and
// writing where the file permits it, since a shared record lock needs read
// access and a handle may have write access alone.
//   kHasRead   shared lock of every handle with read access;
//   kHasWrite  shared lock of every handle with write access;
//   kDenyRead  shared lock of every handle that does not share reading;
//   kDenyWrite shared lock of every handle that does not share writing;
//   kHasDelete, kDenyDelete  the same for DELETE access and delete sharing;
//   kDeletePending  shared lock of a handle whose file goes at its close.
// A new handle conflicts when it wants an access that somebody denies, or
// denies an access that somebody has; none opens a file whose delete is
// pending.  A delete or rename by name is refused while anybody denies
// delete sharing, the caller's own handles included, as on Windows.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/internal.h"
#include "platform/testing.h"

using namespace plat;

bool PlatCloseObject(const Object& o);

namespace {

constexpr off_t kBase = static_cast<off_t>(1) << 62;
constexpr off_t kHasRead = kBase + 1;
constexpr off_t kHasWrite = kBase + 2;
constexpr off_t kDenyRead = kBase + 3;
constexpr off_t kDenyWrite = kBase + 4;
constexpr off_t kHasDelete = kBase + 5;
constexpr off_t kDenyDelete = kBase + 6;
constexpr off_t kDeletePending = kBase + 7;

bool LockByte(int fd, off_t at, short type, bool wait) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when another open file description holds a lock on the byte.
bool Held(int fd, off_t at) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: assume held, fail closed
  return fl.l_type != F_UNLCK;
}

// The gate is a flock, which any open of the file may take, whatever its
// access; record locks need read or write access to match their kind.  It is
// held by this layer only for the few system calls of an open, so a gate
// that stays taken for long is somebody else's lock, not ours: that is a
// sharing violation after a bounded wait, never a wait without end.
constexpr int kGateTries = 50;  // 1 ms apart: about 50 ms at the most

class Gate {
 public:
  explicit Gate(int fd) : fd_(fd) {
    for (int i = 0; i < kGateTries && !ok_; ++i) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        ok_ = true;
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
      } else {
        break;
      }
    }
  }
  ~Gate() {
    if (ok_) flock(fd_, LOCK_UN);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Reports why a path cannot be found: the file, or a directory on its way.
DWORD NotFoundCode(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  std::string dir = path.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

DWORD OpenErrno(int err, const std::string& path) {
  if (err == ENOENT) return NotFoundCode(path);
  return ErrnoToWin(err);
}


// Applies the share rules to the freshly opened fd: 0, or the Windows error
// of the conflict.
DWORD TakeShare(int fd, DWORD access, DWORD share) {
  Gate gate(fd);
  if (!gate.ok()) return ERROR_SHARING_VIOLATION;
  const struct {
    bool mine;
    off_t conflicting;  // held by somebody: this handle cannot be
    off_t lock;         // what this handle holds
  } rules[] = {
      {(access & GENERIC_READ) != 0, kDenyRead, kHasRead},
      {(access & GENERIC_WRITE) != 0, kDenyWrite, kHasWrite},
      {(access & DELETE) != 0, kDenyDelete, kHasDelete},
      {(share & FILE_SHARE_READ) == 0, kHasRead, kDenyRead},
      {(share & FILE_SHARE_WRITE) == 0, kHasWrite, kDenyWrite},
      {(share & FILE_SHARE_DELETE) == 0, kHasDelete, kDenyDelete},
  };
  for (const auto& r : rules) {
    if (r.mine && Held(fd, r.conflicting)) return ERROR_SHARING_VIOLATION;
  }
  if (Held(fd, kDeletePending)) return ERROR_ACCESS_DENIED;
  for (const auto& r : rules) {
    if (r.mine && !LockByte(fd, r.lock, F_RDLCK, false)) return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

// True when some handle, of any process, keeps the file's name: it holds
// the file (open through `fd`) without sharing delete, or its delete is
// pending.  The caller holds the gate.
bool NameKept(int fd) { return Held(fd, kDenyDelete) || Held(fd, kDeletePending); }

// NameKept under a gate of its own (a gate that stays taken counts as kept).
bool DeleteDenied(int fd) {
  Gate gate(fd);
  return !gate.ok() || NameKept(fd);
}

Object* FileHandle(HANDLE h) {
  Object* o = FindHandle(h);
  if (o == nullptr || o->kind != Kind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

}  // namespace

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  std::string native = Native(path);
  if (FaultHit(PLAT_OPEN, native)) return INVALID_HANDLE_VALUE;
  if (security != nullptr || templateFile != nullptr || native.empty()) {
    SetLastError(native.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  bool mayCreate = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  bool mustCreate = disposition == CREATE_NEW;
  bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Non-blocking: a FIFO or a device in the file's place is refused below,
  // never waited on (Windows' file calls do not wait on such a thing).
  int base = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool wantRead = (access & GENERIC_READ) != 0;
  bool wantWrite = (access & GENERIC_WRITE) != 0;
  base |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
  if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) base |= O_DSYNC;
  if (truncate && !wantWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  // A few rounds: the name may be deleted or replaced by another process
  // between our open and our lock; we then look again.
  for (int round = 0; round < 8; ++round) {
    bool created = false;
    int fd = -1;
    if (!mustCreate) fd = open(native.c_str(), base);
    if (fd < 0 && (mustCreate || errno == ENOENT) && mayCreate) {
      fd = open(native.c_str(), base | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        created = true;
        fchmod(fd, Plat_NewFileMode(native.c_str()));  // the folder's way, whatever the umask lets through
      } else if (errno == EEXIST && !mustCreate) {
        continue;  // someone else made it meanwhile: open theirs
      }
    }
    if (fd < 0) {
      SetLastError(OpenErrno(errno, native));
      return INVALID_HANDLE_VALUE;
    }
    struct stat held;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // The second open for the locks; a file we may only read is locked
    // through a read-only open, which is all such a file needs.
    int lockFd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (lockFd < 0) lockFd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    DWORD conflict = lockFd < 0 ? ERROR_SHARING_VIOLATION : TakeShare(lockFd, access, share);
    if (conflict != 0) {
      if (lockFd >= 0) close(lockFd);
      close(fd);
      SetLastError(conflict);
      return INVALID_HANDLE_VALUE;
    }
    struct stat named;
    if (stat(native.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      // The file we hold has lost its name: never hand out a dead file.
      close(lockFd);
      close(fd);
      if (mayCreate) continue;
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
      SetLastError(ErrnoToWin(errno));
      close(lockFd);
      close(fd);
      return INVALID_HANDLE_VALUE;
    }
    if (created && (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) SyncParentDir(native);
    Object obj;
    obj.kind = Kind::File;
    obj.fd = fd;
    obj.lockFd = lockFd;
    obj.path = native;
    obj.access = access;
    obj.dev = held.st_dev;
    obj.ino = held.st_ino;
    HANDLE h = AddHandle(obj);
    bool existed = !created;
    SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return h;
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return INVALID_HANDLE_VALUE;
}

void plat::SyncParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped) {
  if (read != nullptr) *read = 0;
  Object* o = FileHandle(file);
  if (o == nullptr) return FALSE;
  if (overlapped != nullptr || (o->access & GENERIC_READ) == 0) {
    SetLastError(overlapped != nullptr ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (FaultHit(PLAT_READ, o->path)) return FALSE;
  DWORD done = 0;
  char* p = static_cast<char*>(buffer);
  while (done < toRead) {
    ssize_t n = ::read(o->fd, p + done, toRead - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrnoToWin(errno));
      if (read != nullptr) *read = done;
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read != nullptr) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped) {
  if (written != nullptr) *written = 0;
  Object* o = FileHandle(file);
  if (o == nullptr) return FALSE;
  if (overlapped != nullptr || (o->access & GENERIC_WRITE) == 0) {
    SetLastError(overlapped != nullptr ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (FaultHit(PLAT_WRITE, o->path)) return FALSE;
  DWORD done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (done < toWrite) {
    ssize_t n = ::write(o->fd, p + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrnoToWin(errno));
      if (written != nullptr) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  Object* o = FileHandle(file);
  if (o == nullptr) return FALSE;
  if (FaultHit(PLAT_WRITE, o->path)) return FALSE;
  while (fdatasync(o->fd) != 0) {
    if (errno == EINTR) continue;
    SetLastError(ErrnoToWin(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  Object* o = FileHandle(file);
  if (o == nullptr) return INVALID_SET_FILE_POINTER;
  int64_t dist = distanceHigh == nullptr
                     ? static_cast<int64_t>(distance)
                     : static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                            static_cast<uint32_t>(distance));
  // The target is worked out first, so that a move that must fail leaves
  // the position where it was.
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    off_t cur = lseek(o->fd, 0, SEEK_CUR);
    if (cur < 0) {
      SetLastError(ErrnoToWin(errno));
      return INVALID_SET_FILE_POINTER;
    }
    base = cur;
  } else if (method == FILE_END) {
    struct stat st;
    if (fstat(o->fd, &st) != 0) {
      SetLastError(ErrnoToWin(errno));
      return INVALID_SET_FILE_POINTER;
    }
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, dist, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh == nullptr && target > static_cast<int64_t>(0xFFFFFFFFu)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  off_t pos = lseek(o->fd, static_cast<off_t>(target), SEEK_SET);
  if (pos < 0) {
    SetLastError(ErrnoToWin(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  Object* o = FileHandle(file);
  if (o == nullptr) return INVALID_SET_FILE_POINTER;
  struct stat st;
  if (fstat(o->fd, &st) != 0) {
    SetLastError(ErrnoToWin(errno));
    return INVALID_SET_FILE_POINTER;
  }
  unsigned long long size = static_cast<unsigned long long>(st.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  Object* o = FileHandle(file);
  if (o == nullptr) return FALSE;
  struct statx sx;
  if (statx(o->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    SetLastError(ErrnoToWin(errno));
    return FALSE;
  }
  memset(info, 0, sizeof *info);
  info->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    // 100 ns steps since 1601, as Windows counts.
    uint64_t t = (static_cast<uint64_t>(sx.stx_btime.tv_sec) + 11644473600ull) * 10000000ull +
                 sx.stx_btime.tv_nsec / 100u;
    info->ftCreationTime.dwLowDateTime = static_cast<DWORD>(t);
    info->ftCreationTime.dwHighDateTime = static_cast<DWORD>(t >> 32);
  }
  uint64_t dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
  info->nFileSizeHigh = static_cast<DWORD>(sx.stx_size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(sx.stx_size);
  info->nNumberOfLinks = sx.stx_nlink;
  info->nFileIndexHigh = static_cast<DWORD>(sx.stx_ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(sx.stx_ino);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  Object o;
  if (!RemoveHandle(handle, &o)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (o.kind == Kind::Change) return close(o.fd) == 0 ? TRUE : FALSE;
  if (o.kind != Kind::File) return PlatCloseObject(o) ? TRUE : FALSE;
  DWORD removeError = 0;
  if (o.deleteOnClose) {
    // The name goes while our locks still keep every other open out; a name
    // that no longer leads to our file is somebody else's and stays.
    struct stat named;
    if (lstat(o.path.c_str(), &named) == 0 && named.st_dev == o.dev && named.st_ino == o.ino &&
        unlink(o.path.c_str()) != 0) {
      removeError = OpenErrno(errno, o.path);
    }
  }
  if (o.lockFd >= 0) close(o.lockFd);
  if (close(o.fd) != 0 && errno != EINTR) {
    SetLastError(ErrnoToWin(errno));
    return FALSE;
  }
  if (removeError != 0) {
    SetLastError(removeError);
    return FALSE;
  }
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
  Object* o = FileHandle(file);
  if (o == nullptr) return FALSE;
  if (kind != FileDispositionInfo || info == nullptr || size < sizeof(FILE_DISPOSITION_INFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((o->access & DELETE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (FaultHit(PLAT_DELETE, o->path)) return FALSE;
  bool remove = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != FALSE;
  if (remove != o->deleteOnClose) {
    if (!LockByte(o->lockFd, kDeletePending, remove ? F_RDLCK : F_UNLCK, false)) {
      SetLastError(ErrnoToWin(errno));
      return FALSE;
    }
    o->deleteOnClose = remove;
  }
  return TRUE;
}

// Opens a regular file by name to look at or take its locks: no link
// followed, never waiting (a FIFO is not opened for good), anything but a
// regular file refused with EISDIR.  -1 with errno set.
static int OpenToLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

BOOL DeleteFileA(LPCSTR path) {
  std::string native = Native(path);
  if (FaultHit(PLAT_DELETE, native)) return FALSE;
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    SetLastError(OpenErrno(errno, native));
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (S_ISREG(st.st_mode)) {
    // Held by anybody who does not share delete: refused, as Windows refuses it.
    int fd = OpenToLock(native);
    if (fd >= 0) {
      bool busy;
      {
        Gate gate(fd);
        busy = !gate.ok() || NameKept(fd);
        if (!busy && unlink(native.c_str()) != 0) {
          SetLastError(OpenErrno(errno, native));
          close(fd);
          return FALSE;
        }
      }
      close(fd);
      if (busy) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
      return TRUE;
    }
  }
  if (unlink(native.c_str()) != 0) {
    SetLastError(OpenErrno(errno, native));
    return FALSE;
  }
  return TRUE;
}

namespace {

// A rename that never replaces an existing target: 0 or the Windows error.
// (OpenToLock stands above DeleteFileA.)
DWORD RenameNoReplace(const std::string& src, const std::string& dst) {
  if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: link, then unlink.
    if (link(src.c_str(), dst.c_str()) == 0) {
      unlink(src.c_str());
      return 0;
    }
    err = errno;
  }
  return err == EEXIST ? ERROR_ALREADY_EXISTS : OpenErrno(err, dst);
}

}  // namespace

BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, 0); }

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  std::string src = Native(from);
  std::string dst = Native(to);
  if (FaultHit(PLAT_MOVE, src)) return FALSE;
  int fd = OpenToLock(src);
  if (fd < 0) {
    SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : OpenErrno(errno, src));
    return FALSE;
  }
  // A target that is replaced must not be held by anybody: Windows refuses
  // to replace a file that is open without delete sharing, or a directory.
  int target = replace ? OpenToLock(dst) : -1;
  bool targetOdd = replace && target < 0 && errno != ENOENT;
  DWORD err = 0;
  {
    Gate gate(fd);
    if (targetOdd) {
      err = ERROR_ACCESS_DENIED;
    } else if (!gate.ok() || NameKept(fd)) {
      err = ERROR_SHARING_VIOLATION;
    } else if (target >= 0 && DeleteDenied(target)) {
      err = ERROR_ACCESS_DENIED;
    } else if (!replace) {
      err = RenameNoReplace(src, dst);
    } else if (rename(src.c_str(), dst.c_str()) != 0) {
      err = OpenErrno(errno, dst);
    }
  }
  if (target >= 0) close(target);
  close(fd);
  if (err != 0) {
    SetLastError(err);
    return FALSE;
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0) SyncParentDir(dst);
  return TRUE;
}
