// The names of the service's kernel objects: see svc_names.h.
#include "service/svc_names.h"

#include <cstdio>
#include <cstring>

#include "platform/plat.h"

namespace {

// The service's name; empty means every object keeps its own name. The 65 bytes hold at most 64
// characters, and snprintf cuts a longer name.
char g_service[65] = "";
// Each name in use starts as the object's own name, so Svc_Name answers correctly even when
// Svc_UseServiceNames is never called.
char g_mutex[128] = SVC_MUTEX_NAME;
char g_stop[128] = SVC_STOP_EVENT_NAME;
char g_start[128] = SVC_START_EVENT_NAME;

void Qualify(char* out, size_t cap, const char* own) {
  if (g_service[0] == '\0') {
    snprintf(out, cap, "%s", own);
  } else {
    // For example, own name "BRAKMOR_MTX" with service "S1" gives "Global\BRAKMOR_MTX.S1".
    snprintf(out, cap, "Global\\%s.%s", own, g_service);
  }
}

}  // namespace

void Svc_UseServiceNames(const char* serviceName) {
  snprintf(g_service, sizeof g_service, "%s", serviceName == nullptr ? "" : serviceName);
  Qualify(g_mutex, sizeof g_mutex, SVC_MUTEX_NAME);
  Qualify(g_stop, sizeof g_stop, SVC_STOP_EVENT_NAME);
  Qualify(g_start, sizeof g_start, SVC_START_EVENT_NAME);
  Plat_UseServiceNamespace(g_service);
}

const char* Svc_Name(const char* ownName) {
  // Names are compared by content, not by pointer, so any copy of an SVC_*_NAME string matches.
  // Any other name comes back unchanged.
  if (strcmp(ownName, SVC_MUTEX_NAME) == 0) return g_mutex;
  if (strcmp(ownName, SVC_STOP_EVENT_NAME) == 0) return g_stop;
  if (strcmp(ownName, SVC_START_EVENT_NAME) == 0) return g_start;
  return ownName;
}

const char* Svc_ServiceName() { return g_service; }
