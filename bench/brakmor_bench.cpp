// brakmor_bench: what the service costs per record, against what it cannot
// do without and against what a user would do instead.
//
//   limit    one durable commit of a single-row insert through the client
//            library, plus one write-through one-byte write to a file on
//            the same disk: the least a record can cost while its row is
//            committed before its status byte is marked;
//   service  N pending records from the buffer file to committed rows,
//            through the real brakmor process;
//   peer     the database's own command-line client inserting the same
//            rows, each its own committed transaction (it marks nothing);
//   latency  from `brakmorctl put` to the row being visible;
//   memory   the service's peak resident set for each N;
//   backlog  a large backlog drained while a writer puts a record every
//            100 ms: the drain's time, how long each put waited for the
//            file, and how long a stop by the event took in the middle.
//
// Fixed costs (process start, connect) are taken out by timing a run of one
// record too: the cost per record is (T(N) - T(1)) / (N - 1).
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "buffile/buffile.h"

#ifndef BRAKMOR_SOURCE_DIR
#error "BRAKMOR_SOURCE_DIR names the source tree (for tests/pg_server.sh)"
#endif

namespace {

using bench::Now;

std::string g_serviceBin;  // --service-bin
// The service's settings beyond the defaults in the run at hand ("NAME=VALUE").
std::vector<std::string> g_serviceSettings;
// The package's settings (packaging/brakmor.service), measured beside the defaults.
const std::vector<std::string> kPackageSettings{"BRAKMOR_BATCH=512", "BRAKMOR_WAKE=change"};

struct Options {
  std::vector<long> ns{1000, 10000, 100000};
  std::vector<int> sizes{100, 512};
  std::vector<std::string> backends{"sqlite", "postgresql"};
  int latencySamples = 100;
  int limitSamples = 2000;
  std::string dir = "/var/tmp/brakmor-bench";
  std::string out = "bench-out";
  std::string pgDir;  // a running server of tests/pg_server.sh; empty: start one
  long backlog = 200000;
  std::vector<long> sites{20};  // services sharing one server (PostgreSQL), one run for each count
  std::vector<std::string> via{"direct"};  // direct, pooler (pgbouncer in transaction mode)
  long siteRecords = 5000;  // records each
  std::string serviceBin;  // the brakmor to time; empty: this build's
  bool smoke = false;
  std::string settings = "both";  // default, package or both
};

void Usage(FILE* f) {
  fprintf(f,
          "usage: brakmor_bench [OPTIONS]\n\n"
          "Measures the service against the durability limit and against the databases' own clients,\n"
          "prints the figures and writes OUT/results.tsv (for bench/plot.gp) and OUT/report.md.\n\n"
          "  --n LIST                record counts (default 1000,10000,100000)\n"
          "  --sizes LIST            text sizes in bytes, 1..512 (default 100,512)\n"
          "  --backends LIST         sqlite, postgresql (default both)\n"
          "  --latency-samples K     put-to-row samples per backend (default 100; 0 skips)\n"
          "  --limit-samples K       commits and synced bytes timed for the limit (default 2000)\n"
          "  --dir DIR               where the sites live; must be on a real disk (default /var/tmp/brakmor-bench)\n"
          "  --out DIR               where the results go (default bench-out)\n"
          "  --pg-dir DIR            use the running server of tests/pg_server.sh in DIR instead of starting one\n"
          "  --backlog N             records of the backlog run (default 200000; 0 skips it)\n"
          "  --sites LIST            services draining into one PostgreSQL database at once, one run for each\n"
          "                          count (default 20; 0 skips)\n"
          "  --via LIST              direct, pooler: the sites connect to the server, or through a pgbouncer\n"
          "                          in transaction mode with five server connections (default direct)\n"
          "  --site-records M        records of each of those sites (default 5000)\n"
          "  --service-bin PATH      time this brakmor instead of the build's own (another version, say)\n"
          "  --settings WHICH        default (the program's), package (BRAKMOR_BATCH=512, BRAKMOR_WAKE=change)\n"
          "                          or both, side by side (default both)\n"
          "  --smoke                 a quick run that only checks that everything works (N=20; 3 samples)\n"
          "  --help                  this text\n\n"
          "exit codes: 0 done, 1 a run failed (a record lost, a process failed), 2 bad command line.\n");
}

template <typename T>
bool ParseList(const char* text, std::vector<T>* out, long lo, long hi) {
  out->clear();
  std::string s(text);
  for (size_t p = 0; p <= s.size();) {
    size_t comma = s.find(',', p);
    std::string item = s.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
    char* end = nullptr;
    long v = strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < lo || v > hi) return false;
    out->push_back(static_cast<T>(v));
    if (comma == std::string::npos) break;
    p = comma + 1;
  }
  return !out->empty();
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&]() {
      if (v == nullptr) fprintf(stderr, "brakmor_bench: %s needs a value\n", a.c_str());
      return v != nullptr;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      exit(0);
    } else if (a == "--smoke") {
      o->smoke = true;
      o->ns = {20};
      o->sizes = {100};
      o->latencySamples = 3;
      o->limitSamples = 50;
      o->backlog = 2000;
      o->sites = {3};
      o->via = {"direct", "pooler"};
      o->siteRecords = 100;
    } else if (a == "--n") {
      if (!need() || !ParseList(v, &o->ns, 2, 10000000)) return false;
      ++i;
    } else if (a == "--sizes") {
      if (!need() || !ParseList(v, &o->sizes, 1, 512)) return false;
      ++i;
    } else if (a == "--backends") {
      if (!need()) return false;
      o->backends.clear();
      std::string s(v);
      for (size_t p = 0; p <= s.size();) {
        size_t c = s.find(',', p);
        std::string b = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
        if (b != "sqlite" && b != "postgresql") {
          fprintf(stderr, "brakmor_bench: unknown backend \"%s\" (sqlite, postgresql)\n", b.c_str());
          return false;
        }
        o->backends.push_back(b);
        if (c == std::string::npos) break;
        p = c + 1;
      }
      ++i;
    } else if (a == "--latency-samples" || a == "--limit-samples") {
      std::vector<int> k;
      if (!need() || !ParseList(v, &k, a == "--limit-samples" ? 1 : 0, 100000) || k.size() != 1) return false;
      (a == "--limit-samples" ? o->limitSamples : o->latencySamples) = k[0];
      ++i;
    } else if (a == "--backlog") {
      std::vector<long> k;
      if (!need() || !ParseList(v, &k, 0, 100000000) || k.size() != 1) return false;
      o->backlog = k[0];
      ++i;
    } else if (a == "--sites") {
      if (!need() || !ParseList(v, &o->sites, 0, 200)) return false;
      ++i;
    } else if (a == "--site-records") {
      std::vector<long> k;
      if (!need() || !ParseList(v, &k, 1, 10000000) || k.size() != 1) return false;
      o->siteRecords = k[0];
      ++i;
    } else if (a == "--via") {
      if (!need()) return false;
      o->via.clear();
      for (std::string rest = argv[++i]; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string one = rest.substr(0, comma);
        if (one != "direct" && one != "pooler") {
          fprintf(stderr, "brakmor_bench: --via takes direct and pooler\n");
          return false;
        }
        o->via.push_back(one);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
    } else if (a == "--settings") {
      if (!need()) return false;
      o->settings = argv[++i];
      if (o->settings != "default" && o->settings != "package" && o->settings != "both") {
        fprintf(stderr, "brakmor_bench: --settings takes default, package or both\n");
        return false;
      }
    } else if (a == "--service-bin") {
      if (!need()) return false;
      o->serviceBin = v;
      ++i;
    } else if (a == "--dir" || a == "--out" || a == "--pg-dir") {
      if (!need()) return false;
      (a == "--dir" ? o->dir : a == "--out" ? o->out : o->pgDir) = v;
      ++i;
    } else {
      fprintf(stderr, "brakmor_bench: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

std::string BinDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find my own path");
  path[n] = '\0';
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

// One working layout of the service with its own object namespace and
// database, laid out as a real site is.
class Site {
 public:
  // `shared`: the service name of a database that has its tables already
  // (several sites writing into one); empty: a new database of its own.
  Site(const std::string& base, const std::string& name, bench::Backend* backend, const std::string& bin,
       const std::string& shared = "")
      : root_(base + "/" + name), bin_(bin), backend_(backend) {
    bench::RemoveTree(root_);
    work_ = root_ + "/srv/brakmor/site/work";
    buffer_ = root_ + "/srv/brakmor/site/COMM/BUFF/RCVUPL.BUF";
    tu::MakeDirs(root_ + "/files");
    tu::MakeDirs(work_ + "/Msg");
    tu::MakeDirs(root_ + "/srv/brakmor/site/COMM/BUFF");
    env_ = {"BRAKMOR_NAMESPACE_DIR=" + root_ + "/ns"};
    service_ = shared.empty() ? backend->NewDatabase(work_) : shared;
    std::string passwordFile = root_ + "/password";
    FILE* pw = fopen(passwordFile.c_str(), "w");
    if (pw == nullptr || fputs("secret\n", pw) < 0 || fclose(pw) != 0) throw std::runtime_error("cannot write " + passwordFile);
    Ctl({"settings", "write", "--user", "brakmor", "--password-file", passwordFile, "--service", service_});
    if (shared.empty()) Ctl({"db", "init"});
  }
  ~Site() { bench::RemoveTree(root_); }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::string Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin_ + "/../tools/brakmorctl", "--dir", work_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = bench::RunCapture(argv, "", env_, &out);
    if (rc != 0) throw std::runtime_error("brakmorctl " + args[0] + " failed (" + std::to_string(rc) + "): " + out);
    return out;
  }

  // N pending records, put in place whole (written aside, synced, renamed).
  void FillBuffer(long n, int size, const char* tag) {
    std::string aside = buffer_ + ".new";
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + aside);
    std::vector<BufRecord> chunk;
    for (long i = 0; i < n; ++i) {
      std::string text = bench::RecordText(tag, i, size);
      BufRecord r;
      BufFile_MakePending(text.data(), static_cast<uint32_t>(text.size()), &r);
      chunk.push_back(r);
      if (chunk.size() == 4096 || i + 1 == n) {
        size_t bytes = chunk.size() * sizeof(BufRecord);
        if (write(fd, chunk.data(), bytes) != static_cast<ssize_t>(bytes)) throw std::runtime_error("short write");
        chunk.clear();
      }
    }
    fsync(fd);
    close(fd);
    if (rename(aside.c_str(), buffer_.c_str()) != 0) throw std::runtime_error("cannot rename " + aside);
  }

  bench::Spawned StartService() {
    std::vector<std::string> env = env_;
    env.insert(env.end(), g_serviceSettings.begin(), g_serviceSettings.end());
    return bench::Spawn({g_serviceBin.empty() ? bin_ + "/../service/brakmor" : g_serviceBin}, work_, env, "",
                        work_ + "/service.out");
  }

  // Stops the service the way systemd does; its peak memory in KiB.
  long StopService(const bench::Spawned& s, double* cpuSeconds) {
    kill(s.pid, SIGTERM);
    struct rusage ru {};
    int rc = bench::Reap(s, &ru);
    if (rc != 0) throw std::runtime_error("the service ended with " + std::to_string(rc));
    if (cpuSeconds != nullptr) {
      *cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    return ru.ru_maxrss;
  }

  const std::string& work() const { return work_; }
  const std::string& buffer() const { return buffer_; }
  const std::string& service() const { return service_; }
  const std::vector<std::string>& env() const { return env_; }
  bench::Backend* backend() const { return backend_; }

 private:
  std::string root_, bin_, work_, buffer_, service_;
  std::vector<std::string> env_;
  bench::Backend* backend_;
};

struct ServiceRun {
  double seconds = 0;
  long rssKiB = 0;
  double cpuSeconds = 0;
};

// From the start of the process to the buffer file deleted (drained).
ServiceRun RunService(Site& site, long n, int size) {
  site.FillBuffer(n, size, "svc");
  ServiceRun run;
  // Woken by the deletion itself: a polling loop here would take CPU from
  // the very processes it times.
  bench::DeletionWatch watch(site.buffer());
  double t0 = Now();
  bench::Spawned s = site.StartService();
  // Bounded like every wait of the system: a drain that stalls is reported
  // with what the service said, not waited on until the test runner's limit.
  const double limit = 60 + n / 100.0;
  while (!watch.Wait(0.2)) {
    int code = 0;
    if (!bench::StillRunning(s, &code)) {
      throw std::runtime_error("the service ended (" + std::to_string(code) + ") before draining: " +
                               tu::ReadFile(site.work() + "/service.out"));
    }
    if (Now() - t0 > limit) {
      throw std::runtime_error("the buffer file was not drained within " + std::to_string(static_cast<int>(limit)) +
                               " s: " + tu::ReadFile(site.work() + "/service.out"));
    }
  }
  run.seconds = Now() - t0;
  run.rssKiB = site.StopService(s, &run.cpuSeconds);
  long rows = site.backend()->OpenProbe(site.work(), site.service())->Count();
  if (rows != n) {
    throw std::runtime_error("service: " + std::to_string(n) + " records, " + std::to_string(rows) + " rows");
  }
  return run;
}

double RunPeer(const std::string& base, bench::Backend* b, const std::string& bin, long n, int size) {
  Site site(base, "peer", b, bin);
  std::string script = site.work() + "/peer.sql";
  {
    std::string text = b->PeerPrologue();
    FILE* f = fopen(script.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + script);
    fputs(text.c_str(), f);
    for (long i = 0; i < n; ++i) {
      fprintf(f, "INSERT INTO Quz570Rcv (RcvLfn,RcvDta,RcvEsb) VALUES (%ld,'%s','RcvUsr');\n", i % 9999 + 1,
              bench::RecordText("peer", i, size).c_str());
    }
    fclose(f);
  }
  std::string out = site.work() + "/peer.out";
  double t0 = Now();
  int rc = bench::Reap(bench::Spawn(b->PeerCommand(site.work(), site.service(), script), site.work(), {}, script, out));
  double seconds = Now() - t0;
  if (rc != 0) throw std::runtime_error("peer failed (" + std::to_string(rc) + "): " + tu::ReadFile(out));
  long rows = b->OpenProbe(site.work(), site.service())->Count();
  if (rows != n) throw std::runtime_error("peer: " + std::to_string(rows) + " rows of " + std::to_string(n));
  return seconds;
}

// One durable commit and one write-through byte, in turn, as the service
// does them for each record: the least a record can cost.  The byte goes
// to the status byte of successive records of a file opened as the service
// opens its buffer file, beside it.
struct Limit {
  double commitUs = 0, byteUs = 0;
  double total() const { return commitUs + byteUs; }
};

Limit MeasureLimit(Site& site, int count, int size) {
  std::string path = site.buffer() + ".limit";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DSYNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::vector<char> records(static_cast<size_t>(count) * BUF_RECORD_SIZE, '$');
  if (write(fd, records.data(), records.size()) != static_cast<ssize_t>(records.size())) {
    throw std::runtime_error("cannot write " + path);
  }
  fsync(fd);
  std::vector<double> bytes;
  std::vector<double> commits = site.backend()->TimeCommits(site.work(), site.service(), count, size, [&](int i) {
    double t0 = Now();
    if (pwrite(fd, "*", 1, static_cast<off_t>(i) * BUF_RECORD_SIZE) != 1) throw std::runtime_error("pwrite");
    bytes.push_back(Now() - t0);
  });
  close(fd);
  unlink(path.c_str());
  Limit l;
  l.commitUs = bench::Mean(commits) * 1e6;
  l.byteUs = bench::Mean(bytes) * 1e6;
  return l;
}

struct Latency {
  double median = 0, p99 = 0, max = 0;
  int samples = 0;
};

// Puts one record at a random moment of the service's poll cycle and waits
// for its row; the clock runs from before `brakmorctl put` starts.
Latency MeasureLatency(const std::string& base, bench::Backend* b, const std::string& bin, int samples) {
  Latency l;
  if (samples <= 0) return l;
  Site site(base, "latency", b, bin);
  bench::Spawned s = site.StartService();
  site.Ctl({"wait-start", "--timeout", "30"});
  auto probe = b->OpenProbe(site.work(), site.service());
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    bench::SleepSeconds(phase(random));
    std::string text = bench::RecordText("lat", i, 100);
    double t0 = Now();
    site.Ctl({"put", "--quiet", text});
    while (!probe->Has(text)) {
      if (Now() - t0 > 30) throw std::runtime_error("latency: no row after 30 s");
      bench::SleepSeconds(0.0005);
    }
    times.push_back(Now() - t0);
  }
  site.StopService(s, nullptr);
  l.samples = samples;
  l.median = bench::Quantile(times, 0.5);
  l.p99 = bench::Quantile(times, 0.99);
  l.max = bench::Quantile(times, 1.0);
  return l;
}

struct Backlog {
  long n = 0;
  double drainSeconds = 0;
  int puts = 0;
  int putsOver2s = 0;
  int putsFailed = 0;
  double putMedian = 0, putMax = 0;
  double stopSeconds = 0;
};

// N pending records drained while a writer puts one record every 100 ms
// (waiting up to 60 s for the file); three seconds in, the service is
// stopped by its event (timed) and started again.
Backlog MeasureBacklog(const std::string& base, bench::Backend* b, const std::string& bin, long n) {
  Backlog r;
  r.n = n;
  if (n <= 0) return r;
  Site site(base, "backlog", b, bin);
  site.FillBuffer(n, 100, "bl");
  auto probe = b->OpenProbe(site.work(), site.service());
  std::atomic<bool> done{false};
  std::vector<double> waits;
  double t0 = Now();
  bench::Spawned s = site.StartService();
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      double w0 = Now();
      try {
        site.Ctl({"put", "--quiet", "--wait", "60", bench::RecordText("live", i, 100)});
        ++r.puts;
      } catch (const std::exception&) {
        ++r.putsFailed;
      }
      waits.push_back(Now() - w0);
      bench::SleepSeconds(0.1);
    }
  });
  try {
    bench::SleepSeconds(3);
    double s0 = Now();
    site.Ctl({"stop", "--timeout", "600"});
    r.stopSeconds = Now() - s0;
    bench::Reap(s);
    s = site.StartService();
    // The backlog's records go in file order, before anything put since:
    // its last one in the table is the end of the drain.
    std::string last = bench::RecordText("bl", n - 1, 100);
    while (!probe->Has(last)) {
      if (Now() - t0 > 3600) throw std::runtime_error("backlog: not drained within an hour");
      bench::SleepSeconds(0.1);
    }
    r.drainSeconds = Now() - t0;
  } catch (...) {
    done = true;
    writer.join();
    site.StopService(s, nullptr);
    throw;
  }
  done = true;
  writer.join();
  while (probe->Count() < n + r.puts) bench::SleepSeconds(0.25);
  site.StopService(s, nullptr);
  long rows = probe->Count();
  if (rows != n + r.puts) {
    throw std::runtime_error("backlog: " + std::to_string(n + r.puts) + " records, " + std::to_string(rows) + " rows");
  }
  for (double w : waits) r.putsOver2s += w > 2.0 ? 1 : 0;
  r.putMedian = bench::Quantile(waits, 0.5);
  r.putMax = bench::Quantile(waits, 1.0);
  return r;
}

