// status, check, metrics: what the running service publishes about itself
// (its state file in the namespace directory, service/sta_state.h) and
// whether it runs (its mutex), read without disturbing it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

#include "platform/plat.h"
#include "buffile/buffile.h"
#include "service/svc_names.h"
#include "service/sta_state.h"
#include "tools/ctl.h"

namespace {

// No update for three poll delays while the mutex lives: not responding.
constexpr int64_t kStaleSeconds = 3;

struct Seen {
  bool running = false;     // the mutex lives
  bool cannotTell = false;  // whether it lives could not be told (why: `why`)
  std::string why;
  bool hasState = false;    // a state file was read
  bool responding = false;  // running and the state is fresh
  int64_t now = 0;
  std::map<std::string, std::string> kv;

  std::string Str(const char* key) const {
    auto it = kv.find(key);
    return it == kv.end() ? "" : it->second;
  }
  int64_t Int(const char* key) const { return strtoll(Str(key).c_str(), nullptr, 10); }
};

Seen Look() {
  Seen s;
  s.now = Sta_Now();
  CtlRuns runs = CtlServiceRuns(&s.why);
  s.running = runs == CtlRuns::Yes;
  s.cannotTell = runs == CtlRuns::CannotTell;
  char dir[512];
  char why[512];
  if (Plat_NamespaceDir(dir, sizeof dir, why, sizeof why)) {
    // The namespace may be shared with a group: Sta_Read refuses what a
    // member could plant there, and says why here.
    DWORD err = Sta_Read(dir, &s.kv);
    if (err != 0 && err != ERROR_FILE_NOT_FOUND && s.running) {
      fprintf(stderr, "brakmorctl: the state file %s/%s is refused: %s\n", dir, STA_FILE_NAME,
              err == ERROR_INVALID_NAME ? "not a regular file"
              : err == ERROR_ACCESS_DENIED ? "owned by another user"
              : CtlWinError(err).c_str());
    }
    s.hasState = !s.kv.empty();
  }
  // A state left by an earlier run tells nothing about a new one.
  if (!s.running) s.hasState = false;
  s.responding = s.running && s.hasState && s.now - s.Int("updated") <= kStaleSeconds;
  return s;
}

// Seconds since 1970 in UTC as ISO 8601, by the civil calendar's arithmetic
// (no C library time zone state, the same on every system).
std::string Iso(int64_t t) {
  if (t <= 0) return "";
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  days += 719468;  // from 0000-03-01
  int64_t era = days / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char out[120];  // room for any int64 fields, though a real time needs 21
  snprintf(out, sizeof out, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 "Z", year,
           month, day, secs / 3600, secs / 60 % 60, secs % 60);
  return out;
}

std::string JsonTime(int64_t t) { return t <= 0 ? "null" : "\"" + Iso(t) + "\""; }

std::string Span(int64_t seconds) {
  char out[64];
  if (seconds < 120) snprintf(out, sizeof out, "%" PRId64 " s", seconds);
  else if (seconds < 7200) snprintf(out, sizeof out, "%" PRId64 " min", seconds / 60);
  else if (seconds < 172800) snprintf(out, sizeof out, "%" PRId64 " h %" PRId64 " min", seconds / 3600, seconds / 60 % 60);
  else snprintf(out, sizeof out, "%" PRId64 " days", seconds / 86400);
  return out;
}

}  // namespace

std::string CtlDirHint(const char* verb) {
  Seen s = Look();
  std::string there = s.hasState ? s.Str("working_directory") : "";
  if (!there.empty() && there != CtlAbsPath(".")) {
    return "; the service runs in " + there + ": brakmorctl --dir " + there + " " + verb;
  }
  return "; run it in the service's working directory, or give --dir DIR";
}

