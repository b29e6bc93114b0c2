// The transfer's reports of conditions that repeat pass after pass: a
// refused insert, a drained file that cannot be deleted, a dead-letter file
// that cannot be written.  Each condition adds a log entry when it starts
// (and when its code changes) and one when it ends, never one per pass or
// per record, so that a systemic refusal of a thousand records, or a record
// refused every second for a week, cannot flood the log and rotate its
// history away.  The entries keep the log's format: the classes CMSG and
// SMSG, whose extra-text block carries the database's or the system's own
// message.  Process-wide state; one thread.
#pragma once

#include <cstdint>

#include "db/runtime.h"
#include "platform/win.h"

// Opens the message log as the transfer writes it, for a pass and for the
// connection's reports between passes.  Its mask admits CMSG and SMSG, the
// classes every report here carries.
void Rep_OpenLog();
// A pass begins (after Rep_OpenLog).
void Rep_PassBegins();
// The database cannot be reached (a connect failed, or the connection was
// lost): an entry when that starts, with the database's message; and one
// when it ends (Rep_ConnectionBack).  Both after Rep_OpenLog.
void Rep_ConnectionDown(const SqlResult* why);
void Rep_ConnectionBack();
// An insert was refused (its whole result, whose cause says whether it is
// the record's own fault), and where the record stands.
void Rep_Refused(const SqlResult* why, uint64_t position);
// A record was moved to the dead-letter file, for the refusal `why`.
void Rep_Quarantined(uint64_t position, const SqlResult* why);
// The dead-letter file could not take a record (Windows error code); 0: it
// took one again.
void Rep_DeadLetterResult(DWORD error);
// A pass ends.  `inserted`: the pass committed at least one row, which ends
// the refusals it did not see again.  Writes the pass's quarantine entry.
void Rep_PassEnded(bool inserted);
// The drained file was deleted (error 0) or not (the Windows error code).
void Rep_DeleteResult(DWORD error);
