/*
 * Test helpers that make and remove scratch directories, point BRAKMOR_NAMESPACE_DIR at one for a
 * test's lifetime, and run child processes over pipes. Child forks a program with stdin on one
 * pipe and stdout and stderr together on another. ReadLine splits that output at LF through the
 * pending_ buffer. Wait and Running share status_ and reaped_, so each child is reaped once, and
 * the destructor kills and reaps whatever still runs. Run writes the input, closes stdin, collects
 * lines and waits. LockHolder forks a process that takes a lock, reports through a pipe, then
 * pauses until killed.
 */
#include "tests/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tu {

// Falls back to /tmp when TMPDIR is unset or empty.
TempDir::TempDir() : TempDir(getenv("TMPDIR") != nullptr && *getenv("TMPDIR") != '\0' ? getenv("TMPDIR") : "/tmp") {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/brakmor-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

Namespace::Namespace() {
  // The old value is kept so the destructor can restore it, or unset the variable if there was
  // none.
  const char* prev = getenv("BRAKMOR_NAMESPACE_DIR");
  if (prev != nullptr) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  setenv("BRAKMOR_NAMESPACE_DIR", dir_.path().c_str(), 1);
}

Namespace::~Namespace() {
  if (hadPrevious_) setenv("BRAKMOR_NAMESPACE_DIR", previous_.c_str(), 1);
  else unsetenv("BRAKMOR_NAMESPACE_DIR");
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env) {
  int inPipe[2];
  int outPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the exec'd program; the dup2 copies on 0, 1 and
  // 2 drop that flag and survive exec.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    // Exit codes 126 (chdir failed) and 127 (exec failed) reach the parent through Wait.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, so each entry gets its own lasting copy.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Closing the child's ends lets reads on out_ see EOF once the child closes its output.
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// One deadline covers every poll. Example: pending_ "a\nb" returns "a" and keeps "b"; at EOF the
// remaining "b" is returned without an LF.
bool Child::ReadLine(std::string* line, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p{out_, POLLIN, 0};
    // A poll time-out or interruption loops back, where the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (!pending_.empty()) {
        *line = pending_;
        pending_.clear();
        return true;
      }
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Child::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Polls every 5 ms. After reaping, status_ is kept, so later calls return the same code. A child
// ended by SIGKILL (9) gives 137.
int Child::Wait(int timeoutMs) {
  if (!reaped_) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Child::Kill(int sig) {
  // No signal is sent once the child is reaped.
  if (!reaped_) kill(pid_, sig);
}

bool Child::Running() {
  if (reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

int Run(const std::vector<std::string>& argv, std::string* output, const std::string& cwd,
        const std::vector<std::string>& env, const std::string& input, int timeoutMs) {
  Child c(argv, cwd, env);
  if (!input.empty()) c.Write(input);
  // Stdin is closed even without input, so a child that reads it sees EOF instead of waiting.
  c.CloseInput();
  std::string all;
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each ReadLine gets the whole timeoutMs again, so the overall deadline is checked after every
  // line.
  while (c.ReadLine(&line, timeoutMs)) {
    all += line + "\n";
    if (std::chrono::steady_clock::now() > end) break;
  }
  if (output != nullptr) *output = all;
  return c.Wait(timeoutMs);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

std::string BinDir() {
  const char* d = getenv("BRAKMOR_BIN_DIR");
  if (d != nullptr && *d != '\0') return d;
  char buf[4096];
  // readlink does not terminate the buffer, hence one byte is kept back and the NUL is set at n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string exe(buf);
  // Tests live in build/tests; the programs in build/service and build/tools.
  std::string testsDir = exe.substr(0, exe.rfind('/'));
  // Example: /b/build/tests/t gives /b/build/tests, then /b/build.
  return testsDir.substr(0, testsDir.rfind('/'));
}

std::string Bin(const std::string& name) {
  std::string dir = BinDir();
  // The first executable match wins; with none, the name directly under the directory is returned.
  for (const char* sub : {"/tools/", "/service/", "/tests/"}) {
    std::string p = dir + sub + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return dir + "/" + name;
}

LockHolder::LockHolder(const std::string& path, bool flockIt, off_t start, off_t len) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    bool ok = fd >= 0;
    if (ok && flockIt) ok = flock(fd, LOCK_EX) == 0;
    if (ok && !flockIt) {
      struct flock fl;
      memset(&fl, 0, sizeof fl);
      // A shared lock; l_len 0 reaches to the end of the file, however it grows.
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = len;
      ok = fcntl(fd, F_SETLK, &fl) == 0;
    }
    char c = ok ? 'y' : 'n';
    // The child reports even on failure. The parent's one-byte read blocks until then, so ok()
    // holds its final value once the constructor returns.
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
}

LockHolder::~LockHolder() {
  if (pid_ <= 0) return;  // never kill(-1): no child was made
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tu

namespace tu {

int RunAs(const std::string& uid, const std::string& gid, std::vector<std::string> argv, std::string* output,
          const std::vector<std::string>& env) {
  // setpriv sets real and effective uid and gid and drops supplementary groups; Run starts it in
  // "/".
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return Run(all, output, "/", env);
}

SharedNamespaceDir::SharedNamespaceDir(unsigned owner) : path_(base_ / "ns") {
  // The base becomes 0755 so others can pass through. The setgid bit in 02770 makes entries
  // created inside take the directory's group. The chain stops at the first failing call.
  ok_ = chmod(base_.path().c_str(), 0755) == 0 && mkdir(path_.c_str(), 0700) == 0 &&
        chmod(path_.c_str(), 02770) == 0 && chown(path_.c_str(), owner, owner) == 0;
}

}  // namespace tu
