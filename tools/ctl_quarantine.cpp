// quarantine list / retry / drop: the records the service moved to the
// dead-letter file.  Changes are made while holding the buffer file through
// the writer's own exclusive open, so that no pass quarantines meanwhile.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "service/buffile.h"
#include "service/bufwriter.h"
#include "service/deadletter.h"
#include "tools/ctl.h"

namespace {

constexpr unsigned kReadWaitMs = 3000;

std::string TextOf(const DlqEntry& e) { return std::string(e.record.text, strnlen(e.record.text, BUF_TEXT_SIZE)); }

// "yyyymmddHHMMSS" -> "yyyy-mm-dd HH:MM:SS" (or with a "T" for JSON).
std::string TimeText(const std::string& t, char sep) {
  if (t.size() != 14) return t;
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + sep + t.substr(8, 2) + ":" + t.substr(10, 2) +
         ":" + t.substr(12, 2);
}

// Reads the dead-letter file, waiting a little while the service writes it.
bool ReadEntries(const char* verb, std::vector<DlqEntry>* entries) {
  DWORD err = 0;
  for (unsigned waited = 0;; waited += 100) {
    err = Dlq_Read(entries);
    if (err != ERROR_SHARING_VIOLATION || waited >= kReadWaitMs) break;
    Sleep(100);
  }
  if (err == 0) return true;
  CtlError(verb, "cannot read %s: %s", CtlAbsPath(DLQ_FILE_NAME).c_str(), CtlWinError(err).c_str());
  return false;
}

// The numbers (1-based, as `list` shows them) a retry or drop is about.
bool Selection(const char* verb, const QuarantineChangeOptions& o, size_t count, std::set<size_t>* picked,
               int* exitCode) {
  for (size_t i = 0; o.all && i < count; ++i) picked->insert(i);
  for (const std::string& n : o.numbers) {
    char* end = nullptr;
    unsigned long v = strtoul(n.c_str(), &end, 10);
    if (n.empty() || *end != '\0' || v == 0 || v > count) {
      CtlError(verb, "no quarantined record number '%s' (there are %zu); nothing was changed", n.c_str(), count);
      *exitCode = CTL_FAIL;
      return false;
    }
    picked->insert(v - 1);
  }
  return true;
}

// retry and drop: hold the buffer file, take the picked records out of the
// dead-letter file, and (retry) put them back as pending first.
int Change(const char* verb, const QuarantineChangeOptions& o, bool putBack) {
  const unsigned waitMs = o.waitMs;
  std::string buffer = CtlAbsPath(BUF_FILE_NAME);
  HANDLE h = BufW_Open(BUF_FILE_NAME, waitMs);
  if (h == INVALID_HANDLE_VALUE) {
    CtlError(verb, "cannot open %s: %s", buffer.c_str(), CtlWinError(GetLastError()).c_str());
    return CTL_FAIL;
  }
  int rc = CTL_OK;
  std::vector<DlqEntry> entries;
  std::set<size_t> picked;
  if (!ReadEntries(verb, &entries) || !Selection(verb, o, entries.size(), &picked, &rc)) {
    CloseHandle(h);
    return rc == CTL_OK ? CTL_FAIL : rc;
  }
  // A record whose status is not pending (an append to the dead-letter file
  // cut short; its original stayed pending in the buffer file) is never
  // put back, where it would arrive twice: named, the retry is refused;
  // under --all it stays where it is.
  size_t odd = 0;
  for (size_t i : picked) {
    if (!putBack || entries[i].record.status == BUF_STATUS_PENDING) continue;
    if (!o.all) {
      CtlError(verb,
               "record %zu has status 0x%02x, not pending: an append cut short, whose record stayed in the buffer "
               "file; drop it with 'quarantine drop %zu'. Nothing was changed",
               i + 1, static_cast<unsigned char>(entries[i].record.status), i + 1);
      CloseHandle(h);
      return CTL_FAIL;
    }
    ++odd;
  }
  std::vector<BufRecord> back;
  std::vector<DlqEntry> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool take = picked.count(i) != 0 && (!putBack || entries[i].record.status == BUF_STATUS_PENDING);
    if (take) back.push_back(entries[i].record);
    else kept.push_back(entries[i]);
  }
  if (odd > 0) fprintf(stderr, "kept %zu record%s whose status is not pending (see 'quarantine list')\n", odd, odd == 1 ? "" : "s");
  // Durable in the buffer file before it leaves the dead-letter file: a
  // crash in between leaves the record in both, never in neither.
  DWORD err = putBack && !back.empty() ? Buf_AppendRecords(h, back.data(), back.size()) : 0;
  if (err != 0) {
    CtlError(verb, "cannot append to %s: %s; nothing was taken out of %s", buffer.c_str(), CtlWinError(err).c_str(),
             CtlAbsPath(DLQ_FILE_NAME).c_str());
    CloseHandle(h);
    return CTL_FAIL;
  }
  err = back.empty() ? 0 : Dlq_Rewrite(kept);
  CloseHandle(h);
  if (err != 0) {
    CtlError(verb, "cannot rewrite %s: %s%s", CtlAbsPath(DLQ_FILE_NAME).c_str(), CtlWinError(err).c_str(),
             putBack ? "; the records are pending again and also still quarantined" : "; nothing was dropped");
    return CTL_FAIL;
  }
  printf("%s %zu record%s%s; %zu left in %s\n", putBack ? "put back" : "dropped", back.size(),
         back.size() == 1 ? "" : "s", putBack ? (" as pending into " + buffer).c_str() : "", kept.size(),
         CtlAbsPath(DLQ_FILE_NAME).c_str());
  return CTL_OK;
}

}  // namespace

