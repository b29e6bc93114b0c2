; The Windows installer: both programs (stripped), the docs and the SQL in
; the program folder; a site laid out (kept on uninstall), its folder open
; to SYSTEM and the Administrators only; the service and its event source
; registered with `brakmorctl service install`.  Silent with /S; the site's
; root with /SITE=DIR (default C:\Brakmor), the service's name with
; /NAME=N (default Brakmor).  Built on Linux with makensis (scripts/package-windows).
Unicode true
; 64-bit, like the programs (a 32-bit installer would need a 32-bit Wine to test).
Target amd64-unicode
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "makensis -DVERSION=... -DSTAGE=... -DOUTFILE=..."
!endif

Name "Brakmor ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Brakmor"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Var Site
Var ServiceName

Page directory
Page instfiles
UninstPage instfiles

Function .onInit
  ${GetParameters} $0
  ${GetOptions} $0 "/SITE=" $Site
  ${If} $Site == ""
    StrCpy $Site "C:\Brakmor"
  ${EndIf}
  ${GetOptions} $0 "/NAME=" $ServiceName
  ${If} $ServiceName == ""
    StrCpy $ServiceName "Brakmor"
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "Brakmor"
  SetOutPath "$INSTDIR"
  File "${STAGE}\brakmor.exe"
  File "${STAGE}\brakmorctl.exe"
  SetOutPath "$INSTDIR\docs"
  File /r "${STAGE}\docs\*.*"
  SetOutPath "$INSTDIR\sql"
  File /r "${STAGE}\sql\*.*"

  ; The site's layout (the settings four levels above the working folder).
  CreateDirectory "$Site\files"
  CreateDirectory "$Site\srv\brakmor\site\work\Msg"
  CreateDirectory "$Site\srv\brakmor\site\COMM\BUFF"
  ; Only SYSTEM (the service's account) and the Administrators: the settings
  ; file's cipher only hides the login from a casual look.
  nsExec::ExecToLog 'icacls "$Site" /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F"'
  Pop $0
  DetailPrint "icacls: $0"

  ; The service and its event source; started once the site has its
  ; settings (brakmorctl settings write, db init; then sc start).
  nsExec::ExecToLog '"$INSTDIR\brakmorctl.exe" --dir "$Site\srv\brakmor\site\work" service install --name "$ServiceName" --program "$INSTDIR\brakmor.exe"'
  Pop $0
  ${If} $0 != "0"
    DetailPrint "brakmorctl service install failed ($0)"
    SetErrorLevel 1
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brakmor" "DisplayName" "Brakmor ${VERSION}"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brakmor" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brakmor" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "Software\Brakmor" "ServiceName" "$ServiceName"
  WriteRegStr HKLM "Software\Brakmor" "Site" "$Site"
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ReadRegStr $ServiceName HKLM "Software\Brakmor" "ServiceName"
  ${If} $ServiceName == ""
    StrCpy $ServiceName "Brakmor"
  ${EndIf}
  ; Stopped and removed with its event source; the site's data stays.
  nsExec::ExecToLog '"$INSTDIR\brakmorctl.exe" service remove --name "$ServiceName"'
  Pop $0
  Delete "$INSTDIR\brakmor.exe"
  Delete "$INSTDIR\brakmorctl.exe"
  RMDir /r "$INSTDIR\docs"
  RMDir /r "$INSTDIR\sql"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brakmor"
  DeleteRegKey HKLM "Software\Brakmor"
SectionEnd
