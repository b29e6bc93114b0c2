// brakmorctl: the operator's tool for a Brakmor site.
//
// The whole command line is declared here, once: every verb, its options,
// their checks and their help.  A verb (ctl_*.cpp) runs only after its
// options have parsed and passed their checks.  Exit codes: 0 done,
// 1 failed, 2 bad command line (one line on stderr with a hint, never the
// whole usage), 3 service not running; `check` keeps the monitoring
// conventions instead (a bad command line is UNKNOWN, 3).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/plat.h"
#include "buffile/buffile.h"
#include "settings/ini.h"
#include "service/svc_names.h"
#include "tools/ctl.h"

namespace {

// Declares the verbs on `app`; the one the command line names leaves its
// call in `run`.  The option structs live as long as `app`.
class CommandLine {
 public:
  // Declares every verb on app. A verb's callback only stores its work in run; nothing runs until
  // main calls run after parsing and after the change of directory.
  CommandLine();
  CLI::App app{"Operator tool of the Brakmor transfer service.", "brakmorctl"};
  // Filled by -C/--dir. main changes into it before calling run, so every relative default path of
  // a verb resolves inside DIR.
  std::string dir;
  std::string serviceName;  // --service-name: a Windows service's objects and state
  // Empty until a verb's callback runs. Its lambdas capture this, so they read the option structs
  // below and must be called while this CommandLine lives.
  std::function<int()> run;

 private:
  // Adds a verb under parent. fallthrough lets options of the parent levels, such as -C, come
  // after the verb's name; the empty footer keeps the top-level footer out of each verb's help.
  CLI::App* Verb(CLI::App* parent, const char* name, const char* help);
  // --timeout and --wait: a number of seconds, whole or decimal (0.5).
  static void Seconds(CLI::App* verb, const char* name, unsigned* ms, const char* help);
  // --file and --textfile: a non-empty path.
  static void Path(CLI::App* verb, const char* name, std::string* path, const char* help,
                   const char* typeName = "PATH");

