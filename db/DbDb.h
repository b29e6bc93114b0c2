// The database session: the one connection of the process.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest connect string "user/password@service" there is.
constexpr size_t DB_CONNECT_MAX = 100;

// Reads the login (Ini_GetDbLogin), joins "user/password@service" and
// connects.  Returns sqlcode: 0 on success; SQL_CONNECT_TOO_LONG, without
// any connect attempt, when the joined string exceeds DB_CONNECT_MAX.
int32_t Db_Connect();
// Commit and rollback of the current transaction; the outcome is in sqlca.
void Db_Commit();
void Db_Rollback();