struct ManySites {
  std::string settings;      // the backend and settings' name
  int sites = 0;
  std::string via;           // direct or pooler
  long records = 0;          // each
  double allSeconds = 0;     // until the last of K sites drained
  double fastest = 0, slowest = 0;
  long sessions = 0;         // most server sessions of services seen at once
  double serviceCpu = 0;     // seconds, all services
  double serverCpu = 0;      // seconds, the server's processes
  long commits = 0;          // transactions committed by the server meanwhile
  long walSyncs = 0;         // WAL flushes meanwhile
  double allRps() const { return static_cast<double>(records) * sites / allSeconds; }
  double serviceUs() const { return serviceCpu * 1e6 / (static_cast<double>(records) * sites); }
  double serverUs() const { return serverCpu * 1e6 / (static_cast<double>(records) * sites); }
  double commitsPerFlush() const { return walSyncs > 0 ? static_cast<double>(commits) / walSyncs : 0; }
};

// The CPU seconds a PostgreSQL server of tests/pg_server.sh's layout in
// `pgDir` has used: the postmaster's own, its ended children's (which it
// has reaped) and its living children's.
double ServerCpuSeconds(const std::string& pgDir) {
  std::string pidText = tu::ReadFile(pgDir + "/data/postmaster.pid");
  long postmaster = atol(pidText.c_str());
  if (postmaster <= 0) return 0;
  double ticks = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  for (struct dirent* e = readdir(proc); e != nullptr; e = readdir(proc)) {
    long pid = atol(e->d_name);
    if (pid <= 0) continue;
    std::string stat = tu::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17).
    std::vector<std::string> f;
    for (size_t at = paren + 2; at < stat.size() && f.size() < 16;) {
      size_t sp = stat.find(' ', at);
      f.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (f.size() < 16) continue;
    long ppid = atol(f[1].c_str());
    if (pid == postmaster) {
      ticks += atof(f[11].c_str()) + atof(f[12].c_str()) + atof(f[13].c_str()) + atof(f[14].c_str());
    } else if (ppid == postmaster) {
      ticks += atof(f[11].c_str()) + atof(f[12].c_str());
    }
  }
  closedir(proc);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Transactions committed (all databases) and WAL flushes of the server on
// `port`, as its statistics have them (they lag a second behind).
void ServerCounters(const std::string& port, long* commits, long* walSyncs) {
  PGconn* c = PQconnectdb(("postgresql://postgres@127.0.0.1:" + port + "/postgres").c_str());
  PGresult* r = PQexec(c, "SELECT (SELECT sum(xact_commit) FROM pg_stat_database), (SELECT wal_sync FROM pg_stat_wal)");
  *commits = *walSyncs = 0;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    *commits = atol(PQgetvalue(r, 0, 0));
    *walSyncs = atol(PQgetvalue(r, 0, 1));
  }
  PQclear(r);
  PQfinish(c);
}

