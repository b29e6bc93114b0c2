// The database session: the one connection of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/runtime.h"

// The longest connect string "user/password@service" there is.
constexpr size_t DB_CONNECT_MAX = 100;

// Reads the login (Ini_GetDbLogin), joins "user/password@service" and
// connects.  Returns sqlcode: 0 on success; SQL_CONNECT_TOO_LONG, without
// any connect attempt, when the joined string exceeds DB_CONNECT_MAX.  The
// whole result goes to *result as well when the caller gives one.
int32_t Db_Connect(SqlResult* result = nullptr);
// Commit and rollback of the current transaction; the outcome is in sqlca.
void Db_Commit();
void Db_Rollback();
