#include "buffile/bufwriter.h"

#include <cstring>
#include <vector>

#include "buffile/buffile.h"

HANDLE BufWriter_Open(const char* path, DWORD waitMs) {
  // The wait is measured on the clock: an attempt itself may take a while
  // (a lock somebody else holds is given up on after a bounded try).
  uint64_t until = GetTickCount64() + waitMs;
  for (;;) {
    HANDLE h = BufFile_OpenExclusive(path, OPEN_ALWAYS);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION || GetTickCount64() >= until) {
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
    Sleep(20);
  }
}

DWORD BufWriter_Append(const char* path, const BufText* texts, size_t count, DWORD waitMs) {
  std::vector<BufRecord> records(count);
  for (size_t i = 0; i < count; ++i) {
    if (!BufFile_MakePending(texts[i].bytes, texts[i].len, &records[i])) return ERROR_INVALID_PARAMETER;
  }
  if (count == 0) return 0;
  HANDLE h = BufWriter_Open(path, waitMs);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = BufFile_AppendRecords(h, records.data(), records.size());
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  return err;
}
