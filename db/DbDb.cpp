#include "db/DbDb.h"

#include <cstdio>
#include <cstring>

#include "db/runtime.h"
#include "settings/ini.h"

namespace {
constexpr size_t kLoginSize = 52;
}  // namespace

static_assert(sizeof(SqlVarChar::arr) == DB_CONNECT_MAX, "the runtime's connect text holds the longest connect string");

int32_t Db_Connect(SqlResult* result) {
  char user[kLoginSize];
  char password[kLoginSize];
  char service[kLoginSize];
  Ini_GetDbLogin(user, sizeof user, password, sizeof password, service, sizeof service);
  // Joined in a buffer wide enough for any three values; a string over the
  // connect limit is refused, never cut: a cut one would log on elsewhere.
  char joined[3 * kLoginSize + 2];
  int len = snprintf(joined, sizeof joined, "%s/%s@%s", user, password, service);
  // The runtime refuses a length past its text, with its own result.
  SqlVarChar connect;
  connect.len = static_cast<uint16_t>(len < 0 ? sizeof joined : static_cast<size_t>(len));
  memcpy(connect.arr, joined, connect.len < sizeof connect.arr ? connect.len : sizeof connect.arr);
  SqlResult r;
  Sql_Connect(&connect, 0, &r);
  if (result != nullptr) *result = r;
  memset(joined, 0, sizeof joined);
  memset(password, 0, sizeof password);
  memset(connect.arr, 0, sizeof connect.arr);
  return r.code;
}

void Db_Commit() { Sql_Commit(); }
void Db_Rollback() { Sql_Rollback(); }
