// The settings reader over small real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "settings/idea.h"
#include "settings/ini.h"
#include "tests/testutil.h"

namespace {

// Returns the digit-form cipher text of a plain text, as a settings file stores its values. 512
// bytes hold the cipher of up to 100 characters, which is 100 words and 500 digits.
std::string Cipher(const std::string& plain) {
  char out[512];
  Idea_EncryptText(plain.c_str(), out, sizeof out, IDEA_SYSTEM_KEY, IDEA_MODE_DIGITS);
  return out;
}

// "{TEXT}" in a fixture stands for the digit-form cipher text of TEXT.
std::string Expand(const std::string& fixture) {
  std::string out;
  for (size_t i = 0; i < fixture.size(); ++i) {
    if (fixture[i] == '{') {
      // Each '{' needs its closing '}'. The text between the braces is replaced by its cipher, and
      // the loop resumes after the '}'.
      size_t end = fixture.find('}', i);
      out += Cipher(fixture.substr(i + 1, end - i - 1));
      i = end;
    } else {
      out += fixture[i];
    }
  }
  return out;
}

TEST(StrTest, FindNthAndMid) {
  // Str_FindNth returns the index of the n-th separator: in "a;b;c" the first ';' is at 1 and the
  // second at 3. Asking for more than there are gives the last one, and a string without the
  // separator gives -1.
  EXPECT_EQ(Str_FindNth("a;b;c", ';', 1), 1);
  EXPECT_EQ(Str_FindNth("a;b;c", ';', 2), 3);
  EXPECT_EQ(Str_FindNth("a;b;c", ';', 5), 3) << "fewer than n: the last";
  EXPECT_EQ(Str_FindNth("abc", ';', 1), -1);
  // dst starts as "keep", so a call that writes nothing can be told apart from one that writes.
  char dst[8] = "keep";
  // Str_Mid takes a start and a length. A length of -1 leaves dst untouched and 0 takes the rest.
  // A length past the end stops at the end, and a start past the end gives an empty string. The
  // copy is cut to the buffer: 8 bytes hold 7 characters, "0123456", plus the terminator.
  EXPECT_STREQ(Str_Mid("abcdef", 1, -1, dst, sizeof dst), "keep");
  EXPECT_STREQ(Str_Mid("abcdef", 1, 2, dst, sizeof dst), "bc");
  EXPECT_STREQ(Str_Mid("abcdef", 2, 0, dst, sizeof dst), "cdef");
  EXPECT_STREQ(Str_Mid("abcdef", 4, 99, dst, sizeof dst), "ef");
  EXPECT_STREQ(Str_Mid("abcdef", 9, 2, dst, sizeof dst), "");
  EXPECT_STREQ(Str_Mid("0123456789abc", 0, 0, dst, sizeof dst), "0123456") << "cut to the buffer";
}

// One look-up over a fixture. The four expected fields are what Ini_Entry holds afterwards; empty
// strings and number 0 mean nothing was taken.
struct IniCase {
  const char* what;
  const char* file;  // fixture; {X} = cipher of X
  const char* name;  // looked up with the empty section and key 0
  int32_t number;
  const char* section;
  const char* gotName;
  const char* value;
};

class IniReadTest : public ::testing::TestWithParam<IniCase> {};

// Each case writes its fixture into a fresh directory and reads it with the empty section and key
// 0, so only the name selects. The result is read from the global Ini_Entry.
TEST_P(IniReadTest, LookUp) {
  const IniCase& c = GetParam();
  tu::TempDir dir;
  std::string path = dir / "v.ini";
  tu::WriteFile(path, Expand(c.file));
  Ini_ReadEntry("", c.name, 0, path.c_str());
  EXPECT_EQ(Ini_Entry.number, c.number);
  EXPECT_STREQ(Ini_Entry.section, c.section);
  EXPECT_STREQ(Ini_Entry.name, c.gotName);
  EXPECT_STREQ(Ini_Entry.value, c.value);
}

// The file is read as pairs of lines: a section line ';SECTION;' followed by 'NUMBER;NAME;CIPHER'.
// The cases pin how odd pairs select and split. For example, "abcdefgh" encrypts to 8 words, or 40
// digits, so two appended digits form no group. Likewise 99999999999 is clamped to 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadTest,
    ::testing::Values(
        IniCase{"selected by name", ";DB;x\n12;LOGIN;{scott}\n", "LOGIN", 12, "DB", "LOGIN", "scott"},
        IniCase{"first match wins", ";A;\n1;LOGIN;{one}\n;B;\n2;LOGIN;{two}\n", "LOGIN", 1, "A", "LOGIN", "one"},
        IniCase{"skips other names", ";A;\n1;PASS;{pw}\n;B;\n2;LOGIN;{me}\n", "LOGIN", 2, "B", "LOGIN", "me"},
        IniCase{"CR LF lines", ";A;\r\n1;PASS;{pw}\r\n;B;\r\n2;LOGIN;{me}\r\n", "LOGIN", 2, "B", "LOGIN", "me"},
        IniCase{"empty section field reads as the rest of the line", "x;;y\n5;OTHER;{v}\n;B;\n2;LOGIN;{me}\n",
                "LOGIN", 2, "B", "LOGIN", "me"},
        IniCase{"first line with one ';' answers every look-up", "only;one\n7;OTHER;{v}\n;B;\n2;LOGIN;{me}\n",
                "LOGIN", 7, "", "OTHER", "v"},
        IniCase{"number 0 answers every look-up", ";A;\n0;OTHER;{v}\n;B;\n2;LOGIN;{me}\n", "LOGIN", 0, "A",
                "OTHER", "v"},
        IniCase{"a number field without digits is 0", ";A;\nx9;OTHER;{v}\n;B;\n2;LOGIN;{me}\n", "LOGIN", 0, "A",
                "OTHER", "v"},
        IniCase{"second line without ';': number 0, whole line as value", ";A;\nabc\n", "LOGIN", 0, "A",
                "", ""},
        IniCase{"empty value decrypts to empty", ";A;\n3;LOGIN;\n", "LOGIN", 3, "A", "LOGIN", ""},
        IniCase{"last line without line feed: empty value", ";A;\n3;LOGIN;{me}", "LOGIN", 3, "A", "LOGIN", ""},
        IniCase{"odd line count: last line ignored", ";A;\n1;PASS;{pw}\n;B;", "LOGIN", 0, "", "", ""},
        IniCase{"not found", ";A;\n1;PASS;{pw}\n", "LOGIN", 0, "", "", ""},
        IniCase{"42 digits: two ignored", ";A;\n4;LOGIN;{abcdefgh}12\n", "LOGIN", 4, "A", "LOGIN", "abcdefgh"},
        IniCase{"numbers over 32 bits are clamped", ";A;\n99999999999;LOGIN;{me}\n", "LOGIN", 2147483647, "A",
                "LOGIN", "me"}));

