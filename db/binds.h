// The table modules' way to their bind buffers (db/DbUpl.cpp, db/DbPrg.cpp):
// bounded copies in, and a buffer as the runtime's SqlBind.  Inside the
// database layer only.
#pragma once

#include <cstring>

#include "db/runtime.h"

namespace dbbind {

// Bounded copy into a bind buffer: the callers keep within the lengths, but
// a longer text is cut rather than written past the buffer.
template <size_t N>
void Put(char (&dst)[N], const char* src) {
  size_t n = strnlen(src == nullptr ? "" : src, N - 1);
  memcpy(dst, src == nullptr ? "" : src, n);
  dst[n] = '\0';
}

template <size_t N>
SqlBind Text(char (&buf)[N], int16_t* ind = nullptr) {
  return SqlBind{SQL_TYPE_TEXT, buf, N, ind};
}

// `along`'s second statement (its along fields) given to `change`; none
// when null.
inline void TakeAlong(SqlChange* change, const SqlChange* along) {
  if (along == nullptr) return;
  change->along = along->along;
  change->alongIn = along->alongIn;
  change->alongCount = along->alongCount;
  change->alongName = along->alongName;
}

}  // namespace dbbind
