// The service process: single instance, its start and stop events, the
// connection and the buffer file watched, and the poll loop that runs the
// passes.
#include "service/svc_control.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/DbDb.h"
#include "db/DbPrg.h"
#include "db/runtime.h"
#include "platform/plat.h"
#include "buffile/buffile.h"
#include "service/buf_pass.h"
#include "service/rep_reports.h"
#include "service/sta_state.h"
#include "service/svc_names.h"
#include "service/svc_site.h"
#include "settings/ini.h"

namespace {

constexpr DWORD kPollDelayMs = 1000;
// Passes in a row that could not read the progress rows before the service
// connects again.
constexpr int32_t kUnreadablePasses = 3;

// The longest wait between two connects while the database cannot be
// reached: from a second, doubling after each failure, up to this.
constexpr uint64_t kMaxConnectDelayMs = 60000;

// What the service says about its database connection: a failed connect
// when it first happens and then at most once a minute while it lasts, and
// once when the connection is back.  And when the next connect is due.
struct ConnectionWatch {
  bool down = false;
  int64_t downSince = 0;
  int64_t lastSaid = 0;
  uint32_t failures = 0;  // connects failed in a row
  uint64_t nextTry = 0;   // tick count; no connect before it

  // Whether a connect is due.  The polls between keep the state published
  // (and the watchdog fed), and a stop is taken at the next poll.
  bool Due() const { return GetTickCount64() >= nextTry; }

  // A thousand sites that lost one server must not all knock at once when
  // it is back, nor every second while it is away: each failure doubles the
  // delay (1 s to 60 s), and where in its upper half a site tries is drawn
  // by lot.
  void PutOff() {
    uint32_t doublings = failures < 7 ? failures : 7;
    uint64_t delay = 1000ull << doublings;
    if (delay > kMaxConnectDelayMs) delay = kMaxConnectDelayMs;
    uint32_t lot = 0;
    Plat_RandomBytes(&lot, sizeof lot);
    nextTry = GetTickCount64() + delay / 2 + lot % (delay / 2 + 1);
    ++failures;
  }

  void Failed(const SqlResult& why, bool atStart) {
    int64_t now = Sta_Now();
    char text[1400];
    char described[700];
    snprintf(text, sizeof text, "cannot connect to the database %s: %s%s", Sql_Target(),
             Sql_Describe(&why, described, sizeof described), Sql_RemedyFor(&why));
    Sta_Connected(false, nullptr, Sql_Target());
    Sta_Error(text);
    Rep_OpenLog();
    Rep_ConnectionDown(&why);
    if (!down) downSince = now;
    if (!down || now - lastSaid >= 60) {
      if (atStart) SaySettingsProblem();
      Plat_Diag(PLAT_ERR, "%s; the records wait, a connect is tried again after 1 s, doubling to 60 s%s", text,
                down ? " (said once a minute)" : "");
      lastSaid = now;
    }
    down = true;
    PutOff();
  }
  // After a connect: whether the database has the progress table, so that
  // delivery is exactly once; said when that changes.  False when the
  // connection broke while asking (*why then says how).
  bool Delivery(const char* site, SqlResult* why) {
    bool exactlyOnce = false;
    if (site[0] != '\0') {
      int32_t rc = Prg_Check(why);
      if (Sql_IsConnectionLost(rc)) return false;
      exactlyOnce = rc == 0;
    }
    Buf_UseProgress(exactlyOnce ? site : nullptr);
    Sta_Delivery(site, exactlyOnce);
    if (!deliverySaid || exactlyOnce != exactlyOnceSaid) {
      if (exactlyOnce) {
        Plat_Diag(PLAT_INFO, "delivery exactly once: each row goes with its progress row in BrakmorProgress (site %s)",
                  site);
      } else if (site[0] == '\0') {
        Plat_Diag(PLAT_WARNING, "delivery at least once: the site has no identity (see above)");
      } else {
        char described[700];
        Plat_Diag(PLAT_WARNING,
                  "delivery at least once: the database has no progress table BrakmorProgress (%s); "
                  "'brakmorctl db init' adds it",
                  Sql_Describe(why, described, sizeof described));
      }
      deliverySaid = true;
      exactlyOnceSaid = exactlyOnce;
    }
    return true;
  }
  bool deliverySaid = false;
  bool exactlyOnceSaid = false;

