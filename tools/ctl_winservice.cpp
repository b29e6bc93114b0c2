// service install, service remove: the site as a Windows service.
#include <cstdio>
#include <string>

#include "platform/plat.h"
#include "tools/ctl.h"

namespace {

// brakmor.exe beside this program, where the installer puts both.
std::string ProgramBesideUs() {
  char self[1024];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // Zero means the call failed and n equal to the buffer size means the path was cut short; both
  // fall back to the bare program name.
  if (n == 0 || n >= sizeof self) return "brakmor.exe";
  std::string path(self, n);
  // Both separator kinds are searched, and slash + 1 keeps the separator, so "C:\\x\\ctl.exe"
  // gives "C:\\x\\brakmor.exe"; with no separator the bare name is returned.
  size_t slash = path.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "brakmor.exe";
}

}  // namespace

int Verb_ServiceInstall(const ServiceInstallOptions& o) {
  static const char kVerb[] = "service install";
  // The site is the directory this verb runs in, so install must be run from the site's folder.
  std::string work = CtlAbsPath(".");
  // An empty program option picks the brakmor.exe beside this tool.
  std::string program = o.program.empty() ? ProgramBesideUs() : CtlAbsPath(o.program.c_str());
  // The service starts in the system folder: its command line names the
  // site's working directory.  Quoted, for paths with blanks.
  std::string command = "\"" + program + "\" --service --dir \"" + work + "\"";
  std::string display = "Brakmor (" + o.name + ")";
  std::string description = "Moves the records of the buffer file of the site in " + work +
                            " into its database, each exactly once.";
  // def holds c_str pointers into the local strings above, so those strings must stay alive and
  // unchanged until Plat_InstallService returns.
  PlatServiceDefinition def{o.name.c_str(), display.c_str(), description.c_str(), command.c_str(), o.user.c_str(),
                       o.password.c_str(), program.c_str()};
  DWORD err = Plat_InstallService(&def);
  // ERROR_NOT_SUPPORTED is read as the non-Windows case, with a hint toward systemd.
  if (err == ERROR_NOT_SUPPORTED) {
    CtlError(kVerb, "Windows services only; on Linux the package's systemd unit brakmor.service runs the site");
    return CTL_FAIL;
  }
  if (err != 0) {
    // Only ERROR_ACCESS_DENIED adds the administrator hint; other errors add an empty suffix.
    CtlError(kVerb, "cannot register the service %s: %s%s", o.name.c_str(), CtlWinError(err).c_str(),
             err == ERROR_ACCESS_DENIED ? " (run it as an administrator)" : "");
    return CTL_FAIL;
  }
  printf("registered the service %s: %s\nstart it with: sc start %s (or net start %s)\n", o.name.c_str(),
         command.c_str(), o.name.c_str(), o.name.c_str());
  return CTL_OK;
}

int Verb_ServiceRemove(const ServiceRemoveOptions& o) {
  static const char kVerb[] = "service remove";
  DWORD err = Plat_RemoveService(o.name.c_str(), o.timeoutMs);
  if (err == ERROR_NOT_SUPPORTED) {
    CtlError(kVerb, "Windows services only; on Linux the package's systemd unit brakmor.service runs the site");
    return CTL_FAIL;
  }
  if (err != 0) {
    CtlError(kVerb, "cannot remove the service %s: %s", o.name.c_str(), CtlWinError(err).c_str());
    return CTL_FAIL;
  }
  printf("removed the service %s; the site's files are kept\n", o.name.c_str());
  return CTL_OK;
}
