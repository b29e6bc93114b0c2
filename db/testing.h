// Test-only hooks of the database layer: what the tests count and look at.
// Only the files that define them (db/runtime.cpp, db/DbUpl.cpp) include
// this header, so that the compiler holds them to it; no module that calls
// the database layer does.
#pragma once

// How many statement texts were prepared on this connection (a statement is
// prepared once, not per call).
long Sql_PrepareCount();
// How many times this connection waited for its server's answer (0 for an
// embedded database).
long Sql_RoundTrips();

// Every statement text of the table modules, null-terminated (for the
// translation tests).
extern const char* const DbUpl_StatementTexts[];
