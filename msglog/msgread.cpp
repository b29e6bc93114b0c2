// The reading side of the message log: its entries parsed from the bytes
// msglog.cpp writes, for the operator's tool.  The format's one owner is this
// module: the writer beside it, the reader here.
#include <string>
#include <vector>

#include "msglog/msglog.h"

namespace {

const std::string kStart = "\xFE\r\n";

// The value of a header line "LABEL: value", its padding cut.
std::string Field(const std::string& entry, const std::string& label) {
  size_t at = entry.find("\r\n" + label);
  if (at == std::string::npos) return "";
  at += 2 + label.size();
  size_t end = entry.find("\r\n", at);
  std::string v = entry.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace

size_t Msg_ParseEntries(const std::string& log, size_t from, std::vector<MsgEntry>* entries) {
  size_t pos = log.find(kStart, from);
  while (pos != std::string::npos) {
    // The header ends with its ErrorCode line; the data and extra blocks
    // follow it up to the next entry.
    size_t code = log.find("\r\nErrorCode__: ", pos);
    size_t next = log.find(kStart, pos + kStart.size());
    if (code == std::string::npos || (next != std::string::npos && code > next)) {
      if (next == std::string::npos) return pos;  // still being written
      pos = next;  // a torn entry: skip it
      continue;
    }
    size_t end = log.find("\r\n", code + 2);
    if (end == std::string::npos) return pos;
    std::string header = "\r\n" + log.substr(pos + kStart.size(), end + 2 - pos - kStart.size());
    MsgEntry e;
    e.date = Field(header, "System-Date: ");
    e.time = Field(header, "System-Time: ");
    e.classes = Field(header, "MsgArt_____: ");
    e.funktion = Field(header, "Funktion___: ");
    e.message = Field(header, "Message____: ");
    e.errorCode = Field(header, "ErrorCode__: ");
    if (e.classes.find("SMSG") != std::string::npos && e.classes.find("DMSG") == std::string::npos) {
      e.extra = log.substr(end + 2, next == std::string::npos ? std::string::npos : next - end - 2);
      while (!e.extra.empty() && (e.extra.back() == '\n' || e.extra.back() == '\r')) e.extra.pop_back();
    }
    entries->push_back(std::move(e));
    pos = next;
    if (pos == std::string::npos) return end + 2;
  }
  return log.size();
}
