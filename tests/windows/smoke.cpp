// A first check of the native Windows build under Wine: the modules that
// build there do their work over the real kernel32.  Prints one line per
// check and "N passed, N failed"; exit code 0 when all passed.
#include <cstdio>
#include <cstring>
#include <string>

#include "msglog/msglog.h"
#include "platform/plat.h"
#include "buffile/buffile.h"
#include "buffile/bufwriter.h"
#include "buffile/deadletter.h"
#include "settings/idea.h"

namespace {
int passed = 0, failed = 0;
// Prints one result line and adds it to passed or failed; main turns these counters into the
// totals line and the exit code.
void Check(bool ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  (ok ? passed : failed) += 1;
}
// Reads the whole file in binary mode, so the CRLF pairs stay as written. A file that cannot be
// opened gives an empty string, and the checks on it then fail instead of crashing.
std::string Slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  std::string s;
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}
}  // namespace

int main() {
  // Creates the folders that the log and the buffer file are written into. If a folder already
  // exists the call just fails, and that result is ignored.
  CreateDirectoryA("Msg", nullptr);
  CreateDirectoryA("..\\COMM", nullptr);
  CreateDirectoryA("..\\COMM\\BUFF", nullptr);
  // Both files are removed first so the later checks see only this run's bytes: the log must start
  // at offset 0 and the buffer must hold exactly two records.
  DeleteFileA(".\\Msg\\Brakmor.txt");
  DeleteFileA(BUF_FILE_NAME);

  HANDLE m1 = CreateMutexA(nullptr, TRUE, "BRAKMOR_SMOKE_MTX");
  // The error code is read at once, before the second CreateMutexA overwrites it. m1 stays open,
  // so the second call finds the named mutex already there.
  DWORD first = GetLastError();
  HANDLE m2 = CreateMutexA(nullptr, TRUE, "BRAKMOR_SMOKE_MTX");
  Check(m1 != nullptr && first != ERROR_ALREADY_EXISTS && m2 != nullptr && GetLastError() == ERROR_ALREADY_EXISTS,
        "a second CreateMutexA of one name reports ERROR_ALREADY_EXISTS");

  Msg_Init(DMSG | SMSG | FMSG | CMSG, ".\\Msg\\Brakmor.txt");
  MsgInfo e{"Smoke", "Eine Meldung", SMSG | CMSG, -1, nullptr, 0, "extra text"};
  Msg_Write(&e);
  std::string log = Slurp("Msg\\Brakmor.txt");
  Check(log.find("\xFE\r\nSystem-Date: ") == 0 && log.find("MsgArt_____: SMSG CMSG \r\nMessage____: Eine Meldung\r\n"
                                                           "Funktion___: Smoke\r\nErrorCode__: -1\r\nextra text\r\n\r\n") !=
                                                      std::string::npos,
        "the message log writes its entry byte for byte");

  BufText texts[] = {{"alpha", 5}, {"beta", 4}};
  Check(BufWriter_Append(BUF_FILE_NAME, texts, 2, 1000) == 0, "the writer appends two records");
  // Read by its literal path, so this check holds only while BUF_FILE_NAME names that file; the
  // full-path check below looks for the same folders and name.
  std::string buf = Slurp("..\\COMM\\BUFF\\RCVUPL.BUF");
  Check(buf.size() == 2 * BUF_RECORD_SIZE && buf[0] == '$' && buf[BUF_RECORD_SIZE] == '$' &&
            buf.compare(BUF_TEXT_OFFSET, 5, "alpha") == 0,
        "the buffer file holds them, pending");

  // held stays open through the next three checks. It is closed only after the delete attempt, so
  // that attempt meets an open handle.
  HANDLE held = BufFile_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING);
  HANDLE other = BufFile_OpenExclusive(BUF_FILE_NAME, OPEN_EXISTING);
  Check(held != INVALID_HANDLE_VALUE && other == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION,
        "an exclusive open shuts a second one out");
  uint64_t size = 0;
  // Seeking to BUF_RECORD_SIZE lands on the first byte of the second record, past the 32-bit-free
  // size check.
  Check(BufFile_SizeOf(held, &size) && size == 2 * BUF_RECORD_SIZE && BufFile_SeekTo(held, BUF_RECORD_SIZE),
        "size and 64-bit positioning");
  Check(DeleteFileA(BUF_FILE_NAME) == FALSE && GetLastError() == ERROR_SHARING_VIOLATION,
        "a held file cannot be deleted (no delete sharing)");
  CloseHandle(held);

  char cipher[256];
  char plain[64];
  Idea_EncryptText("secret", cipher, sizeof cipher, IDEA_SYSTEM_KEY, IDEA_MODE_DIGITS);
  Idea_DecryptText(cipher, plain, sizeof plain, IDEA_SYSTEM_KEY, IDEA_MODE_DIGITS);
  Check(strcmp(plain, "secret") == 0, "the cipher round trip");

  char full[MAX_PATH];
  Check(Plat_FullPath(BUF_FILE_NAME, full, sizeof full) && strstr(full, "COMM\\BUFF\\RCVUPL.BUF") != nullptr,
        "full paths");
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
