// One pass over the buffer file, and what the passes remember of it.
//
// Process-wide state, one thread: Buf_FileHandle (the file while a pass
// holds it: set by the control loop before Buf_Transfer, closed by it
// after; Buf_LookPending borrows it and puts it back), g_record (the record
// in hand, read and marked only by this file's steps), g_memory (what the
// passes know of the file between them: only Pass, RecallFile and
// Buf_ForgetFile change it) and g_failure (the last file failure, copied
// out to TransferState.fileFailure when the pass ends), g_progress (the
// progress table's use: set by Buf_UseProgress, worked by the pass).
#include "service/buf_pass.h"

#include <cstdio>
#include <cstring>

#include "buffile/buffile.h"
#include "buffile/deadletter.h"
#include "db/DbDb.h"
#include "db/DbPrg.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "msglog/msglog.h"
#include "platform/plat.h"
#include "service/buf_pass_testing.h"
#include "service/rep_reports.h"

HANDLE Buf_FileHandle = INVALID_HANDLE_VALUE;

namespace {

constexpr uint32_t kMaxSequence = 9999;
// Pending records a pass can leave behind and still walk on; with more, the
// walk takes up again at the first one it could not keep.  Large enough
// that a block of records refused for their content is counted through in
// three passes, not a few hundred at a time (24 bytes each, twice).
constexpr int kMaxLeft = 65536;

// A record a pass left pending, for the next pass to take up.
struct LeftRecord {
  uint64_t position;
  uint64_t digest;     // of its 552 bytes as last read, "$" included
  uint32_t ownFaults;  // refusals in a row for its own content, as it reads now
};

// What the passes know of the buffer file between them, so that a pass can
// go on where the last one stopped instead of reading the file again from
// its start.  That is an optimisation only, and nothing a writer does to the
// file between two passes can make it lose a record: the file counts as
// drained only when one read from its start, within one exclusive hold, has
// found nothing pending (a pass that walked it all from the start, or
// CheckFromStart).  What the memory misses (a re-used done slot, a record
// rewritten or a file regrown behind walkFrom) that read finds.
struct FileMemory {
  bool valid;
  BY_HANDLE_FILE_INFORMATION id;
  uint64_t walkFrom;  // a record boundary: the walk goes on from here
  // The last sequence number given since the current read from the start
  // began: the resumed passes of one read number as one pass would.
  uint32_t sequence;
  LeftRecord left[kMaxLeft];
  int leftCount;
};
FileMemory g_memory;

// Test hook (service/buf_pass_testing.h): a pass ends after looking at this
// many records, as if its time were up; 0 = by time only.
uint32_t g_testRecordsPerPass = 0;
uint32_t g_passBudgetMs = BUF_PASS_BUDGET_MS;  // only a test shortens it

// The record in hand, and a zero byte behind it, so the text always ends.
char g_record[BUF_RECORD_SIZE + 1];

// Batches (Buf_SetBatch): up to g_batch pending records in one
// transaction, their marks on disk with one flush; 1 (the default): each
// record on its own, the file written through.
int g_batch = 1;
bool g_writeThrough = true;
constexpr int kMaxBatch = 512;
// How long a batch gathers records at most before it goes.
constexpr uint64_t kBatchGatherMs = 50;

enum class Outcome { Transferred, Quarantined, Left, Lost, Failed };

// The last failure of the buffer file, for the service's last words.
char g_failure[256];

// Exactly once: a record's row and its progress row are committed together,
// its mark follows, and the progress rows go once the marks are on disk
// (at the end of each pass, still holding the file).  Whatever breaks in
// between (a kill, a lost connection, a call past its limit, a commit the
// server finished after we gave up), the rows still there say which
// records' rows are in: before the next insert, each of them that still
// stands pending, byte for byte, in the file held now is marked done
// without being inserted again (Reconcile).  A record is known by its file,
// position and digest: the one thing this cannot tell apart is a writer
// putting the very same 552 bytes back into the same slot between a crash
// after a record's mark and the next pass, which is then taken as the
// record already in.
struct Progress {
  bool on;              // the progress table is in use
  char site[33];
  bool reconcile;       // read the progress rows before the next insert
  bool written;         // this pass committed progress rows
  int32_t unreadable;   // passes in a row that could not read them
};
Progress g_progress;

void Report(const char* funktion, const char* message) {
  snprintf(g_failure, sizeof g_failure, "%s failed: %s", funktion, Plat_ErrorText(GetLastError()));
  MsgInfo info{funktion, message, CMSG, -1, nullptr, 0, nullptr};
  Msg_Write(&info);
}

bool SeekTo(uint64_t position) {
  if (BufFile_SeekTo(Buf_FileHandle, position)) return true;
  Report("SetFilePointer", "Fehler beim Suchen in der Buff-Datei");
  return false;
}

// Reads the record at the file pointer; a short one is filled with zero bytes.
bool ReadRecord(DWORD* got) {
  memset(g_record, 0, sizeof g_record);
  if (ReadFile(Buf_FileHandle, g_record, BUF_RECORD_SIZE, got, nullptr)) return true;
  Report("ReadFile", "Fehler beim Lesen aus der Buff-Datei");
  return false;
}

// Puts the marks written so far on disk (the file opened without
// write-through, for batches).
bool Sync() {
  if (g_writeThrough || FlushFileBuffers(Buf_FileHandle)) return true;
  Report("FlushFileBuffers", "Fehler beim Schreiben in die Buff-Datei");
  return false;
}

// Writes the status byte of the record at `position`; with `sync` it is on
// disk when this returns (a batch syncs its marks together).
bool Mark(uint64_t position, char status, bool sync = true) {
  DWORD written = 0;
  if (!SeekTo(position)) return false;
  if (!WriteFile(Buf_FileHandle, &status, 1, &written, nullptr) || written != 1) {
    Report("WriteFile", "Fehler beim Schreiben in die Buff-Datei");
    return false;
  }
  g_record[0] = status;
  return !sync || Sync();
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow && a.ftCreationTime.dwLowDateTime == b.ftCreationTime.dwLowDateTime &&
         a.ftCreationTime.dwHighDateTime == b.ftCreationTime.dwHighDateTime;
}

// Makes sure g_memory speaks of the file held now: the same file, at least
// as long as where the last pass stopped.  Anything else starts a read from
// the start.  (Whatever this misses, CheckFromStart finds: see FileMemory.)
void RecallFile() {
  BY_HANDLE_FILE_INFORMATION id;
  bool known = GetFileInformationByHandle(Buf_FileHandle, &id) != FALSE;
  uint64_t size = 0;
  bool same = known && g_memory.valid && SameFile(id, g_memory.id) && BufFile_SizeOf(Buf_FileHandle, &size) &&
              size >= g_memory.walkFrom;
  if (!same) {
    g_memory.valid = known;
    g_memory.id = id;
    g_memory.walkFrom = 0;
    g_memory.sequence = 0;
    g_memory.leftCount = 0;
  }
}

// Reads the whole file from its start in one go, looking only at the status
// bytes, and stops at the first pending record; its position in *found.
// This read is what allows the file to be deleted, so it is never cut short
// by the pass's time budget: it costs one sequential read of the file (about
// a second per gigabyte from the page cache), once per drain of a file that
// was worked through in several passes.  A stop request does cut it short.
// Returns 1 (found), 0 (nothing pending), 2 (stopped), -1 (a read or a
// positioning failed; reported).
int CheckFromStart(uint64_t* found) {
  // A whole number of records per read, so each status byte stands at a
  // multiple of the record size within the chunk.
  static char chunk[256 * BUF_RECORD_SIZE];
  if (!SeekTo(0)) return -1;
  for (uint64_t base = 0;;) {
    if (Plat_StopRequested()) return 2;
    DWORD got = 0;
    if (!ReadFile(Buf_FileHandle, chunk, sizeof chunk, &got, nullptr)) {
      Report("ReadFile", "Fehler beim Lesen aus der Buff-Datei");
      return -1;
    }
    if (got == 0) return 0;
    for (DWORD at = 0; at < got; at += BUF_RECORD_SIZE) {
      if (chunk[at] == BUF_STATUS_PENDING) {
        *found = base + at;
        return 1;
      }
    }
    // A read that ends inside a record has seen that record's status byte;
    // the next one starts at the record after it, on a boundary again.
    base += (got + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE * BUF_RECORD_SIZE;
    if (got % BUF_RECORD_SIZE != 0 && !SeekTo(base)) return -1;
  }
}

// The progress key of `record` (552 bytes), standing at `position` of the
// file g_memory speaks of.
void KeyOf(const char* record, uint64_t position, PrgKey* key) {
  const BY_HANDLE_FILE_INFORMATION& id = g_memory.id;
  snprintf(key->site, sizeof key->site, "%s", g_progress.site);
  snprintf(key->file, sizeof key->file, "%08lx%08lx%08lx-%08lx%08lx", static_cast<unsigned long>(id.dwVolumeSerialNumber),
           static_cast<unsigned long>(id.nFileIndexHigh), static_cast<unsigned long>(id.nFileIndexLow),
           static_cast<unsigned long>(id.ftCreationTime.dwHighDateTime),
           static_cast<unsigned long>(id.ftCreationTime.dwLowDateTime));
  snprintf(key->position, sizeof key->position, "%llu", static_cast<unsigned long long>(position));
  snprintf(key->digest, sizeof key->digest, "%016llx", static_cast<unsigned long long>(BufFile_Digest(record)));
}

enum class Reconciled { Done, NotNow, Lost, Failed };

// Before the first insert after a start or a new connection: each progress
// row of this site whose record still stands pending, byte for byte, at its
// place in the file held now speaks for a row that is in: the record is
// marked done (written through) and not inserted again.  Then the site's
// rows go.  NotNow: the rows cannot be read now (the pass inserts nothing);
// Lost: the connection broke (in state->dbFailure); Failed: the file failed
// us (reported).
Reconciled Reconcile(TransferState* state) {
  PrgKey here;
  KeyOf(g_record, 0, &here);
  SqlResult result;
  if (Prg_CurOpen(g_progress.site) != 0) {
    Sql_GetResult(&result);
    if (!Sql_IsConnectionLost(result.code)) {
      state->dbFailure = result;
      return Reconciled::NotNow;
    }
    state->dbFailure = result;
    state->connectionLost = 1;
    return Reconciled::Lost;
  }
  int32_t recovered = 0;
  PrgKey row;
  int32_t rc = 0;
  while ((rc = Prg_CurFetch(&row)) == 0) {
    if (strcmp(row.file, here.file) != 0) continue;  // another file's: that file is gone or replaced
    char* end = nullptr;
    uint64_t position = strtoull(row.position, &end, 10);
    if (end == row.position || *end != '\0' || position % BUF_RECORD_SIZE != 0) continue;
    DWORD got = 0;
    if (!SeekTo(position) || !ReadRecord(&got)) {
      Prg_CurClose();
      return Reconciled::Failed;
    }
    if (got == 0 || g_record[0] != BUF_STATUS_PENDING) continue;
    PrgKey now;
    KeyOf(g_record, position, &now);
    if (strcmp(now.digest, row.digest) != 0) continue;  // rewritten since: another record
    if (!Mark(position, BUF_STATUS_DONE)) {
      Prg_CurClose();
      return Reconciled::Failed;
    }
    ++recovered;
    ++state->transferred;
  }
  Sql_GetResult(&result);
  Prg_CurClose();
  if (rc != SQL_NO_DATA) {
    if (!Sql_IsConnectionLost(result.code)) {
      state->dbFailure = result;
      return Reconciled::NotNow;
    }
    state->dbFailure = result;
    state->connectionLost = 1;
    return Reconciled::Lost;
  }
  if (recovered > 0) {
    Plat_Diag(PLAT_NOTICE,
              "%d record%s whose row%s already in the database (committed before a crash or a lost connection) "
              "marked done, not inserted again",
              static_cast<int>(recovered), recovered == 1 ? "" : "s", recovered == 1 ? " was" : "s were");
  }
  if (Prg_ForgetSite(g_progress.site, &result) != 0) {
    // The marks are on disk; the rows stay for the next time.
    if (!Sql_IsConnectionLost(result.code)) return Reconciled::Done;
    state->dbFailure = result;
    state->connectionLost = 1;
    return Reconciled::Lost;
  }
  g_progress.reconcile = false;
  return Reconciled::Done;
}

// The data text of a record, zero-terminated.
void TextOf(const char* record, char (&text)[BUF_TEXT_SIZE + 1]) {
  size_t len = strnlen(record + BUF_TEXT_OFFSET, BUF_TEXT_SIZE);
  memcpy(text, record + BUF_TEXT_OFFSET, len);
  text[len] = '\0';
}

uint32_t NextSequence(uint32_t* sequence) {
  *sequence = *sequence < kMaxSequence ? *sequence + 1 : 1;
  return *sequence;
}

// A tracked insert that was refused (not for a lost connection) may have
// met its own row, committed by an earlier attempt whose answer never came
// (a commit the server finished after we gave up holds the progress row's
// key).  Then it is done: 0.  Otherwise `rc`, or the look's lost connection.
int32_t AlreadyIn(int32_t rc, const PrgKey* key, SqlResult* result) {
  int32_t found = 0;
  SqlResult look;
  if (Prg_Find(key, &found, &look) == 0 && found != 0) return 0;
  if (Sql_IsConnectionLost(look.code)) {
    *result = look;
    return look.code;
  }
  return rc;
}

// The record in hand (at `position`) was refused with `rc`: said, counted,
// and quarantined after BUF_QUARANTINE_AFTER refusals for its own content.
Outcome Refused(uint64_t position, uint32_t* ownFaults, int32_t rc, const SqlResult& result, TransferState* state) {
  SqlResult& why = state->dbFailure;
  ++state->refused;
  why = result;
  bool lost = Sql_IsConnectionLost(rc);
  // A refused progress row is never the record's fault.
  bool own = why.cause == SQL_CAUSE_RECORD && strcmp(why.where, PRG_WHERE) != 0;
  Rep_Refused(&why, position);
  if (lost) {
    state->connectionLost = 1;
    return Outcome::Lost;
  }
  // The record keeps its "$"; a refusal that is not clearly its own fault
  // starts its count again.
  *ownFaults = own ? *ownFaults + 1 : 0;
  if (*ownFaults == 1) {
    char described[700];
    Plat_Diag(PLAT_WARNING, "the record at byte %llu is refused for its content: %s",
              static_cast<unsigned long long>(position), Sql_Describe(&why, described, sizeof described));
  }
  if (*ownFaults < BUF_QUARANTINE_AFTER) return Outcome::Left;
  // Into the dead-letter file first; only once it is on disk there is the
  // record marked "!".  A crash between quarantines it twice, never loses it.
  DWORD err = Dlq_Append(reinterpret_cast<const BufRecord*>(g_record), position, rc, why.text);
  Rep_DeadLetterResult(err);
  if (err != 0) return Outcome::Left;
  if (!Mark(position, BUF_STATUS_QUARANTINED)) return Outcome::Failed;
  Rep_Quarantined(position, &why);
  char dlq[1024];
  if (!Plat_FullPath(DLQ_FILE_NAME, dlq, sizeof dlq)) snprintf(dlq, sizeof dlq, "%s", DLQ_FILE_NAME);
  Plat_Diag(PLAT_WARNING, "the record at byte %llu was refused %u times and moved to %s: %s",
            static_cast<unsigned long long>(position), BUF_QUARANTINE_AFTER, dlq, why.text);
  ++state->quarantined;
  return Outcome::Quarantined;
}

// Inserts the pending record in hand (it stands at `position`) and marks it.
Outcome Transfer(uint64_t position, uint32_t* ownFaults, uint32_t* sequence, TransferState* state) {
  char text[BUF_TEXT_SIZE + 1];
  TextOf(g_record, text);
  int32_t lfn = static_cast<int32_t>(NextSequence(sequence));
  SqlResult result;
  PrgKey key;
  bool tracked = g_progress.on && g_memory.valid;
  if (tracked) KeyOf(g_record, position, &key);
  int32_t rc = tracked ? Prg_InsertRecord(lfn, text, "RcvUsr", &key, true, &result)
                       : Rcv_PKeyIns(lfn, text, "RcvUsr", &result);
  if (tracked) g_progress.written = true;  // a row may be in, whatever the answer
  if (rc != 0 && tracked && !Sql_IsConnectionLost(rc)) rc = AlreadyIn(rc, &key, &result);
  if (rc != 0) return Refused(position, ownFaults, rc, result, state);
  // The row is committed: only now is the record marked done.
  if (!Mark(position, BUF_STATUS_DONE)) return Outcome::Failed;
  ++state->transferred;
  *ownFaults = 0;
  return Outcome::Transferred;
}

// A record of a batch's window: every record the window read, pending or
// not, in file order.
struct WindowEntry {
  uint64_t position;
  DWORD got;
  char record[BUF_RECORD_SIZE + 1];
  Outcome outcome;
  uint32_t ownFaults;
};
WindowEntry g_window[2 * kMaxBatch];

// The pending records of g_window[0, count) in one transaction, sent at
// once (a server gets them in one round trip), then their marks, on disk
// with one flush.  Refusals are rare, so a batch has no undo points: when
// the database refuses one of them, or the commit, none is in, and they go
// again one by one, numbered as before, each refused or not for itself.
// Sets each pending entry's outcome; false when the file failed us.
bool TransferBatch(int count, uint32_t* sequence, TransferState* state) {
  bool tracked = g_progress.on && g_memory.valid;
  uint32_t first = *sequence;
  bool queued = true;
  for (int i = 0; i < count && queued; ++i) {
    WindowEntry& e = g_window[i];
    if (e.record[0] != BUF_STATUS_PENDING) continue;
    char text[BUF_TEXT_SIZE + 1];
    TextOf(e.record, text);
    int32_t lfn = static_cast<int32_t>(NextSequence(sequence));
    PrgKey key;
    if (tracked) KeyOf(e.record, e.position, &key);
    queued = (tracked ? Prg_QueueRecord(lfn, text, "RcvUsr", &key) : Rcv_PKeyInsQueue(lfn, text, "RcvUsr", nullptr)) == 0;
  }
  int failed = -1;
  SqlResult result{};
  int32_t rc = -1;
  if (queued) {
    rc = Sql_CommitQueued(&failed, &result);
  } else {
    Sql_DropQueued();
  }
  if (tracked) g_progress.written = true;  // rows may be in, whatever the answer
  if (queued && rc == 0) {
    // Committed, all of them: marked, on disk together.
    for (int i = 0; i < count; ++i) {
      WindowEntry& e = g_window[i];
      if (e.record[0] != BUF_STATUS_PENDING) continue;
      if (!Mark(e.position, BUF_STATUS_DONE, false)) return false;
      e.outcome = Outcome::Transferred;
      e.ownFaults = 0;
      ++state->transferred;
    }
    return Sync();
  }
  bool lost = queued && Sql_IsConnectionLost(rc);
  *sequence = first;
  for (int i = 0; i < count; ++i) {
    WindowEntry& e = g_window[i];
    if (e.record[0] != BUF_STATUS_PENDING) continue;
    if (lost) {
      // Nothing of the batch counts as in (the progress rows settle any
      // doubt): said once, for the first record; the others wait with it.
      memcpy(g_record, e.record, sizeof g_record);
      e.outcome = state->connectionLost == 0 ? Refused(e.position, &e.ownFaults, rc, result, state) : Outcome::Lost;
      continue;
    }
    memcpy(g_record, e.record, sizeof g_record);
    e.outcome = state->connectionLost == 0 ? Transfer(e.position, &e.ownFaults, sequence, state) : Outcome::Lost;
    if (e.outcome == Outcome::Failed) return false;
  }
  return true;
}

// What one pass works with, shared by its two steps: taking up the records
// earlier passes left, and the walk.
struct PassRun {
  TransferState* state;
  uint64_t deadline;
  // The clock is read for every record; a stop request, which costs a look
  // at the stop event, every 10 ms.
  uint64_t nextStopLook = 0;
  uint32_t looked = 0;
  // True while this hold has read every record before the walk's position:
  // a walk that then reaches the end has read the whole file from its start.
  bool readFromStart = false;
  uint32_t sequence = 0;
  // The records this pass leaves pending, in file order, for the next.
  LeftRecord* kept = nullptr;
  int keptCount = 0;
  bool lost = false;         // the connection broke
  uint64_t walkFrom = 0;     // where the walk goes on from
  bool untracked = false;    // a pending record that `kept` had no room for
  bool reachedEnd = false;
  bool drained = false;

  bool TimeUp() {
    if (g_testRecordsPerPass != 0 && looked++ >= g_testRecordsPerPass) return true;
    uint64_t now = GetTickCount64();
    if (now >= deadline) return true;
    if (now < nextStopLook) return false;
    nextStopLook = now + 10;
    return Plat_StopRequested();
  }
};

// First the records earlier passes left pending, in file order: each one
// still pending is taken up, whatever its bytes are now.  *walk: all were
// looked at and the walk may follow.  False when the file failed us.
bool TakeUpLeft(PassRun* run, bool* walk) {
  int i = 0;
  for (; i < g_memory.leftCount && !run->lost; ++i) {
    if (run->TimeUp()) break;
    LeftRecord e = g_memory.left[i];
    DWORD got = 0;
    if (!SeekTo(e.position) || !ReadRecord(&got)) return false;
    if (got == 0 || g_record[0] != BUF_STATUS_PENDING) continue;
    // Rewritten by its writer: another record, whose refusals count anew.
    uint64_t digest = BufFile_Digest(g_record);
    if (digest != e.digest) e = LeftRecord{e.position, digest, 0};
    Outcome o = Transfer(e.position, &e.ownFaults, &run->sequence, run->state);
    if (o == Outcome::Failed) return false;
    if (o == Outcome::Left || o == Outcome::Lost) run->kept[run->keptCount++] = e;
    run->lost = o == Outcome::Lost;
  }
  *walk = i == g_memory.leftCount && !run->lost;
  for (; i < g_memory.leftCount; ++i) run->kept[run->keptCount++] = g_memory.left[i];  // not reached this time
  return true;
}

// Then the walk, from where the last pass stopped, to the end or the time
// budget; at the end, the file is drained only when one read from its start
// in this hold found nothing pending.  False when the file failed us.
// What the walk keeps of a record it has looked at (and, when it was
// pending, tried): a record left pending is remembered for the next pass;
// the walk's start moves on over whole records with nothing untracked
// before them.
void Account(PassRun* run, uint64_t start, DWORD got, bool pending, Outcome o, uint64_t digest, uint32_t ownFaults) {
  if (pending) {
    if (o == Outcome::Left || o == Outcome::Lost) {
      bool tracked = !run->untracked && run->keptCount < kMaxLeft;
      if (tracked) run->kept[run->keptCount++] = LeftRecord{start, digest, ownFaults};
      run->untracked = run->untracked || !tracked;
    }
    run->lost = o == Outcome::Lost;
  }
  if (!run->untracked && got == BUF_RECORD_SIZE) {
    run->walkFrom = start + got;
    run->state->progressed = 1;
  }
}

// Batches: from the pending record in hand (at *position), the records
// behind it are read into a window until it holds g_batch pending ones, the
// file ends, the pass's time is up or kBatchGatherMs have passed; the
// pending ones go in one transaction, and each record is then accounted for
// in file order, as the walk one by one would.  *position moves behind the
// last one accounted for; *end: the window reached the file's end.
bool WalkWindow(PassRun* run, uint64_t* position, DWORD got, bool* end) {
  int count = 0;
  int pending = 0;
  uint64_t at = *position;
  uint64_t gatherUntil = GetTickCount64() + kBatchGatherMs;
  *end = false;
  for (;;) {
    WindowEntry& e = g_window[count++];
    e.position = at;
    e.got = got;
    memcpy(e.record, g_record, sizeof e.record);
    e.outcome = Outcome::Transferred;
    e.ownFaults = 0;
    at += got;
    if (e.record[0] == BUF_STATUS_PENDING) ++pending;
    if (pending >= g_batch || count >= 2 * kMaxBatch || GetTickCount64() >= gatherUntil || run->TimeUp()) break;
    if (!ReadRecord(&got)) return false;
    if (got == 0) {
      *end = true;
      break;
    }
  }
  if (pending > 1) {
    if (!TransferBatch(count, &run->sequence, run->state)) return false;
  } else {
    for (int i = 0; i < count; ++i) {
      WindowEntry& e = g_window[i];
      if (e.record[0] != BUF_STATUS_PENDING) continue;
      memcpy(g_record, e.record, sizeof g_record);
      e.outcome = Transfer(e.position, &e.ownFaults, &run->sequence, run->state);
      if (e.outcome == Outcome::Failed) return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    const WindowEntry& e = g_window[i];
    bool wasPending = e.record[0] == BUF_STATUS_PENDING;
    Account(run, e.position, e.got, wasPending, e.outcome, wasPending ? BufFile_Digest(e.record) : 0, e.ownFaults);
    *position = e.position + e.got;
    if (run->lost) {
      *end = false;  // what follows was not reached
      break;
    }
  }
  return SeekTo(*position);  // the marks moved the file pointer
}

bool Walk(PassRun* run) {
  for (;;) {
    if (!SeekTo(run->walkFrom)) return false;
    for (uint64_t position = run->walkFrom;;) {
      if (run->TimeUp()) break;
      DWORD got = 0;
      if (!ReadRecord(&got)) return false;
      if (got == 0) {
        run->reachedEnd = true;
        break;
      }
      if (g_batch > 1 && g_record[0] == BUF_STATUS_PENDING) {
        bool end = false;
        if (!WalkWindow(run, &position, got, &end)) return false;
        if (run->lost) break;
        if (end) {
          run->reachedEnd = true;
          break;
        }
        continue;
      }
      uint64_t start = position;
      position += got;
      bool pending = g_record[0] == BUF_STATUS_PENDING;
      Outcome o = Outcome::Transferred;
      uint64_t digest = pending ? BufFile_Digest(g_record) : 0;
      uint32_t ownFaults = 0;
      if (pending) {
        o = Transfer(start, &ownFaults, &run->sequence, run->state);
        if (o == Outcome::Failed) return false;
        // The mark moved the file pointer.
        if ((o == Outcome::Transferred || o == Outcome::Quarantined) && !SeekTo(position)) return false;
      }
      Account(run, start, got, pending, o, digest, ownFaults);
      if (run->lost) break;
    }
    if (!run->reachedEnd || run->keptCount > 0 || run->untracked) return true;
    if (run->readFromStart) {
      run->drained = true;
      return true;
    }
    // Walked to the end over several holds: before the file may go, one
    // read from its start, in this hold, must find nothing pending.
    uint64_t found = 0;
    int checked = CheckFromStart(&found);
    if (checked < 0) return false;
    run->drained = checked == 0;
    if (checked != 1) {
      run->reachedEnd = run->drained;
      return true;
    }
    // A record the memory did not know (a re-used slot, a rewritten or
    // regrown file): the check was a new read from the start, and the walk
    // goes on from the first record it found pending, numbering anew.
    run->reachedEnd = false;
    run->readFromStart = true;
    run->state->progressed = 1;
    run->walkFrom = found;
    run->sequence = 0;
  }
}

// The pass proper; 0 when the file failed us (reported).
int32_t Pass(TransferState* state) {
  static LeftRecord kept[kMaxLeft];
  PassRun run;
  run.state = state;
  run.deadline = GetTickCount64() + g_passBudgetMs;
  run.kept = kept;
  RecallFile();
  run.readFromStart = g_memory.walkFrom == 0 && g_memory.leftCount == 0;
  if (run.readFromStart) g_memory.sequence = 0;
  run.sequence = g_memory.sequence;
  run.walkFrom = g_memory.walkFrom;

  if (g_progress.on && g_progress.reconcile && g_memory.valid) {
    Reconciled r = Reconcile(state);
    // Said, not silent: the records wait while the rows that tell what is
    // in cannot be read (the table refused or gone under the service).
    g_progress.unreadable = r == Reconciled::NotNow ? g_progress.unreadable + 1 : 0;
    state->progressUnreadable = g_progress.unreadable;
    switch (r) {
      case Reconciled::Failed: return 0;
      case Reconciled::Done: break;
      case Reconciled::NotNow:
      case Reconciled::Lost:
        // Nothing is inserted before the rows in doubt are read.
        state->pending = -1;
        state->endedEarly = 0;
        return 1;
    }
  }
  bool walk = false;
  if (!TakeUpLeft(&run, &walk)) return 0;
  if (walk && !Walk(&run)) return 0;

  memcpy(g_memory.left, kept, sizeof kept[0] * static_cast<size_t>(run.keptCount));
  g_memory.leftCount = run.keptCount;
  g_memory.walkFrom = run.walkFrom;
  g_memory.sequence = run.sequence;
  state->pendingLeft = run.keptCount + (run.untracked ? 1 : 0);
  state->pending = state->pendingLeft;
  uint64_t size = 0;
  if (!run.reachedEnd && BufFile_SizeOf(Buf_FileHandle, &size) && size > run.walkFrom) {
    state->pending =
        run.keptCount + static_cast<int64_t>((size - run.walkFrom + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE);
  }
  if (state->transferred > 0 || state->quarantined > 0) state->progressed = 1;
  state->endedEarly = !run.reachedEnd && !run.lost ? 1 : 0;
  state->drained = run.drained ? 1 : 0;
  return 1;
}

}  // namespace

int32_t Buf_Transfer(TransferState* state) {
  Rep_OpenLog();
  Rep_PassBegins();
  g_failure[0] = '\0';
  g_progress.written = false;
  int32_t result = Pass(state);
  // A pass that failed half-way leaves the memory unsure: start afresh.
  if (result == 0) g_memory.valid = false;
  if (g_progress.on && g_progress.written) {
    // Every record whose row this pass committed is marked, written through
    // (a failed mark ends the pass with 0): their progress rows may go,
    // while the file is still held.  Anything else leaves them for the next
    // reconciliation.
    SqlResult forget;
    if (result == 0 || state->connectionLost != 0 || Prg_ForgetSite(g_progress.site, &forget) != 0) {
      g_progress.reconcile = true;
      if (result != 0 && state->connectionLost == 0 && Sql_IsConnectionLost(forget.code)) {
        state->connectionLost = 1;
        state->dbFailure = forget;
      }
    }
  }
  snprintf(state->fileFailure, sizeof state->fileFailure, "%s", result == 0 ? g_failure : "");
  Rep_PassEnded(state->transferred > 0);
  return result;
}

void Buf_ForgetFile() { g_memory.valid = false; }

void Buf_SetBatch(int records) {
  g_batch = records < 1 ? 1 : records > kMaxBatch ? kMaxBatch : records;
  g_writeThrough = g_batch == 1;
}

bool Buf_WriteThrough() { return g_writeThrough; }

void Buf_UseProgress(const char* siteId) {
  g_progress.on = siteId != nullptr && *siteId != '\0';
  snprintf(g_progress.site, sizeof g_progress.site, "%s", g_progress.on ? siteId : "");
  g_progress.reconcile = g_progress.on;
  g_progress.unreadable = 0;
}

void Buf_TestSetRecordsPerPass(uint32_t records) { g_testRecordsPerPass = records; }

void Buf_TestSetPassBudget(uint32_t ms) { g_passBudgetMs = ms == 0 ? BUF_PASS_BUDGET_MS : ms; }

int64_t Buf_LookPending() {
  HANDLE h = BufFile_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : -1;
  }
  HANDLE saved = Buf_FileHandle;
  Buf_FileHandle = h;
  uint64_t size = 0;
  int64_t pending = -1;
  RecallFile();
  if (BufFile_SizeOf(h, &size)) {
    uint64_t from = size > g_memory.walkFrom ? g_memory.walkFrom : size;
    pending = g_memory.leftCount + static_cast<int64_t>((size - from + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE);
  }
  CloseHandle(h);
  Buf_FileHandle = saved;
  return pending;
}
