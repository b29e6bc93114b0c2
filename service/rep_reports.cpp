// The transfer's reports of conditions that last (see rep_reports.h).
//
// Process-wide state, one thread: the episodes, the pass's quarantine text
// and the connection's down-time, changed only through the Rep_ calls, in
// the order the control loop and the pass make them.
#include "service/rep_reports.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "db/runtime.h"
#include "msglog/msglog.h"
#include "platform/plat.h"
#include "buffile/buffile.h"
#include "buffile/deadletter.h"

namespace {

enum Kind { kRefusal, kDelete, kDeadLetter };

// One condition that lasts: started, seen again (silently), ended.
struct Episode {
  bool active;
  Kind kind;
  int32_t code;
  uint32_t count;       // times seen
  uint32_t quarantined; // refusals: records moved while it lasted
  bool seenThisPass;
  char since[20];       // "DD.MM.YY HH:MM:SS"
};

constexpr int kEpisodes = 8;
Episode g_episodes[kEpisodes];

// The pass's quarantined records, reported in one entry when the pass ends.
constexpr size_t kExtraRoom = 990;  // the log keeps 997 characters of an extra text
char g_quarantineText[kExtraRoom + 1];
uint32_t g_quarantinedThisPass = 0;

// Message, Funktion and the code share the entry's 52 characters: the texts
// here are short enough to stand whole.
void Entry(const char* funktion, const char* message, int32_t code, const char* extra) {
  MsgInfo info{funktion, message, CMSG | SMSG, code, nullptr, 0, extra};
  Msg_Write(&info);
}

void Now(char* out, size_t cap) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  snprintf(out, cap, "%02u.%02u.%02u %02u:%02u:%02u", t.wDay % 100u, t.wMonth % 100u, t.wYear % 100u,
           t.wHour % 100u, t.wMinute % 100u, t.wSecond % 100u);
}

Episode* Find(Kind kind, int32_t code) {
  for (Episode& e : g_episodes) {
    if (e.active && e.kind == kind && e.code == code) return &e;
  }
  return nullptr;
}

// Starts an episode; true when it is new (and so deserves its entry).  With
// every slot taken the condition is still counted as seen by none: it is
// reported each time, which only happens with more than eight different
// conditions at once.
bool Seen(Kind kind, int32_t code) {
  Episode* e = Find(kind, code);
  if (e != nullptr) {
    ++e->count;
    e->seenThisPass = true;
    return false;
  }
  for (Episode& slot : g_episodes) {
    if (!slot.active) {
      slot = Episode{true, kind, code, 1, 0, true, ""};
      Now(slot.since, sizeof slot.since);
      return true;
    }
  }
  return true;
}

void EndRefusal(Episode* e) {
  char extra[kExtraRoom + 64];
  snprintf(extra, sizeof extra, "sqlcode %" PRId32 ": %" PRIu32 " refusals since %s, %" PRIu32 " records quarantined",
           e->code, e->count, e->since, e->quarantined);
  Entry("Rcv_PKeyIns", "Fehler in Quz570Rcv beendet", 0, extra);
  Plat_Diag(PLAT_NOTICE, "the refusals with sqlcode %d have ended (%u since %s)", static_cast<int>(e->code),
            static_cast<unsigned>(e->count), e->since);
  e->active = false;
}

// The database unreachable since (empty: it is reachable).
char g_downSince[20];
uint32_t g_downTries = 0;

}  // namespace

void Rep_ConnectionDown(const SqlResult* why) {
  ++g_downTries;
  if (g_downSince[0] != '\0') return;
  Now(g_downSince, sizeof g_downSince);
  g_downTries = 1;
  char extra[kExtraRoom + 1];
  snprintf(extra, sizeof extra, "sqlcode %" PRId32 "%s%s: %s%s; tried again after 1 s, doubling to 60 s, reported again when it ends",
           why->code, why->sqlstate[0] != '\0' ? ", SQLSTATE " : "", why->sqlstate, why->text, Sql_RemedyFor(why));
  Entry("Db_Connect", "Fehler bei der Verbindung zur Datenbank", -1, extra);
}

void Rep_ConnectionBack() {
  if (g_downSince[0] == '\0') return;
  char extra[kExtraRoom + 1];
  snprintf(extra, sizeof extra, "unreachable since %s, %" PRIu32 " tries", g_downSince, g_downTries);
  Entry("Db_Connect", "Fehler bei der Verbindung beendet", 0, extra);
  g_downSince[0] = '\0';
}

void Rep_OpenLog() {
  static const char kLogFile[] = MSG_TRANSFER_LOG;
  Msg_Init(DMSG | SMSG | FMSG | CMSG, kLogFile);
}

void Rep_PassBegins() {
  for (Episode& e : g_episodes) e.seenThisPass = false;
  g_quarantineText[0] = '\0';
  g_quarantinedThisPass = 0;
}

