/*
 * Holds the fixed statement texts for Quz570Rcv and Quz571Rvs and runs them through the runtime
 * using module-wide bind buffers. Each wrapper copies its arguments into DbMdt, DbInt, DbDta,
 * DbEsb and DbVkz, builds binds that point there, and hands a change to Change or Sql_Queue, or a
 * query to Sql_Open, Sql_Fetch or Sql_SelectInto. Fetched columns land in the same buffers and are
 * copied into the caller's row only when the fetch returns 0. Because every call reuses these
 * buffers, one call must finish with them before the next begins.
 */
#include "db/DbUpl.h"

#include <cstring>

#include "db/binds.h"
#include "db/runtime.h"
#include "db/testing.h"

namespace {

// The statements, as the system issues them.
const char kRcvCursor[] =
    "select TO_CHAR(RcvMdt,'yyyymmddHH24MISS') ,RcvLfn ,RcvDta ,RcvEsb  from Quz570Rcv  order by RcvMdt            ";
const char kRcvInsSp[] = "savepoint Rcv_PKeyIns_Sp";
const char kRcvIns[] = "insert into Quz570Rcv (RcvLfn,RcvDta,RcvEsb) values (:b0,:b1,:b2)";
const char kRcvInsUndo[] = "rollback  to Rcv_PKeyIns_Sp";
const char kRcvDelSp[] = "savepoint Rcv_PKeyDel_Sp";
const char kRcvDel[] = "delete  from Quz570Rcv  where (TO_CHAR(RcvMdt,'yyyymmddHH24MISS')=:b0 and RcvLfn=:b1)";
const char kRcvDelUndo[] = "rollback  to Rcv_PKeyDel_Sp";
const char kRcvCount[] = "select count(*)  into :b0  from Quz570Rcv ";

const char kRvsCursor[] =
    "select TO_CHAR(RvsMdt,'yyyymmddHH24MISS') ,RvsLfn ,RvsVkz ,RvsDta ,RvsEsb  from Quz571Rvs where "
    "TO_CHAR(RvsMdt,'yyyymmddHH24MISS')<:b0 order by RvsMzt            ";
const char kRvsInsSp[] = "savepoint Rvs_PKeyIns_Sp";
const char kRvsIns[] =
    "insert into Quz571Rvs (RvsMdt,RvsMzt,RvsLfn,RvsVkz,RvsVdt,RvsDta,RvsEsb) values "
    "(TO_DATE(:b0,'yyyymmddHH24MISS'),TO_DATE(:b0,'yyyymmddHH24MISS'),:b2,:b3,sysdate,:b4,:b5)";
const char kRvsInsUndo[] = "rollback  to Rvs_PKeyIns_Sp";
const char kRvsDelSp[] = "savepoint Rvs_PKeyDel_Sp";
const char kRvsDel[] = "delete  from Quz571Rvs  where (TO_CHAR(RvsMdt,'yyyymmddHH24MISS')=:b0 and RvsLfn=:b1)";
const char kRvsDelUndo[] = "rollback  to Rvs_PKeyDel_Sp";

// The asserted lengths count the trailing blanks too, so any edit to either cursor text needs its
// assert changed with it.
static_assert(sizeof kRcvCursor - 1 == 110, "the receive cursor text is 110 characters");
static_assert(sizeof kRvsCursor - 1 == 162, "the second cursor text is 162 characters");

// Separate slots let both cursors be open at once; DbPrg.cpp takes slot 2.
constexpr int kRcvCursorSlot = 0;
constexpr int kRvsCursorSlot = 1;

// The shared bind buffers, each as wide as the field it carries.
char DbMdt[15];
// Each text buffer is its field's width plus a terminating zero (DbMdt above: 14 digits and one);
// DbInt carries an Lfn in either direction and Rcv_Count's result.
int32_t DbInt;
char DbDta[513];
char DbEsb[9];
char DbVkz[4];
// Five indicators, one per column of the widest fetch, the second cursor's.
int16_t DbInd[5];

using dbbind::Put;
using dbbind::Text;
// Binds DbInt as an integer; an indicator is only passed for fetched columns.
SqlBind Int(int16_t* ind = nullptr) { return SqlBind{SQL_TYPE_INT, &DbInt, sizeof DbInt, ind}; }

// Each change under its savepoint, committed on success and rolled back to
// its savepoint when refused, handed to the runtime as that intent.  The
// result is the change's, or the commit's when the commit fails: a change
// that was not committed must never be reported as done, or its record
// would be marked and lost.
int32_t Change(const char* name, const char* savepoint, const char* change, const SqlBind* in, int n, const char* undo,
               SqlResult* result, const SqlChange* along = nullptr, bool commit = true) {
  // The intent's own fields are set here; TakeAlong adds only the along statement, and only when
  // one is given.
  SqlChange intent{name, savepoint, change, undo, commit};
  dbbind::TakeAlong(&intent, along);
  return Sql_Change(&intent, in, n, result);
}

}  // namespace

int32_t Rcv_CurOpen() {
  Sql_Open(kRcvCursorSlot, kRcvCursor, nullptr, 0);
  return sqlca.sqlcode;
}

int32_t Rcv_CurFetch(RcvRow* row) {
  SqlBind out[] = {Text(DbMdt, &DbInd[0]), Int(&DbInd[1]), Text(DbDta, &DbInd[2]), Text(DbEsb, &DbInd[3])};
  Sql_Fetch(kRcvCursorSlot, out, 4);
  if (sqlca.sqlcode != 0) return sqlca.sqlcode;
  // Copied out at once, because the next fetch on either cursor writes into the same buffers.
  Put(row->RcvMdt, DbMdt);
  row->RcvLfn = DbInt;
  Put(row->RcvDta, DbDta);
  Put(row->RcvEsb, DbEsb);
  return 0;
}

