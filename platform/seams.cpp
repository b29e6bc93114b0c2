// The test seams of platform/testing.h, the same on every system: a fixed
// clock and injected faults.  The layer's file calls and clock consult them:
// platform/posix/ (its files and clock), the kernel32 wrappers of platform/windows/
// on Windows.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/seams.h"
#include "platform/testing.h"

namespace plat {
namespace {

// One armed fault. `nth` counts matching calls down to zero, and then `firing` latches so that
// later matches fail without counting. `times` counts the failures still to come; the entry is
// erased when it reaches zero, and if it starts at 0 the fault never ends.
struct Fault {
  PlatOp op;
  uint32_t nth;      // calls still to let pass, plus one
  DWORD error;
  uint32_t times;    // failures left once armed; 0 = for ever
  std::string pathPart;
  bool firing = false;
};

// Guards `g_faults` and `g_faultsFromEnv` for every caller, including the file calls on any
// thread.
std::mutex g_faultLock;
std::vector<Fault> g_faults;
// Set once the environment has been read or faults were armed explicitly, so BRAKMOR_FAULTS is
// consulted at most once and never after explicit arming.
bool g_faultsFromEnv = false;

bool ParseFaults(const char* text, std::vector<Fault>* parsed);

// Called with g_faultLock held.
void ArmFromEnvironmentOnce() {
  if (g_faultsFromEnv) return;
  g_faultsFromEnv = true;
  const char* text = getenv("BRAKMOR_FAULTS");
  if (text == nullptr || *text == '\0') return;
  std::vector<Fault> parsed;
  if (ParseFaults(text, &parsed)) {
    for (const Fault& f : parsed) g_faults.push_back(f);
  } else {
    // A test that asks for faults it does not get would pass for the wrong
    // reason: say so loudly instead.
    fprintf(stderr, "brakmor platform: malformed BRAKMOR_FAULTS, ignored\n");
  }
}

// Items are split at commas, and empty items are skipped. For example, "WriteFile@log:3:112" gives
// PLAT_WRITE on paths containing "log", failing the third call with error 112 once, since `times`
// defaults to 1. The first bad item returns false, and the caller then discards everything parsed
// so far.
bool ParseFaults(const char* text, std::vector<Fault>* out) {
  static const struct {
    const char* name;
    PlatOp op;
  } kOps[] = {{"ReadFile", PLAT_READ},
              {"WriteFile", PLAT_WRITE},
              {"CreateFileA", PLAT_OPEN},
              {"DeleteFileA", PLAT_DELETE},
              {"SetFileInformationByHandle", PLAT_DELETE},
              {"MoveFileA", PLAT_MOVE}};
  std::vector<Fault>& parsed = *out;
  std::string all(text);
  size_t start = 0;
  // The test is `<=` so that the item after the last comma is read; after it, `start` is one past
  // the end and the loop stops.
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    std::string head = item.substr(0, colon);
    std::string pathPart;
    size_t at = head.find('@');
    if (at != std::string::npos) {
      pathPart = head.substr(at + 1);
      head = head.substr(0, at);
    }
    bool known = false;
    PlatOp op = PLAT_READ;
    for (const auto& k : kOps) {
      if (head == k.name) {
        op = k.op;
        known = true;
      }
    }
    if (!known) return false;
    // Only `times` has a default. Fewer than two numbers is rejected at the check after the loop.
    unsigned long nums[3] = {0, 0, 1};
    int count = 0;
    const char* p = item.c_str() + colon + 1;
    // A fourth number leaves `p` not at the end, which the check after the loop rejects.
    while (*p != '\0' && count < 3) {
      char* after = nullptr;
      errno = 0;
      nums[count++] = strtoul(p, &after, 10);
      if (after == p || errno != 0) return false;
      p = after;
      if (*p == ':') ++p;
      else if (*p != '\0') return false;
    }
    if (count < 2 || *p != '\0') return false;
    parsed.push_back(Fault{op, static_cast<uint32_t>(nums[0] == 0 ? 1 : nums[0]),
                           static_cast<DWORD>(nums[1]), static_cast<uint32_t>(nums[2]), pathPart});
  }
  return true;
}

std::mutex g_clockLock;
bool g_clockInit = false;
bool g_fixed = false;
SYSTEMTIME g_fixedTime{};

// Accepts only exactly 14 digits, as YYYYMMDDHHMMSS. The fields are not checked for range, and the
// day of week and milliseconds are 0.
bool ParseFixedTime(const char* text, SYSTEMTIME* out) {
  if (text == nullptr || strlen(text) != 14) return false;
  for (int i = 0; i < 14; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto num = [&](int at, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (text[at + i] - '0');
    return static_cast<WORD>(v);
  };
  *out = SYSTEMTIME{num(0, 4), num(4, 2), 0, num(6, 2), num(8, 2), num(10, 2), num(12, 2), 0};
  return true;
}
}  // namespace

// Every matching fault that is not firing loses one from `nth` on each call until one fires. The
// first to fire returns at once, so faults after it don't count that call. With `nth` 3, calls one
// and two pass and call three fails.
bool FaultHit(PlatOp op, const std::string& path) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  ArmFromEnvironmentOnce();
  for (size_t i = 0; i < g_faults.size(); ++i) {
    Fault& f = g_faults[i];
    if (f.op != op) continue;
    if (!f.pathPart.empty() && path.find(f.pathPart) == std::string::npos) continue;
    if (!f.firing) {
      if (--f.nth > 0) continue;
      f.firing = true;
    }
    DWORD error = f.error;
    // `error` is copied first because erasing the entry invalidates `f`.
    if (f.times != 0 && --f.times == 0) g_faults.erase(g_faults.begin() + static_cast<long>(i));
    SetLastError(error);
    return true;
  }
  return false;
}

