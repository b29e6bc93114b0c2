#include "bench/harness.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SleepSeconds(double s) {
  if (s <= 0) return;
  timespec t{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest sample at or above the q-th fraction.
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > v.size()) rank = v.size();
  return v[rank - 1];
}

Spawned Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
              const std::string& input, const std::string& output) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (const std::string& add : env) {
    std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(envText, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    envText.push_back(add);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Spawned child;
  child.pid = fork();
  if (child.pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (child.pid == 0) {
    int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    int out = output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return child;
}

namespace {
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

int Reap(const Spawned& child, struct rusage* usage) {
  int status = 0;
  struct rusage ru {};
  while (wait4(child.pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return -1;
  }
  if (usage != nullptr) *usage = ru;
  return ExitCode(status);
}

bool StillRunning(const Spawned& child, int* code) {
  int status = 0;
  pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == 0) return true;
  *code = r < 0 ? -1 : ExitCode(status);
  return false;
}

int RunCapture(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
               std::string* output) {
  char path[] = "/tmp/brakmor-bench-out-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  int rc = Reap(Spawn(argv, cwd, env, "", path));
  *output = tu::ReadFile(path);
  unlink(path);
  return rc;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void RemoveTree(const std::string& path) {
  std::string out;
  RunCapture({"/bin/rm", "-rf", path}, "", {}, &out);
}

bool OnMemoryFileSystem(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

DeletionWatch::DeletionWatch(const std::string& path) : path_(path) {
  fd_ = inotify_init1(IN_CLOEXEC);
  std::string dir = path.substr(0, path.rfind('/'));
  if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_DELETE) < 0) {
    throw std::runtime_error("cannot watch " + dir + ": " + strerror(errno));
  }
}

DeletionWatch::~DeletionWatch() { close(fd_); }

bool DeletionWatch::Wait(double seconds) {
  if (!tu::Exists(path_)) return true;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) > 0) {
    char events[4096];
    ssize_t n = read(fd_, events, sizeof events);
    (void)n;  // which entry went is checked by name below
  }
  return !tu::Exists(path_);
}

std::string RecordText(const char* tag, long n, int size) {
  char head[64];
  snprintf(head, sizeof head, "%s-%08ld-", tag, n);
  std::string s(head);
  static const char kFill[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  while (static_cast<int>(s.size()) < size) s.push_back(kFill[(s.size() + static_cast<size_t>(n)) % (sizeof kFill - 1)]);
  s.resize(static_cast<size_t>(size));
  return s;
}

namespace {

const char kInsert[] = "INSERT INTO Quz570Rcv (RcvLfn,RcvDta,RcvEsb) VALUES ";

// ---- SQLite --------------------------------------------------------------

class SqliteProbe : public Probe {
 public:
  explicit SqliteProbe(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite: cannot open " + file);
    }
    sqlite3_busy_timeout(db_, 10000);
    Prepare("SELECT count(*) FROM Quz570Rcv", &count_);
    Prepare("SELECT count(*) FROM Quz570Rcv WHERE RcvDta = ?", &has_);
  }
  ~SqliteProbe() override {
    sqlite3_finalize(count_);
    sqlite3_finalize(has_);
    sqlite3_close_v2(db_);
  }
  long Count() override { return Step(count_); }
  bool Has(const std::string& text) override {
    sqlite3_bind_text(has_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return Step(has_) > 0;
  }

 private:
  void Prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db_, sql, -1, st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
  }
  long Step(sqlite3_stmt* st) {
    long n = sqlite3_step(st) == SQLITE_ROW ? static_cast<long>(sqlite3_column_int64(st, 0)) : -1;
    sqlite3_reset(st);
    return n;
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* has_ = nullptr;
};

class SqliteBackend : public Backend {
 public:
  const char* Name() const override { return "sqlite"; }
  std::string NewDatabase(const std::string&) override { return "sqlite:brakmor.db"; }
  std::unique_ptr<Probe> OpenProbe(const std::string& work, const std::string&) override {
    return std::make_unique<SqliteProbe>(work + "/brakmor.db");
  }
  std::vector<double> TimeCommits(const std::string& work, const std::string&, int count, int textSize,
                                  const std::function<void(int)>& after) override {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((work + "/brakmor.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite: cannot open the limit's database");
    }
    // The durability the service asks for: WAL, a sync at every commit.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string(kInsert) + "(?,?,'RcvUsr')";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      std::string text = RecordText("limit", i, textSize);
      double t0 = Now();
      sqlite3_bind_int(st, 1, i % 9999 + 1);
      sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      int rc = sqlite3_step(st);
      sqlite3_reset(st);
      times.push_back(Now() - t0);
      if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
      after(i);
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return times;
  }
  std::vector<std::string> PeerCommand(const std::string& work, const std::string&, const std::string&) override {
    return {"/usr/bin/sqlite3", "-batch", work + "/brakmor.db"};
  }
  std::string PeerPrologue() const override {
    return ".bail on\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n";
  }
};

// ---- PostgreSQL ----------------------------------------------------------

const char kPgUser[] = "brakmor";
const char kPgPassword[] = "secret";

PGconn* PgConnect(const std::string& uri) {
  PGconn* c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("postgresql: " + msg);
  }
  return c;
}

class PgProbe : public Probe {
 public:
  explicit PgProbe(const std::string& uri) : c_(PgConnect(uri)) {}
  ~PgProbe() override { PQfinish(c_); }
  long Count() override {
    PGresult* r = PQexec(c_, "SELECT count(*) FROM Quz570Rcv");
    long n = PQresultStatus(r) == PGRES_TUPLES_OK ? atol(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  }
  long Sessions() override {
    PGresult* r = PQexec(c_, "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'brakmor/%'");
    long n = PQresultStatus(r) == PGRES_TUPLES_OK ? atol(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  }
  bool Has(const std::string& text) override {
    const char* values[] = {text.c_str()};
    PGresult* r = PQexecParams(c_, "SELECT 1 FROM Quz570Rcv WHERE RcvDta = $1", 1, nullptr, values, nullptr, nullptr, 0);
    bool has = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
    PQclear(r);
    return has;
  }

 private:
  PGconn* c_;
};

class PgBackend : public Backend {
 public:
  explicit PgBackend(const std::string& serverDir) {
    port_ = tu::ReadFile(serverDir + "/port");
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
    if (port_.empty()) throw std::runtime_error("no PostgreSQL server in " + serverDir);
  }
  const char* Name() const override { return "postgresql"; }
  std::string NewDatabase(const std::string&) override {
    // Short: the whole service name must fit a settings value (40 characters).
    std::string name = "bench" + std::to_string(++count_);
    PGconn* c = PgConnect(Uri("postgres"));
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name).c_str()));
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0").c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error("postgresql: cannot create database " + name);
    return "postgresql://127.0.0.1:" + port_ + "/" + name;
  }
  std::unique_ptr<Probe> OpenProbe(const std::string&, const std::string& service) override {
    return std::make_unique<PgProbe>(WithLogin(service));
  }
  std::vector<double> TimeCommits(const std::string&, const std::string& service, int count, int textSize,
                                  const std::function<void(int)>& after) override {
    PGconn* c = PgConnect(WithLogin(service));
    std::string sql = std::string(kInsert) + "($1,$2,'RcvUsr')";
    PQclear(PQprepare(c, "ins", sql.c_str(), 2, nullptr));
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      std::string text = RecordText("limit", i, textSize);
      std::string lfn = std::to_string(i % 9999 + 1);
      const char* values[] = {lfn.c_str(), text.c_str()};
      double t0 = Now();
      PGresult* r = PQexecPrepared(c, "ins", 2, values, nullptr, nullptr, 0);
      times.push_back(Now() - t0);
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) throw std::runtime_error(std::string("postgresql: ") + PQerrorMessage(c));
      after(i);
    }
    PQfinish(c);
    return times;
  }
  std::vector<std::string> PeerCommand(const std::string&, const std::string& service, const std::string&) override {
    return {PsqlPath(), "-X", "-q", "-d", WithLogin(service)};
  }
  std::string PeerPrologue() const override { return "\\set ON_ERROR_STOP 1\n"; }

 private:
  std::string Uri(const std::string& db) const {
    return "postgresql://postgres@127.0.0.1:" + port_ + "/" + db;
  }
  static std::string WithLogin(const std::string& service) {
    // "postgresql://HOST..." -> "postgresql://USER:PASSWORD@HOST..."
    return "postgresql://" + std::string(kPgUser) + ":" + kPgPassword + "@" + service.substr(strlen("postgresql://"));
  }
  static std::string PsqlPath() {
    for (const char* p : {"/usr/bin/psql", "/usr/local/bin/psql"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "psql";
  }
  std::string port_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeSqliteBackend() { return std::make_unique<SqliteBackend>(); }
std::unique_ptr<Backend> MakePostgresBackend(const std::string& serverDir) {
  return std::make_unique<PgBackend>(serverDir);
}

}  // namespace bench