  // Each struct is filled by CLI11 during parse and read by its verb when run is called. Verbs of
  // one shape still get their own struct (stop_ and waitStart_, retry_ and drop_), so one verb's
  // options never leak into another's.
  StatusOptions status_;
  CheckOptions check_;
  MetricsOptions metrics_;
  TimeoutOptions stop_;
  TimeoutOptions waitStart_;
  PutOptions put_;
  LogOptions log_;
  RowsOptions rows_;
  JsonOptions count_;
  DeleteOptions delete_;
  JsonOptions quarantineList_;
  QuarantineChangeOptions retry_;
  QuarantineChangeOptions drop_;
  CipherOptions encrypt_;
  CipherOptions decrypt_;
  LoginOptions login_;
  SettingsWriteOptions settingsWrite_;
  ServiceInstallOptions serviceInstall_;
  ServiceRemoveOptions serviceRemove_;
  // The words after 'help', walked level by level by that verb's run.
  std::vector<std::string> helpFor_;
};

// "; did you mean 'X'?" for the verb or option of `at` nearest to `word`
// (at most two edits away), or "".
std::string Closest(CLI::App* at, const std::string& word) {
  // Edit distance (insertions, deletions, substitutions), one row at a time. For example, "stauts"
  // against "status" differs in two swapped letters, which count as two substitutions, so the
  // distance is 2.
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      // diag holds the previous row's value at j-1, saved before row[j-1] is overwritten in this
      // row; up keeps row[j] for the next column's diagonal.
      size_t diag = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    return row[b.size()];
  };
  std::vector<std::string> names;
  // A word starting with '-' is matched against the long names of this level's options and of
  // every parent level, since fallthrough accepts those after the verb. Short names like -C are
  // never offered.
  if (word.size() > 1 && word[0] == '-') {
    for (CLI::App* a = at; a != nullptr; a = a->get_parent()) {
      for (const CLI::Option* o : a->get_options()) {
        for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
      }
    }
  } else {
    // The filter that accepts everything lists every declared verb of this level, not only the
    // ones the command line reached.
    for (CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
  }
  std::string best;
  // Starting at 3 keeps only names at most two edits away. The comparison is strict, so among
  // equally close names the first one listed wins.
  size_t bestDistance = 3;
  for (const std::string& n : names) {
    size_t d = distance(word, n);
    if (d < bestDistance) {
      bestDistance = d;
      best = n;
    }
  }
  return best.empty() ? "" : "; did you mean '" + best + "'?";
}

// Checks only the length and that every character is a digit; "99999999999999" passes. Whether the
// digits form a real time stamp is not checked here.
const CLI::Validator kFourteenDigits(
    [](std::string& text) {
      bool ok = text.size() == 14 && text.find_first_not_of("0123456789") == std::string::npos;
      return ok ? std::string() : "takes 14 digits YYYYMMDDHHMMSS, not '" + text + "'";
    },
    "", "date");

// --max-pending and the like: digits only, so that "x" or "-1" is named as
// such and not by a range of floating-point numbers.
const CLI::Validator kWholeNumber(
    [](std::string& text) {
      // At most 18 digits, so the largest value, 999999999999999999, fits a signed 64-bit integer.
      // An empty word and a sign such as "-1" are both refused.
      bool ok = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
      return ok ? std::string() : "takes a whole number, not '" + text + "'";
    },
    "", "whole number");

CLI::App* CommandLine::Verb(CLI::App* parent, const char* name, const char* help) {
  CLI::App* verb = parent->add_subcommand(name, help);
  verb->footer("");
  verb->fallthrough();  // --dir and -C after the verb too
  return verb;
}

void CommandLine::Seconds(CLI::App* verb, const char* name, unsigned* ms, const char* help) {
  // The validator parses into a throwaway value first, so bad text gets this message; the option
  // function then parses the same text again into *ms.
  verb->add_option_function<std::string>(
          name, [ms](const std::string& text) { ParseSeconds(text, ms); }, help)
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](std::string& text) {
            unsigned unused;
            return ParseSeconds(text, &unused) ? std::string() : "takes a number of seconds, not '" + text + "'";
          },
          "", "seconds"));
}

void CommandLine::Path(CLI::App* verb, const char* name, std::string* path, const char* help,
                       const char* typeName) {
  // Refuses only the empty word, as in --file "". Whether the path exists is left to the verb.
  verb->add_option(name, *path, help)->type_name(typeName)->check([](const std::string& text) {
    return text.empty() ? std::string("needs a path, not an empty word") : std::string();
  });
}

