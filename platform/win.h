// The kernel and file calls the system is written against, with the Windows
// behaviour the modules rely on, implemented over POSIX.  Only what the system
// uses is here; every declaration is this project's own.
//
// Conventions, as on Windows:
//  - a failing call returns FALSE / NULL / INVALID_HANDLE_VALUE and leaves the
//    reason for GetLastError() (a Windows error code, per thread);
//  - path texts may use "\" as separator; it is turned into "/" here, once;
//  - kernel objects (mutex, event) are named machine-wide for the user, live
//    while any process holds a handle and vanish with the last one, also when
//    the holders are killed;
//  - share modes are enforced between processes and between handles.
#pragma once

#include <cstdint>

#ifdef _WIN32
// On Windows the real kernel32 stands here: the same names, the same
// behaviour the modules rely on.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The calls that the test seams (platform/testing.h) reach, the file calls
// and the local clock, go through the layer: fault injection and a fixed
// clock first, kernel32 underneath.  The modules keep the Windows names;
// only the layer's own implementation (BRAKMOR_PLATFORM_IMPL) sees kernel32's.
HANDLE PlatWin_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL PlatWin_ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL PlatWin_WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL PlatWin_FlushFileBuffers(HANDLE file);
BOOL PlatWin_DeleteFileA(LPCSTR path);
BOOL PlatWin_MoveFileA(LPCSTR from, LPCSTR to);
BOOL PlatWin_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
BOOL PlatWin_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
void PlatWin_GetLocalTime(LPSYSTEMTIME out);
#ifndef BRAKMOR_PLATFORM_IMPL
#define CreateFileA PlatWin_CreateFileA
#define ReadFile PlatWin_ReadFile
#define WriteFile PlatWin_WriteFile
#define FlushFileBuffers PlatWin_FlushFileBuffers
#define DeleteFileA PlatWin_DeleteFileA
#define MoveFileA PlatWin_MoveFileA
#define MoveFileExA PlatWin_MoveFileExA
#define SetFileInformationByHandle PlatWin_SetFileInformationByHandle
#define GetLocalTime PlatWin_GetLocalTime
#endif
#else

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint16_t WORD;
typedef const char* LPCSTR;
struct SECURITY_ATTRIBUTES;  // never made here: the objects' access is the namespace directory's

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Access rights.  DELETE lets the holder delete the file through its handle
// (SetFileInformationByHandle); it conflicts with handles that do not share
// delete.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD DELETE = 0x00010000u;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags and attributes.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;

// SetFilePointer.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// MoveFileExA.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Waits.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Access for OpenEventA / OpenMutexA (accepted, not distinguished).
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;

// Error codes (the Windows values).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_SHARING_BUFFER_EXCEEDED = 36;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// What GetFileInformationByHandle reports; volume and index together name
// the file as long as it exists.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

DWORD GetLastError();
void SetLastError(DWORD code);

// Named kernel objects.  `security` must be null (default security).
// CreateMutexA: when the name exists already, returns a handle to it and
// GetLastError() gives ERROR_ALREADY_EXISTS; otherwise 0.  Returns NULL on
// failure (for instance a namespace directory that is refused).  Creating,
// opening and closing an object wait at most 5 s for another process that
// is in the middle of the same (a stopped or hung one): then ERROR_TIMEOUT
// (a close then leaves a file that counts as absent).  Windows has no such
// wait; the imitation needs one step to be atomic between processes.
HANDLE CreateMutexA(void* security, BOOL initialOwner, LPCSTR name);
// CreateEventA: only manual-reset events.  An existing event of that name is
// opened with its current state kept (GetLastError() is ERROR_ALREADY_EXISTS).
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
// Open an existing object; NULL with ERROR_FILE_NOT_FOUND when none lives.
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Events and change notifications: WAIT_OBJECT_0 when signalled within
// `milliseconds`, WAIT_TIMEOUT otherwise, WAIT_FAILED for a bad handle.  A
// mutex is never waited on by this system; a wait on one fails with
// ERROR_NOT_SUPPORTED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Change notifications on a folder (not its subfolders: `watchSubtree`
// must be FALSE): the handle is signalled once a file in it is created,
// deleted, renamed, written or closed after writing (`filter`, any mix of
// the FILE_NOTIFY_CHANGE_ values, is taken as that whole set), until
// FindNextChangeNotification takes what came and waits for the next.
// INVALID_HANDLE_VALUE with an error when the folder cannot be watched.
constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x8;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
HANDLE FindFirstChangeNotificationA(LPCSTR path, BOOL watchSubtree, DWORD filter);
BOOL FindNextChangeNotification(HANDLE handle);
BOOL FindCloseChangeNotification(HANDLE handle);
// Closes any handle of this layer (object or file).  A file whose delete was
// asked through this handle loses its name here; when that removal fails,
// the handle is closed all the same and the call fails with the removal's
// error (Windows cannot fail there).
BOOL CloseHandle(HANDLE handle);

