// brakmorctl: the operator's tool for a Brakmor site.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ctl.h"

namespace {

struct Verb {
  const char* name;
  int (*run)(Args&);
  const char* usage;
  const char* help;
};

const Verb kVerbs[] = {
    {"status", Verb_Status, "status [--json]",
     "Whether the service runs and answers, its database connection, pending and transferred records,\n"
     "      its last error. Exit 0 running (also when not responding), 3 not running."},
    {"check", Verb_Check, "check [--max-pending N] [--max-age SECONDS] [--max-disconnected SECONDS]",
     "A monitoring check: one line 'BRAKMOR OK|WARNING|CRITICAL|UNKNOWN - text | perfdata', exit 0/1/2/3.\n"
     "      CRITICAL: not running, not responding, or disconnected longer than --max-disconnected (300).\n"
     "      WARNING: more than --max-pending (1000) records pending, or records pending with no pass\n"
     "      for --max-age (300) seconds."},
    {"metrics", Verb_Metrics, "metrics [--textfile DIR]",
     "The service's state in the Prometheus text format; with --textfile, written to DIR/brakmor.prom\n"
     "      (replaced whole) for a node exporter's textfile collector."},
    {"stop", Verb_Stop, "stop [--timeout SECONDS]",
     "Ask the service to stop and wait until it has ended (default 30 s). Exit 0 stopped, 1 time-out, 3 not "
     "running."},
    {"wait-start", Verb_WaitStart, "wait-start [--timeout SECONDS]",
     "Wait until the service announces that it polls (default 30 s). Exit 0 started, 1 time-out."},
    {"put", Verb_Put, "put [--file PATH] [--wait SECONDS] [--quiet] [TEXT...]",
     "Append one pending record per TEXT, or per line of standard input, to the receive buffer file."},
    {"log", Verb_Log, "log [--file PATH] [--all] [--follow] [--json]",
     "Print the message log's entries, one per line: date, time, classes, function, message, error code\n"
     "      (tab-separated), or with --json one JSON object each (ISO 8601 time, the extra text).\n"
     "      --all: the backup first; --follow: keep printing new entries."},
    {"db init", Verb_DbInit, "db init",
     "Create the two tables on the database that the settings file names (refused when they exist)."},
    {"rows", Verb_Rows, "rows [--table rcv|rvs] [--before YYYYMMDDHHMMSS] [--json]",
     "List the rows of a table, one per line, tab-separated (--before: rvs rows older than that)."},
    {"count", Verb_Count, "count [--json]", "Print the number of rows of the receive table."},
    {"delete", Verb_Delete, "delete --mdt YYYYMMDDHHMMSS --lfn N [--table rcv|rvs]",
     "Delete the rows with that time stamp and number."},
    {"quarantine list", Verb_QuarantineList, "quarantine list [--json]",
     "The records the database refused for their own content, moved to ..\\COMM\\BUFF\\RCVUPL.ERR: number,\n"
     "      position in the buffer file, time, sqlcode, the database's message, text (tab-separated)."},
    {"quarantine retry", Verb_QuarantineRetry, "quarantine retry (--all | N...) [--wait SECONDS]",
     "Put quarantined records back into the buffer file as pending (once that is on disk they leave\n"
     "      the dead-letter file)."},
    {"quarantine drop", Verb_QuarantineDrop, "quarantine drop (--all | N...) [--wait SECONDS]",
     "Remove quarantined records for good."},
    {"encrypt", Verb_Encrypt, "encrypt [--letters] TEXT", "Print the cipher text of TEXT under the system key."},
    {"decrypt", Verb_Decrypt, "decrypt [--letters] CIPHER", "Print the plain text of CIPHER."},
    {"login", Verb_Login, "login [--show-password] [--file PATH]",
     "Read the database login as the service does and print its connect string (password as *** unless asked)."},
    {"settings write", Verb_SettingsWrite,
     "settings write --user U (--password-file FILE | --password P) --service S [--file PATH] [--force]",
     "Write a settings file (mode 0600) from which the service reads exactly this login. The password\n"
     "      comes from the first line of FILE (- for standard input), or is asked on the terminal when\n"
     "      neither option is given; --password is visible to other users while the command runs."},
};

void Usage(FILE* out) {
  fprintf(out,
          "usage: brakmorctl [--dir DIR] VERB [OPTIONS]\n"
          "       brakmorctl --help | --version\n"
          "\n"
          "Operator tool of the Brakmor transfer service. Paths are relative to the\n"
          "service's working directory: the current one, or DIR.\n"
          "\n"
          "verbs:\n");
  for (const Verb& v : kVerbs) fprintf(out, "  %s\n      %s\n", v.usage, v.help);
  fprintf(out,
          "\n"
          "exit codes: 0 done, 1 failed, 2 bad command line, 3 service not running.\n"
          "'brakmorctl VERB --help' shows one verb.\n");
}

// Verbs of two words ("db init") form a group ("db"): the group's help lists them.
void GroupUsage(const std::string& group, FILE* out) {
  fprintf(out, "usage: brakmorctl %s SUBVERB [OPTIONS]\n\nsubverbs:\n", group.c_str());
  for (const Verb& v : kVerbs) {
    std::string name = v.name;
    if (name.compare(0, group.size() + 1, group + " ") == 0) fprintf(out, "  %s\n      %s\n", v.usage, v.help);
  }
}

bool IsGroup(const std::string& word) {
  for (const Verb& v : kVerbs) {
    std::string name = v.name;
    if (name.compare(0, word.size() + 1, word + " ") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  size_t i = 0;
  while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      Usage(stdout);
      return CTL_OK;
    }
    if (w == "--version") {
      printf("brakmorctl %s\n", BRAKMOR_VERSION);
      return CTL_OK;
    }
    std::string dir;
    if ((w == "--dir" || w == "-C") && i + 1 < words.size()) {
      dir = words[i + 1];
      i += 2;
    } else if (w.compare(0, 6, "--dir=") == 0) {
      dir = w.substr(6);
      i += 1;
    } else {
      fprintf(stderr, "brakmorctl: unknown option %s (see 'brakmorctl --help')\n", w.c_str());
      return CTL_USAGE;
    }
    if (chdir(dir.c_str()) != 0) {
      fprintf(stderr, "brakmorctl: cannot change to %s: %s\n", dir.c_str(), strerror(errno));
      return CTL_FAIL;
    }
  }
  if (i >= words.size()) {
    fprintf(stderr, "brakmorctl: no verb given (see 'brakmorctl --help')\n");
    return CTL_USAGE;
  }
  std::string verb = words[i];
  std::vector<std::string> rest(words.begin() + static_cast<long>(i) + 1, words.end());
  // Two-word verbs ("settings write", "db init") are looked up whole first.
  if (!rest.empty()) {
    std::string two = verb + " " + rest[0];
    for (const Verb& v : kVerbs) {
      if (two == v.name) {
        verb = two;
        rest.erase(rest.begin());
        break;
      }
    }
  }
  bool wantsHelp = false;
  for (const std::string& w : rest) {
    if (w == "--") break;
    if (w == "--help" || w == "-h") wantsHelp = true;
  }
  for (const Verb& v : kVerbs) {
    if (verb != v.name) continue;
    if (wantsHelp) {
      printf("usage: brakmorctl %s\n\n%s\n", v.usage, v.help);
      return CTL_OK;
    }
    Args args(rest);
    return v.run(args);
  }
  if (IsGroup(verb)) {
    if (wantsHelp) {
      GroupUsage(verb, stdout);
      return CTL_OK;
    }
    fprintf(stderr, "brakmorctl %s: %s (see 'brakmorctl %s --help')\n", verb.c_str(),
            rest.empty() ? "needs a subverb" : ("unknown subverb '" + rest[0] + "'").c_str(), verb.c_str());
    return CTL_USAGE;
  }
  fprintf(stderr, "brakmorctl: unknown verb '%s' (see 'brakmorctl --help')\n", verb.c_str());
  return CTL_USAGE;
}