// A pgbouncer of tests/pgbouncer.sh in front of the server on `port`, in
// transaction mode with five server connections; stopped with the object.
class Pooler {
 public:
  explicit Pooler(const std::string& serverPort) : dir_("/tmp/brakmor-bench-bouncer-" + std::to_string(getpid())) {
    std::string out;
    if (bench::RunCapture({std::string(BRAKMOR_SOURCE_DIR) + "/tests/pgbouncer.sh", "start", dir_, serverPort,
                           "transaction"},
                          "", {}, &out) != 0) {
      throw std::runtime_error("cannot start pgbouncer: " + out);
    }
    port_ = tu::ReadFile(dir_ + "/port");
    while (!port_.empty() && port_.back() == '\n') port_.pop_back();
  }
  ~Pooler() {
    std::string out;
    bench::RunCapture({std::string(BRAKMOR_SOURCE_DIR) + "/tests/pgbouncer.sh", "stop", dir_}, "", {}, &out);
  }
  const std::string& port() const { return port_; }

 private:
  std::string dir_;
  std::string port_;
};

// K services, each its own site and namespace, draining M records each into
// one new database at once, directly or through a pooler; the server's
// work meanwhile.
ManySites MeasureSites(const std::string& base, bench::Backend* b, const std::string& bin, int k, long m,
                       const std::string& via, const std::string& pgDir) {
  ManySites r;
  r.sites = k;
  r.via = via;
  r.records = m;
  if (k <= 0) return r;
  std::string serverPort = tu::ReadFile(pgDir + "/port");
  while (!serverPort.empty() && serverPort.back() == '\n') serverPort.pop_back();
  std::unique_ptr<Pooler> pooler;
  // The database, made by a site of its own that runs no service.
  Site owner(base, "sites-db", b, bin);
  std::string service = owner.service();
  if (via == "pooler") {
    pooler = std::make_unique<Pooler>(serverPort);
    std::string port = ":" + serverPort + "/";
    size_t at = service.find(port);
    if (at == std::string::npos) throw std::runtime_error("many sites: no port in " + service);
    service.replace(at, port.size(), ":" + pooler->port() + "/");
  }
  std::vector<std::unique_ptr<Site>> sites;
  for (int i = 0; i < k; ++i) {
    sites.push_back(std::make_unique<Site>(base, "sites-" + std::to_string(i), b, bin, service));
  }
  std::vector<std::unique_ptr<bench::DeletionWatch>> watches;
  for (int i = 0; i < k; ++i) {
    sites[static_cast<size_t>(i)]->FillBuffer(m, 100, ("site" + std::to_string(i)).c_str());
    watches.push_back(std::make_unique<bench::DeletionWatch>(sites[static_cast<size_t>(i)]->buffer()));
  }
  auto probe = b->OpenProbe(owner.work(), owner.service());
  long commits0 = 0, syncs0 = 0;
  ServerCounters(serverPort, &commits0, &syncs0);
  double cpu0 = ServerCpuSeconds(pgDir);
  std::vector<bench::Spawned> running;
  std::vector<double> done(static_cast<size_t>(k), 0);
  double t0 = Now();
  for (auto& s : sites) running.push_back(s->StartService());
  for (int left = k; left > 0;) {
    for (size_t i = 0; i < done.size(); ++i) {
      if (done[i] == 0 && watches[i]->Wait(0.005)) {
        done[i] = Now() - t0;
        --left;
      }
    }
    r.sessions = std::max(r.sessions, probe->Sessions());
    if (Now() - t0 > 3600) throw std::runtime_error("many sites: not drained within an hour");
  }
  r.allSeconds = *std::max_element(done.begin(), done.end());
  r.fastest = *std::min_element(done.begin(), done.end());
  r.slowest = r.allSeconds;
  r.serverCpu = ServerCpuSeconds(pgDir) - cpu0;
  for (size_t i = 0; i < sites.size(); ++i) {
    double cpu = 0;
    sites[i]->StopService(running[i], &cpu);
    r.serviceCpu += cpu;
  }
  bench::SleepSeconds(1.5);  // the statistics' lag
  long commits1 = 0, syncs1 = 0;
  ServerCounters(serverPort, &commits1, &syncs1);
  r.commits = commits1 - commits0;
  r.walSyncs = syncs1 - syncs0;
  long rows = probe->Count();
  if (rows != k * m) {
    throw std::runtime_error("many sites: " + std::to_string(k * m) + " records, " + std::to_string(rows) + " rows");
  }
  return r;
}