CommandLine::CommandLine() {
  app.set_version_flag("--version", "brakmorctl " BRAKMOR_VERSION, "Print the version and end");
  app.add_option("-C,--dir", dir, "Work in DIR, the service's working directory (default: the current one)")
      ->type_name("DIR");
  app.add_option("--service-name", serviceName,
                 "Windows: reach the site's Windows service of that name (its objects and state, from any\n"
                 "session) instead of a console program")
      ->type_name("NAME")
      ->check([](const std::string& text) {
        return text.empty() || text.size() > 64 || text.find_first_of("\\/") != std::string::npos
                   ? std::string("takes a service name of 1 to 64 characters without slashes")
                   : std::string();
      });
  // Exactly one verb. A missing one raises a RequiredError, which BadCommandLine turns into "no
  // verb given" or into the unknown-verb message.
  app.require_subcommand(1);
  app.footer(
      "Paths are relative to the service's working directory: the current one, or DIR.\n"
      "Exit codes: 0 done, 1 failed, 2 bad command line, 3 service not running.\n"
      "'brakmorctl VERB --help' shows one verb; db, settings, service and quarantine take a subverb.");
  app.get_formatter()->column_width(26);

  CLI::App* v = Verb(&app, "status", "Whether the service runs and answers, its database connection, pending and\n"
                                     "transferred records, its last error. Exit 0 running (also when not responding),\n"
                                     "3 not running.");
  v->add_flag("--json", status_.json, "One JSON object");
  // The callback runs inside parse, once this verb's options are set. Deferring the work into run
  // makes it happen after main has changed the directory.
  v->callback([this] { run = [this] { return Verb_Status(status_); }; });

  v = Verb(&app, "check", "A monitoring check: one line 'BRAKMOR OK|WARNING|CRITICAL|UNKNOWN - text | perfdata',\n"
                          "exit 0/1/2/3.");
  // Shared by -w and -c. Each word is parsed into a throwaway CtlRange only to decide whether it
  // is accepted.
  auto range = CLI::Validator(
      [](std::string& text) {
        CtlRange r;
        return CtlParseRange(text, &r) ? std::string() : "not a range ([@][start:][end], as 10, 10:, ~:10, @10:20)";
      },
      "RANGE");
  v->add_option("-w,--warning", check_.warning, "WARNING when the pending count is outside RANGE (default 0:1000)")
      ->type_name("RANGE")
      ->check(range);
  v->add_option("-c,--critical", check_.critical, "CRITICAL when the pending count is outside RANGE")
      ->type_name("RANGE")
      ->check(range);
  // Whole seconds from 1 to 3600; other values are refused by CLI11's range check.
  v->add_option("-t,--timeout", check_.timeoutSeconds, "UNKNOWN when there is no answer within SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 3600u));
  v->add_flag("-v,--verbose", check_.verbose, "More lines of detail after the first (repeat for more)");
  // A -V version flag of its own on check, as monitoring checks expect.
  v->set_version_flag("-V,--version", "brakmorctl check " BRAKMOR_VERSION, "Print the version and end");
  v->add_option("--max-pending", check_.maxPending, "WARNING above N records pending (default 1000; -w wins)")
      ->type_name("N")
      ->check(kWholeNumber);
  v->add_option("--max-age", check_.maxAgeSeconds, "CRITICAL when records pend and none is transferred for SECONDS (default 300)")
      ->type_name("SECONDS")
      ->check(kWholeNumber);
  v->add_option("--max-disconnected", check_.maxDisconnectedSeconds,
                "CRITICAL when disconnected for longer than SECONDS (default 300); also CRITICAL: not running,\n"
                "not responding")
      ->type_name("SECONDS")
      ->check(kWholeNumber);
  v->callback([this] { run = [this] { return Verb_Check(check_); }; });

  v = Verb(&app, "metrics", "The service's state in the Prometheus text format.");
  Path(v, "--textfile", &metrics_.textfile,
       "Write it to DIR/brakmor-SITE.prom (replaced whole) for a node exporter's textfile collector", "DIR");
  v->add_option("--site", metrics_.site, "The site label (default: the name of the site's folder)")->type_name("NAME");
  Seconds(v, "--every", &metrics_.everyMs, "With --textfile: write again every SECONDS until stopped (SIGTERM)");
  v->callback([this] { run = [this] { return Verb_Metrics(metrics_); }; });

  v = Verb(&app, "stop", "Ask the service to stop and wait until it has ended. Exit 0 stopped, 1 time-out,\n"
                         "3 not running.");
  Seconds(v, "--timeout", &stop_.timeoutMs, "How long to wait (default 30)");
  v->callback([this] { run = [this] { return Verb_Stop(stop_); }; });

  v = Verb(&app, "wait-start", "Wait until the service announces that it polls. Exit 0 started, 1 time-out.");
  Seconds(v, "--timeout", &waitStart_.timeoutMs, "How long to wait (default 30)");
  v->callback([this] { run = [this] { return Verb_WaitStart(waitStart_); }; });

  v = Verb(&app, "put", "Append one pending record per TEXT, or per line of standard input, to the receive\n"
                        "buffer file.");
  // The default is pasted into the help by literal concatenation, so BUF_FILE_NAME must expand to
  // a string literal; the same holds for INI_LOGIN_FILE below.
  Path(v, "--file", &put_.file, "The buffer file (default " BUF_FILE_NAME ")");
  Seconds(v, "--wait", &put_.waitMs, "How long to wait while the service holds the file (default 60)");
  v->add_flag("--quiet", put_.quiet, "Say nothing when it worked");
  v->add_option("TEXT", put_.texts, "The records' texts (after --, a text may start with -)")->type_name("");
  v->callback([this] { run = [this] { return Verb_Put(put_); }; });

  v = Verb(&app, "log", "Print the message log's entries, one per line: date, time, classes, function,\n"
                        "message, error code and, where the entry has one, the database's or the system's\n"
                        "own message (tab-separated).");
  Path(v, "--file", &log_.file, "The log file (default .\\Msg\\Brakmor.txt)");
  v->add_flag("--all", log_.all, "The backup first");
  v->add_flag("--follow", log_.follow, "Keep printing new entries");
  v->add_flag("--json", log_.json, "One JSON object per entry (ISO 8601 time, the extra text)");
  v->callback([this] { run = [this] { return Verb_Log(log_); }; });

  CLI::App* service = Verb(&app, "service", "The site as a Windows service: install, remove.");
  service->require_subcommand(1);
  v = Verb(service, "install",
           "Register the site of the working directory (or --dir) as a Windows service that starts at\n"
           "boot (delayed), comes back after a failure and not after a stop; as an administrator.");
  v->add_option("--name", serviceInstall_.name, "The service's name (default Brakmor); one per site");
  Path(v, "--program", &serviceInstall_.program, "brakmor.exe to run (default: the one beside brakmorctl)");
  v->add_option("--user", serviceInstall_.user, "The account it runs as (default LocalSystem)")->type_name("ACCOUNT");
  v->add_option("--password", serviceInstall_.password, "That account's password, where it needs one");
  v->callback([this] { run = [this] { return Verb_ServiceInstall(serviceInstall_); }; });
  v = Verb(service, "remove", "Stop the service and remove it; the site's files stay.");
  v->add_option("--name", serviceRemove_.name, "The service's name (default Brakmor)");
  Seconds(v, "--timeout", &serviceRemove_.timeoutMs, "How long to wait for its stop (default 30)");
  v->callback([this] { run = [this] { return Verb_ServiceRemove(serviceRemove_); }; });

  CLI::App* db = Verb(&app, "db", "The database's tables: init.");
  db->require_subcommand(1);
  v = Verb(db, "init", "Create the two tables on the database that the settings file names (refused when\n"
                       "they exist).");
  // This lambda captures nothing because db init takes no options.
  v->callback([this] { run = [] { return Verb_DbInit(); }; });

  v = Verb(&app, "rows", "List the rows of a table, one per line, tab-separated.");
  // CLI11 runs the IsMember check before the function, so only "rcv" or "rvs" reach it. Any value
  // other than "rvs" sets the flag to false.
  v->add_option_function<std::string>(
       "--table", [this](const std::string& t) { rows_.rvs = t == "rvs"; }, "rcv (default) or rvs")
      ->check(CLI::IsMember({"rcv", "rvs"}));
  // The pointer is kept so that the callback can ask whether --before was given at all.
  CLI::Option* before =
      v->add_option("--before", rows_.before, "Only rvs rows older than that")
          ->type_name("YYYYMMDDHHMMSS")
          ->check(kFourteenDigits);
  v->add_flag("--json", rows_.json, "One JSON object per row");
  // Runs after all of this verb's options are parsed, so --before and --table may come in any
  // order. The ValidationError is a parse error: main's catch sends it to BadCommandLine, which
  // exits with the usage code.
  v->callback([this, before] {
    if (before->count() > 0 && !rows_.rvs) {
      throw CLI::ValidationError("--before applies to --table rvs; the receive table's cursor has no bound");
    }
    run = [this] { return Verb_Rows(rows_); };
  });

  v = Verb(&app, "count", "Print the number of rows of the receive table.");
  v->add_flag("--json", count_.json, "One JSON object");
  v->callback([this] { run = [this] { return Verb_Count(count_); }; });

  v = Verb(&app, "delete", "Delete the rows with that time stamp and number.");
  v->add_option("--mdt", delete_.mdt, "The rows' time stamp")
      ->required()
      ->type_name("YYYYMMDDHHMMSS")
      ->check(kFourteenDigits);
  // Unlike --mdt, there is no format check here; the conversion into delete_.lfn is left to
  // CLI11's type handling.
  v->add_option("--lfn", delete_.lfn, "The rows' number")->required()->type_name("N");
  v->add_option_function<std::string>(
       "--table", [this](const std::string& t) { delete_.rvs = t == "rvs"; }, "rcv (default) or rvs")
      ->check(CLI::IsMember({"rcv", "rvs"}));
  v->callback([this] { run = [this] { return Verb_Delete(delete_); }; });

  CLI::App* quarantine =
      Verb(&app, "quarantine", "The records the database refused for their own content, kept in\n"
                               "..\\COMM\\BUFF\\RCVUPL.ERR: list, retry, drop.");
  quarantine->require_subcommand(1);
  v = Verb(quarantine, "list", "Number, position in the buffer file, time, sqlcode, the database's message,\n"
                               "text (tab-separated).");
  v->add_flag("--json", quarantineList_.json, "One JSON object per record");
  v->callback([this] { run = [this] { return Verb_QuarantineList(quarantineList_); }; });
  // One table row per subverb. Both subverbs share these declarations and differ only in their
  // help, the struct they fill and the verb function they call.
  struct Change {
    const char* name;
    const char* help;
    QuarantineChangeOptions* options;
    int (*verb)(const QuarantineChangeOptions&);
  } changes[] = {
      {"retry", "Put quarantined records back into the buffer file as pending (once that is on\n"
                "disk they leave the dead-letter file).",
       &retry_, Verb_QuarantineRetry},
      {"drop", "Remove quarantined records for good.", &drop_, Verb_QuarantineDrop},
  };
  for (const Change& c : changes) {
    v = Verb(quarantine, c.name, c.help);
    CLI::Option* all = v->add_flag("--all", c.options->all, "Every quarantined record");
    CLI::Option* numbers =
        v->add_option("N", c.options->numbers, "The numbers that 'quarantine list' shows")->type_name("");
    // Giving --all together with numbers is refused by CLI11 during parsing.
    all->excludes(numbers);
    Seconds(v, "--wait", &c.options->waitMs, "How long to wait while the service holds the buffer file (default 60)");
    // The callback captures c by value: the changes array is local to this constructor and is gone
    // when the callback runs. The copied pointers still lead to the members retry_ and drop_.
    v->callback([this, c] {
      // excludes only stops the two from being given together; this line also refuses a command
      // line with neither.
      if (!c.options->all && c.options->numbers.empty()) {
        throw CLI::ValidationError("give --all or the numbers that 'quarantine list' shows");
      }
      // This lambda captures only the copy of c, because c.options already points at the filled
      // struct.
      run = [c] { return c.verb(*c.options); };
    });
  }

  struct Cipher {
    const char* name;
    const char* help;
    const char* text;
    CipherOptions* options;
    int (*verb)(const CipherOptions&);
  } ciphers[] = {
      {"encrypt", "Print the cipher text of TEXT under the system key.", "TEXT", &encrypt_, Verb_Encrypt},
      {"decrypt", "Print the plain text of CIPHER.", "CIPHER", &decrypt_, Verb_Decrypt},
  };
  for (const Cipher& c : ciphers) {
    v = Verb(&app, c.name, c.help);
    v->add_flag("--letters", c.options->letters, "The letter form instead of five-digit groups");
    v->add_option(c.text, c.options->text, "One word (quote it)")->required()->type_name("");
    // As in the quarantine loop, c is copied, since the ciphers array does not outlive the
    // constructor.
    v->callback([this, c] { run = [c] { return c.verb(*c.options); }; });
  }

  v = Verb(&app, "login", "Read the database login as the service does and print its connect string\n"
                          "(password as *** unless asked).");
  v->add_flag("--show-password", login_.showPassword, "Print the password too");
  Path(v, "--file", &login_.file, "The settings file (default " INI_LOGIN_FILE ")");
  v->callback([this] { run = [this] { return Verb_Login(login_); }; });

  // help VERB [SUBVERB]: the same text as VERB [SUBVERB] --help.
  v = Verb(&app, "help", "Show the help of a verb: 'help put', 'help quarantine retry'.");
  v->add_option("VERB", helpFor_, "The verb (and subverb)")->type_name("");
  v->callback([this] {
    run = [this] {
      // Walks from the root down the given words. path collects the names above the level being
      // entered: for 'help quarantine retry', path becomes "brakmorctl quarantine" and at becomes
      // retry, so the help's usage line reads like 'brakmorctl quarantine retry --help'. With no
      // words, at stays the root and the whole usage prints.
      CLI::App* at = &app;
      std::string path;  // the words before the verb, as VERB --help shows them
      for (const std::string& word : helpFor_) {
        path += (path.empty() ? "" : " ") + at->get_name();
        CLI::App* next = nullptr;
        // The loop does not stop at the first match; verb names are unique at one level, so at
        // most one matches.
        for (CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; })) {
          if (sub->get_name() == word) next = sub;
        }
        if (next == nullptr) {
          // The suggestion comes from the level where the lookup failed, so 'help quarantine
          // retyr' is compared with the subverbs of quarantine.
          std::string hint = Closest(at, word);
          fprintf(stderr, "brakmorctl help: no verb '%s'%s (see 'brakmorctl --help')\n", word.c_str(), hint.c_str());
          return CTL_USAGE;
        }
        at = next;
      }
      fputs(at->help(path).c_str(), stdout);
      return CTL_OK;
    };
  });

  CLI::App* settings = Verb(&app, "settings", "The settings file: write.");
  settings->require_subcommand(1);
  v = Verb(settings, "write", "Write a settings file (mode 0600) from which the service reads exactly this\n"
                              "login. The password is asked on the terminal unless given.");
  v->add_option("--user", settingsWrite_.user, "The database user")->required()->type_name("U");
  v->add_option("--service", settingsWrite_.service, "The service name (connect string)")->required()->type_name("S");
  // --password and --password-file are mutually exclusive; with neither, the help says the
  // password is asked on the terminal.
  CLI::Option* fromFile = v->add_option("--password-file", settingsWrite_.passwordFile,
                                        "The password is the first line of FILE (- for standard input)")
                              ->type_name("FILE");
  CLI::Option* onLine =
      v->add_option("--password", settingsWrite_.password, "The password; visible to other users while it runs")
          ->type_name("P");
  onLine->excludes(fromFile);
  Path(v, "--file", &settingsWrite_.file, "The settings file (default " INI_LOGIN_FILE ")");
  v->add_flag("--force", settingsWrite_.force, "Replace an existing file");
  v->callback([this, onLine] {
    // count() tells whether the option was given, so --password "" still counts as a given, empty
    // password.
    settingsWrite_.passwordGiven = onLine->count() > 0;
    run = [this] { return Verb_SettingsWrite(settingsWrite_); };
  });
}

