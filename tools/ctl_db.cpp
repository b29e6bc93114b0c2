// db init, rows, count, delete: the tables, through the service's own modules.
#include <cstdio>
#include <cstring>
#include <string>

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "platform/plat.h"
#include "settings/ini.h"
#include "sql_scripts.h"
#include "tools/ctl.h"

namespace {

bool Connect(const char* verb) {
  // Without a usable settings file there is no login: say that, not what an
  // empty login makes of the connect.
  PlatText* probe = PlatText_Open(INI_LOGIN_FILE);
  if (probe == nullptr) {
    CtlError(verb, "no database login: the settings file %s %s (write it with 'brakmorctl settings write')",
             CtlAbsPath(INI_LOGIN_FILE).c_str(), PlatText_Refusal(GetLastError()));
    return false;
  }
  PlatText_Close(probe);
  WarnIfReadableByOthers(INI_LOGIN_FILE);
  if (Db_Connect() == 0) return true;
  // sqlerrm never carries the login; the settings file is named instead.
  CtlError(verb, "cannot connect to the database named in %s: %s (sqlcode %d)", CtlAbsPath(INI_LOGIN_FILE).c_str(),
           sqlca.sqlerrm,
           static_cast<int>(sqlca.sqlcode));
  return false;
}

bool IsDateText(const std::string& s) {
  if (s.size() != 14) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool TableOption(Args& args, const char* verb, bool* rvs) {
  std::string table = "rcv";
  args.Option("--table", &table);
  if (table != "rcv" && table != "rvs") {
    CtlError(verb, "--table is rcv or rvs, not '%s'", table.c_str());
    return false;
  }
  *rvs = table == "rvs";
  return true;
}

}  // namespace

int Verb_DbInit(Args& args) {
  args.NoRest();
  if (!args.ok()) {
    CtlUsageError("db init", args.error());
    return CTL_USAGE;
  }
  Sql_SetDefaultConnectFlags(SQL_CONNECT_CREATE);
  if (!Connect("db init")) return CTL_FAIL;
  if (Rcv_Count() >= 0) {
    CtlError("db init", "the table Quz570Rcv exists already (%d rows); nothing was changed", Rcv_Count());
    return CTL_FAIL;
  }
  const char* dialect = Sql_DialectName();
  const char* script = strcmp(dialect, "sqlite") == 0       ? kSqliteTables
                       : strcmp(dialect, "postgresql") == 0 ? kPostgresTables
                                                            : kOracleTables;
  if (script[0] == '\0') {
    CtlError("db init", "no table definitions for the %s backend", Sql_BackendName());
    return CTL_FAIL;
  }
  Sql_ExecuteScript(script);
  if (sqlca.sqlcode != 0) {
    CtlError("db init", "creating the tables failed: %s", sqlca.sqlerrm);
    return CTL_FAIL;
  }
  Db_Commit();
  printf("created Quz570Rcv and Quz571Rvs (%s)\n", Sql_BackendName());
  return CTL_OK;
}

int Verb_Rows(Args& args) {
  bool rvs = false;
  if (!TableOption(args, "rows", &rvs)) return CTL_USAGE;
  std::string before = "99991231235959";
  bool bounded = args.Option("--before", &before);
  bool json = args.Flag("--json");
  args.NoRest();
  if (!args.ok()) {
    CtlUsageError("rows", args.error());
    return CTL_USAGE;
  }
  if (!IsDateText(before)) {
    CtlError("rows", "--before takes 14 digits YYYYMMDDHHMMSS, not '%s'", before.c_str());
    return CTL_USAGE;
  }
  if (bounded && !rvs) {
    CtlError("rows", "--before applies to --table rvs; the receive table's cursor has no bound");
    return CTL_USAGE;
  }
  if (!Connect("rows")) return CTL_FAIL;
  long n = 0;
  if (!rvs) {
    if (Rcv_CurOpen() != 0) {
      CtlError("rows", "cannot read Quz570Rcv: %s", sqlca.sqlerrm);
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
      CtlError("rows", "cannot read Quz571Rvs: %s", sqlca.sqlerrm);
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
  int32_t end = sqlca.sqlcode;
  if (rvs) Rvs_CurClose();
  else Rcv_CurClose();
  if (end != SQL_NO_DATA) {
    CtlError("rows", "reading stopped after %ld rows: %s", n, sqlca.sqlerrm);
    return CTL_FAIL;
  }
  return CTL_OK;
}

int Verb_Count(Args& args) {
  bool json = args.Flag("--json");
  args.NoRest();
  if (!args.ok()) {
    CtlUsageError("count", args.error());
    return CTL_USAGE;
  }
  if (!Connect("count")) return CTL_FAIL;
  int32_t n = Rcv_Count();
  if (n < 0) {
    CtlError("count", "cannot count Quz570Rcv: %s", sqlca.sqlerrm);
    return CTL_FAIL;
  }
  if (json) printf("{\"Quz570Rcv\":%d}\n", static_cast<int>(n));
  else printf("%d\n", static_cast<int>(n));
  return CTL_OK;
}

int Verb_Delete(Args& args) {
  bool rvs = false;
  if (!TableOption(args, "delete", &rvs)) return CTL_USAGE;
  std::string mdt;
  std::string lfnText;
  bool haveMdt = args.Option("--mdt", &mdt);
  bool haveLfn = args.Option("--lfn", &lfnText);
  args.NoRest();
  if (!args.ok() || !haveMdt || !haveLfn) {
    CtlUsageError("delete", args.ok() ? "needs --mdt YYYYMMDDHHMMSS and --lfn N" : args.error());
    return CTL_USAGE;
  }
  char* end = nullptr;
  long lfn = strtol(lfnText.c_str(), &end, 10);
  if (!IsDateText(mdt) || lfnText.empty() || *end != '\0' || lfn < INT32_MIN || lfn > INT32_MAX) {
    CtlError("delete", "--mdt takes 14 digits and --lfn a whole number");
    return CTL_USAGE;
  }
  if (!Connect("delete")) return CTL_FAIL;
  int32_t rc;
  if (rvs) {
    RvsRow r{};
    snprintf(r.RvsMdt, sizeof r.RvsMdt, "%s", mdt.c_str());
    r.RvsLfn = static_cast<int32_t>(lfn);
    rc = Rvs_PKeyDel(&r);
  } else {
    RcvRow r{};
    snprintf(r.RcvMdt, sizeof r.RcvMdt, "%s", mdt.c_str());
    r.RcvLfn = static_cast<int32_t>(lfn);
    rc = Rcv_PKeyDel(&r);
  }
  if (rc != 0) {
    CtlError("delete", "the delete failed: %s", sqlca.sqlerrm);
    return CTL_FAIL;
  }
  printf("deleted\n");
  return CTL_OK;
}
