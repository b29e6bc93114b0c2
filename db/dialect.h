// Translation of the system's Oracle statement texts into a backend's dialect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/backend.h"

namespace db {

struct Translated {
  std::string sql;
  int placeholders = 0;  // occurrences, each bound to its own value
  bool ok = true;
  std::string error;
};

// Outside quoted literals: each placeholder ":name" becomes the backend's
// marker ("?" or "$n" by occurrence); with any marker but Named, "into :x"
// of a single-row query is dropped (its outputs are bound as columns, as a
// call interface returns them).  For SQLite and PostgreSQL "sysdate" becomes
// the database's local time to the second, and for PostgreSQL TO_DATE(x,
// fmt) becomes a timestamp.  TO_CHAR passes unchanged: PostgreSQL has it,
// and the SQLite date functions define TO_CHAR and TO_DATE for the one
// format the system uses.  Oracle gets its own text: with Named markers as
// it is, with Question markers only the markers and "into" change.
Translated Translate(const std::string& oracle, Dialect dialect, Markers markers);
inline Translated Translate(const std::string& oracle, Dialect dialect) {
  return Translate(oracle, dialect, DefaultMarkers(dialect));
}

// True for the statements that make up a transaction's own structure
// (savepoint, rollback, release): a backend that aborts a transaction on a
// failed statement guards every other change with a savepoint of its own.
bool IsTransactionStructure(const std::string& sql);

// The dialect of a database by the name its driver gives it ("Oracle",
// "PostgreSQL", "SQLite", case aside).  Any other name gets Oracle: the
// texts are written for it, and a server that does not understand them
// refuses them, which leaves every record pending rather than doing
// something else with it.
Dialect DialectOfDbms(const std::string& name);

// The statements of a script for a driver that takes one statement per
// call: cut at semicolons outside literals and comments, the semicolons
// dropped; pieces of nothing but comments and blanks are left out.  With
// `sqliteRules` a semicolon ends a statement only where SQLite says the
// statement is complete (not inside a trigger's body), and it is kept.
std::vector<std::string> SplitScript(const std::string& script, bool sqliteRules);

// Whether a failed statement was refused for the values it carried (the
// record's own fault: a data exception, an integrity constraint such as
// CHECK, NOT NULL or unique, or an error raised by a trigger) or for
// anything else (Database: connection, time-out, missing table or
// permission, a read-only or full database, locks, and whatever the
// database does not say clearly).  The one place that decides it, from the
// SQLSTATE where the backend has one (classes 22, 23, 27 and 09, and
// PostgreSQL's P0001 and P0004 of RAISE and ASSERT) and the backend's own
// codes (SQLite's CONSTRAINT, TOOBIG and MISMATCH; Oracle's ORA-00001,
// ORA-01400, ORA-01401, ORA-01407, ORA-01438, ORA-01722, ORA-02290,
// ORA-02291, ORA-12899 and ORA-20000 to ORA-20999 of raise_application_error).
// `native` is SQLite's result code or Oracle's error number (positive).
Cause CauseOf(Dialect dialect, const char* sqlstate, int32_t native);

// A five-character SQLSTATE as a negative number (its characters in base
// 36), for backends whose errors carry no number of their own; -1 if none.
int32_t SqlStateCode(const char* state);

}  // namespace db