void Rep_Refused(const SqlResult* why, uint64_t position) {
  if (!Seen(kRefusal, why->code)) return;
  bool recordsFault = why->cause == SQL_CAUSE_RECORD;
  char extra[kExtraRoom + 1];
  snprintf(extra, sizeof extra,
           "sqlcode %" PRId32 "%s%s (%s): %s; first record at byte %" PRIu64 " of %s; reported again when it ends",
           why->code, why->sqlstate[0] != '\0' ? ", SQLSTATE " : "", why->sqlstate,
           recordsFault ? "the record's own content: quarantined after 3 refusals"
                        : "the database's: the records wait",
           why->text, position, BUF_FILE_NAME);
  Entry("Rcv_PKeyIns", "Fehler beim Schreiben in Quz570Rcv", -1, extra);
  char described[700];
  Plat_Diag(PLAT_WARNING, "the database refuses inserts: %s, %s%s; said again when it ends",
            Sql_Describe(why, described, sizeof described),
            recordsFault ? "the record's own content" : "the database's reason; the records wait",
            Sql_RemedyFor(why));
}

void Rep_Quarantined(uint64_t position, const SqlResult* why) {
  int32_t code = why->code;
  const char* dbMessage = why->text;
  Episode* e = Find(kRefusal, code);
  if (e != nullptr) ++e->quarantined;
  ++g_quarantinedThisPass;
  size_t used = strlen(g_quarantineText);
  if (used + 1 >= sizeof g_quarantineText) return;
  snprintf(g_quarantineText + used, sizeof g_quarantineText - used, "%sbyte %" PRIu64 ": sqlcode %" PRId32 ": %s",
           used == 0 ? "" : "; ", position, code, dbMessage == nullptr ? "" : dbMessage);
}

void Rep_DeadLetterResult(DWORD error) {
  if (error == 0) {
    for (Episode& e : g_episodes) {
      if (e.active && e.kind == kDeadLetter) e.active = false;
    }
    return;
  }
  if (!Seen(kDeadLetter, static_cast<int32_t>(error))) return;
  char extra[kExtraRoom + 64];
  snprintf(extra, sizeof extra, "%s: Windows error %lu; the records stay pending until it can be written",
           DLQ_FILE_NAME, static_cast<unsigned long>(error));
  Entry("Dlq_Append", "Fehler beim Schreiben in die Err-Datei", static_cast<int32_t>(error), extra);
  Plat_Diag(PLAT_ERR, "cannot write the dead-letter file %s: %s; the refused records stay pending", DLQ_FILE_NAME,
            Plat_ErrorText(error));
}

void Rep_PassEnded(bool inserted) {
  if (g_quarantinedThisPass > 0) {
    char extra[kExtraRoom + 64];
    snprintf(extra, sizeof extra, "%" PRIu32 " moved to %s: %s", g_quarantinedThisPass, DLQ_FILE_NAME,
             g_quarantineText);
    Entry("Dlq_Append", "Saetze in die Err-Datei verschoben", static_cast<int32_t>(g_quarantinedThisPass), extra);
  }
  // A refusal that a pass did not see again has ended, once the pass shows
  // that records get through: a row was committed, or records refused for
  // it were quarantined (the file then drains).
  for (Episode& e : g_episodes) {
    if (e.active && e.kind == kRefusal && !e.seenThisPass && (inserted || e.quarantined > 0)) EndRefusal(&e);
  }
  g_quarantineText[0] = '\0';
  g_quarantinedThisPass = 0;
}

void Rep_DeleteResult(DWORD error) {
  if (error == 0) {
    for (Episode& e : g_episodes) {
      if (e.active && e.kind == kDelete) {
        e.active = false;
        char extra[kExtraRoom + 64];
        snprintf(extra, sizeof extra, "%s deleted after %" PRIu32 " failed attempts since %s", BUF_FILE_NAME, e.count,
                 e.since);
        Entry("DeleteFileA", "Buff-Datei wieder geloescht", 0, extra);
        Plat_Diag(PLAT_NOTICE, "the drained buffer file could be deleted again");
      }
    }
    return;
  }
  // Reported again when the reason changes.
  for (Episode& e : g_episodes) {
    if (e.active && e.kind == kDelete && e.code != static_cast<int32_t>(error)) e.active = false;
  }
  if (!Seen(kDelete, static_cast<int32_t>(error))) return;
  char extra[kExtraRoom + 64];
  snprintf(extra, sizeof extra,
           "%s: Windows error %lu; drained, but not deleted: tried again after each poll delay, reported once",
           BUF_FILE_NAME, static_cast<unsigned long>(error));
  Entry("DeleteFileA", "Fehler beim Loeschen der Buff-Datei", static_cast<int32_t>(error), extra);
  char path[1024];
  if (!Plat_FullPath(BUF_FILE_NAME, path, sizeof path)) snprintf(path, sizeof path, "%s", BUF_FILE_NAME);
  Plat_Diag(PLAT_ERR, "cannot delete the drained buffer file %s: %s; tried again every second, said once", path,
            Plat_ErrorText(error));
}
