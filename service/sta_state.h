// What the running service publishes about itself: a small text file,
// "brakmor.state" in the namespace directory of the named objects, replaced
// as a whole (written aside, renamed over) at most about once a second and
// when the service ends, so that any tool of the same user reads a whole
// state without disturbing the service.  Also the service manager's STATUS
// line and watchdog.  Process-wide state; one thread.
//
// The file: one "key=value" line each, in this order (times in seconds
// since 1970, UTC; 0 for never):
//   pid, start_time, version, working_directory, buffer_file, namespace,
//   backend, target, connected (0/1), since (when `connected` last changed),
//   last_error, last_error_time, last_pass, pending (-1: not known),
//   transferred, refused, quarantined, passes, pending_since (when records
//   were last seen pending after none were), last_transfer (when a pass last
//   committed or quarantined a record), buffer_error (why the buffer file
//   cannot be opened; empty when it can, is missing or is held), site_id
//   (the site's identity, empty when it has none), delivery ("exactly once"
//   or "at least once"), waiting (seconds the call in progress has waited
//   for the database; 0 when none waits), session (the name the database
//   shows the site's session under), replication (why the database could
//   lose what it committed at a failover, when the site asks for a
//   synchronous standby; empty otherwise), updated.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "service/buf_pass.h"

#define STA_FILE_NAME "brakmor.state"

// The service has started: who and where it is.
void Sta_Begin(const char* version);
// The site's identity and whether the progress table makes delivery
// exactly once.
void Sta_Delivery(const char* siteId, bool exactlyOnce);
// The connection is there, or not (a change sets `since`).
void Sta_Connected(bool connected, const char* backend, const char* target);
// A call has waited `waitedMs` for the database (0: the wait is over);
// published at once (within the second's limit), so that a hung database
// reads as such and the service manager's watchdog is fed meanwhile.
void Sta_Waiting(uint32_t waitedMs);
// The name the database shows this site's session under.
void Sta_Session(const char* name);
// Why the database could lose what it committed at a failover ("" for
// nothing known against it).
void Sta_Replication(const char* problem);
// The latest failure, as an operator should read it.
void Sta_Error(const char* text);
// A pass has ended: its counts are added, `last_pass` and `pending` set;
// a failure on the buffer file or a refusal in it becomes the last error.
void Sta_Pass(const TransferState* state);
// Pending records seen by a look while no pass ran (-1: not known).
void Sta_Pending(int64_t pending);
// The buffer file cannot be opened, and why ("" once it can again, is
// missing or is held by a writer): also the last error, and the pending
// count not known meanwhile.
void Sta_BufferError(const char* text);
// Writes the file and tells the service manager, when a second has passed
// since the last time, or always with `now`.  Sends WATCHDOG=1 each time it
// is called, when the service manager asks for it.
void Sta_Publish(bool now);
// Seconds since 1970, UTC.
int64_t Sta_Now();

// The reading side, for the tools: the state the service published in the
// namespace directory `dir`, every "key=value" line into *kv.  Read as a
// file in a directory others may write is read: no link followed, no FIFO
// waited on, at most 64 KiB, and a file that is not the directory owner's,
// the caller's or root's refused (Plat_ReadSmallFile).  Returns 0, or the
// Windows error: ERROR_FILE_NOT_FOUND when nothing was published,
// ERROR_INVALID_NAME for what is not a regular file, ERROR_ACCESS_DENIED for
// another owner's.
DWORD Sta_Read(const char* dir, std::map<std::string, std::string>* kv);
