// The receive buffer file: its record format, and the one exclusive open
// that both its consumer (the service) and the reference writer use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win.h"

// The file, relative to the working directory.
#define BUF_FILE_NAME "..\\COMM\\BUFF\\RCVUPL.BUF"

constexpr uint32_t BUF_RECORD_SIZE = 552;
constexpr uint32_t BUF_TEXT_OFFSET = 38;
constexpr uint32_t BUF_TEXT_SIZE = 512;
constexpr char BUF_STATUS_PENDING = '$';
constexpr char BUF_STATUS_DONE = '*';
// Moved to the dead-letter file: neither transferred nor pending.
constexpr char BUF_STATUS_QUARANTINED = '!';

// One record: status byte, 37 bytes of the writer's, the data text (up to the
// first zero byte, at most 512), 2 bytes of the writer's.
struct BufRecord {
  char status;
  char writerHead[37];
  char text[512];
  char writerTail[2];
};
static_assert(sizeof(BufRecord) == BUF_RECORD_SIZE, "a buffer record is 552 bytes");

// Opens `path` for reading, writing and deleting, sharing nothing, written
// through (unless `writeThrough` is false: the holder then puts its writes
// on disk with FlushFileBuffers before it counts on them).  disposition
// OPEN_EXISTING (the service) or OPEN_ALWAYS (a writer).  Returns
// INVALID_HANDLE_VALUE with GetLastError() set when it cannot.
HANDLE BufFile_OpenExclusive(const char* path, DWORD disposition, bool writeThrough = true);

// Asks that the file opened by BufFile_OpenExclusive go when `file` is closed.
// Windows refuses a delete by name while the file is held; through the
// handle, the name goes at the close and no other process can open the file
// in between.  Returns 0 or the Windows error.  The caller's CloseHandle may
// still fail with the error of the removal (where the layer can tell).
DWORD BufFile_DeleteOnClose(HANDLE file);

// Moves the file pointer to `position` bytes from the start, with the high
// part: files past 2 and 4 GiB are ordinary.  False, with GetLastError()
// set, when the move failed.
bool BufFile_SeekTo(HANDLE file, uint64_t position);
// The file's size in *size; false, with GetLastError() set, when it cannot
// be had.
bool BufFile_SizeOf(HANDLE file, uint64_t* size);

// Appends `count` whole records at the end of the file held by `file`
// (opened write-through).  A file that ends in a short record is first
// filled up with zero bytes to a whole record, as every reader reads it
// anyway.  The records go in twice: first with a zero status byte, which
// every reader skips, then, once that is on disk, with their own status
// bytes; a crash at any moment leaves each record skipped or whole.
// Returns 0 once every record is on disk, or the Windows error code of the
// step that failed.
DWORD BufFile_AppendRecords(HANDLE file, const BufRecord* records, size_t count);

// Fills `record` as a pending record carrying `text` (len bytes, at most 512,
// no zero byte inside): "$", zeros, the text, a zero byte when shorter.
// Returns false, leaving the record untouched, when the text does not fit.
bool BufFile_MakePending(const char* text, uint32_t len, BufRecord* record);

// A 64-bit digest of a record's 552 bytes: what ties a dead-letter
// information line to its record, and what a pass uses to know a record
// again.
uint64_t BufFile_Digest(const void* record552);
