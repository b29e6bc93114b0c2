// encrypt, decrypt, login, settings write: the settings file and its cipher.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/DbDb.h"
#include "platform/plat.h"
#include "settings/idea.h"
#include "settings/ini.h"
#include "tools/ctl.h"

namespace {


}  // namespace

int Verb_Encrypt(const CipherOptions& o) {
  // The letters flag picks the letter form of the cipher text, otherwise the digit form, and the
  // same choice governs Verb_Decrypt.
  const uint8_t mode = o.letters ? IDEA_MODE_LETTERS : IDEA_MODE_DIGITS;
  const std::string& plain = o.text;
  // The buffer is sized by Idea_CipherTextSize for this plain text and mode before anything is
  // enciphered into it.
  std::vector<char> out(static_cast<size_t>(Idea_CipherTextSize(plain.c_str(), mode)));
  Idea_EncryptText(plain.c_str(), out.data(), out.size(), IDEA_SYSTEM_KEY, mode);
  printf("%s\n", out.data());
  return CTL_OK;
}

int Verb_Decrypt(const CipherOptions& o) {
  const uint8_t mode = o.letters ? IDEA_MODE_LETTERS : IDEA_MODE_DIGITS;
  const std::string& cipher = o.text;
  // A cipher text is whole five-digit groups, each a 16-bit word (digit
  // form), or letters 65 to 164, each standing for a digit pair (letter
  // form): anything else is no cipher text of this system.
  std::string digits = mode == IDEA_MODE_LETTERS ? "" : cipher;
  // The loop runs only for the letter form. Each character u becomes the two digits of u - 65: 'A'
  // (65) gives "00", 'x' (120) gives "55" and 164 gives "99".
  for (size_t i = 0; mode == IDEA_MODE_LETTERS && i < cipher.size(); ++i) {
    unsigned u = static_cast<unsigned char>(cipher[i]);
    if (u < 65 || u > 164) {
      // Any non-digit is enough to fail the digit-only test below, so a stray character rejects
      // the whole text.
      digits = "x";  // no letter of the form
      break;
    }
    digits += std::to_string((u - 65) / 10) + std::to_string((u - 65) % 10);
  }
  // The text must be non-empty, a whole number of five-digit groups, and digits only. "1234" fails
  // because its length is not a multiple of 5.
  bool valid = !digits.empty() && digits.size() % 5 == 0 && digits.find_first_not_of("0123456789") == std::string::npos;
  // A five-digit group cannot overflow stoul. "65536" fails here, and the loop stops at the first
  // bad group.
  for (size_t i = 0; valid && i < digits.size(); i += 5) valid = std::stoul(digits.substr(i, 5)) <= 65535;
  if (!valid) {
    CtlError("decrypt", "'%s' is no cipher text: %s", cipher.c_str(),
             mode == IDEA_MODE_LETTERS ? "the letter form has characters 65 to 164, two digits each, in groups of five"
                                       : "the digit form is five-digit groups of at most 65535");
    return CTL_FAIL;
  }
  // One byte is added beyond Idea_PlainTextSize before the plain text is decrypted into the
  // buffer.
  std::vector<char> out(static_cast<size_t>(Idea_PlainTextSize(cipher.c_str(), mode)) + 1);
  Idea_DecryptText(cipher.c_str(), out.data(), out.size(), IDEA_SYSTEM_KEY, mode);
  printf("%s\n", out.data());
  return CTL_OK;
}

// Warns when others may read the settings file: the cipher's key is fixed
// and public, so the file's mode is what keeps the login from other users.
void WarnIfReadableByOthers(const char* path) {
  unsigned mode = 0;
  // The warning appears only when the result is 1; any other result prints nothing. The mode is
  // shown in octal, such as 644.
  if (Plat_OthersMayRead(path, &mode) == 1) {
    fprintf(stderr,
            "brakmorctl: warning: %s can be read by other users (mode %03o); the cipher only hides the login "
            "from a casual look. Use chmod 600.\n",
            CtlAbsPath(path).c_str(), mode);
  }
}

