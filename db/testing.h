// Test-only hooks of the database layer: what the tests count and look at.
// Nothing in the system itself includes this header.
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
