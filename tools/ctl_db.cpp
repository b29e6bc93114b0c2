// db init, rows, count, delete: the tables, through the service's own modules.
#include <cstdio>
#include <cstring>
#include <string>

#include "db/DbDb.h"
#include "db/DbPrg.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "platform/plat.h"
#include "settings/ini.h"
#include "sql_scripts.h"
#include "tools/ctl.h"

namespace {

// Connects with the settings file's login, printing the reason on stderr and returning false when
// there is no usable login or the connect fails; every database verb calls it before its first
// statement.
bool Connect(const char* verb) {
  // Without a usable settings file there is no login: say that, not what an
  // empty login makes of the connect.
  const char* entry = "";
  // A nonzero result is the settings file's own problem; entry is used only after a zero result,
  // and when it names an entry, a failed connect adds that the file lacks it.
  DWORD err = Ini_LoginProblem(&entry);
  if (err != 0) {
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    // Missing here is most often the wrong directory: say where the site is.
    std::string hint = missing ? CtlDirHint(verb) : "";
    // When a running service names its directory, the hint already points there; only otherwise is
    // writing a settings file offered.
    if (missing && hint.find("the service runs in") == std::string::npos) {
      hint += " (or write it with 'brakmorctl settings write')";
    }
    CtlError(verb, "no database login: the settings file %s %s%s", CtlAbsPath(INI_LOGIN_FILE).c_str(),
             PlatText_Refusal(err), hint.c_str());
    return false;
  }
  WarnIfReadableByOthers(INI_LOGIN_FILE);
  SqlResult result;
  if (Db_Connect(&result) == 0) return true;
  // The result never carries the login; the settings file is named instead.
  char described[700];
  CtlError(verb, "cannot connect to the database named in %s: %s%s%s%s", CtlAbsPath(INI_LOGIN_FILE).c_str(),
           Sql_Describe(&result, described, sizeof described), Sql_RemedyFor(&result),
           *entry != '\0' ? "; the settings file has no entry " : "", entry);
  return false;
}

}  // namespace

// Creates the tables for the connected dialect: a database with both tables is left unchanged, one
// with only the receive table gets just the progress table, and any other gets the scripts it
// lacks; one commit follows the scripts.
int Verb_DbInit() {
  Sql_SetDefaultConnectFlags(SQL_CONNECT_CREATE);
  if (!Connect("db init")) return CTL_FAIL;
  const char* dialect = Sql_DialectName();
  bool sqlite = strcmp(dialect, "sqlite") == 0;
  bool postgres = strcmp(dialect, "postgresql") == 0;
  // Any dialect name other than sqlite or postgresql takes the Oracle scripts; an empty script
  // means that backend has no definitions.
  const char* tables = sqlite ? kSqliteTables : postgres ? kPostgresTables : kOracleTables;
  const char* progress = sqlite ? kSqliteProgress : postgres ? kPostgresProgress : kOracleProgress;
  if (tables[0] == '\0') {
    CtlError("db init", "no table definitions for the %s backend", Sql_BackendName());
    return CTL_FAIL;
  }
  SqlResult result;
  bool haveProgress = Prg_Check(&result) == 0;
  // A count of zero or more shows that the receive table exists; a negative count is taken as its
  // absence.
  int32_t rows = Rcv_Count();
  if (rows >= 0 && haveProgress) {
    CtlError("db init", "the tables Quz570Rcv (%d rows) and BrakmorProgress exist already; nothing was changed", rows);
    return CTL_FAIL;
  }
  // A site's database from before the progress table: the table is added,
  // the system's tables are left as they are.
  bool addOnly = rows >= 0;
  if (!addOnly) {
    Sql_ExecuteScript(tables);
    if (sqlca.sqlcode != 0) {
      CtlError("db init", "creating the tables failed: %s", sqlca.sqlerrm);
      return CTL_FAIL;
    }
  }
  if (!haveProgress) {
    Sql_ExecuteScript(progress);
    if (sqlca.sqlcode != 0) {
      CtlError("db init", "creating the progress table BrakmorProgress failed: %s", sqlca.sqlerrm);
      return CTL_FAIL;
    }
  }
  // Reached only when every script that ran ended without error; a failed script returns before
  // this commit.
  Db_Commit();
  if (addOnly) {
    printf("added the progress table BrakmorProgress (%s): delivery is exactly once from the service's next "
           "connect\n",
           Sql_BackendName());
  } else {
    printf("created Quz570Rcv, Quz571Rvs and BrakmorProgress (%s)\n", Sql_BackendName());
  }
  return CTL_OK;
}

