// Services of the platform layer beyond the Windows calls of win.h: what a
// Windows build would get from its console and C runtime, and the hooks the
// tests drive.  All functions are safe to call before anything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win.h"

// ---- Paths ---------------------------------------------------------------

// Writes the native form of a system path ("\" becomes "/") into out, which
// holds `cap` bytes.  Returns false (out empty) when it does not fit.
bool Plat_NativePath(const char* path, char* out, size_t cap);

// A short English text for a Windows error code, as an operator reads it
// ("sharing violation: another process holds the file"); never null.
const char* Plat_ErrorText(DWORD code);

// The absolute, native form of a system path relative to the working
// directory ("..\\COMM\\BUFF\\RCVUPL.BUF" -> "/srv/site/COMM/BUFF/RCVUPL.BUF"),
// with "." and ".." resolved by name; false (out empty) when it does not fit.
bool Plat_FullPath(const char* path, char* out, size_t cap);

// ---- Namespace of the named kernel objects -----------------------------

// The directory that holds the named objects: $BRAKMOR_NAMESPACE_DIR, or by
// default one that no other user can create first: /run/brakmor for root,
// ~/.brakmor (the account's home) for others.  Returns false, with a reason
// in `why`, when the directory cannot be used (not ours, a link, open to
// others, no safe default); `out` names it where it is known.
bool Plat_NamespaceDir(char* out, size_t cap, char* why, size_t whyCap);

// ---- Stop requests ----------------------------------------------------------

// SIGTERM and SIGINT no longer end the process; they are recorded instead, and
// Plat_StopRequested() turns true.  A second signal of either kind while the
// first is pending is ignored as well: the service finishes its record.
void Plat_InstallStopSignals();
// Makes a controller's reset of `event` (a manual-reset event that is
// signalled while the process is to keep running) a stop request too, so
// that every wait that looks for one (a pass, a database lock) sees it.
// Null stops watching.
void Plat_WatchStopEvent(HANDLE event);
// True after a stop signal, or while the watched event is found reset.
bool Plat_StopRequested();
// What a stop request is called on this system, for the line that says why
// the service stops: a signal here, a control or Ctrl-C on Windows.
const char* Plat_StopRequestName();

// ---- Diagnostics -------------------------------------------------------------

// Marks a printf-like function for the compiler's format checks: MinGW's C99
// printf (__USE_MINGW_ANSI_STDIO) is the GNU kind there.
#ifdef _WIN32
#define PLAT_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define PLAT_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Priorities, as syslog numbers them.
constexpr int PLAT_ERR = 3;
constexpr int PLAT_WARNING = 4;
constexpr int PLAT_NOTICE = 5;
constexpr int PLAT_INFO = 6;
// One line on standard error, "brakmor: " and the text; under systemd's
// journal (JOURNAL_STREAM set) with its priority in front as "<N>".
void Plat_Diag(int priority, const char* fmt, ...) PLAT_PRINTF_FORMAT(2, 3);

// ---- The service manager -------------------------------------------------------

// Runs `body` as a Windows service when the service control manager
// started this process: registers with it, reports START_PENDING, calls
// body with the service's name, takes the manager's stop and shutdown
// controls as stop requests (Plat_StopRequested), and reports STOPPED with
// body's exit code once body returns; *exitCode gets that code.  False, body
// not run, when no service control manager started the process (a console,
// or any POSIX system): the caller then runs as the console program it is.
bool Plat_RunAsService(int (*body)(const char* serviceName), int* exitCode);

// The objects and the state of the Windows service named `serviceName`
// ("" for none, the default): the namespace directory is then, unless
// BRAKMOR_NAMESPACE_DIR says otherwise, %ProgramData%\Brakmor\<name>, one
// for every session, and Plat_SharedObjectSecurity gives the objects made
// for it an access list that the service's account and the administrators
// share.  Nothing changes on POSIX systems.
void Plat_UseServiceNamespace(const char* serviceName);
// The security attributes for a named object of the service (null: the
// creator's defaults, as for the console program and on POSIX systems).
SECURITY_ATTRIBUTES* Plat_SharedObjectSecurity();

// A Windows service to register: its name (several sites on one machine
// are several services), the name shown, a description, the command line
// the service control manager starts, the account it runs as (null or "":
// LocalSystem; a password for accounts that need one), and the program
// that holds its Event Log messages.
struct PlatServiceDefinition {
  const char* name;
  const char* displayName;
  const char* description;
  const char* commandLine;
  const char* account;
  const char* password;
  const char* messageFile;
};
// Registers the service: started automatically (delayed) at boot, started
// again after a failure (an exit code other than 0, a crash: 5 s, 5 s,
// 60 s; the count reset after a day), never after a clean stop; and an
// Application log event source of the same name.  0, or the
// Windows error (ERROR_SERVICE_EXISTS, ERROR_ACCESS_DENIED, ...);
// ERROR_NOT_SUPPORTED where there is no service control manager.
DWORD Plat_InstallService(const PlatServiceDefinition* def);
// Stops the service (waiting up to `waitMs` for its end) and removes it,
// with its event source.
// 0, or the Windows error (ERROR_SERVICE_DOES_NOT_EXIST, ...).
DWORD Plat_RemoveService(const char* name, DWORD waitMs);

