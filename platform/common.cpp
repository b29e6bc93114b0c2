// What the platform layer says the same way on every system.
#include <cstdio>

#include "platform/plat.h"

const char* PlatText_Refusal(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "does not exist";
    case ERROR_INVALID_NAME: return "is not a regular file (a FIFO, a device or a directory)";
    case ERROR_FILE_TOO_LARGE: return "is larger than 1 MiB";
    default: break;
  }
  static thread_local char text[320];
  snprintf(text, sizeof text, "cannot be opened: %s", Plat_ErrorText(code));
  return text;
}
