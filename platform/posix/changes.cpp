// Change notifications on a folder, over inotify: the handle's object holds
// the inotify descriptor, which is readable while changes wait to be taken.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/posix/internal.h"

using namespace plat;

namespace plat {

// Waits until the inotify descriptor turns readable or `milliseconds` run out (INFINITE: no
// limit), returning WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the error set.
DWORD WaitForChange(int fd, DWORD milliseconds) {
  uint64_t start = GetTickCount64();
  for (;;) {
    // The time left is worked out again each round, so a poll cut short by a signal (EINTR) goes
    // on with what remains: of 1000 ms with 400 gone, it waits 600.
    uint64_t waited = GetTickCount64() - start;
    int timeout = milliseconds == INFINITE                 ? -1
                  : waited >= milliseconds                 ? 0
                                                           : static_cast<int>(milliseconds - waited);
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n > 0) return WAIT_OBJECT_0;
    if (n == 0) return WAIT_TIMEOUT;
    if (errno != EINTR) {
      SetLastError(ErrnoToWin(errno));
      return WAIT_FAILED;
    }
  }
}

}  // namespace plat

HANDLE FindFirstChangeNotificationA(LPCSTR path, BOOL watchSubtree, DWORD filter) {
  (void)filter;
  // Only the folder itself is watched; a request for its subtree is refused.
  if (watchSubtree) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  // IN_NONBLOCK lets FindNextChangeNotification read the queue empty without blocking once nothing
  // is left.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrnoToWin(errno));
    return INVALID_HANDLE_VALUE;
  }
  std::string native = Native(path);
  // With IN_ONLYDIR, a path that is not a directory fails here.
  if (inotify_add_watch(fd, native.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                            IN_ONLYDIR) < 0) {
    SetLastError(ErrnoToWin(errno));
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  Object o;
  o.kind = Kind::Change;
  o.fd = fd;
  o.path = native;
  return AddHandle(o);
}

BOOL FindNextChangeNotification(HANDLE handle) {
  Object* o = FindHandle(handle);
  if (o == nullptr || o->kind != Kind::Change) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Takes what came; the descriptor is readable again at the next change.
  char events[4096];
  while (read(o->fd, events, sizeof events) > 0) {
  }
  return TRUE;
}

// CloseHandle closes the inotify descriptor of a Change object.
BOOL FindCloseChangeNotification(HANDLE handle) { return CloseHandle(handle); }