int Verb_Status(const StatusOptions& o) {
  const bool json = o.json;
  if (!CtlNamespaceUsable("status")) return CTL_FAIL;
  Seen s = Look();
  const char* start = CtlEventState(Svc_Name(SVC_START_EVENT_NAME));
  const char* stop = CtlEventState(Svc_Name(SVC_STOP_EVENT_NAME));
  char dir[512];
  char why[512];
  Plat_NamespaceDir(dir, sizeof dir, why, sizeof why);
  bool connected = s.Int("connected") != 0;
  if (json) {
    printf("{\"running\":%s,\"responding\":%s", s.cannotTell ? "null" : s.running ? "true" : "false",
           s.responding ? "true" : "false");
    if (s.cannotTell) printf(",\"cannot_tell\":%s", CtlJsonString(s.why).c_str());
    if (s.hasState) {
      printf(",\"pid\":%" PRId64 ",\"start_time\":%s,\"version\":%s,\"working_directory\":%s,\"buffer_file\":%s,"
             "\"backend\":%s,\"target\":%s,\"connected\":%s,\"since\":%s,\"last_error\":%s,\"last_error_time\":%s,"
             "\"last_pass\":%s,\"last_transfer\":%s,\"pending\":%s,\"buffer_error\":%s,\"transferred\":%" PRId64
             ",\"refused\":%" PRId64 ",\"quarantined\":%" PRId64 ",\"passes\":%" PRId64
             ",\"site_id\":%s,\"delivery\":%s,\"waiting\":%" PRId64 ",\"session\":%s,\"replication\":%s,"
             "\"updated\":%s",
             s.Int("pid"), JsonTime(s.Int("start_time")).c_str(), CtlJsonString(s.Str("version")).c_str(),
             CtlJsonString(s.Str("working_directory")).c_str(), CtlJsonString(s.Str("buffer_file")).c_str(),
             CtlJsonString(s.Str("backend")).c_str(), CtlJsonString(s.Str("target")).c_str(),
             connected ? "true" : "false", JsonTime(s.Int("since")).c_str(),
             s.Str("last_error").empty() ? "null" : CtlJsonString(s.Str("last_error")).c_str(),
             JsonTime(s.Int("last_error_time")).c_str(), JsonTime(s.Int("last_pass")).c_str(),
             JsonTime(s.Int("last_transfer")).c_str(),
             s.Int("pending") < 0 ? "null" : std::to_string(s.Int("pending")).c_str(),
             s.Str("buffer_error").empty() ? "null" : CtlJsonString(s.Str("buffer_error")).c_str(), s.Int("transferred"), s.Int("refused"), s.Int("quarantined"), s.Int("passes"),
             s.Str("site_id").empty() ? "null" : CtlJsonString(s.Str("site_id")).c_str(),
             s.Str("delivery").empty() ? "null" : CtlJsonString(s.Str("delivery")).c_str(), s.Int("waiting"),
             s.Str("session").empty() ? "null" : CtlJsonString(s.Str("session")).c_str(),
             s.Str("replication").empty() ? "null" : CtlJsonString(s.Str("replication")).c_str(),
             JsonTime(s.Int("updated")).c_str());
    }
    printf(",\"start_event\":\"%s\",\"stop_event\":\"%s\",\"namespace\":%s}\n", start, stop,
           CtlJsonString(dir).c_str());
    return s.cannotTell ? CTL_FAIL : s.running ? CTL_OK : CTL_NOT_RUNNING;
  }
  if (s.cannotTell) {
    printf("service:           cannot tell whether it runs: %s\n", s.why.c_str());
  } else if (!s.running) {
#ifdef _WIN32
    printf("service:           not running%s\n",
           Svc_ServiceName()[0] == '\0' ? " as a console program (a Windows service? give --service-name NAME)" : "");
#else
    printf("service:           not running\n");
#endif
  } else if (!s.hasState) {
    // Right after its start that is all there is; later it means that the
    // service publishes elsewhere: say where to look.
    printf("service:           running (it has published no state in %s yet; if it has run for more than a few\n"
           "                   seconds, its state is elsewhere: give this tool the service's BRAKMOR_NAMESPACE_DIR%s)\n",
           dir,
#ifdef _WIN32
           Svc_ServiceName()[0] == '\0' ? ", or --service-name NAME for a Windows service" : ""
#else
           ""
#endif
    );
  } else if (!s.responding) {
    printf("service:           running but not responding: no update for %s (pid %" PRId64 ")\n",
           Span(s.now - s.Int("updated")).c_str(), s.Int("pid"));
  } else {
    printf("service:           running for %s (pid %" PRId64 ", version %s)\n",
           Span(s.now - s.Int("start_time")).c_str(), s.Int("pid"), s.Str("version").c_str());
  }
  if (s.hasState) {
    if (s.Int("waiting") > 0) {
      printf("database:          waiting for the database (%s): %s\n", Span(s.Int("waiting")).c_str(),
             s.Str("target").c_str());
    } else {
      printf("database:          %s %s since %s (%s)\n", connected ? "connected to" : "not connected to",
             s.Str("target").c_str(), Iso(s.Int("since")).c_str(), Span(s.now - s.Int("since")).c_str());
    }
    if (!s.Str("session").empty()) printf("session:           %s\n", s.Str("session").c_str());
    if (!s.Str("replication").empty()) printf("replication:       %s\n", s.Str("replication").c_str());
    int64_t pending = s.Int("pending");
    if (!s.Str("buffer_error").empty()) printf("buffer file:       %s\n", s.Str("buffer_error").c_str());
    if (pending < 0) printf("pending:           not known\n");
    else printf("pending:           %" PRId64 " record%s\n", pending, pending == 1 ? "" : "s");
    printf("transferred:       %" PRId64 " since start (refused %" PRId64 " times, %" PRId64 " quarantined)\n",
           s.Int("transferred"), s.Int("refused"), s.Int("quarantined"));
    if (s.Int("last_pass") > 0) {
      printf("last pass:         %s (%s ago)\n", Iso(s.Int("last_pass")).c_str(),
             Span(s.now - s.Int("last_pass")).c_str());
    }
    if (!s.Str("last_error").empty()) {
      printf("last error:        %s (%s)\n", s.Str("last_error").c_str(), Iso(s.Int("last_error_time")).c_str());
    }
    if (!s.Str("delivery").empty()) {
      printf("delivery:          %s%s%s%s\n", s.Str("delivery").c_str(),
             s.Str("site_id").empty() ? "" : " (site ", s.Str("site_id").c_str(), s.Str("site_id").empty() ? "" : ")");
    }
    printf("working directory: %s\n", s.Str("working_directory").c_str());
    printf("buffer file:       %s\n", s.Str("buffer_file").c_str());
  }
  printf("%-18s %s\n", (std::string(SVC_START_EVENT_NAME) + ":").c_str(), start);
  printf("%-18s %s\n", (std::string(SVC_STOP_EVENT_NAME) + ":").c_str(), stop);
  printf("namespace:         %s\n", dir);
  return s.cannotTell ? CTL_FAIL : s.running ? CTL_OK : CTL_NOT_RUNNING;
}

