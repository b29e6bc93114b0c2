#include "service/transfer.h"

#include <cstdio>
#include <cstring>

#include "db/DbDb.h"
#include "db/DbUpl.h"
#include "db/runtime.h"
#include "msglog/msglog.h"
#include "platform/plat.h"
#include "service/buffile.h"
#include "service/deadletter.h"
#include "service/names.h"
#include "service/reports.h"
#include "service/svcstate.h"
#include "settings/ini.h"

HANDLE Buf_FileHandle = INVALID_HANDLE_VALUE;

namespace {

const char kLogFile[] = MSG_TRANSFER_LOG;
// The transfer's reports carry CMSG (and SMSG for the database's own
// message); the mask admits them, or no failure would ever reach the log.
constexpr int32_t kLogMask = DMSG | SMSG | FMSG | CMSG;
constexpr uint32_t kMaxSequence = 9999;
constexpr DWORD kPollDelayMs = 1000;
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

// Test hook (service/transfer_testing.h): a pass ends after looking at this
// many records, as if its time were up; 0 = by time only.
uint32_t g_testRecordsPerPass = 0;

// The record in hand, and a zero byte behind it, so the text always ends.
char g_record[BUF_RECORD_SIZE + 1];

enum class Outcome { Transferred, Quarantined, Left, Lost, Failed };

// The last failure of the buffer file, for the service's last words.
char g_failure[256];

// The message log as the transfer writes it (also for the connection's
// reports, which come between passes).
void InitLog() { Msg_Init(kLogMask, kLogFile); }

void Report(const char* funktion, const char* message) {
  snprintf(g_failure, sizeof g_failure, "%s failed: %s", funktion, Plat_ErrorText(GetLastError()));
  MsgInfo info{funktion, message, CMSG, -1, nullptr, 0, nullptr};
  Msg_Write(&info);
}

bool SeekTo(uint64_t position) {
  if (Buf_SeekTo(Buf_FileHandle, position)) return true;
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

bool Mark(uint64_t position, char status) {
  DWORD written = 0;
  if (!SeekTo(position)) return false;
  if (!WriteFile(Buf_FileHandle, &status, 1, &written, nullptr) || written != 1) {
    Report("WriteFile", "Fehler beim Schreiben in die Buff-Datei");
    return false;
  }
  g_record[0] = status;
  return true;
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
  bool same = known && g_memory.valid && SameFile(id, g_memory.id) && Buf_SizeOf(Buf_FileHandle, &size) &&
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

// Inserts the pending record in hand (it stands at `position`) and marks it.
Outcome Transfer(uint64_t position, uint32_t* ownFaults, uint32_t* sequence, TransferState* state) {
  char text[BUF_TEXT_SIZE + 1];
  size_t len = strnlen(g_record + BUF_TEXT_OFFSET, BUF_TEXT_SIZE);
  memcpy(text, g_record + BUF_TEXT_OFFSET, len);
  text[len] = '\0';
  *sequence = *sequence < kMaxSequence ? *sequence + 1 : 1;

  SqlResult& why = state->dbFailure;
  SqlResult result;
  int32_t rc = Rcv_PKeyIns(static_cast<int32_t>(*sequence), text, "RcvUsr", &result);
  if (rc == 0) {
    // The row is committed: only now is the record marked done.
    if (!Mark(position, BUF_STATUS_DONE)) return Outcome::Failed;
    ++state->transferred;
    *ownFaults = 0;
    return Outcome::Transferred;
  }
  ++state->refused;
  why = result;
  bool lost = Sql_IsConnectionLost(rc);
  bool own = why.cause == SQL_CAUSE_RECORD;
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

// The pass proper; 0 when the file failed us (reported).
int32_t Pass(TransferState* state) {
  uint64_t deadline = GetTickCount64() + BUF_PASS_BUDGET_MS;
  // The clock is read for every record; a stop request, which costs a look
  // at the stop event, every 10 ms.
  uint64_t nextStopLook = 0;
  uint32_t looked = 0;
  auto timeUp = [&] {
    if (g_testRecordsPerPass != 0 && looked++ >= g_testRecordsPerPass) return true;
    uint64_t now = GetTickCount64();
    if (now >= deadline) return true;
    if (now < nextStopLook) return false;
    nextStopLook = now + 10;
    return Plat_StopRequested();
  };
  RecallFile();
  // True while this hold has read every record before the walk's position:
  // a walk that then reaches the end has read the whole file from its start.
  bool readFromStart = g_memory.walkFrom == 0 && g_memory.leftCount == 0;
  if (readFromStart) g_memory.sequence = 0;
  uint32_t sequence = g_memory.sequence;

  // First the records earlier passes left pending, in file order: each one
  // still pending is taken up, whatever its bytes are now.
  static LeftRecord kept[kMaxLeft];
  int keptCount = 0;
  int i = 0;
  bool lost = false;
  for (; i < g_memory.leftCount && !lost; ++i) {
    if (timeUp()) break;
    LeftRecord e = g_memory.left[i];
    DWORD got = 0;
    if (!SeekTo(e.position) || !ReadRecord(&got)) return 0;
    if (got == 0 || g_record[0] != BUF_STATUS_PENDING) continue;
    // Rewritten by its writer: another record, whose refusals count anew.
    uint64_t digest = Dlq_Digest(g_record);
    if (digest != e.digest) e = LeftRecord{e.position, digest, 0};
    Outcome o = Transfer(e.position, &e.ownFaults, &sequence, state);
    if (o == Outcome::Failed) return 0;
    if (o == Outcome::Left || o == Outcome::Lost) kept[keptCount++] = e;
    lost = o == Outcome::Lost;
  }
  bool walk = i == g_memory.leftCount && !lost;
  for (; i < g_memory.leftCount; ++i) kept[keptCount++] = g_memory.left[i];  // not reached this time

  // Then the walk, from where the last pass stopped.
  uint64_t walkFrom = g_memory.walkFrom;
  bool untracked = false;  // a pending record that `kept` had no room for
  bool reachedEnd = false;
  bool drained = false;
  while (walk) {
    if (!SeekTo(walkFrom)) return 0;
    for (uint64_t position = walkFrom;;) {
      if (timeUp()) break;
      DWORD got = 0;
      if (!ReadRecord(&got)) return 0;
      if (got == 0) {
        reachedEnd = true;
        break;
      }
      uint64_t start = position;
      position += got;
      bool tracked = true;
      if (g_record[0] == BUF_STATUS_PENDING) {
        uint64_t digest = Dlq_Digest(g_record);
        uint32_t ownFaults = 0;
        Outcome o = Transfer(start, &ownFaults, &sequence, state);
        if (o == Outcome::Failed) return 0;
        if (o == Outcome::Left || o == Outcome::Lost) {
          tracked = !untracked && keptCount < kMaxLeft;
          if (tracked) kept[keptCount++] = LeftRecord{start, digest, ownFaults};
          untracked = untracked || !tracked;
        } else if (!SeekTo(position)) {
          return 0;  // the mark moved the file pointer
        }
        lost = o == Outcome::Lost;
      }
      // The walk's start moves on over whole records with nothing untracked
      // before them.
      if (!untracked && got == BUF_RECORD_SIZE) {
        walkFrom = position;
        state->progressed = 1;
      }
      if (lost) break;
    }
    if (!reachedEnd || keptCount > 0 || untracked) break;
    if (readFromStart) {
      drained = true;
      break;
    }
    // Walked to the end over several holds: before the file may go, one
    // read from its start, in this hold, must find nothing pending.
    uint64_t found = 0;
    int checked = CheckFromStart(&found);
    if (checked < 0) return 0;
    drained = checked == 0;
    if (checked != 1) {
      reachedEnd = drained;
      break;
    }
    // A record the memory did not know (a re-used slot, a rewritten or
    // regrown file): the check was a new read from the start, and the walk
    // goes on from the first record it found pending, numbering anew.
    reachedEnd = false;
    readFromStart = true;
    state->progressed = 1;
    walkFrom = found;
    sequence = 0;
  }

  memcpy(g_memory.left, kept, sizeof kept[0] * static_cast<size_t>(keptCount));
  g_memory.leftCount = keptCount;
  g_memory.walkFrom = walkFrom;
  g_memory.sequence = sequence;
  state->pendingLeft = keptCount + (untracked ? 1 : 0);
  state->pending = state->pendingLeft;
  uint64_t size = 0;
  if (!reachedEnd && Buf_SizeOf(Buf_FileHandle, &size) && size > walkFrom) {
    state->pending = keptCount + static_cast<int64_t>((size - walkFrom + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE);
  }
  if (state->transferred > 0 || state->quarantined > 0) state->progressed = 1;
  state->endedEarly = !reachedEnd && !lost ? 1 : 0;
  state->drained = drained ? 1 : 0;
  return 1;
}

// What the service says about its database connection: a failed connect
// when it first happens and then at most once a minute while it lasts, and
// once when the connection is back.
struct ConnectionWatch {
  bool down = false;
  int64_t downSince = 0;
  int64_t lastSaid = 0;

  void Failed(const SqlResult& why, bool atStart) {
    int64_t now = Sta_Now();
    char text[1400];
    char described[700];
    snprintf(text, sizeof text, "cannot connect to the database %s: %s%s", Sql_Target(),
             Sql_Describe(&why, described, sizeof described), Sql_RemedyFor(&why));
    Sta_Connected(false, nullptr, Sql_Target());
    Sta_Error(text);
    InitLog();
    Rep_ConnectionDown(&why);
    if (!down) downSince = now;
    if (!down || now - lastSaid >= 60) {
      if (atStart) SaySettingsProblem();
      Plat_Diag(PLAT_ERR, "%s; the records wait, a connect is tried again every second%s", text,
                down ? " (said once a minute)" : "");
      lastSaid = now;
    }
    down = true;
  }
  void Connected() {
    Sta_Connected(true, Sql_BackendName(), Sql_Target());
    InitLog();
    Rep_ConnectionBack();
    if (down) {
      Plat_Diag(PLAT_NOTICE, "connected to the database %s (%s) again, after %lld s", Sql_Target(), Sql_BackendName(),
                static_cast<long long>(Sta_Now() - downSince));
    } else {
      Plat_Diag(PLAT_INFO, "connected to the database %s (%s)", Sql_Target(), Sql_BackendName());
    }
    down = false;
  }
  void Lost(const SqlResult& why) {
    char text[1400];
    char described[700];
    snprintf(text, sizeof text, "the connection to the database %s was lost: %s", Sql_Target(),
             Sql_Describe(&why, described, sizeof described));
    Plat_Diag(PLAT_ERR, "%s; connecting again", text);
    InitLog();
    Rep_ConnectionDown(&why);
    Sta_Connected(false, nullptr, nullptr);
    Sta_Error(text);
    down = true;
    downSince = lastSaid = Sta_Now();
  }

  // Without a login the connect cannot work: say why the settings file gives none.
  static void SaySettingsProblem() {
    char path[1024];
    if (!Plat_FullPath(INI_LOGIN_FILE, path, sizeof path)) snprintf(path, sizeof path, "%s", INI_LOGIN_FILE);
    PlatText* probe = PlatText_Open(INI_LOGIN_FILE);
    if (probe != nullptr) {
      PlatText_Close(probe);
      // The file is there: say which of its entries gives nothing.
      char user[52], password[52], service[52];
      Ini_GetDbLogin(user, sizeof user, password, sizeof password, service, sizeof service);
      const char* missing = service[0] == '\0' ? "NET8 (the service name)" : user[0] == '\0' ? "LOGIN (the user)" : "";
      memset(password, 0, sizeof password);
      if (*missing != '\0') Plat_Diag(PLAT_ERR, "the settings file %s has no entry %s; taken as empty", path, missing);
      return;
    }
    DWORD err = GetLastError();
    char work[1024];
    if (!Plat_FullPath(".", work, sizeof work)) snprintf(work, sizeof work, ".");
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    Plat_Diag(PLAT_ERR, "the settings file %s %s; taken as missing%s%s%s", path, PlatText_Refusal(err),
              missing ? " (it is looked for as " INI_LOGIN_FILE " from the working directory " : "",
              missing ? work : "", missing ? ": is the service started in its site's work folder?)" : "");
  }
};

// What the service says about a buffer file it cannot open for a reason
// other than its absence or a writer's hold: once when it starts, again when
// the reason changes, once when it ends; meanwhile the state carries it.
struct BufferWatch {
  DWORD said = 0;

  void Opened(DWORD err) {
    if (err == said) return;
    char path[1024];
    if (!Plat_FullPath(BUF_FILE_NAME, path, sizeof path)) snprintf(path, sizeof path, "%s", BUF_FILE_NAME);
    if (err != 0) {
      char text[1400];
      snprintf(text, sizeof text, "cannot open the buffer file %s: %s", path,
               err == ERROR_ACCESS_DENIED ? "access denied (another user's, read-only or immutable, or not a "
                                            "regular file)"
                                          : Plat_ErrorText(err));
      Plat_Diag(PLAT_ERR, "%s; its records wait", text);
      Sta_BufferError(text);
    } else {
      Plat_Diag(PLAT_NOTICE, "the buffer file %s can be opened again", path);
      Sta_BufferError("");
    }
    said = err;
    if (err != 0) Sta_Publish(true);  // told at once; an end is told with the pass that follows
  }
};

void SayStart(const char* version) {
  char work[1024], buffer[1024], settings[1024], ns[512], why[512];
  Plat_FullPath(".", work, sizeof work);
  Plat_FullPath(BUF_FILE_NAME, buffer, sizeof buffer);
  Plat_FullPath(INI_LOGIN_FILE, settings, sizeof settings);
  Plat_NamespaceDir(ns, sizeof ns, why, sizeof why);
  Plat_Diag(PLAT_INFO,
            "brakmor %s starting: pid %lu, working directory %s, buffer file %s, settings file %s, namespace %s",
            version, static_cast<unsigned long>(GetCurrentProcessId()), work, buffer, settings, ns);
}

}  // namespace

int32_t Buf_Transfer(TransferState* state) {
  InitLog();
  Rep_PassBegins();
  g_failure[0] = '\0';
  int32_t result = Pass(state);
  // A pass that failed half-way leaves the memory unsure: start afresh.
  if (result == 0) g_memory.valid = false;
  snprintf(state->fileFailure, sizeof state->fileFailure, "%s", result == 0 ? g_failure : "");
  Rep_PassEnded(state->transferred > 0);
  return result;
}

void Buf_ForgetFile() { g_memory.valid = false; }

void Buf_TestSetRecordsPerPass(uint32_t records) { g_testRecordsPerPass = records; }

int64_t Buf_LookPending() {
  HANDLE h = Buf_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : -1;
  }
  HANDLE saved = Buf_FileHandle;
  Buf_FileHandle = h;
  uint64_t size = 0;
  int64_t pending = -1;
  RecallFile();
  if (Buf_SizeOf(h, &size)) {
    uint64_t from = size > g_memory.walkFrom ? g_memory.walkFrom : size;
    pending = g_memory.leftCount + static_cast<int64_t>((size - from + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE);
  }
  CloseHandle(h);
  Buf_FileHandle = saved;
  return pending;
}

int Svc_Main() {
  // First of all: a SIGTERM that comes while the service is still starting
  // (a service manager's stop right after the start) is a stop request, not
  // a death by signal.
  Plat_InstallStopSignals();
  HANDLE mutex = CreateMutexA(nullptr, TRUE, SVC_MUTEX_NAME);
  char ns[512];
  char why[512] = "";
  if (mutex == nullptr) {
    if (!Plat_NamespaceDir(ns, sizeof ns, why, sizeof why)) {
      Plat_Diag(PLAT_ERR, "the namespace of the named objects is refused: %s; not started", why);
    } else {
      Plat_Diag(PLAT_ERR, "cannot create the mutex " SVC_MUTEX_NAME " in %s: %s; not started", ns,
                Plat_ErrorText(GetLastError()));
    }
    return 1;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    Plat_NamespaceDir(ns, sizeof ns, why, sizeof why);
    Plat_Diag(PLAT_WARNING, "another instance runs (" SVC_MUTEX_NAME " exists in %s); this one ends", ns);
    return 0;
  }
  Sta_Begin(BRAKMOR_VERSION);
  SayStart(BRAKMOR_VERSION);

  ConnectionWatch db;
  BufferWatch bufferWatch;
  SqlResult connect;
  bool connected = Db_Connect(&connect) == 0;
  if (connected) db.Connected();
  else db.Failed(connect, true);
  HANDLE stopEvent = CreateEventA(nullptr, TRUE, TRUE, SVC_STOP_EVENT_NAME);
  if (stopEvent == nullptr) return 1;
  HANDLE startEvent = CreateEventA(nullptr, TRUE, FALSE, SVC_START_EVENT_NAME);
  if (startEvent == nullptr) return 1;
  SetEvent(startEvent);
  Plat_Notify("READY=1");
  // A controller's reset ends a pass, or a wait for a database lock, too.
  Plat_WatchStopEvent(stopEvent);
  Sta_Pending(Buf_LookPending());  // so that the first state published says what waits
  Sta_Publish(true);

  bool stopFlag = false;
  char stopReason[256] = "";
  const char* reason = "a stop signal (SIGTERM or SIGINT)";  // unless found otherwise below
  while (!stopFlag && !Plat_StopRequested()) {
    DWORD wait = WaitForSingleObject(stopEvent, 0);
    if (wait == WAIT_TIMEOUT) break;
    // Set again only after a failed wait: setting it after finding it
    // signalled could undo a controller's reset that came in between.
    if (wait != WAIT_OBJECT_0) SetEvent(stopEvent);

    // Without a connection the records wait in the file; a new connect is
    // tried once per poll delay, and the records waiting are counted.
    if (!connected) {
      connected = Db_Connect(&connect) == 0;
      if (connected) {
        db.Connected();
      } else {
        db.Failed(connect, false);
        Sta_Pending(Buf_LookPending());
        Sta_Publish(false);
        Sleep(kPollDelayMs);
        continue;
      }
    }
    Buf_FileHandle = Buf_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING);
    if (Buf_FileHandle == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        Buf_ForgetFile();
        Sta_Pending(0);
      }
      // Missing and held are the ordinary states; anything else keeps the
      // records from us until somebody acts, so it is said.
      bufferWatch.Opened(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_SHARING_VIOLATION
                             ? 0
                             : err);
      Sta_Publish(false);
      Sleep(kPollDelayMs);
      continue;
    }
    bufferWatch.Opened(0);
    TransferState state{};
    if (Buf_Transfer(&state) == 0) {
      stopFlag = true;
      snprintf(stopReason, sizeof stopReason, "%s", state.fileFailure);
      reason = stopReason;
    }
    // A drained file goes with our handle: from the pass's last read until
    // its name is gone no writer can open it, so no record is added that the
    // pass did not see.
    DWORD deleteError = state.drained != 0 ? Buf_DeleteOnClose(Buf_FileHandle) : 0;
    bool closed = CloseHandle(Buf_FileHandle) != FALSE;
    Buf_FileHandle = INVALID_HANDLE_VALUE;
    bool deleted = false;
    if (state.drained != 0) {
      if (deleteError == 0 && !closed) deleteError = GetLastError();
      deleted = deleteError == 0;
      Rep_DeleteResult(deleteError);
      if (deleted) Buf_ForgetFile();
    }
    Sta_Pass(&state);
    if (state.connectionLost != 0) {
      connected = false;
      db.Lost(state.dbFailure);
    }
    Sta_Publish(false);
    if (stopFlag || Plat_StopRequested()) break;
    // What follows a pass: at once after a deleted file (the next open finds
    // it gone and sleeps); a short step back after a pass that used its time
    // and got on, so that a waiting writer gets the file; otherwise the poll
    // delay, so that a file that cannot be deleted or a record that waits
    // costs one pass a second, never a busy loop.
    if (deleted) continue;
    Sleep(state.endedEarly != 0 && state.progressed != 0 ? BUF_YIELD_MS : kPollDelayMs);
  }
  if (!stopFlag && WaitForSingleObject(stopEvent, 0) == WAIT_TIMEOUT) reason = "the stop event was reset";

  Plat_Notify("STOPPING=1");
  Plat_Diag(stopFlag ? PLAT_ERR : PLAT_INFO, "stopping: %s", reason);
  Plat_WatchStopEvent(nullptr);
  SetEvent(stopEvent);
  Sta_Publish(true);
  CloseHandle(stopEvent);
  CloseHandle(startEvent);
  CloseHandle(mutex);
  // A stop asked for is a success; a pass that failed on the buffer file is
  // not, and a service manager brings the service back for it.
  return stopFlag ? 1 : 0;
}