std::string Machine(const std::string& dir) {
  std::string cpu = "unknown processor";
  std::string info = tu::ReadFile("/proc/cpuinfo");
  size_t p = info.find("model name");
  if (p != std::string::npos) {
    size_t colon = info.find(':', p);
    cpu = info.substr(colon + 2, info.find('\n', colon) - colon - 2);
  }
  struct utsname u {};
  uname(&u);
  long mem = sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGESIZE) / 1024 / 1024;
  std::string df;
  bench::RunCapture({"/bin/df", "-T", dir}, "", {}, &df);
  std::string fs = df.substr(df.find('\n') + 1);
  while (!fs.empty() && fs.back() == '\n') fs.pop_back();
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores (" + cpu + "), " + std::to_string(mem) +
         " GiB memory, Linux " + u.release + "; disk: " + fs;
}

struct Row {
  std::string backend;
  int size;
  long n;
  long runs;
  double serviceUs, peerUs, limitUs, commitUs, byteUs;
  double serviceRps, peerRps, limitRps;
  long rssKiB;
  double cpuUs;
};

}  // namespace

// The databases the run measures, by name; a PostgreSQL server of the
// run's own is started when none is given (its directory in *pgStarted).
std::map<std::string, std::unique_ptr<bench::Backend>> OpenBackends(const Options& o, std::string* pgStarted) {
  std::map<std::string, std::unique_ptr<bench::Backend>> backends;
  for (const std::string& name : o.backends) {
    if (name == "sqlite") {
      backends[name] = bench::MakeSqliteBackend();
      continue;
    }
    std::string pgDir = o.pgDir;
    if (pgDir.empty()) {
      pgDir = "/tmp/brakmor-bench-pg-" + std::to_string(getpid());
      std::string out;
      if (bench::RunCapture({std::string(BRAKMOR_SOURCE_DIR) + "/tests/pg_server.sh", "start", pgDir}, "", {},
                            &out) != 0) {
        throw std::runtime_error("cannot start a PostgreSQL server: " + out);
      }
      *pgStarted = pgDir;
    }
    backends[name] = bench::MakePostgresBackend(pgDir);
  }

  return backends;
}