// A URI service name may carry its own password ("scheme://user:pw@host"):
// shown as *** like the login's.
std::string MaskUriPassword(const std::string& service) {
  size_t scheme = service.find("://");
  if (scheme == std::string::npos) return service;
  size_t at = service.find('@', scheme + 3);
  size_t colon = service.find(':', scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return service;
  return service.substr(0, colon + 1) + "***" + service.substr(at);
}

int Verb_Login(const LoginOptions& o) {
  const bool show = o.showPassword;
  // Without --file, the default settings file name is used.
  const std::string path = o.file.empty() ? INI_LOGIN_FILE : o.file;
  // The file is opened only to prove it can be read, then closed at once. GetLastError must
  // describe this failed open, so nothing is called in between.
  PlatText* probe = PlatText_Open(path.c_str());
  if (probe == nullptr) {
    CtlError("login", "the settings file %s %s; the service takes it as missing", CtlAbsPath(path.c_str()).c_str(),
             PlatText_Refusal(GetLastError()));
    return CTL_FAIL;
  }
  PlatText_Close(probe);
  WarnIfReadableByOthers(path.c_str());
  // The same three look-ups as the service's; each is checked for having
  // found its own entry, not one that the section or number rule picked.
  static const char* kNames[] = {INI_ENTRY_USER, INI_ENTRY_PASSWORD, INI_ENTRY_SERVICE};
  std::string values[3];
  bool enciphered[3] = {true, true, true};
  bool allFound = true;
  for (int i = 0; i < 3; ++i) {
    // Each result is copied out of the shared Ini_Entry right after its own look-up, before the
    // next one.
    Ini_ReadEntry("", kNames[i], 0, path.c_str());
    values[i] = Ini_Entry.value;
    // A missing entry counts as enciphered here, so it is reported only once, by the name test
    // below.
    enciphered[i] = Ini_Entry.enciphered || Ini_Entry.name[0] == '\0';  // a missing one is said below
    // A different name means the entry was not found by its own name. The verb then ends with
    // CTL_FAIL, but it still checks and prints the rest first.
    if (strcmp(Ini_Entry.name, kNames[i]) != 0) {
      allFound = false;
      // An empty name and section with number 0 mean that nothing at all was found.
      if (Ini_Entry.name[0] == '\0' && Ini_Entry.section[0] == '\0' && Ini_Entry.number == 0) {
        fprintf(stderr, "brakmorctl login: entry %s not found in %s; the service gets an empty value\n", kNames[i],
                path.c_str());
      } else {
        fprintf(stderr,
                "brakmorctl login: entry %s not found by its name in %s; the service takes the pair named '%s' "
                "(number %d) instead, because its section is empty or its number is 0\n",
                kNames[i], path.c_str(), Ini_Entry.name, static_cast<int>(Ini_Entry.number));
      }
    }
  }
  // A value that is no cipher text (one written by hand, in plain text)
  // decrypts to bytes, and is no login: never printed raw on a terminal.
  for (int i = 0; i < 3; ++i) {
    // The first entry in plain text stops the verb before any value is printed.
    if (!enciphered[i]) {
      CtlError("login",
               "the entry %s of %s is not enciphered (written by hand?); the service cannot log in with it: "
               "write the file with 'brakmorctl settings write'",
               kNames[i], CtlAbsPath(path.c_str()).c_str());
      return CTL_FAIL;
    }
  }
  // This joined string holds the real password and is used only for the length check. What gets
  // printed masks the password unless show is set.
  std::string connect = values[0] + "/" + values[1] + "@" + values[2];
  printf("%s/%s@%s\n", values[0].c_str(), show ? values[1].c_str() : "***",
         show ? values[2].c_str() : MaskUriPassword(values[2]).c_str());
  // The length is checked after printing, so an over-long login is still shown to the operator.
  if (connect.size() > DB_CONNECT_MAX) {
    fprintf(stderr, "brakmorctl login: the connect string is %zu characters; the service refuses more than %zu\n",
            connect.size(), DB_CONNECT_MAX);
    return CTL_FAIL;
  }
  return allFound ? CTL_OK : CTL_FAIL;
}

namespace {

// This cap limits a standard-input read to 4096 characters. The file buffer adds two bytes, for a
// line end and the terminator.
constexpr size_t kPasswordReadMax = 4096;

// The first line of `from` ("-": standard input), without its line end.
bool ReadPasswordFile(const std::string& from, std::string* password) {
  password->clear();
  if (from == "-") {
    int c;
    // Reading stops at end of input, at a newline, or at the cap. On an over-long line the rest
    // stays unread on standard input.
    while ((c = getchar()) != EOF && c != '\n' && password->size() < kPasswordReadMax) {
      password->push_back(static_cast<char>(c));
    }
  } else {
    PlatText* f = PlatText_Open(from.c_str());
    if (f == nullptr) {
      CtlError("settings write", "the password file %s %s", CtlAbsPath(from.c_str()).c_str(),
               PlatText_Refusal(GetLastError()));
      return false;
    }
    char line[kPasswordReadMax + 2];
    // If no line can be read, the password stays empty from the clear above, and true is still
    // returned.
    if (PlatText_ReadLine(f, line, sizeof line)) *password = line;
    PlatText_Close(f);
    if (!password->empty() && password->back() == '\n') password->pop_back();
    std::fill(line, line + sizeof line, '\0');
  }
  // Lines ending in CR LF keep a CR after the LF is removed; this drops it for both sources.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// Asks on the terminal, without echo, twice.
bool PromptPassword(std::string* password) {
  char answers[2][kPasswordReadMax + 1];
  // The second prompt runs only if the first one succeeded.
  bool ok = Plat_AskHidden("Password: ", answers[0], sizeof answers[0]) &&
            Plat_AskHidden("Password again: ", answers[1], sizeof answers[1]);
  bool same = ok && strcmp(answers[0], answers[1]) == 0;
  if (same) *password = answers[0];
  // Both answers are wiped whether or not they matched.
  std::fill(&answers[0][0], &answers[0][0] + sizeof answers, '\0');
  // A failed prompt gets no message here; false is simply returned.
  if (ok && !same) CtlError("settings write", "the two passwords differ; nothing was written");
  return same;
}

}  // namespace

int Verb_SettingsWrite(const SettingsWriteOptions& o) {
  const std::string& user = o.user;
  const std::string& service = o.service;
  const std::string path = o.file.empty() ? INI_LOGIN_FILE : o.file;
  const bool force = o.force;
  const bool onCommandLine = o.passwordGiven;
  const bool fromFile = !o.passwordFile.empty();
  std::string password = o.password;
  const std::string& passwordFile = o.passwordFile;
  if (onCommandLine) {
    fprintf(stderr,
            "brakmorctl settings write: warning: a password on the command line can be read by other users of "
            "this machine while the command runs; use --password-file FILE (- for standard input) or the prompt\n");
  } else if (fromFile) {
    if (!ReadPasswordFile(passwordFile, &password)) return CTL_FAIL;
  } else if (Plat_StdinIsTerminal()) {
    if (!PromptPassword(&password)) return CTL_FAIL;
  } else {
    CtlError("settings write",
             "no password: give --password-file FILE (- for standard input), or run it on a terminal to be asked");
    return CTL_USAGE;
  }
  const struct {
    const char* what;
    const std::string& value;
  } fields[] = {{"--user", user}, {"the password", password}, {"--service", service}};
  for (const auto& f : fields) {
    if (f.value.size() > INI_VALUE_MAX) {
      CtlError("settings write", "%s is %zu characters long; a settings value holds at most %zu", f.what,
               f.value.size(), INI_VALUE_MAX);
      return CTL_FAIL;
    }
    if (f.value.find_first_of("\r\n") != std::string::npos) {
      CtlError("settings write", "%s holds a line break, which no settings value can carry", f.what);
      return CTL_FAIL;
    }
  }
  // The 2 counts the "/" and "@" that Verb_Login joins in. User 4, password 8 and service 10 give
  // 24.
  size_t joined = user.size() + password.size() + service.size() + 2;
  if (joined > DB_CONNECT_MAX) {
    CtlError("settings write", "user/password@service would be %zu characters; the service refuses more than %zu",
             joined, DB_CONNECT_MAX);
    return CTL_FAIL;
  }
  DWORD err = Ini_WriteDbLogin(path.c_str(), user.c_str(), password.c_str(), service.c_str(), force);
  // This error code is answered with a hint to pass --force.
  if (err == ERROR_ALREADY_EXISTS) {
    CtlError("settings write", "%s exists already; add --force to replace it", CtlAbsPath(path.c_str()).c_str());
    return CTL_FAIL;
  }
  if (err != 0) {
    // Either code is taken to mean a missing folder. The working-directory hint is added only for
    // the default file name, whose place depends on the directory.
    bool noFolder = err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND;
    CtlError("settings write", "cannot write %s: %s%s", CtlAbsPath(path.c_str()).c_str(),
             noFolder ? "its folder does not exist" : CtlWinError(err).c_str(),
             noFolder && o.file.empty() ? CtlDirHint("settings write").c_str() : "");
    return CTL_FAIL;
  }
  printf("wrote %s\n", CtlAbsPath(path.c_str()).c_str());
  return CTL_OK;
}
