#include "buffile/deadletter.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

const char kTempSuffix[] = ".NEW";

// An information line: digest, position, time, code, message; tabs between,
// CR LF at the end.  The message has no tab, CR or LF (they become blanks).
std::string InfoLine(uint64_t digest, uint64_t position, const std::string& time, int32_t code,
                     const std::string& message) {
  char head[96];
  snprintf(head, sizeof head, "%016" PRIx64 "\t%" PRIu64 "\t%s\t%" PRId32 "\t", digest, position, time.c_str(), code);
  std::string line = head;
  for (char c : message) line += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
  return line + "\r\n";
}

bool ParseInfoLine(const std::string& line, uint64_t* digest, DlqEntry* e) {
  std::vector<std::string> f;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) return false;
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  f.push_back(line.substr(start));
  char* end = nullptr;
  *digest = strtoull(f[0].c_str(), &end, 16);
  if (f[0].size() != 16 || *end != '\0') return false;
  e->position = strtoull(f[1].c_str(), &end, 10);
  if (f[1].empty() || *end != '\0') return false;
  e->time = f[2];
  e->code = static_cast<int32_t>(strtol(f[3].c_str(), &end, 10));
  e->message = f[4];
  return true;
}

HANDLE OpenAppend(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                     FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD WriteAll(HANDLE h, const void* data, size_t len) {
  DWORD written = 0;
  if (!WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr)) return GetLastError();
  return written == len ? 0 : ERROR_WRITE_FAULT;
}

// Reads a whole file opened for reading, sharing reading and its
// replacement (the reader keeps what it opened).  A missing file is empty.
DWORD ReadWhole(const char* path, std::string* out) {
  out->clear();
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;
  }
  char chunk[65536];
  DWORD err = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
      err = GetLastError();
      break;
    }
    if (got == 0) break;
    out->append(chunk, got);
  }
  CloseHandle(h);
  return err;
}

// Writes `bytes` to path + ".NEW" and renames that over `path`.
DWORD Replace(const char* path, const std::string& bytes) {
  std::string temp = std::string(path) + kTempSuffix;
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = bytes.empty() ? 0 : WriteAll(h, bytes.data(), bytes.size());
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err == 0 && !MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
  }
  if (err != 0) DeleteFileA(temp.c_str());
  return err;
}

void LocalTimeText(char* out, size_t cap) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  snprintf(out, cap, "%04u%02u%02u%02u%02u%02u", now.wYear % 10000u, now.wMonth % 100u, now.wDay % 100u,
           now.wHour % 100u, now.wMinute % 100u, now.wSecond % 100u);
}

}  // namespace

DWORD Dlq_Append(const BufRecord* record, uint64_t position, int32_t code, const char* message) {
  HANDLE h = OpenAppend(DLQ_FILE_NAME);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = BufFile_AppendRecords(h, record, 1);
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) return err;
  // The record is safe; its information line is a help to the operator.
  char time[16];
  LocalTimeText(time, sizeof time);
  std::string line = InfoLine(BufFile_Digest(record), position, time, code, message == nullptr ? "" : message);
  h = OpenAppend(DLQ_INFO_FILE_NAME);
  if (h != INVALID_HANDLE_VALUE) {
    LONG high = 0;
    SetLastError(ERROR_SUCCESS);
    DWORD low = SetFilePointer(h, 0, &high, FILE_END);
    if (low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS) WriteAll(h, line.data(), line.size());
    CloseHandle(h);
  }
  return 0;
}

DWORD Dlq_Read(std::vector<DlqEntry>* entries) {
  entries->clear();
  std::string records;
  DWORD err = ReadWhole(DLQ_FILE_NAME, &records);
  if (err != 0) return err;
  std::string info;
  ReadWhole(DLQ_INFO_FILE_NAME, &info);  // without it the records are still listed

  // Each information line goes to the first record, in file order, with its
  // digest that has no line yet: a queue of lines per digest keeps that
  // linear however many entries there are.
  std::vector<DlqEntry> infos;
  std::unordered_map<uint64_t, std::deque<size_t>> byDigest;
  for (size_t start = 0; start < info.size();) {
    size_t end = info.find('\n', start);
    if (end == std::string::npos) end = info.size();
    std::string text = info.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    uint64_t digest = 0;
    DlqEntry e;
    if (ParseInfoLine(text, &digest, &e)) {
      byDigest[digest].push_back(infos.size());
      infos.push_back(std::move(e));
    }
    start = end + 1;
  }
  for (size_t at = 0; at < records.size(); at += BUF_RECORD_SIZE) {
    DlqEntry e;
    memset(&e.record, 0, sizeof e.record);
    size_t n = records.size() - at < BUF_RECORD_SIZE ? records.size() - at : BUF_RECORD_SIZE;
    memcpy(&e.record, records.data() + at, n);
    // A record whose status is not "$" (an append cut short) is kept and
    // listed all the same: nothing here is dropped unless an operator says so.
    auto found = byDigest.find(BufFile_Digest(&e.record));
    if (found != byDigest.end() && !found->second.empty()) {
      const DlqEntry& l = infos[found->second.front()];
      found->second.pop_front();
      e.hasInfo = true;
      e.position = l.position;
      e.time = l.time;
      e.code = l.code;
      e.message = l.message;
    }
    entries->push_back(std::move(e));
  }
  return 0;
}

DWORD Dlq_Rewrite(const std::vector<DlqEntry>& entries) {
  std::string records;
  std::string info;
  for (const DlqEntry& e : entries) {
    records.append(reinterpret_cast<const char*>(&e.record), BUF_RECORD_SIZE);
    if (e.hasInfo) info += InfoLine(BufFile_Digest(&e.record), e.position, e.time, e.code, e.message);
  }
  // The records first: an information line without its record is passed
  // over, a record without its line is still listed.
  DWORD err = Replace(DLQ_FILE_NAME, records);
  if (err == 0) err = Replace(DLQ_INFO_FILE_NAME, info);
  return err;
}
