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

#include "buffile/buffile.h"
#include "buffile/bufwriter.h"
#include "buffile/deadletter.h"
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

// How many records one hold of the buffer file takes out of the dead-letter
// file; between holds a waiting writer gets the file, as between passes.
// The dead-letter file is read and rewritten once per hold, so this also
// keeps a hold to about a second for the largest files.
constexpr size_t kRecordsPerHold = 20000;
constexpr DWORD kStandBackMs = 150;

// retry and drop: hold the buffer file, take the picked records out of the
// dead-letter file, and (retry) put them back as pending first; a long
// selection in several holds.
int Change(const char* verb, const QuarantineChangeOptions& o, bool putBack) {
  const unsigned waitMs = o.waitMs;
  std::string buffer = CtlAbsPath(BUF_FILE_NAME);
  std::string dlq = CtlAbsPath(DLQ_FILE_NAME);
  std::vector<size_t> todo;  // picked numbers still in the file, ascending
  bool first = true;
  size_t done = 0;
  size_t left = 0;
  size_t odd = 0;
  do {
    HANDLE h = BufWriter_Open(BUF_FILE_NAME, waitMs);
    if (h == INVALID_HANDLE_VALUE) {
      CtlError(verb, "cannot open %s: %s%s", buffer.c_str(), CtlWinError(GetLastError()).c_str(),
               done > 0 ? ("; " + std::to_string(done) + " records were already taken out").c_str() : "");
      return CTL_FAIL;
    }
    int rc = CTL_OK;
    std::vector<DlqEntry> entries;
    if (!ReadEntries(verb, &entries)) {
      CloseHandle(h);
      return CTL_FAIL;
    }
    if (first) {
      std::set<size_t> picked;
      if (!Selection(verb, o, entries.size(), &picked, &rc)) {
        CloseHandle(h);
        return rc == CTL_OK ? CTL_FAIL : rc;
      }
      // A record whose status is not pending (an append to the dead-letter
      // file cut short; its original stayed pending in the buffer file) is
      // never put back, where it would arrive twice: named, the retry is
      // refused; under --all it stays where it is.
      for (size_t i : picked) {
        if (putBack && entries[i].record.status != BUF_STATUS_PENDING) {
          if (!o.all) {
            CtlError(verb,
                     "record %zu has status 0x%02x, not pending: an append cut short, whose record stayed in the "
                     "buffer file; drop it with 'quarantine drop %zu'. Nothing was changed",
                     i + 1, static_cast<unsigned char>(entries[i].record.status), i + 1);
            CloseHandle(h);
            return CTL_FAIL;
          }
          ++odd;
          continue;
        }
        todo.push_back(i);
      }
      first = false;
    }
    // This hold's share: the lowest numbers.  Those after them move down by
    // as many once these are out; entries the service adds meanwhile go to
    // the end and move nothing.
    size_t take = todo.size() < kRecordsPerHold ? todo.size() : kRecordsPerHold;
    std::vector<BufRecord> back;
    std::vector<DlqEntry> kept;
    size_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (next < take && todo[next] == i) {
        back.push_back(entries[i].record);
        ++next;
      } else {
        kept.push_back(entries[i]);
      }
    }
    // Durable in the buffer file before it leaves the dead-letter file: a
    // crash in between leaves the record in both, never in neither.
    DWORD err = putBack && !back.empty() ? BufFile_AppendRecords(h, back.data(), back.size()) : 0;
    if (err != 0) {
      CtlError(verb, "cannot append to %s: %s; these %zu were not taken out of %s%s", buffer.c_str(),
               CtlWinError(err).c_str(), back.size(), dlq.c_str(),
               done > 0 ? (" (" + std::to_string(done) + " before them were)").c_str() : "");
      CloseHandle(h);
      return CTL_FAIL;
    }
    err = back.empty() ? 0 : Dlq_Rewrite(kept);
    CloseHandle(h);
    if (err != 0) {
      CtlError(verb, "cannot rewrite %s: %s%s", dlq.c_str(), CtlWinError(err).c_str(),
               putBack ? "; the last records put back are pending again and also still quarantined"
                       : "; the last records were not dropped");
      return CTL_FAIL;
    }
    done += back.size();
    left = kept.size();
    todo.erase(todo.begin(), todo.begin() + static_cast<long>(take));
    for (size_t& i : todo) i -= take;
    if (!todo.empty()) Sleep(kStandBackMs);
  } while (!todo.empty());
  if (odd > 0) fprintf(stderr, "kept %zu record%s whose status is not pending (see 'quarantine list')\n", odd, odd == 1 ? "" : "s");
  printf("%s %zu record%s%s; %zu left in %s\n", putBack ? "put back" : "dropped", done, done == 1 ? "" : "s",
         putBack ? (" as pending into " + buffer).c_str() : "", left, dlq.c_str());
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