TEST(IniTest, OverLongLinesAreReadInPiecesWithoutOverflow) {
  tu::TempDir dir;
  std::string path = dir / "v.ini";
  // A first line of 250 characters: its rest becomes the next "second line".
  std::string longFirst = ";" + std::string(120, 'S') + ";" + std::string(128, 'x') + "\n";
  // A name of 300 characters and a value of 80 digits: the entry must still fit the fields'
  // 200-character bounds.
  std::string longName = "9;" + std::string(300, 'N') + ";" + std::string(80, '1') + "\n";
  tu::WriteFile(path, longFirst + "1;PASS;" + Cipher("pw") + "\n" + ";A;\n" + longName + ";B;\n2;LOGIN;" +
                          Cipher("me") + "\n");
  // NONE matches nothing, so all three look-ups, found or not, must leave every field within 200
  // characters.
  for (const char* name : {"LOGIN", "PASS", "NONE"}) {
    Ini_ReadEntry("", name, 0, path.c_str());
    EXPECT_LE(strlen(Ini_Entry.section), 200u);
    EXPECT_LE(strlen(Ini_Entry.name), 200u);
    EXPECT_LE(strlen(Ini_Entry.value), 200u);
  }
  // An empty name field whose rest runs past 200 characters is cut.
  tu::WriteFile(path, ";A;\n5;;" + std::string(390, 'z') + "\n");
  Ini_ReadEntry("", "x", 5, path.c_str());
  EXPECT_EQ(Ini_Entry.number, 5);
  // Exactly 200: the name is cut, not dropped.
  EXPECT_EQ(strlen(Ini_Entry.name), 200u);
}