bool CtlParseRange(const std::string& text, CtlRange* range) {
  CtlRange r;
  std::string t = text;
  if (!t.empty() && t[0] == '@') {
    r.inside = true;
    t.erase(0, 1);
  }
  auto number = [](const std::string& n, double* v) {
    if (n.empty()) return false;
    char* end = nullptr;
    *v = strtod(n.c_str(), &end);
    return *end == '\0';
  };
  size_t colon = t.find(':');
  if (colon == std::string::npos) {
    if (!number(t, &r.hi)) return false;
  } else {
    std::string lo = t.substr(0, colon);
    std::string hi = t.substr(colon + 1);
    if (lo == "~") r.loInf = true;
    else if (!lo.empty() && !number(lo, &r.lo)) return false;
    if (hi.empty()) r.hiInf = true;
    else if (!number(hi, &r.hi)) return false;
    if (!r.loInf && !r.hiInf && r.lo > r.hi) return false;
  }
  r.set = true;
  *range = r;
  return true;
}

namespace {

// Records set aside in the dead-letter file beside the service's buffer
// file (whole records, the last perhaps short); 0 when
// there is none or it cannot be read.
int64_t SetAside(const std::string& bufferFile) {
  size_t dot = bufferFile.rfind(".BUF");
  if (dot == std::string::npos) return 0;
  std::string path = bufferFile.substr(0, dot) + ".ERR";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  uint64_t size = 0;
  bool known = BufFile_SizeOf(h, &size);
  CloseHandle(h);
  return known ? static_cast<int64_t>((size + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE) : 0;
}

// Gives the answer UNKNOWN if the check has not answered within `seconds`:
// monitoring must never wait on a check without a bound.
void AnswerUnknownAfter(unsigned seconds) {
  if (seconds == 0) return;
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    printf("BRAKMOR UNKNOWN - no answer within %u s\n", seconds);
    fflush(stdout);
    std::_Exit(3);
  }).detach();
}

}  // namespace