int32_t Rcv_CurClose() {
  Sql_Close(kRcvCursorSlot);
  return sqlca.sqlcode;
}

int32_t Rcv_PKeyIns(int32_t lfn, const char* dta, const char* esb, SqlResult* result) {
  DbInt = lfn;
  Put(DbDta, dta);
  Put(DbEsb, esb);
  SqlBind in[] = {Int(), Text(DbDta), Text(DbEsb)};
  return Change("Rcv_PKeyIns", kRcvInsSp, kRcvIns, in, 3, kRcvInsUndo, result);
}

int32_t Rcv_PKeyInsAlong(int32_t lfn, const char* dta, const char* esb, const SqlChange* along, bool commit,
                         SqlResult* result) {
  DbInt = lfn;
  Put(DbDta, dta);
  Put(DbEsb, esb);
  SqlBind in[] = {Int(), Text(DbDta), Text(DbEsb)};
  return Change("Rcv_PKeyIns", kRcvInsSp, kRcvIns, in, 3, kRcvInsUndo, result, along, commit);
}

int32_t Rcv_PKeyInsQueue(int32_t lfn, const char* dta, const char* esb, const SqlChange* along) {
  DbInt = lfn;
  Put(DbDta, dta);
  Put(DbEsb, esb);
  SqlBind in[] = {Int(), Text(DbDta), Text(DbEsb)};
  // Marked to commit, as Change's default is; the queued batch itself is committed by
  // Sql_CommitQueued.
  SqlChange intent{"Rcv_PKeyIns", kRcvInsSp, kRcvIns, kRcvInsUndo, true};
  dbbind::TakeAlong(&intent, along);
  return Sql_Queue(&intent, in, 3);
}

int32_t Rcv_PKeyDel(const RcvRow* row, SqlResult* result) {
  Put(DbMdt, row->RcvMdt);
  DbInt = row->RcvLfn;
  SqlBind in[] = {Text(DbMdt), Int()};
  // Every row matching both the 14-digit time text and the number is deleted, so two rows of the
  // same second and number go together.
  return Change("Rcv_PKeyDel", kRcvDelSp, kRcvDel, in, 2, kRcvDelUndo, result);
}

int32_t Rcv_Count() {
  DbInt = 0;
  SqlBind out[] = {Int(&DbInd[0])};
  Sql_SelectInto(kRcvCount, nullptr, 0, out, 1);
  // A count is never negative, so -1 marks a failed select; the code itself stays in sqlca.
  return sqlca.sqlcode == 0 ? DbInt : -1;
}

int32_t Rvs_CurOpen(const char* bound) {
  // The bound is compared as text; 14-digit fixed-width times sort as strings in time order, so
  // `bound` needs all 14 digits.
  Put(DbMdt, bound);
  SqlBind in[] = {Text(DbMdt)};
  Sql_Open(kRvsCursorSlot, kRvsCursor, in, 1);
  return sqlca.sqlcode;
}

int32_t Rvs_CurFetch(RvsRow* row) {
  SqlBind out[] = {Text(DbMdt, &DbInd[0]), Int(&DbInd[1]), Text(DbVkz, &DbInd[2]), Text(DbDta, &DbInd[3]),
                   Text(DbEsb, &DbInd[4])};
  Sql_Fetch(kRvsCursorSlot, out, 5);
  if (sqlca.sqlcode != 0) return sqlca.sqlcode;
  Put(row->RvsMdt, DbMdt);
  row->RvsLfn = DbInt;
  Put(row->RvsVkz, DbVkz);
  Put(row->RvsDta, DbDta);
  Put(row->RvsEsb, DbEsb);
  return 0;
}

int32_t Rvs_CurClose() {
  Sql_Close(kRvsCursorSlot);
  return sqlca.sqlcode;
}

int32_t Rvs_PKeyIns(const RvsRow* row, SqlResult* result) {
  Put(DbMdt, row->RvsMdt);
  DbInt = row->RvsLfn;
  Put(DbVkz, row->RvsVkz);
  Put(DbDta, row->RvsDta);
  Put(DbEsb, row->RvsEsb);
  // The insert names :b0 twice and placeholders are numbered by occurrence, so DbMdt is bound
  // twice, filling RvsMdt and RvsMzt; six inputs cover :b0, :b0 and :b2 to :b5.
  SqlBind in[] = {Text(DbMdt), Text(DbMdt), Int(), Text(DbVkz), Text(DbDta), Text(DbEsb)};
  return Change("Rvs_PKeyIns", kRvsInsSp, kRvsIns, in, 6, kRvsInsUndo, result);
}

// As Rcv_PKeyDel: every row with that time text and number is deleted, under its own savepoint and
// commit.
int32_t Rvs_PKeyDel(const RvsRow* row, SqlResult* result) {
  Put(DbMdt, row->RvsMdt);
  DbInt = row->RvsLfn;
  SqlBind in[] = {Text(DbMdt), Int()};
  return Change("Rvs_PKeyDel", kRvsDelSp, kRvsDel, in, 2, kRvsDelUndo, result);
}

// For tests of the translation (db/testing.h): every statement text.
const char* const DbUpl_StatementTexts[] = {kRcvCursor, kRcvInsSp, kRcvIns, kRcvInsUndo, kRcvDelSp, kRcvDel,
                                            kRcvDelUndo, kRcvCount, kRvsCursor, kRvsInsSp, kRvsIns, kRvsInsUndo,
                                            kRvsDelSp, kRvsDel, kRvsDelUndo, nullptr};