// The throughput rows of one backend: every text size and N.
std::vector<Row> MeasureRows(const Options& o, const std::string& name, bench::Backend* b, const std::string& bin) {
  std::vector<Row> rows;
  for (int size : o.sizes) {
    // Fixed costs: the median of three one-record runs.
    std::vector<double> svc1, peer1;
    for (int k = 0; k < 3; ++k) {
      Site site(o.dir, "service", b, bin);
      svc1.push_back(RunService(site, 1, size).seconds);
      peer1.push_back(RunPeer(o.dir, b, bin, 1, size));
    }
    double svcFixed = bench::Quantile(svc1, 0.5), peerFixed = bench::Quantile(peer1, 0.5);
    printf("%s fixed costs: service start %.1f ms, peer start %.1f ms\n", name.c_str(), svcFixed * 1e3,
           peerFixed * 1e3);
    for (long n : o.ns) {
      // A short run is at the mercy of one slow sync: small N is run
      // several times (about 20,000 records in all, at most 5 runs) and
      // each figure is the median of its runs.
      long reps = std::clamp(20000 / n, 1L, 5L);
      std::vector<double> commitUs, byteUs, serviceUs, peerUs, cpuUs, seconds;
      long rssKiB = 0;
      for (long rep = 0; rep < reps; ++rep) {
        // The limit is taken before the run on an empty table and after
        // it on the service's own, N rows on: the disk and the table then
        // are as the run had them, on average.
        Limit before;
        {
          Site fresh(o.dir, "limit", b, bin);
          before = MeasureLimit(fresh, o.limitSamples, size);
        }
        Site site(o.dir, "service", b, bin);
        ServiceRun s = RunService(site, n, size);
        Limit after = MeasureLimit(site, o.limitSamples, size);
        double peer = RunPeer(o.dir, b, bin, n, size);
        commitUs.push_back((before.commitUs + after.commitUs) / 2);
        byteUs.push_back((before.byteUs + after.byteUs) / 2);
        serviceUs.push_back((s.seconds - svcFixed) / static_cast<double>(n - 1) * 1e6);
        peerUs.push_back((peer - peerFixed) / static_cast<double>(n - 1) * 1e6);
        cpuUs.push_back(s.cpuSeconds / static_cast<double>(n) * 1e6);
        seconds.push_back(s.seconds);
        rssKiB = std::max(rssKiB, s.rssKiB);
      }
      Row r;
      r.backend = name;
      r.size = size;
      r.n = n;
      r.runs = reps;
      r.commitUs = bench::Quantile(commitUs, 0.5);
      r.byteUs = bench::Quantile(byteUs, 0.5);
      r.limitUs = r.commitUs + r.byteUs;
      r.serviceUs = bench::Quantile(serviceUs, 0.5);
      r.peerUs = bench::Quantile(peerUs, 0.5);
      r.serviceRps = 1e6 / r.serviceUs;
      r.peerRps = 1e6 / r.peerUs;
      r.limitRps = 1e6 / r.limitUs;
      r.rssKiB = rssKiB;
      r.cpuUs = bench::Quantile(cpuUs, 0.5);
      rows.push_back(r);
      printf("%s %d bytes N=%ld (%ld runs): limit %.0f + %.0f us, service %.1f s (%.0f us/record, %.2f x limit), "
             "peer %.0f us/row, peak RSS %ld KiB\n",
             name.c_str(), size, n, reps, r.commitUs, r.byteUs, bench::Quantile(seconds, 0.5), r.serviceUs,
             r.serviceUs / r.limitUs, r.peerUs, r.rssKiB);
      fflush(stdout);
    }
  }
  return rows;
}