// Tells the service manager a state line such as "READY=1", "STATUS=...",
// "STOPPING=1" or "WATCHDOG=1": systemd when NOTIFY_SOCKET is set; the
// Windows service control manager, under Plat_RunAsService, hears READY=1
// as RUNNING and STOPPING=1 as STOP_PENDING.  Does nothing elsewhere.
void Plat_Notify(const char* state);
// True when the service manager wants WATCHDOG=1 (WATCHDOG_USEC is set).
bool Plat_WatchdogWanted();

// ---- Files the system creates ------------------------------------------------

// The mode of a file the layer creates at `path` (a system path, or as the
// modules write it), whatever the umask, the way a new file inherits its
// folder's ACL on Windows: 0660 in a folder shared with a group (setgid,
// group rwx, nothing for others: the file then takes that group too), else
// 0600, so that no other user can read, lock or hold it.  BRAKMOR_FILE_MODE
// (octal, 0640 for instance; bits for others are never given) overrides it.
unsigned Plat_NewFileMode(const char* path);

// ---- Text files, as the C runtime reads them in text mode ----------------

struct PlatText;
// The largest text file PlatText_Open takes.
constexpr uint64_t PLAT_TEXT_MAX = 1024 * 1024;
// Opens a regular file of at most PLAT_TEXT_MAX bytes for reading, without
// ever blocking (a FIFO in its place is refused, not waited on).  Null when
// it cannot, with GetLastError() set: ERROR_FILE_NOT_FOUND and the like,
// ERROR_INVALID_NAME for what is not a regular file, ERROR_FILE_TOO_LARGE.
PlatText* PlatText_Open(const char* path);
// Why PlatText_Open refused, for its GetLastError() code, as words to follow
// the file's name: "does not exist", "is not a regular file (...)", "is
// larger than 1 MiB", or "cannot be opened: " and the system's text.
const char* PlatText_Refusal(DWORD code);
// fgets in text mode: reads at most cap-1 bytes, up to and including a line
// feed; a CR right before a LF is dropped, as a text-mode read does.  Returns
// false at the end of the file (or a read error) when nothing was read.
bool PlatText_ReadLine(PlatText* file, char* buffer, size_t cap);
void PlatText_Close(PlatText* file);

// ---- What the operator's tool needs of the system ----------------------------

// Makes `dir` (a native path, as the operator typed it) the working
// directory.  False with GetLastError() set.
bool Plat_ChangeDir(const char* dir);
// Standard input and output carry bytes as they are: on Windows no CR LF
// translation and no end of input at byte 0x1A; nothing to do elsewhere.
void Plat_BinaryStdio();
// True when standard input is a terminal (a console on Windows).
bool Plat_StdinIsTerminal();
// Shows `prompt` on the terminal and reads one line from it without echo, at
// most cap-1 bytes, the line end not kept.  False when there is no terminal.
bool Plat_AskHidden(const char* prompt, char* out, size_t cap);
// Whether users other than the owner may read the file at the system path
// `path`: 1 yes (with its permission bits in *mode), 0 no, -1 cannot tell.
// The group of a folder shared with a group (see Plat_NewFileMode) is not
// "other users" for a file of that group in it.
// Windows: -1 always; who reads a file there is the folder's ACL, which the
// installation sets (see the Windows notes).
int Plat_OthersMayRead(const char* path, unsigned* mode);
// Writes `len` bytes as the whole file at the system path `path`, readable
// by its owner only (and the group of a folder shared with it, as
// Plat_NewFileMode says; on Windows
// the ACL the folder gives): to a new file beside it ("<path>.new"), on
// disk, then renamed into place, so a reader never sees half a file and a
// crash leaves the old one.  With `replace` false an existing file is kept
// and ERROR_ALREADY_EXISTS returned.  Returns 0 or the Windows error.
DWORD Plat_WritePrivateFile(const char* path, const void* data, size_t len, bool replace);
// Replaces the file at `path` (a system path, or as the modules write it) by `len` bytes with the
// permission bits `mode` (whatever the umask; on Windows the folder's ACL):
// written to a fresh file beside it, created exclusively under a name of its
// own, then renamed into place.  So a link, FIFO or directory that another
// user planted beside it is neither followed nor reused, and a reader never
// sees half a file.  With `sync`, the file is on disk before the rename.
// Returns 0 or the Windows error.
DWORD Plat_ReplaceFile(const char* path, const void* data, size_t len, unsigned mode, bool sync);
// Fills `out` with `len` bytes from the system's source of randomness (for
// identities that must not collide).  False when it gives none.
bool Plat_RandomBytes(void* out, size_t len);
// Reads the whole file at `path` (a system path, or as the modules write it) into buf, at most cap - 1
// bytes, zero-terminated; its length in *len.  For files in directories that
// other users may write: no link is followed, nothing waits (a FIFO or a
// device is refused), and on POSIX a file owned by somebody other than the
// caller, root or the directory's owner is refused.  Returns 0, or
// ERROR_FILE_NOT_FOUND, ERROR_INVALID_NAME (not a regular file, or a link),
// ERROR_ACCESS_DENIED (an owner not trusted), ERROR_FILE_TOO_LARGE, or the
// system's error.
DWORD Plat_ReadSmallFile(const char* path, char* buf, size_t cap, size_t* len);
