// put: the reference writer of the receive buffer file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat.h"
#include "buffile/buffile.h"
#include "buffile/bufwriter.h"
#include "tools/ctl.h"

// Gathers the texts from the arguments or from standard input and checks every one before anything
// is written, then hands them all to BufWriter_Append in one call; a bad text fails the verb and
// leaves the file untouched.
int Verb_Put(const PutOptions& o) {
  const std::string path = o.file.empty() ? BUF_FILE_NAME : o.file;
  const unsigned waitMs = o.waitMs;
  const bool quiet = o.quiet;
  std::vector<std::string> texts = o.texts;
  bool fromStdin = texts.empty();
  if (fromStdin) {
    if (Plat_StdinIsTerminal()) {
      fprintf(stderr, "brakmorctl put: reading records from standard input, one per line; end with Ctrl-D "
                      "(Ctrl-Z and Enter on Windows), or give the texts as arguments\n");
    }
    Plat_BinaryStdio();  // a record's bytes as they are, 0x1A and CR included
    // One record per line; the line end (LF, or CR LF) is not part of it.
    std::string line;
    int c;
    bool any = false;
    // any tracks a line not yet ended: "a\r\nb" gives the records "a" and "b", a final line end
    // adds no empty record, and an empty line in the middle still gives an empty one.
    while ((c = getchar()) != EOF) {
      any = true;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        texts.push_back(line);
        line.clear();
        any = false;
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    if (any) texts.push_back(line);
  }
  std::vector<BufText> records;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // A text of exactly BUF_TEXT_SIZE bytes is accepted; the numbers in the message count from 1.
    if (t.size() > BUF_TEXT_SIZE) {
      CtlError("put", "%s %zu is %zu bytes long; a record holds at most %u. Nothing was written.",
               fromStdin ? "line" : "text", i + 1, t.size(), BUF_TEXT_SIZE);
      return CTL_FAIL;
    }
    if (memchr(t.data(), '\0', t.size()) != nullptr) {
      CtlError("put", "%s %zu holds a zero byte, which ends a record's text. Nothing was written.",
               fromStdin ? "line" : "text", i + 1);
      return CTL_FAIL;
    }
    // Each BufText points into a string of texts, which lives until the append returns.
    records.push_back(BufText{t.data(), static_cast<uint32_t>(t.size())});
  }
  DWORD err = BufWriter_Append(path.c_str(), records.data(), records.size(), waitMs);
  // Three outcomes of the append are told apart: the file held by another process past waitMs, a
  // missing directory (with the hint where the site runs), and any other error, after which some
  // records of this call may be missing.
  if (err == ERROR_SHARING_VIOLATION) {
    CtlError("put", "%s stayed held by another process for %.1f s; nothing was written", CtlAbsPath(path.c_str()).c_str(),
             waitMs / 1000.0);
    return CTL_FAIL;
  }
  if (err == ERROR_PATH_NOT_FOUND) {
    CtlError("put", "%s: the directory does not exist%s", CtlAbsPath(path.c_str()).c_str(), CtlDirHint("put").c_str());
    return CTL_FAIL;
  }
  if (err != 0) {
    CtlError("put", "%s: writing failed: %s; the records of this call may be missing", CtlAbsPath(path.c_str()).c_str(),
             CtlWinError(err).c_str());
    return CTL_FAIL;
  }
  if (!quiet) {
    printf("put %zu record%s into %s\n", records.size(), records.size() == 1 ? "" : "s", CtlAbsPath(path.c_str()).c_str());
  }
  return CTL_OK;
}