// Streams one table through its cursor, one row per line, either tab-separated or as one JSON
// object per line; --before bounds only the rvs cursor.
int Verb_Rows(const RowsOptions& o) {
  const bool rvs = o.rvs;
  const bool json = o.json;
  if (!o.before.empty() && !rvs) {
    CtlUsageError("rows", "--before applies to --table rvs; the receive table's cursor has no bound");
    return CTL_USAGE;
  }
  // With no --before, the bound is the latest time 14 digits can write, 9999-12-31 23:59:59, so no
  // rows are excluded.
  const std::string before = o.before.empty() ? "99991231235959" : o.before;
  if (!Connect("rows")) return CTL_FAIL;
  long n = 0;
  if (!rvs) {
    if (Rcv_CurOpen() != 0) {
      CtlError("rows", "cannot read Quz570Rcv: %s%s", sqlca.sqlerrm, Sql_Remedy());
      return CTL_FAIL;
    }
    RcvRow r;
    while (Rcv_CurFetch(&r) == 0) {
      ++n;
      if (json) {
        printf("{\"RcvMdt\":%s,\"RcvLfn\":%d,\"RcvDta\":%s,\"RcvEsb\":%s}\n", CtlJsonString(r.RcvMdt).c_str(),
               static_cast<int>(r.RcvLfn), CtlJsonString(r.RcvDta).c_str(), CtlJsonString(r.RcvEsb).c_str());
      } else {
        printf("%s\t%d\t%s\t%s\n", r.RcvMdt, static_cast<int>(r.RcvLfn), CtlPrintable(r.RcvDta).c_str(),
               CtlPrintable(r.RcvEsb).c_str());
      }
    }
  } else {
    if (Rvs_CurOpen(before.c_str()) != 0) {
      CtlError("rows", "cannot read Quz571Rvs: %s%s", sqlca.sqlerrm, Sql_Remedy());
      return CTL_FAIL;
    }
    RvsRow r;
    while (Rvs_CurFetch(&r) == 0) {
      ++n;
      if (json) {
        printf("{\"RvsMdt\":%s,\"RvsLfn\":%d,\"RvsVkz\":%s,\"RvsDta\":%s,\"RvsEsb\":%s}\n", CtlJsonString(r.RvsMdt).c_str(),
               static_cast<int>(r.RvsLfn), CtlJsonString(r.RvsVkz).c_str(), CtlJsonString(r.RvsDta).c_str(), CtlJsonString(r.RvsEsb).c_str());
      } else {
        printf("%s\t%d\t%s\t%s\t%s\n", r.RvsMdt, static_cast<int>(r.RvsLfn), CtlPrintable(r.RvsVkz).c_str(),
               CtlPrintable(r.RvsDta).c_str(), CtlPrintable(r.RvsEsb).c_str());
      }
    }
  }
  // The fetch's last code is kept before the cursor is closed: SQL_NO_DATA means the cursor ran to
  // its end, and anything else means reading stopped early after n rows.
  int32_t end = sqlca.sqlcode;
  if (rvs) Rvs_CurClose();
  else Rcv_CurClose();
  if (end != SQL_NO_DATA) {
    CtlError("rows", "reading stopped after %ld rows: %s", n, sqlca.sqlerrm);
    return CTL_FAIL;
  }
  return CTL_OK;
}

int Verb_Count(const JsonOptions& o) {
  const bool json = o.json;
  if (!Connect("count")) return CTL_FAIL;
  // A negative count is the failure signal, and the error text comes from sqlca.
  int32_t n = Rcv_Count();
  if (n < 0) {
    CtlError("count", "cannot count Quz570Rcv: %s%s", sqlca.sqlerrm, Sql_Remedy());
    return CTL_FAIL;
  }
  if (json) printf("{\"Quz570Rcv\":%d}\n", static_cast<int>(n));
  else printf("%d\n", static_cast<int>(n));
  return CTL_OK;
}

int Verb_Delete(const DeleteOptions& o) {
  const bool rvs = o.rvs;
  const std::string& mdt = o.mdt;
  const int32_t lfn = o.lfn;
  if (!Connect("delete")) return CTL_FAIL;
  int32_t rc;
  if (rvs) {
    // The row is zeroed first so only the key fields are set; snprintf copies the key into the
    // fixed field, cutting it to fit and ending it with a zero byte.
    RvsRow r{};
    snprintf(r.RvsMdt, sizeof r.RvsMdt, "%s", mdt.c_str());
    r.RvsLfn = lfn;
    rc = Rvs_PKeyDel(&r);
  } else {
    RcvRow r{};
    snprintf(r.RcvMdt, sizeof r.RcvMdt, "%s", mdt.c_str());
    r.RcvLfn = lfn;
    rc = Rcv_PKeyDel(&r);
  }
  // Any nonzero code from the delete is reported with sqlca's message and the backend's remedy.
  if (rc != 0) {
    CtlError("delete", "the delete failed: %s%s", sqlca.sqlerrm, Sql_Remedy());
    return CTL_FAIL;
  }
  printf("deleted\n");
  return CTL_OK;
}