int Verb_QuarantineList(const JsonOptions& o) {
  const bool json = o.json;
  std::vector<DlqEntry> entries;
  if (!ReadEntries("quarantine list", &entries)) return CTL_FAIL;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DlqEntry& e = entries[i];
    if (json) {
      printf("{\"n\":%zu,\"position\":", i + 1);
      if (e.hasInfo) printf("%" PRIu64, e.position);
      else printf("null");
      printf(",\"quarantined_at\":%s,\"sqlcode\":", e.hasInfo ? ("\"" + TimeText(e.time, 'T') + "\"").c_str() : "null");
      if (e.hasInfo) printf("%" PRId32, e.code);
      else printf("null");
      printf(",\"message\":%s,\"status\":%u,\"text\":%s}\n", e.hasInfo ? CtlJsonString(e.message).c_str() : "null",
             static_cast<unsigned char>(e.record.status), CtlJsonString(TextOf(e)).c_str());
    } else if (e.hasInfo) {
      printf("%zu\t%" PRIu64 "\t%s\t%" PRId32 "\t%s\t%s\n", i + 1, e.position, TimeText(e.time, ' ').c_str(), e.code,
             e.message.c_str(), CtlPrintable(TextOf(e)).c_str());
    } else if (e.record.status != BUF_STATUS_PENDING) {
      printf("%zu\t?\t?\t?\t(status 0x%02x, not pending: an append cut short)\t%s\n", i + 1,
             static_cast<unsigned char>(e.record.status), CtlPrintable(TextOf(e)).c_str());
    } else {
      printf("%zu\t?\t?\t?\t(no information kept)\t%s\n", i + 1, CtlPrintable(TextOf(e)).c_str());
    }
  }
  if (!json && entries.empty()) fprintf(stderr, "no quarantined records in %s\n", CtlAbsPath(DLQ_FILE_NAME).c_str());
  return CTL_OK;
}

int Verb_QuarantineRetry(const QuarantineChangeOptions& o) { return Change("quarantine retry", o, true); }
int Verb_QuarantineDrop(const QuarantineChangeOptions& o) { return Change("quarantine drop", o, false); }
