// What every SQLite connection of the system needs, whoever opens it (the
// embedded backend, or an SQLite ODBC driver).
//
// Dates are stored as "YYYY-MM-DD HH:MM:SS" local time, and TO_CHAR and
// TO_DATE are defined for the one format the statement texts use,
// "yyyymmddHH24MISS".  TO_DATE refuses what is no date, as the database the
// texts were written for does.
#pragma once

#include <sqlite3.h>

// Defines TO_CHAR(date, fmt) and TO_DATE(text, fmt) on `db`; an SQLite
// result code.
int SqliteDates_Register(sqlite3* db);

// The session's setup, run in order after opening, null-terminated: WAL and
// synchronous FULL make each commit durable when it returns (and the first
// read tells a file that is no database); foreign keys are enforced.  How
// long a call waits for another connection's lock is the opener's to set:
// the login's call limit.
extern const char* const kSqliteSessionSetup[];
