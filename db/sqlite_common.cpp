#include "db/sqlite_common.h"

#include <cstdio>
#include <cstring>

namespace {

// The format match ignores case; a NULL format gives a null pointer and never matches.
bool IsOurFormat(const unsigned char* fmt) {
  return fmt != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(fmt), "yyyymmddHH24MISS") == 0;
}

// TO_CHAR(date, 'yyyymmddHH24MISS') -> 14 digits.
void ToChar(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (!IsOurFormat(sqlite3_value_text(argv[1]))) return sqlite3_result_error(ctx, "TO_CHAR: unsupported format", -1);
  const char* d = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // "YYYY-MM-DD HH:MM:SS": take the digits.
  char out[15];
  int n = 0;
  // Separators are skipped and digits after the fourteenth are ignored, so any text holding at
  // least 14 digits passes; fewer are refused below.
  for (const char* p = d; *p != '\0' && n < 14; ++p) {
    if (*p >= '0' && *p <= '9') out[n++] = *p;
  }
  if (n != 14) return sqlite3_result_error(ctx, "TO_CHAR: not a date", -1);
  // `out` has no terminator; the explicit length 14 with SQLITE_TRANSIENT makes SQLite copy
  // exactly those bytes.
  sqlite3_result_text(ctx, out, 14, SQLITE_TRANSIENT);
}

// TO_DATE('yyyymmddHH24MISS' text) -> "YYYY-MM-DD HH:MM:SS", refusing what
// is no date, as the database the texts were written for does.
void ToDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (!IsOurFormat(sqlite3_value_text(argv[1]))) return sqlite3_result_error(ctx, "TO_DATE: unsupported format", -1);
  const char* s = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (strlen(s) != 14) return sqlite3_result_error(ctx, "TO_DATE: not 14 digits", -1);
  int v[14];
  for (int i = 0; i < 14; ++i) {
    if (s[i] < '0' || s[i] > '9') return sqlite3_result_error(ctx, "TO_DATE: not 14 digits", -1);
    v[i] = s[i] - '0';
  }
  int year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  int month = v[4] * 10 + v[5];
  int day = v[6] * 10 + v[7];
  int hour = v[8] * 10 + v[9];
  int minute = v[10] * 10 + v[11];
  int second = v[12] * 10 + v[13];
  // February allows 29 here, and the leap test below refuses it for years like 1900 (divisible by
  // 100, not 400) while keeping 2000.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return sqlite3_result_error(ctx, "TO_DATE: not a valid date", -1);
  }
  char out[64];
  snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", year % 10000, month % 100, day % 100, hour % 100,
           minute % 100, second % 100);
  sqlite3_result_text(ctx, out, -1, SQLITE_TRANSIENT);
}

}  // namespace

int SqliteDates_Register(sqlite3* db) {
  int rc = sqlite3_create_function(db, "TO_CHAR", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ToChar, nullptr,
                                   nullptr);
  // TO_DATE is registered only after TO_CHAR succeeds, so the first failing result code is the one
  // returned.
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function(db, "TO_DATE", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ToDate, nullptr,
                                 nullptr);
  }
  return rc;
}

// The trailing nullptr ends the list for a caller that runs entries until it.
const char* const kSqliteSessionSetup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                                           "PRAGMA foreign_keys=ON", nullptr};
