/*
 * Shared helpers of the verbs: parsing a seconds argument into milliseconds, writing usage and
 * error lines to stderr in one "brakmorctl VERB: ..." form, and turning paths, Windows error codes
 * and record bytes into text for an operator or a JSON reader.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/plat.h"
#include "tools/ctl.h"

bool ParseSeconds(const std::string& text, unsigned* ms) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // strtod must use the whole text, and the !(v >= 0) test also turns away NaN.
  if (end == nullptr || *end != '\0' || !(v >= 0) || v > 86400.0 * 365) return false;
  *ms = static_cast<unsigned>(v * 1000.0 + 0.5);
  return true;
}

void CtlUsageError(const char* verb, const std::string& what) {
  fprintf(stderr, "brakmorctl %s: %s (see 'brakmorctl %s --help')\n", verb, what.c_str(), verb);
}

void CtlError(const char* verb, const char* fmt, ...) {
  fprintf(stderr, "brakmorctl %s: ", verb);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

std::string CtlAbsPath(const char* systemPath) {
  char full[4096];
  // When Plat_FullPath fails, the path is returned as it was given.
  return Plat_FullPath(systemPath, full, sizeof full) ? std::string(full) : std::string(systemPath);
}

std::string CtlWinError(unsigned long code) {
  return std::string(Plat_ErrorText(static_cast<DWORD>(code))) + " (Windows error " + std::to_string(code) + ")";
}

std::string CtlPrintable(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CtlJsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