int Verb_Check(const CheckOptions& o) {
  // The monitoring plugin conventions: one line, exit 0 OK, 1 WARNING,
  // 2 CRITICAL, 3 UNKNOWN (a bad command line too: see brakmorctl.cpp);
  // with -v, lines of detail after it.
  AnswerUnknownAfter(o.timeoutSeconds);
  char dir[512];
  char why[512];
  if (!Plat_NamespaceDir(dir, sizeof dir, why, sizeof why)) {
    printf("BRAKMOR UNKNOWN - namespace refused: %s\n", why);
    return 3;
  }
  Seen s = Look();
  if (s.cannotTell) {
    printf("BRAKMOR UNKNOWN - cannot tell whether the service runs: %s\n", s.why.c_str());
    return 3;
  }
  if (!s.running) {
    printf("BRAKMOR CRITICAL - not running\n");
    return 2;
  }
  if (!s.hasState) {
    printf("BRAKMOR UNKNOWN - running, but it has published no state yet\n");
    return 3;
  }
  CtlRange warn, crit;
  std::string warnText = o.warning.empty() ? std::to_string(o.maxPending) : o.warning;
  CtlParseRange(warnText, &warn);
  if (!o.critical.empty()) CtlParseRange(o.critical, &crit);
  int64_t pending = s.Int("pending");
  bool connected = s.Int("connected") != 0;
  int64_t down = connected ? 0 : s.now - s.Int("since");
  // Age: since a record last moved on (committed or quarantined), or since
  // the start when none has yet.
  int64_t lastMoved = s.Int("last_transfer") > 0 ? s.Int("last_transfer") : s.Int("start_time");
  int64_t setAside = SetAside(s.Str("buffer_file"));
  char perf[600];
  snprintf(perf, sizeof perf,
           "pending=%" PRId64 ";%s;%s;0; age=%" PRId64 "s;;;0; disconnected=%" PRId64 "s;;%" PRId64
           ";0; refused=%" PRId64 "c;;;0; quarantined=%" PRId64 "c;;;0; set_aside=%" PRId64 ";0;;0; transferred=%" PRId64
           "c;;;0; passes=%" PRId64 "c;;;0;",
           pending < 0 ? 0 : pending, warnText.c_str(), o.critical.c_str(), s.now - lastMoved, down,
           o.maxDisconnectedSeconds, s.Int("refused"), s.Int("quarantined"), setAside, s.Int("transferred"),
           s.Int("passes"));
  auto details = [&] {
    if (o.verbose < 1) return;
    printf("database: %s %s\n", connected ? "connected to" : "not connected to", s.Str("target").c_str());
    printf("last error: %s\n", s.Str("last_error").empty() ? "none" : s.Str("last_error").c_str());
    printf("buffer file: %s\n", s.Str("buffer_file").c_str());
    if (o.verbose < 2) return;
    printf("working directory: %s\nnamespace: %s\npid: %" PRId64 "\n", s.Str("working_directory").c_str(), dir,
           s.Int("pid"));
  };
  auto answer = [&](int code, const std::string& text) {
    static const char* kWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    printf("BRAKMOR %s - %s | %s\n", kWords[code], text.c_str(), perf);
    details();
    return code;
  };
  if (!s.responding) return answer(2, "not responding: no update for " + Span(s.now - s.Int("updated")));
  if (!connected && down > o.maxDisconnectedSeconds) {
    return answer(2, "not connected to the database for " + Span(down) + ": " + s.Str("last_error"));
  }
  if (!s.Str("buffer_error").empty()) return answer(2, s.Str("buffer_error"));
  // A call that waits for the database: the service is alive, its records
  // wait; past the critical disconnect time it counts as not connected.
  if (s.Int("waiting") > o.maxDisconnectedSeconds) {
    return answer(2, "waiting for the database for " + Span(s.Int("waiting")));
  }
  if (pending < 0) return answer(3, "the pending records are not known yet");
  // Stuck: records wait and none has moved on for max-age, counted from
  // whichever came later, the last record moved or the first one waiting.
  int64_t moved = s.Int("last_transfer") > s.Int("pending_since") ? s.Int("last_transfer") : s.Int("pending_since");
  if (moved <= 0) moved = s.Int("start_time");
  int64_t stuck = s.now - moved;
  if (pending > 0 && stuck > o.maxAgeSeconds) {
    return answer(2, std::to_string(pending) + " records pending and none transferred for " + Span(stuck) +
                         (s.Str("last_error").empty() ? "" : ": " + s.Str("last_error")));
  }
  double p = static_cast<double>(pending);
  if (crit.Alerts(p)) return answer(2, std::to_string(pending) + " records pending (critical: " + o.critical + ")");
  // The service is alive; its records wait for the database.
  if (s.Int("waiting") > 0) return answer(1, "waiting for the database (" + Span(s.Int("waiting")) + ")");
  if (!connected) return answer(1, "not connected to the database for " + Span(down) + ": " + s.Str("last_error"));
  // Records the database refused for their content wait for an operator.
  if (setAside > 0) {
    return answer(1, std::to_string(setAside) + " records set aside in the dead-letter file (brakmorctl quarantine list)");
  }
  if (warn.Alerts(p)) return answer(1, std::to_string(pending) + " records pending (warning: " + warnText + ")");
  if (!s.Str("replication").empty()) return answer(1, "BRAKMOR_SYNC_STANDBY=required, but " + s.Str("replication"));
  return answer(0, "running for " + Span(s.now - s.Int("start_time")) + ", " +
                       (connected ? std::string("connected") : "not connected for " + Span(down)) + ", " +
                       std::to_string(pending) + " pending, " + std::to_string(s.Int("transferred")) + " transferred");
}

