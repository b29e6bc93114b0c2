#include "buffile/buffile.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t kBatch = 256;  // records per pair of synced writes

DWORD WriteAll(HANDLE h, const void* data, DWORD len) {
  DWORD written = 0;
  if (!WriteFile(h, data, len, &written, nullptr)) return GetLastError();
  return written == len ? 0 : ERROR_WRITE_FAULT;
}

// The position after a SetFilePointer with a high part: its low part may be
// INVALID_SET_FILE_POINTER on success, so the error code decides.
bool Moved(DWORD low) { return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS; }

bool Position(HANDLE file, uint64_t* position) {
  LONG high = 0;
  DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
  if (!Moved(low)) return false;
  *position = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
  return true;
}

}  // namespace

HANDLE BufFile_OpenExclusive(const char* path, DWORD disposition, bool writeThrough) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, disposition,
                     (writeThrough ? FILE_FLAG_WRITE_THROUGH : 0) | FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD BufFile_DeleteOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO info{TRUE};  // its one member, DeleteFile (a macro's name on Windows)
  return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) ? 0 : GetLastError();
}

bool BufFile_SeekTo(HANDLE file, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  LONG high = static_cast<LONG>(static_cast<uint32_t>(position >> 32));
  SetLastError(ERROR_SUCCESS);
  return Moved(SetFilePointer(file, static_cast<LONG>(static_cast<uint32_t>(position)), &high, FILE_BEGIN));
}

bool BufFile_SizeOf(HANDLE file, uint64_t* size) {
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
  *size = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

DWORD BufFile_AppendRecords(HANDLE file, const BufRecord* records, size_t count) {
  uint64_t size = 0;
  if (!BufFile_SizeOf(file, &size)) return GetLastError();
  LONG high = 0;
  SetLastError(ERROR_SUCCESS);
  if (!Moved(SetFilePointer(file, 0, &high, FILE_END))) return GetLastError();
  DWORD err = 0;
  if (size % BUF_RECORD_SIZE != 0) {
    std::vector<char> zeros(BUF_RECORD_SIZE - size % BUF_RECORD_SIZE, '\0');
    err = WriteAll(file, zeros.data(), static_cast<DWORD>(zeros.size()));
  }
  std::vector<BufRecord> batch;
  batch.reserve(count < kBatch ? count : kBatch);
  for (size_t done = 0; err == 0 && done < count;) {
    size_t n = count - done < kBatch ? count - done : kBatch;
    batch.assign(records + done, records + done + n);
    for (BufRecord& r : batch) r.status = '\0';
    uint64_t start = 0;
    if (!Position(file, &start)) return GetLastError();
    DWORD bytes = static_cast<DWORD>(n * BUF_RECORD_SIZE);
    err = WriteAll(file, batch.data(), bytes);
    if (err != 0) break;
    for (size_t i = 0; i < n; ++i) batch[i].status = records[done + i].status;
    if (!BufFile_SeekTo(file, start)) return GetLastError();
    err = WriteAll(file, batch.data(), bytes);
    done += n;
  }
  return err;
}

bool BufFile_MakePending(const char* text, uint32_t len, BufRecord* record) {
  if (len > BUF_TEXT_SIZE || memchr(text, '\0', len) != nullptr) return false;
  memset(record, 0, sizeof *record);
  record->status = BUF_STATUS_PENDING;
  memcpy(record->text, text, len);
  return true;
}

uint64_t BufFile_Digest(const void* record552) {
  // FNV-1a: cheap, and enough to tell records apart that a writer made.
  const unsigned char* p = static_cast<const unsigned char*>(record552);
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < BUF_RECORD_SIZE; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}