TEST(IniTest, MissingFileGivesEmptyLogin) {
  tu::TempDir dir;
  // The settings file is looked for under files/ four directories above the working directory.
  // From a/b/c/d that is dir/files, which is never made here.
  tu::MakeDirs(dir / "a/b/c/d");
  ASSERT_EQ(chdir((dir / "a/b/c/d").c_str()), 0);
  // The outputs start non-empty so the test can see that they are cleared when the file is
  // missing.
  char user[52] = "u";
  char pass[52] = "p";
  char svc[52] = "s";
  Ini_GetDbLogin(user, sizeof user, pass, sizeof pass, svc, sizeof svc);
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(pass, "");
  EXPECT_STREQ(svc, "");
  ASSERT_EQ(chdir("/"), 0);
}

// `settings write`, then the service's own reading and `login`.
TEST(IniTest, SettingsWriteThenLoginRoundTrip) {
  tu::TempDir dir;
  tu::MakeDirs(dir / "files");
  tu::MakeDirs(dir / "a/b/c/work");
  std::string work = dir / "a/b/c/work";
  std::string ctl = tu::Bin("brakmorctl");
  // Exactly 40 characters, with ';', '/', '@' and a non-ASCII byte, so the field separator and the
  // login punctuation must survive the cipher at the maximum length.
  std::string pw = "p;a/ss@w\xe4rd, forty characters long......";
  ASSERT_EQ(pw.size(), 40u);
  std::string out;
  // The CR LF ending is not part of the password.
  tu::WriteFile(dir / "pw", pw + "\r\n");
  ASSERT_EQ(tu::Run({ctl, "--dir", work, "settings", "write", "--user", "scott", "--password-file", dir / "pw",
                     "--service", "sqlite:brakmor.db"},
                    &out),
            0)
      << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(stat((dir / "files/velquaris.ini").c_str(), &st), 0);
  // The written settings file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chdir(work.c_str()), 0);
  char user[52];
  char pass[52];
  char svc[52];
  Ini_GetDbLogin(user, sizeof user, pass, sizeof pass, svc, sizeof svc);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_STREQ(user, "scott");
  EXPECT_EQ(std::string(pass), pw);
  EXPECT_STREQ(svc, "sqlite:brakmor.db");

  EXPECT_EQ(tu::Run({ctl, "--dir", work, "login"}, &out), 0) << out;
  // login prints user/password@service, with the password masked unless --show-password is given.
  EXPECT_EQ(out, "scott/***@sqlite:brakmor.db\n");
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "login", "--show-password"}, &out), 0);
  EXPECT_EQ(out, "scott/" + pw + "@sqlite:brakmor.db\n");

  // Never overwritten without --force; values over 40 characters refused.
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "settings", "write", "--user", "x", "--password", "y", "--service", "z"}, &out), 1);
  EXPECT_NE(out.find("--force"), std::string::npos) << out;
  // 41 characters is one more than the limit. --force is given, so only the length can be the
  // reason for refusing.
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "settings", "write", "--force", "--user", std::string(41, 'u'), "--password",
                     "y", "--service", "z"},
                    &out),
            1);
  EXPECT_NE(out.find("at most 40"), std::string::npos) << out;
  // With --force the file is replaced. A password given with --password is still accepted, but it
  // draws a warning.
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "settings", "write", "--force", "--user", "x", "--password", "y",
                     "--service", "sqlite:other.db"},
                    &out),
            0);
  EXPECT_NE(out.find("warning: a password on the command line can be read by other users"), std::string::npos)
      << out;
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "login"}, &out), 0);
  EXPECT_EQ(out, "x/***@sqlite:other.db\n");
}

