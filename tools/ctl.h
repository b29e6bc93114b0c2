// brakmorctl: shared pieces of the verbs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plat.h"

// Exit codes of every verb.
constexpr int CTL_OK = 0;
constexpr int CTL_FAIL = 1;         // the verb could not do its work (message on stderr)
constexpr int CTL_USAGE = 2;        // bad command line
constexpr int CTL_NOT_RUNNING = 3;  // status / stop: no service runs

// Parses a whole number of seconds (or a decimal like 0.5) into milliseconds.
bool ParseSeconds(const std::string& text, unsigned* ms);

// A bad command line, in one line with a hint where the help is.
void CtlUsageError(const char* verb, const std::string& what);

// Prints "brakmorctl VERB: MESSAGE" to stderr.
void CtlError(const char* verb, const char* fmt, ...) PLAT_PRINTF_FORMAT(2, 3);

// A system path as the operator needs it: absolute and native.
std::string CtlAbsPath(const char* systemPath);
// "sharing violation: another process holds the file (Windows error 32)".
std::string CtlWinError(unsigned long code);
// Plain output: a tab, line break or backslash inside a value is written as
// \t, \n, \r or \\ so that each row stays one line.
std::string CtlPrintable(const std::string& s);
// A JSON string; bytes above 127 are the code points of the same value
// (an ISO 8859-1 reading: the records are bytes of no known encoding).
std::string CtlJsonString(const std::string& s);

// The service's named objects: does it run (its mutex lives; when that
// cannot be told, *why says why), an event's state ("signalled", "not
// signalled", "absent"), and whether the namespace can be used (said on
// stderr when not).
enum class CtlRuns { Yes, No, CannotTell };
CtlRuns CtlServiceRuns(std::string* why = nullptr);
const char* CtlEventState(const char* name);
bool CtlNamespaceUsable(const char* verb);
// What to do when a verb finds no site where it runs: "; the service runs in
// W: brakmorctl --dir W VERB" when a running service says where it works,
// else "; run it in the service's working directory, or give --dir DIR".
std::string CtlDirHint(const char* verb);

// Warns on stderr when users other than the owner may read the settings file.
void WarnIfReadableByOthers(const char* path);

// Each verb's options, as the command line (brakmorctl.cpp) has parsed and
// checked them: values are in range and well formed when a verb gets them.
struct StatusOptions { bool json = false; };
struct CheckOptions {
  int64_t maxPending = 1000;  // WARNING above it, unless a -w range is given
  int64_t maxAgeSeconds = 300;
  int64_t maxDisconnectedSeconds = 300;
  std::string warning, critical;  // ranges for the pending count (-w, -c)
  unsigned timeoutSeconds = 0;    // -t: UNKNOWN if no answer by then; 0: none
  int verbose = 0;                // -v: lines of detail after the first
};

// A threshold range in the monitoring-plugin syntax, [@][start:][end]:
// "10" alerts outside 0..10, "10:" below 10, "~:10" above 10, "10:20"
// outside 10..20, "@10:20" inside it.
struct CtlRange {
  bool set = false;
  bool inside = false;
  bool loInf = false, hiInf = false;
  double lo = 0, hi = 0;
  bool Alerts(double v) const {
    bool outside = (!loInf && v < lo) || (!hiInf && v > hi);
    return set && (inside ? !outside : outside);
  }
};
// False when `text` is not such a range.
bool CtlParseRange(const std::string& text, CtlRange* range);
struct MetricsOptions {
  std::string textfile;  // a directory; empty: standard output
  std::string site;      // the site label; empty: the site's own folder name
  unsigned everyMs = 0;  // with textfile: write again at this interval until stopped
};
struct TimeoutOptions { unsigned timeoutMs = 30000; };
struct PutOptions {
  std::string file;
  unsigned waitMs = 60000;
  bool quiet = false;
  std::vector<std::string> texts;  // empty: one record per line of standard input
};
struct LogOptions {
  std::string file;  // empty: the service's own log
  bool all = false;
  bool follow = false;
  bool json = false;
};
struct RowsOptions {
  bool rvs = false;
  std::string before;  // empty: no bound; else 14 digits (rvs only)
  bool json = false;
};
struct JsonOptions { bool json = false; };
struct DeleteOptions {
  bool rvs = false;
  std::string mdt;  // 14 digits
  int32_t lfn = 0;
};
struct QuarantineChangeOptions {
  bool all = false;
  std::vector<std::string> numbers;  // as 'quarantine list' shows them; checked against the file
  unsigned waitMs = 60000;
};
struct CipherOptions {
  bool letters = false;
  std::string text;
};
struct LoginOptions {
  bool showPassword = false;
  std::string file;  // empty: the service's settings file
};
struct SettingsWriteOptions {
  std::string user;
  std::string service;
  std::string password;      // given with --password (warned about)
  bool passwordGiven = false;
  std::string passwordFile;  // "-": standard input
  std::string file;          // empty: the service's settings file
  bool force = false;
};

struct ServiceInstallOptions {
  std::string name = "Brakmor";
  std::string program;  // empty: brakmor.exe beside brakmorctl
  std::string user;     // empty: LocalSystem
  std::string password;
};
struct ServiceRemoveOptions {
  std::string name = "Brakmor";
  unsigned timeoutMs = 30000;
};

int Verb_ServiceInstall(const ServiceInstallOptions& o);
int Verb_ServiceRemove(const ServiceRemoveOptions& o);
int Verb_Status(const StatusOptions& o);
int Verb_Check(const CheckOptions& o);
int Verb_Metrics(const MetricsOptions& o);
int Verb_Stop(const TimeoutOptions& o);
int Verb_WaitStart(const TimeoutOptions& o);
int Verb_Put(const PutOptions& o);
int Verb_Encrypt(const CipherOptions& o);
int Verb_Decrypt(const CipherOptions& o);
int Verb_Login(const LoginOptions& o);
int Verb_SettingsWrite(const SettingsWriteOptions& o);
int Verb_Log(const LogOptions& o);
int Verb_DbInit();
int Verb_Rows(const RowsOptions& o);
int Verb_Count(const JsonOptions& o);
int Verb_Delete(const DeleteOptions& o);
int Verb_QuarantineList(const JsonOptions& o);
int Verb_QuarantineRetry(const QuarantineChangeOptions& o);
int Verb_QuarantineDrop(const QuarantineChangeOptions& o);
