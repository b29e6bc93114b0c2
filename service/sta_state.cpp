// What the running service publishes about itself (see sta_state.h).
//
// Process-wide state, one thread: g_state is the state to publish, changed
// only through the Sta_ calls; Sta_Publish writes it out whole.
#include "service/sta_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/plat.h"
#include "buffile/buffile.h"

namespace {

constexpr size_t kText = 1024;
constexpr size_t kPath = 4 * kText;

struct State {
  uint32_t pid;
  int64_t startTime;
  char version[32];
  char workDir[kText];
  char bufferFile[kText];
  char nsDir[kText];
  char backend[64];
  char target[kText];
  bool connected;
  int64_t since;
  char lastError[kText];
  int64_t lastErrorTime;
  int64_t lastPass;
  int64_t pending;
  int64_t pendingSince;  // when records were last seen pending after none were
  int64_t lastTransfer;  // when a pass last moved a record on (committed or quarantined)
  char bufferError[kText];  // why the buffer file cannot be opened; "" when it can (or is missing, or held)
  uint64_t transferred, refused, quarantined, passes;
  char siteId[40];       // the site's identity; "" when it has none
  bool exactlyOnce;      // the progress table is in use
  int64_t waiting;       // seconds the call in progress has waited for the database; 0: none waits
  char session[64];      // the name the database shows this site's session under
  char replication[kText];  // why the database cannot keep what it committed through a failover; "" when it can
};

State g_state;
uint64_t g_lastPublish = 0;  // tick count
bool g_published = false;

// Copies a text bounded, with line breaks made blanks: one line per key.
void Put(char* dst, size_t cap, const char* src) {
  snprintf(dst, cap, "%s", src == nullptr ? "" : src);
  for (char* p = dst; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
}

void FullPath(char* dst, size_t cap, const char* path) {
  if (!Plat_FullPath(path, dst, cap)) Put(dst, cap, path);
}

// Not written through: the state is for the living service's readers, and
// a crash makes it stale anyway.  Written aside under a fresh name and
// renamed: the namespace may be shared with a group, whose members must not
// be able to steer or block the write.
bool WriteFileWhole(const char* path, const char* text, size_t len) {
  return Plat_ReplaceFile(path, text, len, Plat_NewFileMode(path), false) == 0;
}

}  // namespace

int64_t Sta_Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000u) - 11644473600LL;
}

void Sta_Begin(const char* version) {
  memset(&g_state, 0, sizeof g_state);
  g_state.pid = GetCurrentProcessId();
  g_state.startTime = Sta_Now();
  g_state.since = g_state.startTime;
  g_state.pending = -1;
  Put(g_state.version, sizeof g_state.version, version);
  FullPath(g_state.workDir, sizeof g_state.workDir, ".");
  FullPath(g_state.bufferFile, sizeof g_state.bufferFile, BUF_FILE_NAME);
  char why[512];
  Plat_NamespaceDir(g_state.nsDir, sizeof g_state.nsDir, why, sizeof why);
}

void Sta_Delivery(const char* siteId, bool exactlyOnce) {
  Put(g_state.siteId, sizeof g_state.siteId, siteId);
  g_state.exactlyOnce = exactlyOnce;
}

void Sta_Connected(bool connected, const char* backend, const char* target) {
  if (connected != g_state.connected) g_state.since = Sta_Now();
  g_state.connected = connected;
  if (backend != nullptr && *backend != '\0') Put(g_state.backend, sizeof g_state.backend, backend);
  if (target != nullptr) Put(g_state.target, sizeof g_state.target, target);
}

namespace {
// When a wait was last told of (tick count).  A database that cannot tell
// when its wait ends (SQLite's busy wait) stops telling: a wait not told of
// for two seconds is over.
uint64_t g_waitTold = 0;
}  // namespace

void Sta_Waiting(uint32_t waitedMs) {
  g_state.waiting = waitedMs / 1000;
  g_waitTold = GetTickCount64();
  if (waitedMs != 0) Sta_Publish(false);
}

void Sta_Session(const char* name) { Put(g_state.session, sizeof g_state.session, name); }

void Sta_Replication(const char* problem) { Put(g_state.replication, sizeof g_state.replication, problem); }

void Sta_Error(const char* text) {
  Put(g_state.lastError, sizeof g_state.lastError, text);
  g_state.lastErrorTime = Sta_Now();
}

namespace {
void SetPending(int64_t pending) {
  if (pending > 0 && g_state.pending <= 0) g_state.pendingSince = Sta_Now();
  g_state.pending = pending;
}
}  // namespace