// The verb path the command line reached ("quarantine retry"), and that verb.
std::string ReachedVerb(CLI::App* app, CLI::App** at) {
  // Follows the verb that was parsed at each level. If parse failed before any verb, at stays app
  // and the path is empty. For 'quarantine retry 3', the path is "quarantine retry" and at is
  // retry.
  std::string path;
  *at = app;
  while (!(*at)->get_subcommands().empty()) {
    *at = (*at)->get_subcommands().front();
    path += (path.empty() ? "" : " ") + (*at)->get_name();
  }
  return path;
}

// A parse error in one line, in the words an operator knows.
int BadCommandLine(CLI::App* app, const CLI::ParseError& e) {
  CLI::App* at = nullptr;
  std::string verb = ReachedVerb(app, &at);
  // The words that no level consumed, including those left over inside verbs.
  std::vector<std::string> left = app->remaining(true);
  std::string what = e.what();
  // True when the reached level is a group such as service or db that itself requires a subverb.
  bool isGroup = at != app && at->get_require_subcommand_min() > 0;
  // A word nobody took: named as what it was meant to be.  (A missing verb
  // is reported before the words left over, so both cases end up here.)
  bool unplaced = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ||
                  (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && (at == app || isGroup));
  if (unplaced && !left.empty()) {
    const std::string& w = left.front();
    // Only the part before '=' is named and compared, so "--tiemout=5" is reported and matched as
    // --tiemout.
    std::string option = w.substr(0, w.find('='));
    if (w.size() > 1 && w[0] == '-') what = "unknown option " + option + Closest(at, option);
    else if (at == app) what = "unknown verb '" + w + "'" + Closest(at, w);
    else if (isGroup) what = "unknown subverb '" + w + "'" + Closest(at, w);
    else what = "unexpected argument '" + w + "'";
  } else if (unplaced && (at == app || isGroup)) {
    // No word was left over, so what is missing is the verb or the subverb itself.
    what = at == app ? "no verb given" : "needs a subverb";
  }
  // check keeps the monitoring format even for a bad command line: one line on stdout and exit 3
  // (UNKNOWN).
  if (verb == "check") {
    printf("BRAKMOR UNKNOWN - %s\n", what.c_str());
    return 3;
  }
  std::string name = verb.empty() ? "brakmorctl" : "brakmorctl " + verb;
  fprintf(stderr, "%s: %s (see '%s --help')\n", name.c_str(), what.c_str(), name.c_str());
  return CTL_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // Building the CommandLine declares all verbs; parse then fills the option structs and runs the
  // reached verb's callback, which sets run.
  CommandLine line;
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Prints the help of the level reached, so 'put --help' shows only put's help, and returns
    // CLI11's exit code for help.
    return line.app.exit(e);  // the help of the verb reached, on stdout
  } catch (const CLI::CallForVersion& e) {
    return line.app.exit(e);
  } catch (const CLI::ParseError& e) {
    return BadCommandLine(&line.app, e);
  }
  // The service name is applied before run, so the verb reaches that service's objects instead of
  // the console program's.
  if (!line.serviceName.empty()) {
#ifdef _WIN32
    Svc_UseServiceNames(line.serviceName.c_str());
#else
    fprintf(stderr, "brakmorctl: --service-name is for Windows services; here the service's namespace is "
                    "BRAKMOR_NAMESPACE_DIR's\n");
    return CTL_USAGE;
#endif
  }
  // The directory change comes after parsing and before run, so relative paths in the options and
  // defaults resolve inside DIR; the error message shows the absolute form of the path that
  // failed.
  if (!line.dir.empty() && !Plat_ChangeDir(line.dir.c_str())) {
    fprintf(stderr, "brakmorctl: cannot change to %s: %s\n", CtlAbsPath(line.dir.c_str()).c_str(),
            CtlWinError(GetLastError()).c_str());
    return CTL_FAIL;
  }
  // Parse reached this point, so a verb's callback has stored its work here.
  return line.run();
}
