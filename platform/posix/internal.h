// Shared inside the platform layer only.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/plat.h"
#include "platform/seams.h"

namespace plat {

enum class Kind { File, Mutex, Event, Change };

struct Object {
  Kind kind = Kind::File;
  int fd = -1;
  int lockFd = -1;  // files: the open that carries the share-mode locks
  std::string path;  // native path (files), for fault filters
  DWORD access = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool deleteOnClose = false;  // files: FileDispositionInfo was set
};

// Handle table of the process.
HANDLE AddHandle(Object obj);
Object* FindHandle(HANDLE h);  // null for an unknown handle
bool RemoveHandle(HANDLE h, Object* out);

DWORD ErrnoToWin(int err);
// Waits for the change notification descriptor `fd` (changes.cpp).
DWORD WaitForChange(int fd, DWORD milliseconds);
std::string Native(const char* path);
// Puts a name just made or changed in the directory of `path` (a native
// path) on disk.
void SyncParentDir(const std::string& path);


}  // namespace plat
