// brakmor: moves the records of the receive buffer file into the database.
// No arguments but --help and --version, no console input.  Exit code 0
// after a stop that was asked for (or when another instance runs), 1 after
// a failure that ended it, so that a service manager brings it back.
#include <cstdio>
#include <cstring>

#include "service/svc_control.h"

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: brakmor [--help | --version]\n\n"
           "The Brakmor transfer service. Run it in the site's working directory: it moves every pending\n"
           "record of ..\\COMM\\BUFF\\RCVUPL.BUF into the database that ..\\..\\..\\..\\files\\velquaris.ini\n"
           "names, and runs until 'brakmorctl stop', SIGTERM or Ctrl-C. It says what it does on standard\n"
           "error; 'brakmorctl status' shows its state. Any other argument is ignored. Exit code 0 after\n"
           "a stop or when another instance runs, 1 when a failure (said on standard error) ended it.\n");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("brakmor %s\n", BRAKMOR_VERSION);
    return 0;
  }
  return Svc_Main();
}
