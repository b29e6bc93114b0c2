// The named kernel objects through which the service and its controllers
// meet.  Process-wide: the names in use are chosen once, before any object
// is made or looked for (Svc_UseServiceNames), and read by anyone after.
#pragma once

// The objects' own names, which the console program uses.
#define SVC_MUTEX_NAME "BRAKMOR_MTX"         // exists while an instance runs
#define SVC_STOP_EVENT_NAME "StopBrakmorEvent"   // signalled = keep running
#define SVC_START_EVENT_NAME "StartBrakmorEvent" // set once the service polls

// A Windows service runs in session 0, where a tool on a desktop does not
// see its session's objects, and several sites may each run one.  Its
// objects are named "Global\<name>.<service>" instead, visible from every
// session and apart for each service; its state is published in
// %ProgramData%\Brakmor\<service> unless BRAKMOR_NAMESPACE_DIR says
// otherwise.  The service takes these names when it runs as a service; a
// tool takes them when it is told the service's name.  "" (the default):
// the objects' own names, in the caller's session.  At most 64 characters.
void Svc_UseServiceNames(const char* serviceName);
// The name in use for the object whose own name is `ownName` (one of the
// SVC_*_NAME above); valid until the next Svc_UseServiceNames.
const char* Svc_Name(const char* ownName);
// The service's name given to Svc_UseServiceNames ("" for none).
const char* Svc_ServiceName();
