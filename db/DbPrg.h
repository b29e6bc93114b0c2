// The service's progress table BrakmorProgress: the proof, committed with a
// record's row, that the row is in, so that a record is inserted once
// whatever fails between its commit and its mark.  Every result is an
// sqlcode (0 success), the whole result in *result when one is given.  Not
// reentrant: one thread only.  Uses cursor slot 2.
#pragma once

#include <cstdint>

#include "db/runtime.h"

// What names a record in the table: the site, the buffer file, the
// record's byte position and the digest of its 552 bytes, each as text.
struct PrgKey {
  char site[33];    // 32 hexadecimal digits
  char file[49];    // the file's identity
  char position[21];
  char digest[17];  // 16 hexadecimal digits
};

// The name a refusal of the progress row carries in SqlResult.where.
#define PRG_WHERE "BrakmorProgress"

// 0 when the table is there and can be read; otherwise the failure (a
// database without the table delivers at least once).
int32_t Prg_Check(SqlResult* result);
// Inserts the record's row into Quz570Rcv (as Rcv_PKeyIns does) and its
// progress row, in one transaction: both are committed, or neither is.
// Without `commit` they wait in the open transaction for the caller's
// Db_Commit (a batch); a refused pair is undone alone either way.
int32_t Prg_InsertRecord(int32_t lfn, const char* dta, const char* esb, const PrgKey* key, bool commit,
                         SqlResult* result);
// The same pair queued for Sql_CommitQueued (a batch: all or nothing).
int32_t Prg_QueueRecord(int32_t lfn, const char* dta, const char* esb, const PrgKey* key);
// *found: 1 when the key's progress row is committed, else 0.
int32_t Prg_Find(const PrgKey* key, int32_t* found, SqlResult* result);
// Deletes every progress row of `site`, committed (once the marks of the
// records they speak for are on disk).
int32_t Prg_ForgetSite(const char* site, SqlResult* result);
// The progress rows of `site`, one at a time: open, fetch until non-zero,
// close.
int32_t Prg_CurOpen(const char* site);
int32_t Prg_CurFetch(PrgKey* key);
int32_t Prg_CurClose();
