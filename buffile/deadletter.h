// The dead-letter file: records the database refused for their own content,
// kept exactly as they were read from the buffer file (status "$" included),
// so that it has the buffer file's format and nothing of a record is lost.
// Beside it an information file holds one text line per quarantined record:
// where it stood, when it was moved, and what the database said.
//
// Who may write them: the service during a pass, and the operator tool while
// it holds the buffer file exclusively (so the two never meet).  Readers open
// them sharing reading only; nobody waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"
#include "buffile/buffile.h"

#define DLQ_FILE_NAME "..\\COMM\\BUFF\\RCVUPL.ERR"
#define DLQ_INFO_FILE_NAME "..\\COMM\\BUFF\\RCVUPL.ERI"

// What is known of one quarantined record.
struct DlqEntry {
  BufRecord record;          // the 552 bytes, as they were read
  bool hasInfo = false;      // an information line was found for it
  uint64_t position = 0;     // its byte offset in the buffer file
  std::string time;          // "yyyymmddHHMMSS", local time of the move
  int32_t code = 0;          // the database's result code
  std::string message;       // the database's message
};

// Appends the record to the dead-letter file (created when missing) through
// BufFile_AppendRecords, then its information line (position, the local time,
// code, the database's message).  Never waits: a file somebody holds gives
// ERROR_SHARING_VIOLATION.  Returns 0 once the record is on disk in the
// dead-letter file, whatever became of the information line (a record
// without one is listed as such); otherwise the Windows error code.
DWORD Dlq_Append(const BufRecord* record, uint64_t position, int32_t code, const char* message);

// Reads every quarantined record, in file order, with its information (in
// time linear in the entries).  Records whose status byte is not "$" (an
// append cut short by a crash) are read too, as they stand, so that a
// rewrite never drops them unasked.  A missing dead-letter file is an empty list.  Returns 0 or the
// Windows error code (ERROR_SHARING_VIOLATION while somebody writes it).
DWORD Dlq_Read(std::vector<DlqEntry>* entries);

// Replaces both files by the given entries, through temporary files that
// are renamed into place once they are on disk: a crash leaves the old or
// the new file, never a part.  The caller holds the buffer file, so that no
// pass quarantines meanwhile.  Returns 0 or the Windows error code.
DWORD Dlq_Rewrite(const std::vector<DlqEntry>& entries);