namespace {

// The site a working directory belongs to: the folder four levels up, where
// the settings' "..\\..\\..\\..\\files" lies (/var/lib/brakmor for the
// package, ~/brakmor-site for scripts/run-site); its name labels the site.
std::string SiteName(const std::string& workDir) {
  std::string dir = workDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (int up = 0; up < 4; ++up) {
    size_t slash = dir.find_last_of("/\\");
    if (slash == std::string::npos || slash == 0) return "brakmor";
    dir.erase(slash);
  }
  size_t slash = dir.find_last_of("/\\");
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  return name.empty() ? "brakmor" : name;
}

// A label value as the text format wants it.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string MetricsText(const Seen& s, const std::string& site) {
  std::ostringstream out;
  const std::string label = "{site=\"" + LabelValue(site) + "\"}";
  auto metric = [&](const char* name, const char* type, const char* help, const std::string& value) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n" << name << label << " "
        << value << "\n";
  };
  out << "# HELP brakmor_build_info The operator tool's version, always 1.\n# TYPE brakmor_build_info gauge\n"
      << "brakmor_build_info{site=\"" << LabelValue(site) << "\",version=\"" BRAKMOR_VERSION "\"} 1\n";
  metric("brakmor_up", "gauge", "Whether the service runs and answers (1) or not (0).", s.responding ? "1" : "0");
  metric("brakmor_metrics_written_timestamp_seconds", "gauge",
         "When these figures were written, in seconds since 1970 (a textfile that stops being written goes stale).",
         std::to_string(s.now));
  if (s.hasState) {
    metric("brakmor_db_connected", "gauge", "Whether the service is connected to its database.",
           s.Int("connected") != 0 ? "1" : "0");
    metric("brakmor_db_waiting_seconds", "gauge",
           "How long the database call in progress has waited for an answer (0: none waits).",
           std::to_string(s.Int("waiting")));
    metric("brakmor_buffer_file_error", "gauge", "Whether the buffer file cannot be opened (1) or can (0).",
           s.Str("buffer_error").empty() ? "0" : "1");
    if (s.Int("pending") >= 0) {
      metric("brakmor_records_pending", "gauge", "Records of the buffer file not yet done, at the last look.",
             std::to_string(s.Int("pending")));
    }
    metric("brakmor_records_transferred_total", "counter", "Records stored as rows since the service started.",
           std::to_string(s.Int("transferred")));
    metric("brakmor_records_refused_total", "counter", "Inserts the database refused since the service started.",
           std::to_string(s.Int("refused")));
    metric("brakmor_records_quarantined_total", "counter",
           "Records moved to the dead-letter file since the service started.", std::to_string(s.Int("quarantined")));
    metric("brakmor_passes_total", "counter", "Passes over the buffer file since the service started.",
           std::to_string(s.Int("passes")));
    if (s.Int("last_pass") > 0) {
      metric("brakmor_last_pass_timestamp_seconds", "gauge", "When the last pass ended, in seconds since 1970.",
             std::to_string(s.Int("last_pass")));
    }
    if (s.Int("last_transfer") > 0) {
      metric("brakmor_last_transfer_timestamp_seconds", "gauge",
             "When a record last moved on (committed or quarantined), in seconds since 1970.",
             std::to_string(s.Int("last_transfer")));
    }
    metric("brakmor_start_time_seconds", "gauge", "When the service started, in seconds since 1970.",
           std::to_string(s.Int("start_time")));
  }
  return out.str();
}