void Sta_Pass(const TransferState* state) {
  g_state.lastPass = Sta_Now();
  SetPending(state->pending);
  if (state->transferred > 0 || state->quarantined > 0) g_state.lastTransfer = g_state.lastPass;
  g_state.bufferError[0] = '\0';
  g_state.transferred += static_cast<uint64_t>(state->transferred);
  g_state.refused += static_cast<uint64_t>(state->refused);
  g_state.quarantined += static_cast<uint64_t>(state->quarantined);
  ++g_state.passes;
  // What stopped the pass, or what the database refused in it, is the
  // latest failure (a lost connection is said by the control loop, with
  // the database's name).
  char text[kText];
  char described[700];
  if (state->fileFailure[0] != '\0') {
    snprintf(text, sizeof text, "the pass stopped: %s", state->fileFailure);
    Sta_Error(text);
  } else if (state->progressUnreadable > 0 && state->connectionLost == 0) {
    snprintf(text, sizeof text,
             "the progress rows (BrakmorProgress) cannot be read: %s; no record is inserted until they can, so "
             "that none is stored twice",
             Sql_Describe(&state->dbFailure, described, sizeof described));
    Sta_Error(text);
  } else if (state->refused > 0 && state->connectionLost == 0 && state->dbFailure.code != 0) {
    snprintf(text, sizeof text, "%s refused a record: %s", state->dbFailure.where,
             Sql_Describe(&state->dbFailure, described, sizeof described));
    Sta_Error(text);
  }
}

void Sta_Pending(int64_t pending) {
  if (pending >= 0) SetPending(pending);
}

void Sta_BufferError(const char* text) {
  Put(g_state.bufferError, sizeof g_state.bufferError, text);
  if (g_state.bufferError[0] != '\0') {
    Sta_Error(text);
    g_state.pending = -1;  // not known while the file cannot be read
  }
}

void Sta_Publish(bool now) {
  if (Plat_WatchdogWanted()) Plat_Notify("WATCHDOG=1");
  uint64_t tick = GetTickCount64();
  if (!now && g_published && tick - g_lastPublish < 1000) return;
  if (g_state.waiting != 0 && tick - g_waitTold > 2000) g_state.waiting = 0;
  g_lastPublish = tick;
  g_published = true;
  const State& s = g_state;
  char text[8 * kText + 1024];
  int n = snprintf(text, sizeof text,
                   "pid=%" PRIu32 "\nstart_time=%" PRId64 "\nversion=%s\nworking_directory=%s\nbuffer_file=%s\n"
                   "namespace=%s\nbackend=%s\ntarget=%s\nconnected=%d\nsince=%" PRId64 "\nlast_error=%s\n"
                   "last_error_time=%" PRId64 "\nlast_pass=%" PRId64 "\npending=%" PRId64 "\ntransferred=%" PRIu64
                   "\nrefused=%" PRIu64 "\nquarantined=%" PRIu64 "\npasses=%" PRIu64 "\npending_since=%" PRId64
                   "\nlast_transfer=%" PRId64 "\nbuffer_error=%s\nsite_id=%s\ndelivery=%s\nwaiting=%" PRId64
                   "\nsession=%s\nreplication=%s\nupdated=%" PRId64 "\n",
                   s.pid, s.startTime, s.version, s.workDir, s.bufferFile, s.nsDir, s.backend, s.target,
                   s.connected ? 1 : 0, s.since, s.lastError, s.lastErrorTime, s.lastPass, s.pending,
                   s.transferred, s.refused, s.quarantined, s.passes, s.pendingSince, s.lastTransfer, s.bufferError,
                   s.siteId, s.exactlyOnce ? "exactly once" : "at least once", s.waiting, s.session, s.replication,
                   Sta_Now());
  if (n > 0 && static_cast<size_t>(n) < sizeof text && s.nsDir[0] != '\0') {
    char path[kPath];
    int len = snprintf(path, sizeof path, "%s\\%s", s.nsDir, STA_FILE_NAME);
    if (len > 0 && static_cast<size_t>(len) < sizeof path) WriteFileWhole(path, text, static_cast<size_t>(n));
  }
  char link[64];
  if (s.waiting > 0) {
    snprintf(link, sizeof link, "waiting for the database (%" PRId64 " s)", s.waiting);
  } else {
    snprintf(link, sizeof link, "%s", s.connected ? "connected" : "not connected");
  }
  char status[256];
  snprintf(status, sizeof status,
           "STATUS=%s; %" PRIu64 " transferred, %" PRId64 " pending, %" PRIu64 " refused, %" PRIu64 " quarantined", link,
           s.transferred, s.pending < 0 ? 0 : s.pending, s.refused, s.quarantined);
  Plat_Notify(status);
}

DWORD Sta_Read(const char* dir, std::map<std::string, std::string>* kv) {
  static char text[64 * 1024];
  size_t len = 0;
  std::string path = std::string(dir) + "\\" + STA_FILE_NAME;
  DWORD err = Plat_ReadSmallFile(path.c_str(), text, sizeof text, &len);
  if (err != 0) return err;
  for (size_t at = 0; at < len;) {
    const char* line = text + at;
    const char* end = static_cast<const char*>(memchr(line, '\n', len - at));
    size_t n = end == nullptr ? len - at : static_cast<size_t>(end - line);
    const char* eq = static_cast<const char*>(memchr(line, '=', n));
    if (eq != nullptr) (*kv)[std::string(line, eq)] = std::string(eq + 1, line + n);
    at += n + 1;
  }
  return 0;
}
