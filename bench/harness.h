// The benchmark's plumbing: clocks, figures, child processes, a site on
// disk and the databases it measures.  Files and directories come from the
// tests' own utilities (tests/testutil.h: tu::ReadFile, tu::Exists,
// tu::MakeDirs); what is here is what only the benchmark needs.  Nothing here is timed by itself; the
// scenarios in brakmor_bench.cpp say what each figure means.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace bench {

// Monotonic seconds.
double Now();
void SleepSeconds(double s);

// Mean, median and the q-quantile (0..1, nearest rank) of samples; 0 for none.
double Mean(const std::vector<double>& v);
double Quantile(std::vector<double> v, double q);

// A child process.  argv[0] is a path; `env` entries "NAME=VALUE" are added
// to ours; `input` and `output` are file paths ("" = /dev/null).
struct Spawned {
  pid_t pid = -1;
};
Spawned Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
              const std::string& input = "", const std::string& output = "");
// Waits for the child; its exit code (128+signal when killed) and, when
// asked, its resource use (peak resident memory in ru_maxrss, KiB).
int Reap(const Spawned& child, struct rusage* usage = nullptr);
// True while the child runs; false once it has ended (it is reaped then,
// with its exit code in *code).
bool StillRunning(const Spawned& child, int* code);
// Runs to the end; the exit code, with stdout and stderr in *output.
int RunCapture(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
               std::string* output);

void WriteText(const std::string& path, const std::string& text);
void RemoveTree(const std::string& path);
// True when `path` lies on a file system that keeps nothing across a power
// loss (tmpfs, ramfs): synced writes there measure nothing.
bool OnMemoryFileSystem(const std::string& path);

// Watches for a file to be deleted, without polling it.
class DeletionWatch {
 public:
  explicit DeletionWatch(const std::string& path);
  ~DeletionWatch();
  DeletionWatch(const DeletionWatch&) = delete;
  DeletionWatch& operator=(const DeletionWatch&) = delete;
  // True once the file is gone; false after `seconds` without that.
  bool Wait(double seconds);

 private:
  std::string path_;
  int fd_ = -1;
};

// A data text of exactly `size` bytes (printable, no quote), unique by `n`.
std::string RecordText(const char* tag, long n, int size);

// A row source the benchmark reads back: how many rows the receive table
// has, and whether one with a given text is there.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual long Count() = 0;
  virtual bool Has(const std::string& text) = 0;
  // Sessions of services on the database's server (-1: not a server).
  virtual long Sessions() { return -1; }
};

// A database that the service, a peer and the limit run on.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  // A fresh, empty database for a site whose working directory is `work`
  // (the site creates the tables with `brakmorctl db init`); the service
  // name to write into its settings.
  virtual std::string NewDatabase(const std::string& work) = 0;
  virtual std::unique_ptr<Probe> OpenProbe(const std::string& work, const std::string& service) = 0;
  // Seconds of each of `count` durable single-row inserts, each its own
  // committed transaction, through the client library; `after(i)` runs
  // after the i-th, untimed here.
  virtual std::vector<double> TimeCommits(const std::string& work, const std::string& service, int count,
                                          int textSize, const std::function<void(int)>& after) = 0;
  // The command line of the peer (the database's own command-line client)
  // that runs the SQL script `script` on the database; the script starts
  // with PeerPrologue(), which gives the peer the service's durability.
  virtual std::vector<std::string> PeerCommand(const std::string& work, const std::string& service,
                                               const std::string& script) = 0;
  virtual std::string PeerPrologue() const = 0;
  virtual std::vector<std::string> Environment() const { return {}; }
};

// SQLite files in the site's working directory.
std::unique_ptr<Backend> MakeSqliteBackend();
// A PostgreSQL server: the one of `serverDir` (tests/pg_server.sh's layout:
// DIR/port), started by the benchmark or already running.
std::unique_ptr<Backend> MakePostgresBackend(const std::string& serverDir);

}  // namespace bench
