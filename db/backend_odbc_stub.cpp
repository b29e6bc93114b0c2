// Built when unixODBC is not available: ODBC data sources are refused.
#include "db/backend.h"
#include "db/runtime.h"

namespace db {
std::unique_ptr<Connection> OpenOdbc(const Login&, Status* status) {
  status->code = SQL_BAD_SERVICE;
  status->message = "this build has no ODBC support";
  return nullptr;
}
}  // namespace db
