// The site's identity: who this site is in a database that many sites may
// share.  Made at the site's first start, kept in SVC_SITE_FILE in the
// working directory, never changed after.
#pragma once

#include <cstddef>

#define SVC_SITE_FILE "brakmor.site"

// The identity (32 hexadecimal digits) in `out` (at least 33 bytes),
// reading the site's file or making it when there is none.  False, with
// why in `why`, when there is none to be had (the file unreadable or not
// an identity: it is then left as it is, for an operator to look at).
bool Svc_SiteIdentity(char* out, size_t cap, char* why, size_t whyCap);