TEST(IniTest, LoginSaysWhatIsMissing) {
  tu::TempDir dir;
  tu::MakeDirs(dir / "a/b/c/work");
  std::string work = dir / "a/b/c/work";
  std::string ctl = tu::Bin("brakmorctl");
  std::string out;
  // Without a settings file, login fails and names the file it looked for.
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "login"}, &out), 1);
  EXPECT_NE(out.find("velquaris.ini"), std::string::npos) << out;
  tu::MakeDirs(dir / "files");
  tu::WriteFile(dir / "files/velquaris.ini", Expand(";A;\n1;LOGIN;{me}\n;B;\n2;NET8;{sqlite:x}\n"));
  // Mode 0644 leaves the file readable by others. login reports this along with the missing PASS
  // entry, and still prints what it did find.
  chmod((dir / "files/velquaris.ini").c_str(), 0644);
  EXPECT_EQ(tu::Run({ctl, "--dir", work, "login"}, &out), 1);
  EXPECT_NE(out.find("entry PASS not found"), std::string::npos) << out;
  EXPECT_NE(out.find("can be read by other users"), std::string::npos) << out;
  EXPECT_NE(out.find("me/***@sqlite:x"), std::string::npos) << out;
}

TEST(IniTest, EncryptAndDecryptVerbs) {
  std::string ctl = tu::Bin("brakmorctl");
  std::string out;
  // encrypt prints the same digit form the library produces, followed by a line feed. The text
  // without that line feed is what decrypt is given back.
  ASSERT_EQ(tu::Run({ctl, "encrypt", "scott"}, &out), 0);
  EXPECT_EQ(out, Cipher("scott") + "\n");
  std::string cipher = out.substr(0, out.size() - 1);
  ASSERT_EQ(tu::Run({ctl, "decrypt", cipher}, &out), 0);
  EXPECT_EQ(out, "scott\n");
  ASSERT_EQ(tu::Run({ctl, "encrypt", "--letters", "scott"}, &out), 0);
  std::string letters = out.substr(0, out.size() - 1);
  // Five characters pad to eight words, or 40 digits, packed two per letter into 20.
  EXPECT_EQ(letters.size(), 20u);
  ASSERT_EQ(tu::Run({ctl, "decrypt", "--letters", letters}, &out), 0);
  EXPECT_EQ(out, "scott\n");
  // A missing argument is a usage error, exit code 2.
  EXPECT_EQ(tu::Run({ctl, "encrypt"}, &out), 2);
}

}  // namespace

namespace {

// Runs `argv` on a new pseudo-terminal as its controlling terminal, answers
// each prompt in turn, and returns all it printed there.
std::string OnTerminal(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& qa,
                       int* exitCode) {
  // The master side stays in this process; O_NOCTTY keeps it from becoming this process's
  // controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
  std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // setsid gives the child a new session without a terminal, so opening the slave and TIOCSCTTY
    // make it the controlling terminal the tool prompts on. Standard input, output and error all
    // go to it.
    setsid();
    int fd = open(slave.c_str(), O_RDWR);
    ioctl(fd, TIOCSCTTY, 0);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; 127 reports a failed exec.
    execv(args[0], args.data());
    _exit(127);
  }
  std::string seen;
  // Polls in 100 ms steps and appends everything read, until the text has appeared, a read fails
  // or 10 seconds pass.
  auto readUntil = [&](const std::string& what) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
      }
    }
  };
  for (const auto& [prompt, answer] : qa) {
    readUntil(prompt);
    std::string line = answer + "\n";
    // Each answer is written only once its prompt has been seen, so every line reaches the tool
    // after it has asked for it.
    EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) readUntil("\x01never");
  readUntil("\x01never");
  close(master);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return seen;
}