// The tables, as docs/PERFORMANCE.md shows them.
std::string MakeReport(const Options& o, const std::string& machine, const std::vector<Row>& rows,
                       const std::map<std::string, Latency>& latencies, const std::map<std::string, Backlog>& backlogs,
                       const std::vector<ManySites>& manySites) {
  std::string report;
  char line[512];
  report += "machine: " + machine + "\n\n";
  report +=
      "| backend | text | N | runs | service rec/s | service us/rec | x limit | peer rec/s | peer us/rec | "
      "service - (peer + byte) us | limit us/rec (commit + byte) | service CPU us/rec | peak RSS KiB |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    snprintf(line, sizeof line,
             "| %s | %d | %ld | %ld | %.0f | %.0f | %.2f | %.0f | %.0f | %+.0f | %.0f (%.0f + %.0f) | %.0f | %ld |\n",
             r.backend.c_str(), r.size, r.n, r.runs, r.serviceRps, r.serviceUs, r.serviceUs / r.limitUs, r.peerRps, r.peerUs,
             r.serviceUs - (r.peerUs + r.byteUs), r.limitUs, r.commitUs, r.byteUs, r.cpuUs, r.rssKiB);
    report += line;
  }
  if (o.latencySamples > 0) {
    report += "\n| backend | put to row visible: median ms | 99th percentile ms | max ms | samples |\n|---|---|---|---|---|\n";
    for (const auto& [name, l] : latencies) {
      snprintf(line, sizeof line, "| %s | %.0f | %.0f | %.0f | %d |\n", name.c_str(), l.median * 1e3, l.p99 * 1e3,
               l.max * 1e3, l.samples);
      report += line;
    }
  }
  if (!backlogs.empty()) {
    report +=
        "\n| backend | backlog | drained in s | records/s | puts | put wait median ms | max ms | puts over 2 s | "
        "stop by event s |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& [name, bl] : backlogs) {
      snprintf(line, sizeof line, "| %s | %ld | %.1f | %.0f | %d | %.0f | %.0f | %d | %.2f |\n", name.c_str(), bl.n,
               bl.drainSeconds, static_cast<double>(bl.n) / bl.drainSeconds, bl.puts, bl.putMedian * 1e3,
               bl.putMax * 1e3, bl.putsOver2s, bl.stopSeconds);
      report += line;
    }
  }
  if (!manySites.empty()) {
    report +=
        "\n| settings | via | sites | records each | records/s | x one site | service CPU us/rec | server CPU us/rec | "
        "commits per WAL flush | server sessions | first drained s | last drained s |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const ManySites& ms : manySites) {
      double one = 0;
      for (const ManySites& o1 : manySites) {
        if (o1.sites == 1 && o1.via == ms.via && o1.settings == ms.settings) one = o1.allRps();
      }
      char ratio[32] = "";
      if (one > 0) snprintf(ratio, sizeof ratio, "%.2f", ms.allRps() / one);
      snprintf(line, sizeof line, "| %s | %s | %d | %ld | %.0f | %s | %.0f | %.0f | %.1f | %ld | %.1f | %.1f |\n",
               ms.settings.c_str(), ms.via.c_str(), ms.sites, ms.records, ms.allRps(), ratio, ms.serviceUs(),
               ms.serverUs(), ms.commitsPerFlush(), ms.sessions, ms.fastest, ms.slowest);
      report += line;
    }
  }
  return report;
}

