/*
 * Copies progress keys into module-wide buffers and issues the BrakmorProgress statements through
 * the runtime. PutKey fills PrgBuf, and every input bind points into PrgBuf, so each statement
 * must run before the next key is put. The progress insert never runs alone: ProgressAlong
 * packages it as the along statement of a Quz570Rcv insert, so that Rcv_PKeyInsAlong or
 * Rcv_PKeyInsQueue runs both in one transaction. Reads hand back sqlca.sqlcode, through Done where
 * a full result is wanted.
 */
#include "db/DbPrg.h"

#include <cstring>

#include "db/DbUpl.h"
#include "db/binds.h"
#include "db/runtime.h"

namespace {

const char kPrgIns[] = "insert into BrakmorProgress (PrgSite,PrgFile,PrgPos,PrgDigest) values (:b0,:b1,:b2,:b3)";
const char kPrgFind[] =
    "select count(*)  into :b0  from BrakmorProgress where PrgSite=:b1 and PrgFile=:b2 and PrgPos=:b3 and "
    "PrgDigest=:b4";
const char kPrgCheck[] = "select count(*)  into :b0  from BrakmorProgress where PrgSite=:b1";
const char kPrgDelSp[] = "savepoint Prg_Forget_Sp";
const char kPrgDel[] = "delete  from BrakmorProgress  where PrgSite=:b0";
const char kPrgDelUndo[] = "rollback  to Prg_Forget_Sp";
const char kPrgCursor[] = "select PrgSite ,PrgFile ,PrgPos ,PrgDigest  from BrakmorProgress where PrgSite=:b0";

// Slot 2 keeps this cursor apart from the receive and second-table cursors in slots 0 and 1.
constexpr int kCursorSlot = 2;

// The module's own bind buffers, as wide as the key's fields.
PrgKey PrgBuf;
// PrgInt receives count(*); PrgInd has one indicator per fetched column, and [0] is reused for the
// count.
int32_t PrgInt;
int16_t PrgInd[4];

using dbbind::Put;
using dbbind::Text;

void PutKey(const PrgKey* key) {
  Put(PrgBuf.site, key->site);
  Put(PrgBuf.file, key->file);
  Put(PrgBuf.position, key->position);
  Put(PrgBuf.digest, key->digest);
}

// The result of the last runtime call, handed on.
int32_t Done(SqlResult* result) {
  if (result != nullptr) Sql_GetResult(result);
  return sqlca.sqlcode;
}

}  // namespace

int32_t Prg_Check(SqlResult* result) {
  // An empty site is enough: the count is never looked at, only whether a statement on the table
  // succeeds.
  Put(PrgBuf.site, "");
  PrgInt = 0;
  SqlBind out[] = {SqlBind{SQL_TYPE_INT, &PrgInt, sizeof PrgInt, &PrgInd[0]}};
  SqlBind in[] = {Text(PrgBuf.site)};
  Sql_SelectInto(kPrgCheck, in, 1, out, 1);
  return Done(result);
}

namespace {

// The progress row of `key` as the statement that goes along a record's
// insert; `in` holds its inputs.
SqlChange ProgressAlong(const PrgKey* key, SqlBind (&in)[4]) {
  // The binds in `in` point into PrgBuf and `in` is the caller's array, so both must stay
  // untouched until the caller's insert has run.
  PutKey(key);
  in[0] = Text(PrgBuf.site);
  in[1] = Text(PrgBuf.file);
  in[2] = Text(PrgBuf.position);
  in[3] = Text(PrgBuf.digest);
  SqlChange along{};
  along.along = kPrgIns;
  along.alongIn = in;
  along.alongCount = 4;
  along.alongName = PRG_WHERE;
  return along;
}

}  // namespace

int32_t Prg_InsertRecord(int32_t lfn, const char* dta, const char* esb, const PrgKey* key, bool commit,
                         SqlResult* result) {
  SqlBind in[4];
  SqlChange along = ProgressAlong(key, in);
  return Rcv_PKeyInsAlong(lfn, dta, esb, &along, commit, result);
}

int32_t Prg_QueueRecord(int32_t lfn, const char* dta, const char* esb, const PrgKey* key) {
  SqlBind in[4];
  SqlChange along = ProgressAlong(key, in);
  return Rcv_PKeyInsQueue(lfn, dta, esb, &along);
}

int32_t Prg_Find(const PrgKey* key, int32_t* found, SqlResult* result) {
  PutKey(key);
  PrgInt = 0;
  SqlBind out[] = {SqlBind{SQL_TYPE_INT, &PrgInt, sizeof PrgInt, &PrgInd[0]}};
  SqlBind in[] = {Text(PrgBuf.site), Text(PrgBuf.file), Text(PrgBuf.position), Text(PrgBuf.digest)};
  Sql_SelectInto(kPrgFind, in, 4, out, 1);
  *found = sqlca.sqlcode == 0 && PrgInt > 0 ? 1 : 0;
  // A failed select leaves *found at 0 whatever PrgInt holds; the returned sqlcode says the answer
  // is unknown.
  return Done(result);
}

int32_t Prg_ForgetSite(const char* site, SqlResult* result) {
  Put(PrgBuf.site, site);
  SqlBind in[] = {Text(PrgBuf.site)};
  // Name, savepoint, delete, undo, commit: a refused delete is rolled back to the savepoint, a
  // successful one committed.
  SqlChange change{"Prg_ForgetSite", kPrgDelSp, kPrgDel, kPrgDelUndo, true};
  return Sql_Change(&change, in, 1, result);
}

int32_t Prg_CurOpen(const char* site) {
  Put(PrgBuf.site, site);
  SqlBind in[] = {Text(PrgBuf.site)};
  Sql_Open(kCursorSlot, kPrgCursor, in, 1);
  return sqlca.sqlcode;
}

int32_t Prg_CurFetch(PrgKey* key) {
  SqlBind out[] = {Text(PrgBuf.site, &PrgInd[0]), Text(PrgBuf.file, &PrgInd[1]), Text(PrgBuf.position, &PrgInd[2]),
                   Text(PrgBuf.digest, &PrgInd[3])};
  Sql_Fetch(kCursorSlot, out, 4);
  // PrgBuf is copied whole into *key only on success, so the end of rows or an error never leaves
  // a half-filled key.
  if (sqlca.sqlcode != 0) return sqlca.sqlcode;
  *key = PrgBuf;
  return 0;
}

int32_t Prg_CurClose() {
  Sql_Close(kCursorSlot);
  return sqlca.sqlcode;
}