class PasswordTest : public ::testing::Test {
 protected:
  // dir/files must exist for settings write to create the file there; work is where Ini_GetDbLogin
  // and the tool are run from.
  void SetUp() override {
    tu::MakeDirs(dir / "files");
    tu::MakeDirs(work);
  }
  // Reads the stored password the way the service does, from the working directory, then goes back
  // to / before returning.
  std::string Password() {
    EXPECT_EQ(chdir(work.c_str()), 0);
    char user[52];
    char pass[52];
    char svc[52];
    Ini_GetDbLogin(user, sizeof user, pass, sizeof pass, svc, sizeof svc);
    EXPECT_EQ(chdir("/"), 0);
    return pass;
  }
  // Builds a settings write with --force, so each call replaces the file, using a fixed user and
  // service; more carries the password options.
  std::vector<std::string> Write(std::vector<std::string> more) {
    std::vector<std::string> argv{tu::Bin("brakmorctl"), "--dir", work, "settings", "write", "--force",
                                  "--user", "u", "--service", "sqlite:x.db"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  // dir is declared before work, so it is built first and work can be derived from it.
  tu::TempDir dir;
  std::string work = dir / "a/b/c/work";
};

// The password never on the command line: from a file, from standard input,
// or asked on the terminal without echo.
TEST_F(PasswordTest, FromAFileFromStandardInputAndFromThePrompt) {
  std::string out;
  // Only the first line of the file is taken as the password.
  tu::WriteFile(dir / "pw", "from file\nsecond line ignored\n");
  ASSERT_EQ(tu::Run(Write({"--password-file", dir / "pw"}), &out), 0) << out;
  EXPECT_EQ(Password(), "from file");
  // The last argument is fed to standard input; "-" reads the password from there, with CR LF
  // removed.
  ASSERT_EQ(tu::Run(Write({"--password-file", "-"}), &out, "", {}, "from stdin\r\n"), 0) << out;
  EXPECT_EQ(Password(), "from stdin");
  // Standard input is empty and is not a terminal. Without a password option the tool refuses with
  // exit code 2 and names --password-file.
  EXPECT_EQ(tu::Run(Write({}), &out, "", {}, ""), 2) << "no terminal, no option: " << out;
  EXPECT_NE(out.find("--password-file"), std::string::npos) << out;
  EXPECT_EQ(tu::Run(Write({"--password-file", dir / "missing"}), &out), 1);
  EXPECT_NE(out.find(dir / "missing"), std::string::npos) << "the absolute path: " << out;

  int rc = -1;
  // The password is typed twice on a real terminal; the answers must not show up in what the
  // terminal printed.
  std::string screen = OnTerminal(Write({}), {{"Password: ", "typed secret"}, {"Password again: ", "typed secret"}}, &rc);
  EXPECT_EQ(rc, 0) << screen;
  EXPECT_EQ(screen.find("typed secret"), std::string::npos) << "not echoed: " << screen;
  EXPECT_EQ(Password(), "typed secret");
  // Two differing answers fail with exit code 1 and leave the previous password in place.
  screen = OnTerminal(Write({}), {{"Password: ", "one"}, {"Password again: ", "other"}}, &rc);
  EXPECT_EQ(rc, 1) << screen;
  EXPECT_NE(screen.find("differ"), std::string::npos) << screen;
  EXPECT_EQ(Password(), "typed secret") << "nothing written";
}

// A settings file that is no regular file, or far too large, is taken as
// missing, without waiting and without reading megabytes.
TEST_F(PasswordTest, SettingsFileThatIsNoFileIsTakenAsMissing) {
  std::string ini = dir / "files/velquaris.ini";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* said;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [&] { tu::MakeDirs(ini); }, "not a regular file"},
      {"huge", [&] { tu::WriteFile(ini, std::string(2 * 1024 * 1024, ';')); }, "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears what the previous case made, a FIFO or a directory included, before the
    // next case is made.
    std::filesystem::remove_all(ini);
    c.make();
    auto t0 = std::chrono::steady_clock::now();
    // Opening a FIFO for reading would block until a writer appears, so the time bound shows the
    // file was judged without such an open.
    EXPECT_EQ(Password(), "") << "taken as missing";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "and never waited on";
    std::string out;
    // login fails with exit code 1 and names both the reason and the absolute path.
    EXPECT_EQ(tu::Run({tu::Bin("brakmorctl"), "--dir", work, "login"}, &out), 1);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_NE(out.find(ini), std::string::npos) << out;
  }
}

}  // namespace