  void Connected() {
    failures = 0;
    nextTry = 0;
    Sta_Connected(true, Sql_BackendName(), Sql_Target());
    Rep_OpenLog();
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
    Rep_OpenLog();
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
    const char* entry = "";
    DWORD err = Ini_LoginProblem(&entry);
    if (err == 0) {
      if (*entry != '\0') Plat_Diag(PLAT_ERR, "the settings file %s has no entry %s; taken as empty", path, entry);
      return;
    }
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

namespace {

// Takes the mutex that makes this process the one instance.  Returns the
// mutex; null with *exitCode set (said) when this process must end: 1 when
// it cannot be made, 0 when another instance runs.
HANDLE TakeInstance(int* exitCode) {
  HANDLE mutex = CreateMutexA(Plat_SharedObjectSecurity(), TRUE, Svc_Name(SVC_MUTEX_NAME));
  char ns[512];
  char why[512] = "";
  if (mutex == nullptr) {
    if (!Plat_NamespaceDir(ns, sizeof ns, why, sizeof why)) {
      Plat_Diag(PLAT_ERR, "the namespace of the named objects is refused: %s; not started", why);
    } else {
      Plat_Diag(PLAT_ERR, "cannot create the mutex %s in %s: %s; not started", Svc_Name(SVC_MUTEX_NAME), ns,
                Plat_ErrorText(GetLastError()));
    }
    *exitCode = 1;
    return nullptr;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    Plat_NamespaceDir(ns, sizeof ns, why, sizeof why);
    Plat_Diag(PLAT_WARNING, "another instance runs (%s exists in %s); this one ends", Svc_Name(SVC_MUTEX_NAME), ns);
    *exitCode = 0;
    CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

// What the loop does after one poll.
enum class Next { Poll, Yield, Wait, Stop };

// BRAKMOR_WAKE=change: a change notification on the buffer file's folder
// (null: the poll delay alone).  g_idlePass: the last poll ran a pass that
// committed and quarantined nothing (a poll that found the file missing or
// held ran none).
HANDLE g_change = nullptr;
bool g_idlePass = false;

// Takes the changes that came so far (our own pass's among them).
void TakeChanges() {
  if (g_change != nullptr) FindNextChangeNotification(g_change);
}

// The wait before the next poll: `ms`, or until the buffer file's folder
// changes (a writer's record).  After a wake by a change whose pass moved
// nothing (a record that is refused, a change of our own), the whole delay:
// such wakes cost at most one pass more a second, never a busy loop.  A
// wake that found the file held by its writer waits for the next change
// (the writer's close), which costs no pass at all.
void Rest(DWORD ms) {
  static bool lastWokeByChange = false;
  if (g_change == nullptr || (lastWokeByChange && g_idlePass)) {
    lastWokeByChange = false;
    Sleep(ms);
    return;
  }
  lastWokeByChange = WaitForSingleObject(g_change, ms) == WAIT_OBJECT_0;
  TakeChanges();
}

// One pass on the file held in Buf_FileHandle, then its close (and its
// delete, when drained).  *failure gets why the pass failed on the file.
Next PassAndClose(ConnectionWatch* db, bool* connected, char* failure, size_t cap) {
  TransferState state{};
  bool failed = Buf_Transfer(&state) == 0;
  if (failed) snprintf(failure, cap, "%s", state.fileFailure);
  // A drained file goes with our handle: from the pass's last read until
  // its name is gone no writer can open it, so no record is added that the
  // pass did not see.
  DWORD deleteError = state.drained != 0 ? BufFile_DeleteOnClose(Buf_FileHandle) : 0;
  bool closed = CloseHandle(Buf_FileHandle) != FALSE;
  Buf_FileHandle = INVALID_HANDLE_VALUE;
  bool deleted = false;
  if (state.drained != 0) {
    if (deleteError == 0 && !closed) deleteError = GetLastError();
    deleted = deleteError == 0;
    Rep_DeleteResult(deleteError);
    if (deleted) Buf_ForgetFile();
  }
  TakeChanges();
  g_idlePass = state.transferred == 0 && state.quarantined == 0;
  Sta_Pass(&state);
  if (state.connectionLost != 0) {
    *connected = false;
    db->Lost(state.dbFailure);
  } else if (state.progressUnreadable == 1) {
    char described[700];
    Plat_Diag(PLAT_ERR, "the progress rows (BrakmorProgress) cannot be read: %s; the records wait",
              Sql_Describe(&state.dbFailure, described, sizeof described));
  } else if (state.progressUnreadable >= kUnreadablePasses) {
    // A fresh connect asks again whether the table is there (and says
    // delivery is at least once when it is gone), rather than waiting for
    // ever on rows that will not come.
    Plat_Diag(PLAT_WARNING, "connecting again, to find out whether the progress table is usable");
    Sql_Disconnect();
    *connected = false;
  }
  Sta_Publish(false);
  if (failed) return Next::Stop;
  // What follows a pass: at once after a deleted file (the next open finds
  // it gone and sleeps); a short step back after a pass that used its time
  // and got on, so that a waiting writer gets the file; otherwise the poll
  // delay, so that a file that cannot be deleted or a record that waits
  // costs one pass a second, never a busy loop.
  if (deleted) return Next::Poll;
  return state.endedEarly != 0 && state.progressed != 0 ? Next::Yield : Next::Wait;
}

// The name the database shows the site's sessions under, so that an
// administrator of a server many sites share sees which is which:
// "brakmor/NAME/ID", NAME being BRAKMOR_SITE_NAME or else this machine's
// name (at most 22 characters of it, anything but letters, digits, ".",
// "-" and "_" made "-"), ID the site's identity.  The identity is the key
// by which a session left behind (given up, or of a killed process) is
// found and ended before the next inserts; without one no session is.
void NameSession(const char* site) {
  const char* given = getenv("BRAKMOR_SITE_NAME");
  char host[256];
  DWORD size = sizeof host;
  if (given == nullptr || *given == '\0') given = GetComputerNameA(host, &size) ? host : "site";
  char name[23];
  size_t n = 0;
  for (const char* p = given; *p != '\0' && n < sizeof name - 1; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    name[n++] = isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '-';
  }
  name[n] = '\0';
  char session[64];
  if (site[0] != '\0') {
    snprintf(session, sizeof session, "brakmor/%s/%s", name, site);
  } else {
    snprintf(session, sizeof session, "brakmor/%s", name);
  }
  Sql_SetSession(session, site);
  Sta_Session(session);
}

// BRAKMOR_SYNC_STANDBY=required: the site asks that what the database
// committed survive a failover to its standby, which only synchronous
// replication promises.  After each connect the server's settings are
// looked at; what falls short is said once (and again when it changes) and
// kept in the state, where `check` warns of it.  Nothing else changes: the
// records go on being delivered.
void CheckReplication() {
  const char* wanted = getenv("BRAKMOR_SYNC_STANDBY");
  if (wanted == nullptr || strcmp(wanted, "required") != 0) return;
  static char said[512] = "";
  char problem[512] = "";
  Sql_SyncStandbyProblem(problem, sizeof problem);
  Sta_Replication(problem);
  if (strcmp(problem, said) == 0) return;
  if (problem[0] != '\0') {
    Plat_Diag(PLAT_WARNING, "BRAKMOR_SYNC_STANDBY=required, but %s: records committed now can be lost at a failover",
              problem);
  } else if (said[0] != '\0') {
    Plat_Diag(PLAT_NOTICE, "the database commits to a synchronous standby again");
  }
  snprintf(said, sizeof said, "%s", problem);
}

// One poll: a connect when there is none, the buffer file opened, a pass.
// A connect, and what it tells of the delivery; false (said) when it fails.
bool Connect(ConnectionWatch* db, const char* site, bool atStart) {
  SqlResult why;
  if (Db_Connect(&why) == 0) {
    db->Connected();
    CheckReplication();
    if (db->Delivery(site, &why)) return true;
    db->Lost(why);
    return false;
  }
  db->Failed(why, atStart);
  return false;
}

Next Poll(ConnectionWatch* db, BufferWatch* bufferWatch, const char* site, bool* connected, char* failure,
          size_t cap) {
  // Without a connection the records wait in the file; a new connect is
  // tried once per poll delay, and the records waiting are counted.
  if (!*connected) {
    if (!db->Due()) {
      Sta_Pending(Buf_LookPending());
      Sta_Publish(false);
      return Next::Wait;
    }
    *connected = Connect(db, site, false);
    if (!*connected) {
      Sta_Pending(Buf_LookPending());
      Sta_Publish(false);
      return Next::Wait;
    }
  }
  Buf_FileHandle = BufFile_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING, Buf_WriteThrough());
  if (Buf_FileHandle == INVALID_HANDLE_VALUE) {
    g_idlePass = false;
    DWORD err = GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    if (missing) {
      Buf_ForgetFile();
      Sta_Pending(0);
    }
    // Missing and held are the ordinary states; anything else keeps the
    // records from us until somebody acts, so it is said.
    bufferWatch->Opened(missing || err == ERROR_SHARING_VIOLATION ? 0 : err);
    Sta_Publish(false);
    return Next::Wait;
  }
  bufferWatch->Opened(0);
  return PassAndClose(db, connected, failure, cap);
}

// The site's choices beyond the defaults, from the service's environment
// (the package's unit sets them): BRAKMOR_BATCH=N commits a backlog in
// groups of up to N records.  A value that is not a number from 1 to 512 is
// said and ignored.
void TakeSettings() {
  const char* batch = getenv("BRAKMOR_BATCH");
  if (batch == nullptr || *batch == '\0') return;
  char* end = nullptr;
  long n = strtol(batch, &end, 10);
  if (*end != '\0' || n < 1 || n > 512) {
    Plat_Diag(PLAT_WARNING, "BRAKMOR_BATCH=%s is not a number from 1 to 512; records go one by one", batch);
    return;
  }
  Buf_SetBatch(static_cast<int>(n));
  if (n > 1) Plat_Diag(PLAT_INFO, "a backlog is committed in batches of up to %ld records (BRAKMOR_BATCH)", n);
}

// BRAKMOR_WAKE=change: the service also wakes when the buffer file's folder
// changes, the poll delay kept as the fallback.
void TakeWake() {
  const char* wake = getenv("BRAKMOR_WAKE");
  if (wake == nullptr || *wake == '\0' || strcmp(wake, "poll") == 0) return;
  if (strcmp(wake, "change") != 0) {
    Plat_Diag(PLAT_WARNING, "BRAKMOR_WAKE=%s is neither \"change\" nor \"poll\"; the service polls once a second", wake);
    return;
  }
  char folder[sizeof BUF_FILE_NAME];
  snprintf(folder, sizeof folder, "%s", BUF_FILE_NAME);
  char* slash = strrchr(folder, '\\');
  if (slash != nullptr) *slash = '\0';
  HANDLE h = FindFirstChangeNotificationA(folder, FALSE,
                                          FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                              FILE_NOTIFY_CHANGE_LAST_WRITE);
  char path[1024];
  if (!Plat_FullPath(folder, path, sizeof path)) snprintf(path, sizeof path, "%s", folder);
  if (h == INVALID_HANDLE_VALUE) {
    Plat_Diag(PLAT_WARNING, "cannot watch %s for changes (%s); the service polls once a second", path,
              Plat_ErrorText(GetLastError()));
    return;
  }
  g_change = h;
  Plat_Diag(PLAT_INFO, "woken by changes in %s, and polling once a second (BRAKMOR_WAKE=change)", path);
}

}  // namespace

int Svc_Main() {
  // First of all: a SIGTERM that comes while the service is still starting
  // (a service manager's stop right after the start) is a stop request, not
  // a death by signal.
  Plat_InstallStopSignals();
  int exitCode = 0;
  HANDLE mutex = TakeInstance(&exitCode);
  if (mutex == nullptr) return exitCode;
  Sta_Begin(BRAKMOR_VERSION);
  SayStart(BRAKMOR_VERSION);
  TakeSettings();
  TakeWake();
  char site[40] = "";
  char why[512];
  if (!Svc_SiteIdentity(site, sizeof site, why, sizeof why)) {
    Plat_Diag(PLAT_WARNING, "the site has no identity: %s", why);
    site[0] = '\0';
  }
  Sta_Delivery(site, false);
  NameSession(site);
  // While a call waits for the database, the state says so and the
  // service manager's watchdog is fed: a slow database is not a hung
  // service.
  Sql_SetWaitHook(Sta_Waiting);

  ConnectionWatch db;
  BufferWatch bufferWatch;
  bool connected = Connect(&db, site, true);
  HANDLE stopEvent = CreateEventA(Plat_SharedObjectSecurity(), TRUE, TRUE, Svc_Name(SVC_STOP_EVENT_NAME));
  if (stopEvent == nullptr) return 1;
  HANDLE startEvent = CreateEventA(Plat_SharedObjectSecurity(), TRUE, FALSE, Svc_Name(SVC_START_EVENT_NAME));
  if (startEvent == nullptr) return 1;
  SetEvent(startEvent);
  Plat_Notify("READY=1");
  // A controller's reset ends a pass, or a wait for a database lock, too.
  Plat_WatchStopEvent(stopEvent);
  Sta_Pending(Buf_LookPending());  // so that the first state published says what waits
  Sta_Publish(true);

  bool failed = false;
  char failure[256] = "";
  const char* reason = Plat_StopRequestName();  // unless found otherwise below
  while (!Plat_StopRequested()) {
    DWORD wait = WaitForSingleObject(stopEvent, 0);
    if (wait == WAIT_TIMEOUT) break;
    // Set again only after a failed wait: setting it after finding it
    // signalled could undo a controller's reset that came in between.
    if (wait != WAIT_OBJECT_0) SetEvent(stopEvent);
    Next next = Poll(&db, &bufferWatch, site, &connected, failure, sizeof failure);
    if (next == Next::Stop) {
      failed = true;
      reason = failure;
      break;
    }
    if (Plat_StopRequested()) break;
    if (next == Next::Yield) Sleep(BUF_YIELD_MS);
    if (next == Next::Wait) Rest(kPollDelayMs);
  }
  if (!failed && WaitForSingleObject(stopEvent, 0) == WAIT_TIMEOUT) reason = "the stop event was reset";

  Plat_Notify("STOPPING=1");
  Plat_Diag(failed ? PLAT_ERR : PLAT_INFO, "stopping: %s", reason);
  Plat_WatchStopEvent(nullptr);
  SetEvent(stopEvent);
  Sta_Publish(true);
  if (g_change != nullptr) FindCloseChangeNotification(g_change);
  CloseHandle(stopEvent);
  CloseHandle(startEvent);
  CloseHandle(mutex);
  // A stop asked for is a success; a pass that failed on the buffer file is
  // not, and a service manager brings the service back for it.
  return failed ? 1 : 0;
}