// A file name from a site's name: letters, digits, ".", "_" and "-" kept.
std::string FileSafe(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
    out += keep ? c : '_';
  }
  return out.empty() || out[0] == '.' ? "_" + out : out;
}

}  // namespace

int Verb_Metrics(const MetricsOptions& o) {
  const bool toFile = !o.textfile.empty();
  if (o.everyMs > 0 && !toFile) {
    CtlError("metrics", "--every goes with --textfile");
    return CTL_USAGE;
  }
  if (!CtlNamespaceUsable("metrics")) return CTL_FAIL;
  if (o.everyMs > 0) Plat_InstallStopSignals();
  for (;;) {
    Seen s = Look();
    std::string site = !o.site.empty() ? o.site
                       : s.hasState ? SiteName(s.Str("working_directory"))
                                    : SiteName(CtlAbsPath("."));
    std::string text = MetricsText(s, site);
    if (!toFile) {
      fputs(text.c_str(), stdout);
      return CTL_OK;
    }
    // Written aside under a fresh name and renamed, so that the collector
    // never reads half, and nothing planted in a directory that others may
    // write (a link at the temporary name, say) is followed; 0644 whatever
    // the umask, for the exporter's user.  One file per site, so that two
    // sites share a collector's directory.
    std::string path = o.textfile + "/brakmor-" + FileSafe(site) + ".prom";
    DWORD err = Plat_ReplaceFile(path.c_str(), text.data(), text.size(), 0644, false);
    if (err != 0) {
      CtlError("metrics", "cannot write %s: %s", CtlAbsPath(path.c_str()).c_str(), CtlWinError(err).c_str());
      if (o.everyMs == 0) return CTL_FAIL;  // under --every, said and tried again next time
    }
    if (o.everyMs == 0) return CTL_OK;
    for (unsigned waited = 0; waited < o.everyMs; waited += 100) {
      if (Plat_StopRequested()) return CTL_OK;
      Sleep(100);
    }
  }
}
