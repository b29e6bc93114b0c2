/*
 * Returns the site identity from its file, or at the first start makes one from 16 random bytes,
 * written as 32 lowercase hexadecimal digits and a newline. A file that exists but is unreadable
 * or holds no identity is never overwritten.
 */
#include "service/svc_site.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/plat.h"

namespace {

constexpr size_t kDigits = 32;

bool IsIdentity(const char* text, size_t len) {
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  if (len != kDigits) return false;
  for (size_t i = 0; i < len; ++i) {
    // Only lowercase digits 0-9 and a-f count; one uppercase letter rejects the whole file.
    if (!isxdigit(static_cast<unsigned char>(text[i])) || isupper(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

bool Svc_SiteIdentity(char* out, size_t cap, char* why, size_t whyCap) {
  if (cap < kDigits + 1) {
    snprintf(why, whyCap, "no room for the identity");
    return false;
  }
  char text[256];
  size_t len = 0;
  DWORD err = Plat_ReadSmallFile(SVC_SITE_FILE, text, sizeof text, &len);
  if (err == 0) {
    if (!IsIdentity(text, len)) {
      snprintf(why, whyCap, "%s does not hold a site identity (32 hexadecimal digits)", SVC_SITE_FILE);
      return false;
    }
    // Only the 32 digits are copied; the cap check above guarantees room for them and the zero
    // byte.
    memcpy(out, text, kDigits);
    out[kDigits] = '\0';
    return true;
  }
  if (err != ERROR_FILE_NOT_FOUND) {
    snprintf(why, whyCap, "%s cannot be read: %s", SVC_SITE_FILE, Plat_ErrorText(err));
    return false;
  }
  // The first start: a new identity, on disk before it is used.  Only the
  // one running instance comes here (it holds the mutex).
  unsigned char bytes[kDigits / 2];
  if (!Plat_RandomBytes(bytes, sizeof bytes)) {
    snprintf(why, whyCap, "the system gives no random bytes for a site identity");
    return false;
  }
  char made[kDigits + 2];
  // Each byte becomes two digits. Width 3 leaves room for snprintf's zero byte, which the next
  // byte overwrites; the last one, at index 32, is replaced by the newline.
  for (size_t i = 0; i < sizeof bytes; ++i) snprintf(made + 2 * i, 3, "%02x", bytes[i]);
  made[kDigits] = '\n';
  made[kDigits + 1] = '\0';
  err = Plat_ReplaceFile(SVC_SITE_FILE, made, kDigits + 1, Plat_NewFileMode(SVC_SITE_FILE), true);
  if (err != 0) {
    snprintf(why, whyCap, "%s cannot be written: %s", SVC_SITE_FILE, Plat_ErrorText(err));
    return false;
  }
  memcpy(out, made, kDigits);
  out[kDigits] = '\0';
  return true;
}