// The rows as tab-separated values, for the plot.
std::string MakeTsv(const std::vector<Row>& rows) {
  char line[512];
  std::string tsv =
      "backend\tsize\tn\tservice_rps\tpeer_rps\tlimit_rps\tservice_us\tpeer_us\tlimit_us\trss_kib\tbyte_us\n";
  for (const Row& r : rows) {
    snprintf(line, sizeof line, "%s\t%d\t%ld\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%ld\t%.1f\n", r.backend.c_str(),
             r.size, r.n, r.serviceRps, r.peerRps, r.limitRps, r.serviceUs, r.peerUs, r.limitUs, r.rssKiB, r.byteUs);
    tsv += line;
  }
  return tsv;
}

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  std::string bin = BinDir();
  g_serviceBin = o.serviceBin;
  std::string pgStarted;
  int status = 0;
  try {
    tu::MakeDirs(o.dir);
    tu::MakeDirs(o.out);
    if (bench::OnMemoryFileSystem(o.dir)) {
      // A smoke run only checks that everything works; figures from memory
      // would be worthless.
      fprintf(stderr, "brakmor_bench: %s is in memory; synced writes cost nothing there. Use --dir on a disk.\n",
              o.dir.c_str());
      if (!o.smoke) return 2;
    }
    std::map<std::string, std::unique_ptr<bench::Backend>> backends = OpenBackends(o, &pgStarted);
    std::string machine = Machine(o.dir);
    printf("machine: %s\n", machine.c_str());
    printf("limit: mean of %d durable single-row commits, each followed by a write-through byte\n\n",
           o.limitSamples);

    std::vector<Row> rows;
    std::map<std::string, Latency> latencies;
    std::map<std::string, Backlog> backlogs;
    std::vector<ManySites> manySites;
    for (const std::string& backend : o.backends) {
     // Each backend with the program's defaults, then with the package's
     // settings (batches, change-notified wake), side by side.
     for (bool package : {false, true}) {
      if (o.settings != "both" && (o.settings == "package") != package) continue;
      g_serviceSettings = package ? kPackageSettings : std::vector<std::string>{};
      std::string name = backend + (package ? " (package)" : "");
      bench::Backend* b = backends[backend].get();
      std::vector<Row> more = MeasureRows(o, name, b, bin);
      rows.insert(rows.end(), more.begin(), more.end());
      latencies[name] = MeasureLatency(o.dir, b, bin, o.latencySamples);
      for (long k : backend == "postgresql" ? o.sites : std::vector<long>{}) {
        for (const std::string& via : k > 0 ? o.via : std::vector<std::string>{}) {
          ManySites ms = MeasureSites(o.dir, b, bin, static_cast<int>(k), o.siteRecords, via,
                                      o.pgDir.empty() ? pgStarted : o.pgDir);
          ms.settings = name;
          printf("%s, %d sites %s, %ld records each: %.0f records/s in all; CPU per record %.0f us in the services, "
                 "%.0f us in the server; %.1f commits per WAL flush; %ld server sessions\n",
                 name.c_str(), ms.sites, via == "pooler" ? "through pgbouncer" : "directly", ms.records, ms.allRps(),
                 ms.serviceUs(), ms.serverUs(), ms.commitsPerFlush(), ms.sessions);
          fflush(stdout);
          manySites.push_back(ms);
        }
      }
      Backlog bl = MeasureBacklog(o.dir, b, bin, o.backlog);
      if (bl.n > 0) {
        printf("%s backlog of %ld: drained in %.1f s (%.0f records/s) with a stop and start; %d puts, wait median "
               "%.0f ms, max %.0f ms, %d over 2 s, %d failed; stop by event %.2f s\n",
               name.c_str(), bl.n, bl.drainSeconds, static_cast<double>(bl.n) / bl.drainSeconds, bl.puts,
               bl.putMedian * 1e3, bl.putMax * 1e3, bl.putsOver2s, bl.putsFailed, bl.stopSeconds);
        fflush(stdout);
        backlogs[name] = bl;
      }
     }
    }
    g_serviceSettings.clear();

    std::string report = MakeReport(o, machine, rows, latencies, backlogs, manySites);
    printf("\n%s", report.c_str());
    bench::WriteText(o.out + "/report.md", report);

    std::string tsv = MakeTsv(rows);
    bench::WriteText(o.out + "/results.tsv", tsv);
    printf("\nresults: %s/results.tsv, %s/report.md\n", o.out.c_str(), o.out.c_str());
  } catch (const std::exception& e) {
    fprintf(stderr, "brakmor_bench: %s\n", e.what());
    status = 1;
  }
  if (!pgStarted.empty()) {
    std::string out;
    bench::RunCapture({std::string(BRAKMOR_SOURCE_DIR) + "/tests/pg_server.sh", "stop", pgStarted}, "", {}, &out);
    bench::RemoveTree(pgStarted);
  }
  return status;
}
