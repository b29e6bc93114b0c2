/*
 * Supplies the database backends the table tests run on: SQLite always, plus PostgreSQL,
 * ODBC-over-SQLite and ODBC-over-PostgreSQL when the build defines the matching macros. Each
 * backend gives service names for a fresh or an unreachable database, its table script, and
 * dialect SQL that installs refusals, which it runs through RawSql on the runtime's connection.
 * All() builds the list once, adding an ODBC backend only when its driver file was found, and
 * BackendNames and FindBackend read that list. PgServer drives tests/pg_server.sh to give a test
 * its own server, while NewPgDatabase makes per-test databases on the shared one. ODBC data
 * sources go into a per-process odbc.ini that child processes find through ODBCSYSINI and ODBCINI.
 */
#include "tests/dbbackends.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#ifdef BRAKMOR_HAVE_POSTGRES
#include <libpq-fe.h>
#endif

#include "db/runtime.h"
#include "sql_scripts.h"
#include "tests/testutil.h"
#include <unistd.h>

namespace tu {

// The commit follows whether or not the script succeeded; a failure is only recorded as a
// non-fatal expectation, so the test goes on.
void Backend::RawSql(const std::string& sql) const {
  Sql_ExecuteScript(sql.c_str());
  EXPECT_EQ(sqlca.sqlcode, 0) << sql << ": " << sqlca.sqlerrm;
  Sql_Commit();
}

std::string PgTestPort() {
  const char* dir = getenv("BRAKMOR_PGTEST_DIR");
  std::string port = dir != nullptr ? ReadFile(std::string(dir) + "/port") : "";
  while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  // The port is empty when BRAKMOR_PGTEST_DIR is unset or the file is blank; "" is still returned
  // after the failure is recorded.
  EXPECT_FALSE(port.empty()) << "the test PostgreSQL server is not running (ctest starts it: pg_server_start)";
  return port;
}

PgServer::PgServer(const PgServer* standbyOf) {
  static int counter = 0;
  // The pid keeps directories apart across processes and the counter within one, e.g. the second
  // server of pid 4242 lives in /tmp/brakmor-pg-own-4242-2.
  dir_ = "/tmp/brakmor-pg-own-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // A standby is given the primary's directory as the script's extra argument.
  ok_ = standbyOf != nullptr ? Script("standby", standbyOf->dir_) : Script("start");
  port_ = ReadFile(dir_ + "/port");
  while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
  // ok_ ends false if the script failed or no port could be read.
  ok_ = ok_ && !port_.empty();
}

PgServer::~PgServer() {
  // Stops and removes the directory whether or not the start succeeded; a failing stop is recorded
  // as an expectation failure.
  Script("stop");
  std::string out;
  Run({"/bin/rm", "-rf", dir_}, &out);
}

bool PgServer::Stop() { return Script("stop"); }
bool PgServer::Resume() { return Script("resume"); }
bool PgServer::Crash() { return Script("crash"); }
bool PgServer::Promote() { return Script("promote"); }
std::string PgServer::Uri() const { return "postgresql://127.0.0.1:" + port_ + "/postgres"; }

bool PgServer::Script(const char* verb, const std::string& extra) {
  std::string out;
  // The script gets the verb, this server's directory and an optional extra argument; a non-zero
  // exit is reported together with its output.
  std::vector<std::string> argv{"/bin/bash", std::string(BRAKMOR_SOURCE_DIR) + "/tests/pg_server.sh", verb, dir_};
  if (!extra.empty()) argv.push_back(extra);
  int rc = Run(argv, &out);
  EXPECT_EQ(rc, 0) << verb << ": " << out;
  return rc == 0;
}

namespace {

class SqliteBackend : public Backend {
 public:
  std::string Name() const override { return "sqlite"; }
  std::string NewDatabase() const override { return "sqlite:brakmor.db"; }
  std::string UnreachableService() const override { return "sqlite:no/such/dir/brakmor.db"; }
  const char* TablesScript() const override {
    // Built once, so the returned pointer stays valid for the rest of the program.
    static const std::string all = std::string(kSqliteTables) + kSqliteProgress;
    return all.c_str();
  }
  void InstallRefusal() const override {
    RawSql("CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv WHEN NEW.RcvDta = 'poison' "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  }
  void InstallCheckRefusal() const override {
    // SQLite adds a CHECK only with the table: the table is made anew.
    RawSql("ALTER TABLE Quz570Rcv RENAME TO Quz570Rcv_old; DROP INDEX IF EXISTS Quz570Rcv_RcvMdt; "
           "CREATE TABLE Quz570Rcv (RcvMdt TEXT NOT NULL DEFAULT (datetime('now', 'localtime')), RcvLfn INTEGER, "
           "RcvDta VARCHAR(512) CONSTRAINT no_bad_check CHECK (RcvDta <> 'bad check'), RcvEsb VARCHAR(8)); "
           "INSERT INTO Quz570Rcv SELECT * FROM Quz570Rcv_old; DROP TABLE Quz570Rcv_old;");
  }
  void InstallCommitRefusal() const override {
    // The child row points at parent id 1, which is never inserted; DEFERRABLE INITIALLY DEFERRED
    // moves that foreign-key check from the insert to the commit.
    RawSql("CREATE TABLE late_parent (id INTEGER PRIMARY KEY); "
           "CREATE TABLE late_child (pid INTEGER REFERENCES late_parent(id) DEFERRABLE INITIALLY DEFERRED); "
           "CREATE TRIGGER late AFTER INSERT ON Quz570Rcv WHEN NEW.RcvDta = 'late' "
           "BEGIN INSERT INTO late_child VALUES (1); END;");
  }
};

#ifdef BRAKMOR_HAVE_POSTGRES
// The test run's own server (tests/pg_server.sh, started by ctest); each
// test gets a database of its own on it.
// A new, empty database on the test run's server: its port and name.
std::pair<std::string, std::string> NewPgDatabase() {
  std::string port = PgTestPort();
  static int counter = 0;
  // Names run t<pid>_<n>, e.g. t4242_3; the DROP first keeps a name left behind by an earlier
  // process with the same pid from making CREATE fail.
  std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  std::string admin = "postgresql://postgres@127.0.0.1:" + port + "/postgres";
  PGconn* c = PQconnectdb(admin.c_str());
  // Connection and CREATE failures are recorded, not fatal, and the pair is returned either way.
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, ("DROP DATABASE IF EXISTS " + name).c_str());
  PQclear(r);
  // Copying template0 with an explicit UTF8 encoding makes the new database independent of
  // whatever template1 holds.
  r = PQexec(c, ("CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0").c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return {port, name};
}

class PostgresBackend : public Backend {
 public:
  std::string Name() const override { return "postgresql"; }
  std::string NewDatabase() const override {
    auto [port, name] = NewPgDatabase();
    return "postgresql://127.0.0.1:" + port + "/" + name;
  }
  // Port 1 on loopback, where the connect is meant to fail.
  std::string UnreachableService() const override { return "postgresql://127.0.0.1:1/none"; }
  const char* TablesScript() const override {
    static const std::string all = std::string(kPostgresTables) + kPostgresProgress;
    return all.c_str();
  }
  void InstallRefusal() const override {
    RawSql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.RcvDta = 'poison' THEN "
           "RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
           "CREATE TRIGGER refuse BEFORE INSERT ON Quz570Rcv FOR EACH ROW EXECUTE FUNCTION refuse();");
  }
  void InstallCheckRefusal() const override {
    // PostgreSQL adds the CHECK to the existing table in place.
    RawSql("ALTER TABLE Quz570Rcv ADD CONSTRAINT no_bad_check CHECK (RcvDta <> 'bad check');");
  }
  void InstallCommitRefusal() const override {
    // A deferred constraint trigger runs at commit, so the 'late' insert succeeds and its
    // exception surfaces when committing; RETURN NULL is ignored for AFTER triggers.
    RawSql("CREATE FUNCTION late() RETURNS trigger AS $$ BEGIN IF NEW.RcvDta = 'late' THEN "
           "RAISE EXCEPTION 'refused at commit by the test'; END IF; RETURN NULL; END $$ LANGUAGE plpgsql; "
           "CREATE CONSTRAINT TRIGGER late AFTER INSERT ON Quz570Rcv DEFERRABLE INITIALLY DEFERRED "
           "FOR EACH ROW EXECUTE FUNCTION late();");
  }
};
#endif

#ifdef BRAKMOR_HAVE_ODBC
// The ODBC drivers the tests reach their databases through, installed by
// the Debian packages odbc-postgresql and libsqliteodbc.
std::string DriverPath(const char* file) {
  // Directories are tried in order and the first readable file wins; "" means the driver is left
  // out of odbcinst.ini.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc/", "/usr/lib/aarch64-linux-gnu/odbc/", "/usr/lib/odbc/"}) {
    std::string path = std::string(dir) + file;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

// The test process's own ODBC configuration: a driver file and a data
// source file in a directory of its own, named to unixODBC (and to every
// child process) through ODBCSYSINI and ODBCINI.  Each new database is a
// new data source in it.
class OdbcSources {
 public:
  static OdbcSources& Get() {
    // Allocated and never deleted, so the atexit handler can still reach it while the process
    // exits.
    static OdbcSources* sources = new OdbcSources();
    return *sources;
  }
  // A substring search over the odbcinst.ini text, which holds a "[Name]" section for each driver
  // found.
  bool Has(const char* driver) const { return drivers_.find(driver) != std::string::npos; }
  // Adds a data source; its name.
  std::string Add(const std::string& driver, const std::vector<std::pair<std::string, std::string>>& settings) {
    // Sources are numbered brakmor_t1, brakmor_t2 and so on; each section is appended by rewriting
    // the whole odbc.ini.
    std::string name = "brakmor_t" + std::to_string(++count_);
    std::string section = "[" + name + "]\nDriver=" + driver + "\n";
    for (const auto& [key, value] : settings) section += key + "=" + value + "\n";
    WriteFile(dir_ + "/odbc.ini", ReadFile(dir_ + "/odbc.ini") + section + "\n");
    return name;
  }

 private:
  OdbcSources() : dir_("/tmp/brakmor-odbc-" + std::to_string(getpid())) {
    std::string out;
    Run({"/bin/mkdir", "-p", dir_}, &out);
    // Only drivers whose library was found get a section, which is what Has() checks later.
    for (const auto& [name, file] : {std::pair<const char*, const char*>{"BrakmorPostgreSQL", "psqlodbca.so"},
                                     {"BrakmorSQLite", "libsqlite3odbc.so"}}) {
      std::string path = DriverPath(file);
      if (!path.empty()) drivers_ += "[" + std::string(name) + "]\nDriver=" + path + "\n\n";
    }
    WriteFile(dir_ + "/odbcinst.ini", drivers_);

    WriteFile(dir_ + "/odbc.ini", "");
    // Overwriting the environment points unixODBC in this process and in every child it starts at
    // these files.
    setenv("ODBCSYSINI", dir_.c_str(), 1);
    setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
    owner_ = getpid();
    atexit([] {
      // Only the process that made it; the services it ran have ended.
      OdbcSources& s = Get();
      // A forked child inherits the handler, so only the process that created the directory
      // removes it.
      if (getpid() != s.owner_) return;
      std::string out;
      Run({"/bin/rm", "-rf", s.dir_}, &out);
    });
  }
  pid_t owner_ = 0;
  std::string dir_;
  std::string drivers_;
  int count_ = 0;
};

}  // namespace

std::string OdbcSourceForPg(const std::string& uri) {
  // "postgresql://127.0.0.1:PORT/DB"
  size_t colon = uri.rfind(':');
  size_t slash = uri.find('/', colon);
  EXPECT_TRUE(colon != std::string::npos && slash != std::string::npos) << uri;
  if (colon == std::string::npos || slash == std::string::npos) return "";
  return "odbc:" + OdbcSources::Get().Add("BrakmorPostgreSQL", {{"Servername", "127.0.0.1"},
                                                                {"Port", uri.substr(colon + 1, slash - colon - 1)},
                                                                {"Database", uri.substr(slash + 1)}});
}

namespace {

// PostgreSQL through psqlODBC: the same server, scripts and refusals.
class OdbcPostgresBackend : public PostgresBackend {
 public:
  std::string Name() const override { return "odbc_postgresql"; }
  std::string NewDatabase() const override {
    auto [port, name] = NewPgDatabase();
    return OdbcSourceForPg("postgresql://127.0.0.1:" + port + "/" + name);
  }
  std::string UnreachableService() const override { return "odbc:no_such_source"; }
};

// SQLite through its ODBC driver; the data source loads our date functions.
class OdbcSqliteBackend : public SqliteBackend {
 public:
  std::string Name() const override { return "odbc_sqlite"; }
  std::string NewDatabase() const override {
    return "odbc:" + OdbcSources::Get().Add("BrakmorSQLite", {{"Database", "brakmor.db"},
                                                              {"LoadExt", BinDir() + "/db/libbrakmor_sqlite_dates.so"}});
  }
  std::string UnreachableService() const override { return "odbc:no_such_source"; }
};
#else
}  // namespace
// Without ODBC there is no data source to make, hence "".
std::string OdbcSourceForPg(const std::string&) { return ""; }
namespace {
#endif

std::vector<std::unique_ptr<Backend>>& All() {
  // The initializer runs once; the order is sqlite, postgresql, odbc_sqlite, odbc_postgresql, and
  // BackendNames keeps it.
  static std::vector<std::unique_ptr<Backend>> all = [] {
    std::vector<std::unique_ptr<Backend>> v;
    v.push_back(std::make_unique<SqliteBackend>());
#ifdef BRAKMOR_HAVE_POSTGRES
    v.push_back(std::make_unique<PostgresBackend>());
#endif
#ifdef BRAKMOR_HAVE_ODBC
    // Calling Get() here also creates the ODBC directory and sets the environment variables as a
    // side effect.
    if (OdbcSources::Get().Has("BrakmorSQLite")) v.push_back(std::make_unique<OdbcSqliteBackend>());
#ifdef BRAKMOR_HAVE_POSTGRES
    if (OdbcSources::Get().Has("BrakmorPostgreSQL")) v.push_back(std::make_unique<OdbcPostgresBackend>());
#endif
#endif
    return v;
  }();
  return all;
}

}  // namespace

std::vector<std::string> BackendNames() {
  std::vector<std::string> names;
  for (const auto& b : All()) names.push_back(b->Name());
  return names;
}

const Backend* FindBackend(const std::string& name) {
  for (const auto& b : All()) {
    // Returns a non-owning pointer that lives as long as the program, or nullptr for an unknown
    // name.
    if (b->Name() == name) return b.get();
  }
  return nullptr;
}

}  // namespace tu
