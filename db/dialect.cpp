/*
 * Rewrites Oracle-style statement texts for SQLite or PostgreSQL, splits scripts into single
 * statements, and sorts failures into a record's fault or the database's. A small scanner
 * (IsWordChar, WordAt, Closing) finds whole keywords, ignoring case, and matching parentheses,
 * skipping single-quoted literals. Translate walks the text once, copying characters and replacing
 * placeholders, "into :x", sysdate and PostgreSQL's TO_DATE, and recurses into TO_DATE's
 * arguments. CauseOf and SqlStateCode turn a backend's error into a cause and a number; none of
 * the functions keeps state between calls.
 */
#include "db/dialect.h"

#include <sqlite3.h>

#include <cctype>

namespace db {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

// Matches only a whole word: the characters before and after must not be word characters. The text
// is lowercased before the compare, so `word` must be given in lowercase; "Into :x" matches
// "into", "intox" does not.
bool WordAt(const std::string& s, size_t i, const char* word) {
  size_t n = std::char_traits<char>::length(word);
  if (i + n > s.size()) return false;
  if (i > 0 && IsWordChar(s[i - 1])) return false;
  for (size_t k = 0; k < n; ++k) {
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  }
  return i + n == s.size() || !IsWordChar(s[i + n]);
}

// Index of the parenthesis closing the one at `open`, outside literals.
size_t Closing(const std::string& s, size_t open) {
  // Depth counts from the parenthesis at `open` itself, so it reaches zero at its partner;
  // unbalanced text or an unterminated literal gives npos.
  int depth = 0;
  bool quoted = false;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\'') quoted = false;
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

bool StartsWithWord(const std::string& sql, const char* word) {
  size_t i = 0;
  while (i < sql.size() && sql[i] == ' ') ++i;
  return WordAt(sql, i, word);
}

}  // namespace

// Oracle, and any value the switch does not name, gets Named markers.
Markers DefaultMarkers(Dialect dialect) {
  switch (dialect) {
    case Dialect::Sqlite: return Markers::Question;
    case Dialect::Postgres: return Markers::Numbered;
    case Dialect::Oracle: break;
  }
  return Markers::Named;
}

bool IsTransactionStructure(const std::string& sql) {
  return StartsWithWord(sql, "savepoint") || StartsWithWord(sql, "rollback") || StartsWithWord(sql, "release");
}



Dialect DialectOfDbms(const std::string& name) {
  std::string lower;
  // Lowercased first so that "PostgreSQL" and "SQLite" are found as substrings; postgres is tried
  // before sqlite.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("postgres") != std::string::npos) return Dialect::Postgres;
  if (lower.find("sqlite") != std::string::npos) return Dialect::Sqlite;
  return Dialect::Oracle;
}

std::vector<std::string> SplitScript(const std::string& script, bool sqliteRules) {
  std::vector<std::string> out;
  std::string piece;
  bool content = false;
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    // A "--" comment is dropped up to its newline and leaves only a newline in the piece; it does
    // not mark the piece as having content.
    if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      while (i < script.size() && script[i] != '\n') ++i;
      piece += '\n';
      continue;
    }
    if (c == '\'') {
      // An unterminated literal runs to the end of the script.
      size_t end = script.find('\'', i + 1);
      if (end == std::string::npos) end = script.size() - 1;
      piece.append(script, i, end - i + 1);
      content = true;
      i = end;
      continue;
    }
    // sqlite3_complete is false while the piece is inside a trigger body, so that semicolon falls
    // through and is kept in the piece.
    if (c == ';' && (!sqliteRules || sqlite3_complete((piece + ";").c_str()) != 0)) {
      if (content) out.push_back(sqliteRules ? piece + ";" : piece);
      piece.clear();
      content = false;
      continue;
    }
    piece += c;
    if (!isspace(static_cast<unsigned char>(c))) content = true;
  }
  // A last piece with no semicolon is kept without one appended, even with sqliteRules.
  if (content) out.push_back(piece);
  return out;
}

