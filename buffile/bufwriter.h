// The reference writer of the receive buffer file: appends pending records
// so that none is ever seen half-written, and none is acknowledged before it
// is on disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win.h"

struct BufText {
  const char* bytes;
  uint32_t len;  // at most 512; no zero byte inside
};

// Opens the buffer file at `path` exclusively, creating it when it is
// missing.  Waits while another process (the service) holds the file,
// retrying every 20 ms for up to `waitMs` milliseconds.  INVALID_HANDLE_VALUE
// with GetLastError() set (ERROR_SHARING_VIOLATION when the wait ran out).
HANDLE BufWriter_Open(const char* path, DWORD waitMs);

// Appends one pending record per text to the buffer file at `path`, through
// BufWriter_Open and BufFile_AppendRecords: a crash at any moment leaves each record
// either skipped or whole and pending.  There is no limit of size: the
// consumer's positions are 64-bit, as far as the file system goes.
// Returns 0 when every record is on disk, or the Windows error code of the
// step that failed (ERROR_SHARING_VIOLATION when the wait ran out,
// ERROR_INVALID_PARAMETER for a text that does not fit, checked before any
// byte is written).
DWORD BufWriter_Append(const char* path, const BufText* texts, size_t count, DWORD waitMs);
