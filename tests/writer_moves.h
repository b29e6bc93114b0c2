// What a writer may do to the buffer file between two passes, through its
// exclusive open: the moves that resuming a pass must survive.  Each move
// works on the file's bytes; ApplyWriterMove says which pending records it
// added and which it cut away (a writer may drop its own pending records;
// the service is then not expected to deliver them).
#pragma once

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "buffile/buffile.h"
#include "tests/records.h"

namespace tu {

inline std::string PendingRecord(const std::string& text) { return Record(BUF_STATUS_PENDING, text); }

inline size_t Slots(const std::string& file) { return (file.size() + BUF_RECORD_SIZE - 1) / BUF_RECORD_SIZE; }

inline void PutAt(std::string* file, size_t slot, const std::string& text) {
  if (file->size() < (slot + 1) * BUF_RECORD_SIZE) file->resize((slot + 1) * BUF_RECORD_SIZE, '\0');
  file->replace(slot * BUF_RECORD_SIZE, BUF_RECORD_SIZE, PendingRecord(text));
}

// The texts of the pending records in the file.
inline std::set<std::string> PendingTexts(const std::string& file) {
  std::set<std::string> texts;
  for (size_t at = 0; at < file.size(); at += BUF_RECORD_SIZE) {
    if (file[at] != BUF_STATUS_PENDING) continue;
    std::string rec = file.substr(at, BUF_RECORD_SIZE);
    rec.resize(BUF_RECORD_SIZE, '\0');
    texts.insert(std::string(rec.c_str() + BUF_TEXT_OFFSET, strnlen(rec.c_str() + BUF_TEXT_OFFSET, BUF_TEXT_SIZE)));
  }
  return texts;
}

struct WriterMove {
  const char* name;
  // Changes the file; `tag` makes the texts it writes unique.
  void (*move)(std::string* file, const std::string& tag);
};

inline void PrintTo(const WriterMove& m, std::ostream* os) { *os << m.name; }

inline const std::vector<WriterMove>& WriterMoves() {
  static const std::vector<WriterMove> moves = {
      {"Append",
       [](std::string* f, const std::string& tag) {
         for (int i = 0; i < 3; ++i) PutAt(f, Slots(*f), tag + "append" + std::to_string(i));
       }},
      // Done slots rewritten as new records in place: the first one, the
      // last before the first pending record, and some between.
      {"ReuseDoneSlots",
       [](std::string* f, const std::string& tag) {
         std::vector<size_t> done;
         for (size_t s = 0; s < Slots(*f) && (*f)[s * BUF_RECORD_SIZE] != BUF_STATUS_PENDING; ++s) {
           if ((*f)[s * BUF_RECORD_SIZE] == BUF_STATUS_DONE) done.push_back(s);
         }
         if (done.empty()) return;
         for (size_t k : {size_t{0}, done.size() / 3, done.size() / 2, done.size() - 1}) {
           PutAt(f, done[k], tag + "reused" + std::to_string(done[k]));
         }
       }},
      // The first pending record gets other bytes: its own head and its text.
      {"RewriteAPendingRecord",
       [](std::string* f, const std::string& tag) {
         for (size_t s = 0; s < Slots(*f); ++s) {
           if ((*f)[s * BUF_RECORD_SIZE] != BUF_STATUS_PENDING) continue;
           PutAt(f, s, tag + "rewritten" + std::to_string(s));
           (*f)[s * BUF_RECORD_SIZE + 1] = 'Z';
           return;
         }
       }},
      // Cut back to its first two records, then grown again with new ones
      // to more than its old length, its first record as it was.
      {"TruncateAndRegrow",
       [](std::string* f, const std::string& tag) {
         size_t slots = Slots(*f);
         f->resize(2 * BUF_RECORD_SIZE);
         for (size_t s = 2; s < slots + 3; ++s) PutAt(f, s, tag + "regrown" + std::to_string(s));
       }},
  };
  return moves;
}

// Applies `move` to `file`; the pending texts it added and cut in *added, *cut.
inline void ApplyWriterMove(const WriterMove& move, std::string* file, const std::string& tag,
                            std::set<std::string>* added, std::set<std::string>* cut) {
  std::set<std::string> before = PendingTexts(*file);
  move.move(file, tag);
  std::set<std::string> after = PendingTexts(*file);
  for (const std::string& t : after) {
    if (before.count(t) == 0) added->insert(t);
  }
  for (const std::string& t : before) {
    if (after.count(t) == 0) cut->insert(t);
  }
}

}  // namespace tu