// Files.  Access: GENERIC_READ, GENERIC_WRITE and/or DELETE.  Share: 0 or a mix of
// FILE_SHARE_READ / FILE_SHARE_WRITE / FILE_SHARE_DELETE, enforced against every other handle, in
// any process.  FILE_FLAG_WRITE_THROUGH: a WriteFile is on stable storage when
// it returns, and so is the creation of a new file.  Dispositions:
// CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING.
// An open never succeeds on a file that was deleted or replaced while it was
// being opened: the path is checked to name the file that is held.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
// Puts what was written through `file` on stable storage (for a handle
// opened without FILE_FLAG_WRITE_THROUGH).  The fault seam counts it as a
// write.
BOOL FlushFileBuffers(HANDLE file);
// Returns the new position's low 32 bits (the high part in *distanceHigh);
// INVALID_SET_FILE_POINTER with an error on failure.  Since that value is
// also a valid low part, a caller with a high part tells the two apart by
// GetLastError() (ERROR_SUCCESS on success).  With `distanceHigh` null the
// distance is a 32-bit signed value, and a new position beyond 32 bits fails
// with ERROR_INVALID_PARAMETER without moving, as on Windows.  A position
// before the start fails with ERROR_NEGATIVE_SEEK, not moving either.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
// Volume, file index, creation time and size of an open file.  The creation
// time is the file system's birth time where it keeps one, else zero.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
// Deletes by name.  As on Windows, fails with ERROR_SHARING_VIOLATION while
// any handle, this process's own included, holds the file without
// FILE_SHARE_DELETE; a holder deletes through its handle instead.  Where all
// holders share delete, the name goes at once (Windows keeps it until the
// last close; nothing here relies on the difference).
BOOL DeleteFileA(LPCSTR path);
// FileDispositionInfo with DeleteFile TRUE on a handle opened with DELETE
// access: the name goes when that handle is closed, and until then every
// other open of the file fails (ERROR_SHARING_VIOLATION while the holder
// denies sharing, else ERROR_ACCESS_DENIED).  FALSE takes the request back.
// Without DELETE access: ERROR_ACCESS_DENIED.  Where Windows deletes at
// close even after the process is killed, here a killed holder leaves the
// file in place.
enum FILE_INFO_BY_HANDLE_CLASS { FileDispositionInfo = 4 };
struct FILE_DISPOSITION_INFO {
  BOOL DeleteFile;
};
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size);
// Renames; never replaces an existing target (ERROR_ALREADY_EXISTS).  Fails
// with ERROR_SHARING_VIOLATION while any handle holds the source without
// FILE_SHARE_DELETE, as Windows does, readers included.
BOOL MoveFileA(LPCSTR from, LPCSTR to);
// MoveFileA with flags: MOVEFILE_REPLACE_EXISTING replaces a target that no
// handle holds without FILE_SHARE_DELETE (else ERROR_ACCESS_DENIED, as on
// Windows); MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);

void Sleep(DWORD milliseconds);
DWORD GetCurrentProcessId();
// This machine's name (the host name); *size: the buffer's size in, the
// name's length out.  FALSE with ERROR_BUFFER_OVERFLOW when it does not fit.
BOOL GetComputerNameA(char* name, DWORD* size);
// The path of this process's program (`module` must be null); its length,
// or 0 with the error set.  A path that does not fit is cut to `size` - 1
// characters and ERROR_INSUFFICIENT_BUFFER set, as on Windows.
DWORD GetModuleFileNameA(HANDLE module, char* out, DWORD size);
// The wall clock: 100 ns steps since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(FILETIME* out);
// Milliseconds since an arbitrary start, never going back (a monotonic clock).
uint64_t GetTickCount64();
void GetLocalTime(SYSTEMTIME* out);

#endif  // _WIN32
