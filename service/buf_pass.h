// One pass over the opened receive buffer file: what the control loop
// (service/svc_control.h) runs once a poll while it holds the file.
#pragma once

#include <cstdint>

#include "db/runtime.h"
#include "platform/win.h"

// Owned by the control loop, handed to each pass, cleared before it.
struct TransferState {
  int32_t drained;         // 1: the pass reached the end and left no pending record behind
  int32_t pendingLeft;     // records left "$": refused, or not reached when the pass ended early
  int32_t connectionLost;  // the database connection broke during the pass
  int32_t endedEarly;      // the pass gave the file up after its time budget (or for a stop)
  int32_t progressed;      // the pass committed, quarantined or walked past records
  int32_t transferred;     // rows committed by the pass
  int32_t refused;         // inserts the database refused
  int32_t quarantined;     // records moved to the dead-letter file
  int64_t pending;         // records not yet done after the pass (see Buf_LookPending)
  int32_t progressUnreadable;  // passes in a row (this one the last) that inserted nothing, as the
                               // progress rows could not be read (dbFailure says why); 0: read
  SqlResult dbFailure;     // the pass's last refusal, lost connection or unreadable progress, whole
  char fileFailure[256];   // why the pass failed on the buffer file (it returned 0), else ""
};

// The buffer file while a pass holds it: valid from a successful open to the
// close that ends the same pass.
extern HANDLE Buf_FileHandle;

// How long a pass may hold the buffer file before it lets a waiting writer
// in, and how long it then stands back before the next pass.
constexpr uint32_t BUF_PASS_BUDGET_MS = 1000;
constexpr uint32_t BUF_YIELD_MS = 150;
// Consecutive refusals for the record's own content that quarantine it.
constexpr uint32_t BUF_QUARANTINE_AFTER = 3;

// One pass: inserts the data text of every pending ("$") record with a
// sequence number (1 to 9999, then 1 again) and "RcvUsr", and marks it "*"
// once its row is committed.  A refused record stays "$" and is tried again
// by later passes; refused BUF_QUARANTINE_AFTER times in a row for its own
// content, it is copied to the dead-letter file and marked "!".  The pass
// ends after about BUF_PASS_BUDGET_MS, at a stop signal, or when the
// connection is lost; the rest waits for the next pass.
// Positions are 64-bit; every positioning is checked.  A pass on the same
// file goes on where the last one stopped (taking up first the records that
// pass left pending, whatever their bytes are now), and the sequence goes on
// with it: the passes of one read of the file number as one pass would.
// The file counts as drained only when one read from its start, within one
// hold, has found nothing pending: whatever a writer did between passes
// (appended, re-used a done slot, rewrote a record, truncated and regrew or
// replaced the file), every pending record is transferred before the file
// may go.
// Returns 1 when the pass ended normally (drained only when it reached the
// end with nothing left pending), 0 when a read, a positioning or a status
// write failed (reported; the records marked so far stay marked).
int32_t Buf_Transfer(TransferState* state);

// Records of the buffer file not yet done, as far as can be told without
// reading the file through: those the last pass left pending, and every
// record behind where it stopped (a record there that an earlier run did
// counts until a pass walks past it).  Opens the file for a moment when it
// can; 0 when there is none, -1 when it cannot be told (held by somebody
// else, or not to be opened).
int64_t Buf_LookPending();

// Batches: with `records` > 1 (at most 512), a pass that finds more than
// one record pending commits up to that many in one transaction (each under
// its own undo point, so a refused one costs only itself) and puts their
// marks on disk with one flush; a record found alone still goes at once on
// its own.  The file must then be opened without write-through
// (Buf_WriteThrough).  1, the default: each record on its own, written
// through.
void Buf_SetBatch(int records);
// Whether the control loop opens the buffer file written through.
bool Buf_WriteThrough();

// Exactly once: each record's row goes with a progress row for the site
// `siteId` (db/DbPrg.h), and the progress rows left by a crash or a lost
// connection are read before the next insert.  Null: no progress table,
// delivery at least once.  Called after every connect.
void Buf_UseProgress(const char* siteId);

// Forgets what the passes knew of the buffer file (it was deleted, or is
// gone): the next pass reads from the start.
void Buf_ForgetFile();