// Also triggers arming from the environment, so the answer includes faults listed in
// BRAKMOR_FAULTS.
bool FaultsArmed() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  ArmFromEnvironmentOnce();
  return !g_faults.empty();
}

// BRAKMOR_FIXED_TIME is read once, lazily, under its own lock, unless Plat_SetFixedTime already
// ran.
bool FixedTime(SYSTEMTIME* out) {
  std::lock_guard<std::mutex> guard(g_clockLock);
  if (!g_clockInit) {
    g_clockInit = true;
    g_fixed = ParseFixedTime(getenv("BRAKMOR_FIXED_TIME"), &g_fixedTime);
  }
  if (g_fixed) *out = g_fixedTime;
  return g_fixed;
}

}  // namespace plat

using namespace plat;

void Plat_InjectFault(PlatOp op, uint32_t nth, DWORD error, uint32_t times, const char* pathPart) {
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_faultsFromEnv = true;  // explicit arming wins over the environment
  Fault f{op, nth == 0 ? 1 : nth, error, times, pathPart == nullptr ? "" : pathPart};
  g_faults.push_back(f);
}

void Plat_ClearFaults() {
  std::lock_guard<std::mutex> guard(g_faultLock);
  // Marks the environment as read, so faults listed there are not armed after a clear either.
  g_faultsFromEnv = true;
  g_faults.clear();
}

// Parses before taking the lock; malformed text arms nothing because `parsed` stays local.
bool Plat_ArmFaults(const char* text) {
  std::vector<Fault> parsed;
  if (!ParseFaults(text, &parsed)) return false;
  std::lock_guard<std::mutex> guard(g_faultLock);
  g_faultsFromEnv = true;
  for (const Fault& f : parsed) g_faults.push_back(f);
  return true;
}


// Null restores the real clock. Setting `g_clockInit` keeps a later FixedTime from reading the
// environment over this choice.
void Plat_SetFixedTime(const SYSTEMTIME* time) {
  std::lock_guard<std::mutex> guard(g_clockLock);
  g_clockInit = true;
  g_fixed = time != nullptr;
  if (time != nullptr) g_fixedTime = *time;
}