Cause CauseOf(Dialect dialect, const char* sqlstate, int32_t native) {
  // Only a five-character SQLSTATE is examined; its class is the first two characters, so "23505"
  // falls in class "23" and gives Record.
  if (sqlstate != nullptr && std::char_traits<char>::length(sqlstate) == 5) {
    static const char* const kRecordClasses[] = {"22", "23", "27", "09"};
    for (const char* c : kRecordClasses) {
      if (sqlstate[0] == c[0] && sqlstate[1] == c[1]) return Cause::Record;
    }
    if (std::char_traits<char>::compare(sqlstate, "P0001", 5) == 0 ||
        std::char_traits<char>::compare(sqlstate, "P0004", 5) == 0) {
      return Cause::Record;
    }
  }
  if (dialect == Dialect::Sqlite) {
    // SQLite's extended result codes hold the primary code in the low byte, so the mask folds them
    // onto it.
    int primary = native & 0xFF;
    // SQLITE_TOOBIG, SQLITE_CONSTRAINT (a trigger's RAISE included), SQLITE_MISMATCH.
    if (primary == 18 || primary == 19 || primary == 20) return Cause::Record;
  }
  if (dialect == Dialect::Oracle) {
    static const int32_t kRecordErrors[] = {1, 1400, 1401, 1407, 1438, 1722, 2290, 2291, 12899};
    for (int32_t e : kRecordErrors) {
      if (native == e) return Cause::Record;
    }
    if (native >= 20000 && native <= 20999) return Cause::Record;
  }
  return Cause::Database;
}

int32_t SqlStateCode(const char* state) {
  if (state == nullptr || std::char_traits<char>::length(state) != 5) return -1;
  int32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    char c = state[i];
    // Digits count 0 to 9, letters A to Z count 10 to 35, any other character 0. "0000A" gives 10
    // and returns -10; "00000" gives 0 and returns -1.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
    v = v * 36 + d;
  }
  return v == 0 ? -1 : -v;
}

Translated Translate(const std::string& in, Dialect dialect, Markers markers) {
  Translated t;
  std::string& out = t.sql;
  bool quoted = false;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (quoted) {
      out += c;
      if (c == '\'') quoted = false;
      ++i;
      continue;
    }
    if (c == '\'') {
      quoted = true;
      out += c;
      ++i;
      continue;
    }
    if (WordAt(in, i, "into")) {
      size_t j = i + 4;
      while (j < in.size() && in[j] == ' ') ++j;
      if (j < in.size() && in[j] == ':') {
        // "into :x": the outputs of a single-row query, bound, not written.
        ++j;
        while (j < in.size() && IsWordChar(in[j])) ++j;
        // With Named markers "into :x" stays in the text; it is never counted as a placeholder.
        if (markers == Markers::Named) out.append(in, i, j - i);
        i = j;
        continue;
      }
    }
    // A colon after another colon, as in PostgreSQL's "::" cast, is no placeholder. Each
    // occurrence counts on its own, so ":a = :a" becomes "$1 = $2".
    if (c == ':' && i + 1 < in.size() && IsWordChar(in[i + 1]) && (i == 0 || in[i - 1] != ':')) {
      size_t j = i + 1;
      while (j < in.size() && IsWordChar(in[j])) ++j;
      ++t.placeholders;
      if (markers == Markers::Question) out += '?';
      else if (markers == Markers::Numbered) out += "$" + std::to_string(t.placeholders);
      else out.append(in, i, j - i);
      i = j;
      continue;
    }
    if (WordAt(in, i, "sysdate")) {
      if (dialect == Dialect::Sqlite) out += "datetime('now','localtime')";
      else if (dialect == Dialect::Postgres) out += "LOCALTIMESTAMP(0)";
      else out += in.substr(i, 7);
      i += 7;
      continue;
    }
    if (dialect == Dialect::Postgres && WordAt(in, i, "to_date")) {
      size_t open = i + 7;
      while (open < in.size() && in[open] == ' ') ++open;
      size_t close = open < in.size() && in[open] == '(' ? Closing(in, open) : std::string::npos;
      if (close == std::string::npos) {
        t.ok = false;
        t.error = "TO_DATE without its arguments";
        return t;
      }
      // The arguments are translated on their own (they hold placeholders).
      Translated args = Translate(in.substr(open + 1, close - open - 1), dialect, markers);
      // Renumber the inner placeholders after the ones already written.
      std::string inner;
      int seen = 0;
      // Example with Numbered markers: "x = :a and to_date(:b, 'f')" writes $1 for :a; the
      // arguments translate alone to "$1, 'f'", renumbered here to "$2".
      for (size_t k = 0; k < args.sql.size(); ++k) {
        if (args.sql[k] == '$' && k + 1 < args.sql.size() && std::isdigit(static_cast<unsigned char>(args.sql[k + 1]))) {
          while (k + 1 < args.sql.size() && std::isdigit(static_cast<unsigned char>(args.sql[k + 1]))) ++k;
          ++seen;
          inner += "$" + std::to_string(t.placeholders + seen);
        } else {
          inner += args.sql[k];
        }
      }
      t.placeholders += args.placeholders;
      out += "CAST(to_timestamp(" + inner + ") AS timestamp(0))";
      i = close + 1;
      continue;
    }
    out += c;
    ++i;
  }
  // A literal still open at the end makes the whole translation fail.
  if (quoted) {
    t.ok = false;
    t.error = "unterminated literal";
  }
  return t;
}

}  // namespace db
