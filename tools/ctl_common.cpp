#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/plat.h"
#include "tools/ctl.h"

bool Args::Option(const std::string& name, std::string* value) {
  for (size_t i = 0; i < words_.size(); ++i) {
    const std::string& w = words_[i];
    if (w == "--") break;
    if (w == name) {
      if (i + 1 >= words_.size()) {
        error_ = name + " needs a value";
        words_.erase(words_.begin() + static_cast<long>(i));
        return false;
      }
      *value = words_[i + 1];
      words_.erase(words_.begin() + static_cast<long>(i), words_.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (w.size() > name.size() && w.compare(0, name.size(), name) == 0 && w[name.size()] == '=') {
      *value = w.substr(name.size() + 1);
      words_.erase(words_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

bool Args::Flag(const std::string& name) {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] == "--") break;
    if (words_[i] == name) {
      words_.erase(words_.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

std::vector<std::string> Args::Rest() {
  std::vector<std::string> rest;
  bool literal = false;
  for (const std::string& w : words_) {
    if (!literal && w == "--") {
      literal = true;
      continue;
    }
    if (!literal && w.size() > 1 && w[0] == '-' && error_.empty()) error_ = "unknown option " + w;
    rest.push_back(w);
  }
  return rest;
}

void Args::NoRest() {
  std::vector<std::string> rest = Rest();
  if (error_.empty() && !rest.empty()) error_ = "unexpected argument '" + rest[0] + "'";
}

bool ParseSeconds(const std::string& text, unsigned* ms) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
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
