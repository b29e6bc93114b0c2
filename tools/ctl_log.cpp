// log: the entries of the message log, one per line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msglog/msglog.h"
#include "platform/plat.h"
#include "tools/ctl.h"

namespace {


// Reads the whole file, shared with its writers and with the rotation that
// renames it.  False when it cannot be opened.
bool ReadShared(const std::string& path, std::string* out, DWORD* err) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = GetLastError();
    return false;
  }
  out->clear();
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
  CloseHandle(h);
  return true;
}

// "DD.MM.YY" and "HH:MM:SS" as ISO 8601 local time (the log keeps two
// digits of the year: this century's).
std::string IsoTime(const std::string& date, const std::string& time) {
  if (date.size() != 8 || time.size() != 8) return date + " " + time;
  return "20" + date.substr(6, 2) + "-" + date.substr(3, 2) + "-" + date.substr(0, 2) + "T" + time;
}

void PrintEntry(const MsgEntry& e, bool json) {
  if (!json) {
    // The reason on the entry's own line, as its last field.
    printf("%s\t%s\t%s\t%s\t%s\t%s%s%s\n", e.date.c_str(), e.time.c_str(), e.classes.c_str(), e.funktion.c_str(),
           e.message.c_str(), e.errorCode.c_str(), e.extra.empty() ? "" : "\t", CtlPrintable(e.extra).c_str());
    return;
  }
  std::string list;
  for (size_t at = 0; at < e.classes.size();) {
    size_t blank = e.classes.find(' ', at);
    std::string c = e.classes.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
    if (!c.empty()) list += (list.empty() ? "" : ",") + CtlJsonString(c);
    at = blank == std::string::npos ? e.classes.size() : blank + 1;
  }
  printf("{\"time\":%s,\"classes\":[%s],\"function\":%s,\"message\":%s,\"error_code\":%s,\"extra\":%s}\n",
         CtlJsonString(IsoTime(e.date, e.time)).c_str(), list.c_str(), CtlJsonString(e.funktion).c_str(),
         CtlJsonString(e.message).c_str(), std::to_string(atol(e.errorCode.c_str())).c_str(),
         CtlJsonString(e.extra).c_str());
}

// Prints every entry whose header is complete, from `from` on; returns the
// offset to go on from.
size_t PrintEntries(const std::string& log, size_t from, bool json) {
  std::vector<MsgEntry> entries;
  size_t done = Msg_ParseEntries(log, from, &entries);
  for (const MsgEntry& e : entries) PrintEntry(e, json);
  return done;
}

// Which file a name leads to (its index), and its size.
struct FileIdentity {
  bool exists = false;
  uint64_t index = 0;
  uint64_t size = 0;
};

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    id.exists = true;
    id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  CloseHandle(h);
  return id;
}

}  // namespace

int Verb_Log(const LogOptions& o) {
  const bool custom = !o.file.empty();
  const std::string path = custom ? o.file : MSG_TRANSFER_LOG;
  const bool all = o.all;
  const bool follow = o.follow;
  const bool json = o.json;
  std::string text;
  DWORD err = 0;
  if (all) {
    std::string backup = Msg_BackupNameOf(path.c_str());
    if (ReadShared(backup, &text, &err)) PrintEntries(text, 0, json);
  }
  if (!ReadShared(path, &text, &err)) {
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    if (missing && err == ERROR_PATH_NOT_FOUND && !custom) {
      // No Msg folder: not a working directory at all.
      CtlError("log", "no message log here: the folder of %s does not exist%s", CtlAbsPath(path.c_str()).c_str(),
               CtlDirHint("log").c_str());
      return CTL_FAIL;
    }
    if (missing) {
      // A site that has logged nothing yet: nothing failed.
      fprintf(stderr, "brakmorctl log: no log yet: %s does not exist (the service writes it at its first report)\n",
              CtlAbsPath(path.c_str()).c_str());
    } else {
      CtlError("log", "cannot read %s: %s", CtlAbsPath(path.c_str()).c_str(), CtlWinError(err).c_str());
    }
    if (!follow) return missing ? CTL_OK : CTL_FAIL;
    text.clear();
  }
  size_t done = PrintEntries(text, 0, json);
  fflush(stdout);
  if (!follow) return CTL_OK;
  // Follow: read again every 200 ms; the file is never held between reads,
  // so the writer's rotation is never kept waiting.  A new file (rotation)
  // is read from its start.
  FileIdentity was = IdentityOf(path);
  for (;;) {
    Sleep(200);
    FileIdentity now = IdentityOf(path);
    if (!now.exists) continue;
    if (now.index != was.index || now.size < done) done = 0;
    was = now;
    if (now.size == done) continue;
    if (!ReadShared(path, &text, &err)) continue;
    done = PrintEntries(text, done, json);
    fflush(stdout);
  }
}
