// The date functions as a loadable SQLite module, for an SQLite database
// reached through an ODBC driver: its data source loads this file (the
// SQLite ODBC driver's "LoadExt" setting), since the runtime cannot add
// functions to a connection the driver owns.  The module links the same
// libsqlite3 the driver uses, so it calls the library directly.
#include "db/sqlite_common.h"

extern "C" __attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** error,
                                                                              const void* /*api*/) {
  int rc = SqliteDates_Register(db);
  if (rc != SQLITE_OK && error != nullptr) *error = sqlite3_mprintf("brakmor date functions: %s", sqlite3_errstr(rc));
  return rc;
}
