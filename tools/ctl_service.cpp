// status, stop, wait-start: the controller's side of the start/stop protocol.
#include <cstdio>

#include "platform/plat.h"
#include "service/svc_names.h"
#include "tools/ctl.h"

CtlRuns CtlServiceRuns(std::string* why) {
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, Svc_Name(SVC_MUTEX_NAME));
  if (m == nullptr) {
    // Absent is "not running"; anything else (a namespace lock held too
    // long, access refused) cannot tell.
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return CtlRuns::No;
    if (why != nullptr) *why = CtlWinError(err);
    return CtlRuns::CannotTell;
  }
  CloseHandle(m);
  return CtlRuns::Yes;
}

const char* CtlEventState(const char* name) {
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (e == nullptr) return "absent";
  DWORD r = WaitForSingleObject(e, 0);
  CloseHandle(e);
  return r == WAIT_OBJECT_0 ? "signalled" : r == WAIT_TIMEOUT ? "not signalled" : "unknown";
}

bool CtlNamespaceUsable(const char* verb) {
  char dir[512];
  char why[512];
  if (!Plat_NamespaceDir(dir, sizeof dir, why, sizeof why)) {
    CtlError(verb, "cannot use the namespace directory: %s", why);
    return false;
  }
  return true;
}

int Verb_Stop(const TimeoutOptions& o) {
  const unsigned timeoutMs = o.timeoutMs;
  if (!CtlNamespaceUsable("stop")) return CTL_FAIL;
  std::string why;
  CtlRuns runs = CtlServiceRuns(&why);
  if (runs == CtlRuns::CannotTell) {
    CtlError("stop", "cannot tell whether the service runs: %s; nothing was done", why.c_str());
    return CTL_FAIL;
  }
  if (runs == CtlRuns::No) {
    // As a service manager's stop: what is not running is stopped already.
    fprintf(stderr, "brakmorctl stop: the service is not running; nothing to stop\n");
    return CTL_OK;
  }
  // Created not signalled: a service still starting up opens this object and
  // keeps its state, so it stops at its first test too.
  HANDLE stop = CreateEventA(Plat_SharedObjectSecurity(), TRUE, FALSE, Svc_Name(SVC_STOP_EVENT_NAME));
  if (stop == nullptr || !ResetEvent(stop)) {
    CtlError("stop", "cannot reset %s (error %u)", Svc_Name(SVC_STOP_EVENT_NAME), static_cast<unsigned>(GetLastError()));
    if (stop != nullptr) CloseHandle(stop);
    return CTL_FAIL;
  }
  unsigned waited = 0;
  while (CtlServiceRuns() != CtlRuns::No) {
    if (waited >= timeoutMs) {
      CloseHandle(stop);
      CtlError("stop", "the service did not end within %.1f s; the stop request stays", timeoutMs / 1000.0);
      return CTL_FAIL;
    }
    Sleep(20);
    waited += 20;
  }
  CloseHandle(stop);
  printf("service stopped\n");
  return CTL_OK;
}

int Verb_WaitStart(const TimeoutOptions& o) {
  const unsigned timeoutMs = o.timeoutMs;
  if (!CtlNamespaceUsable("wait-start")) return CTL_FAIL;
  unsigned waited = 0;
  for (;;) {
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, Svc_Name(SVC_START_EVENT_NAME));
    if (e != nullptr) {
      DWORD r = WaitForSingleObject(e, timeoutMs > waited ? timeoutMs - waited : 0);
      CloseHandle(e);
      if (r == WAIT_OBJECT_0) {
        printf("service started\n");
        return CTL_OK;
      }
      break;
    }
    if (waited >= timeoutMs) break;
    Sleep(20);
    waited += 20;
  }
  CtlError("wait-start", "%s not signalled within %.1f s", Svc_Name(SVC_START_EVENT_NAME), timeoutMs / 1000.0);
  return CTL_FAIL;
}
