// The buffer records the suites write, made one way for all of them.
#pragma once

#include <cstring>
#include <string>

#include "buffile/buffile.h"

namespace tu {

// A record as a writer may leave it: `status`, the writer's own bytes
// before the text, the text, zero bytes, and two bytes of the writer's
// behind the text field; cut to `size` (a short record at a file's end).
inline std::string Record(char status, const std::string& text, size_t size = BUF_RECORD_SIZE) {
  std::string r(BUF_RECORD_SIZE, '\0');
  r[0] = status;
  for (size_t i = 1; i < BUF_TEXT_OFFSET; ++i) r[i] = static_cast<char>('a' + i % 26);
  memcpy(&r[BUF_TEXT_OFFSET], text.data(), text.size() < BUF_TEXT_SIZE ? text.size() : BUF_TEXT_SIZE);
  r[BUF_RECORD_SIZE - 2] = 'T';
  r[BUF_RECORD_SIZE - 1] = 'U';
  return r.substr(0, size);
}

// A pending record as `brakmorctl put` writes it: "$", zero bytes, the text
// (the format's owner makes it).
inline std::string PutRecord(const std::string& text) {
  BufRecord r;
  BufFile_MakePending(text.data(), static_cast<uint32_t>(text.size()), &r);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

}  // namespace tu
