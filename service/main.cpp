// brakmor: moves the records of the receive buffer file into the database.
// No arguments but --help, --version and --dir, no console input.  Exit
// code 0 after a stop that was asked for (or when another instance runs), 1
// after a failure that ended it, so that a service manager brings it back.
// Started by the Windows service control manager it runs as that manager's
// service; anywhere else it is the console program.
#include <cstdio>
#include <cstring>

#include "platform/plat.h"
#include "service/svc_control.h"
#include "service/svc_names.h"

namespace {
// The service's objects and state go by its name, where tools in every
// session find them.
int RunAsService(const char* serviceName) {
  Svc_UseServiceNames(serviceName);
  return Svc_Main();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: brakmor [--help | --version | [--service] [--dir WORKDIR]]\n\n"
           "The Brakmor transfer service. Run it in the site's working directory (or name it with --dir): it\n"
           "moves every pending record of ..\\COMM\\BUFF\\RCVUPL.BUF into the database that\n"
           "..\\..\\..\\..\\files\\velquaris.ini names, and runs until 'brakmorctl stop', a stop request (SIGTERM,\n"
           "Ctrl-C, or the Windows service manager's stop) or the end of the system. It says what it does on\n"
           "standard error; 'brakmorctl status' shows its state. --service: started by the Windows service\n"
           "control manager ('brakmorctl service install' sets it). Any other argument is ignored. Exit code 0\n"
           "after a stop or when another instance runs, 1 when a failure (said on standard error) ended it.\n");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("brakmor %s\n", BRAKMOR_VERSION);
    return 0;
  }
  bool asService = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--service") == 0) {
      asService = true;
    } else if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      // A Windows service starts in the system folder: its command line
      // names the site's working directory, where every relative path of
      // the site must land.
      if (!Plat_ChangeDir(argv[++i])) {
        fprintf(stderr, "brakmor: cannot change to the working directory %s: %s\n", argv[i],
                Plat_ErrorText(GetLastError()));
        return 1;
      }
    }
  }
  // Only asked for: a process that no service control manager started
  // learns so from the dispatcher, which may take seconds to say it.
  int exitCode = 0;
  if (asService && Plat_RunAsService(RunAsService, &exitCode)) return exitCode;
  return Svc_Main();
}
