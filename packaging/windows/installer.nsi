; The Windows installer: a per-user install that needs no administrator
; rights, into a folder the user can write, so the agent's nightly update can
; swap its own program file. Built by scripts/package, which defines
;   VERSION  the build's version, "1.0.24"
;   PROGRAM  the signed lumivane-encoder.exe
;   ICON     the program's .ico
;   OUTFILE  the installer to write
;   SIGN     the command that signs a file in place ("%1" is the file)
;
; Command line, beside NSIS's own /S (silent) and /D=folder (which must come
; last):
;   /LOG=file   appends what the installer did and warned about to file
;   /DOWNGRADE  installs over a newer installed version instead of refusing
; Exit codes:
;   0  installed, upgraded or repaired (the same version again)
;   1  cancelled by the user
;   2  stopped by a failure
;   3  refused: a newer version is installed and /DOWNGRADE was not given
;   4  installed, but no ffmpeg.exe came with the installer or is on the
;      search path: the station cannot stream until one is added

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"

!define PRODUCT "Lumivane Encoder"
!define PUBLISHER "Lumivane"
!define EXE "lumivane-encoder.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The class of the agent's hidden window, which takes a request to close.
!define WINDOW_CLASS "LumivaneEncoderAgent"
!define SETTINGS "$APPDATA\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the last install went, /D= or the folder page aside.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Lumivane"

; The installer and the uninstaller carry the same signature as the program:
; a downloaded copy is otherwise an unknown publisher's.
!finalize '${SIGN} "%1"' = 0
!uninstfinalize '${SIGN} "%1"' = 0

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

; The folder page is the one before the files: its button says Install, and
; nothing is stopped or changed before it is pressed.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var LogFile       ; from /LOG=, empty without it
Var Installed     ; the version the list of installed programs shows, if any
Var PreviousDir   ; where that version was installed
Var NoFfmpeg      ; 1 when the station has no ffmpeg.exe

; One line for the details list and, with /LOG=, the log file.
!macro Report text
  Push "${text}"
  Call Report
!macroend

Function Report
  Exch $R0
  Push $R1
  DetailPrint "$R0"
  ${If} $LogFile != ""
    ClearErrors
    FileOpen $R1 "$LogFile" a
    ${IfNot} ${Errors}
      FileSeek $R1 0 END
      FileWrite $R1 "$R0$\r$\n"
      FileClose $R1
    ${EndIf}
  ${EndIf}
  Pop $R1
  Pop $R0
FunctionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/LOG=" $LogFile
  ${If} ${Errors}
    StrCpy $LogFile ""
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/DOWNGRADE" $R1
  ${If} ${Errors}
    StrCpy $R1 0
  ${Else}
    StrCpy $R1 1
  ${EndIf}

  ReadRegStr $Installed HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $PreviousDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $Installed != ""
    ; 1: the installed version is the newer one.
    ${VersionCompare} "$Installed" "${VERSION}" $R2
    ${If} $R2 == 1
    ${AndIf} $R1 == 0
      !insertmacro Report "refused: ${PRODUCT} $Installed is installed, newer than ${VERSION}; nothing was changed (run with /DOWNGRADE to install ${VERSION})"
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} $Installed is installed, which is newer than this installer's ${VERSION}. Nothing was changed.$\r$\n$\r$\nTo go back to ${VERSION}, run this installer with /DOWNGRADE." /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The agent runs from sign-in to sign-out: its program file can only be
; replaced or removed once it has ended. It is asked to close (it ends its
; ffmpeg and writes its log first); only one that is still there after 10 s,
; or a build without the window that takes the request, is ended by force.
; Gone means its program file can be opened for writing again, which Windows
; refuses while the program runs.
!macro EndAgent un
Function ${un}ProgramFree
  Exch $R0
  ${If} ${FileExists} "$R0\${EXE}"
    ClearErrors
    FileOpen $R1 "$R0\${EXE}" a
    ${If} ${Errors}
      StrCpy $R0 0
    ${Else}
      FileClose $R1
      StrCpy $R0 1
    ${EndIf}
  ${Else}
    StrCpy $R0 1
  ${EndIf}
  Exch $R0
FunctionEnd

Function ${un}EndAgent
  FindWindow $R0 "${WINDOW_CLASS}"
  ${If} $R0 <> 0
    nsExec::Exec '"$SYSDIR\taskkill.exe" /IM ${EXE}'
    Pop $R0
    ${For} $R1 1 40
      Sleep 250
      FindWindow $R0 "${WINDOW_CLASS}"
      ${If} $R0 = 0
        Push "$INSTDIR"
        Call ${un}ProgramFree
        Pop $R0
        ${IfThen} $R0 = 1 ${|} ${Break} ${|}
      ${EndIf}
    ${Next}
  ${EndIf}
  ; Nothing left to end in the usual case: taskkill then ends nothing.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${EXE}'
  Pop $R0
  ${If} $R0 = 0
    ${For} $R1 1 20
      Push "$INSTDIR"
      Call ${un}ProgramFree
      Pop $R0
      ${IfThen} $R0 = 1 ${|} ${Break} ${|}
      Sleep 250
    ${Next}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro EndAgent ""
!insertmacro EndAgent "un."

; What the installer puts into a program folder, and the uninstaller takes
; away. The update leaves the previous build as .old and a download as .new.
!macro RemoveProgramFiles dir
  Delete "${dir}\${EXE}"
  Delete "${dir}\${EXE}.old"
  Delete "${dir}\${EXE}.new"
  Delete "${dir}\ffmpeg.exe"
  Delete "${dir}\rtl_fm.exe"
  RMDir /r "${dir}\rtl-sdr"
  Delete "${dir}\uninstall.exe"
  RMDir "${dir}"
!macroend

Section "Install"
  ${If} $Installed == "${VERSION}"
    !insertmacro Report "repairing ${PRODUCT} ${VERSION} in $INSTDIR"
  ${ElseIf} $Installed != ""
    !insertmacro Report "replacing ${PRODUCT} $Installed with ${VERSION} in $INSTDIR"
  ${Else}
    !insertmacro Report "installing ${PRODUCT} ${VERSION} in $INSTDIR"
  ${EndIf}
  Call EndAgent
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  ; Tools handed out beside the installer (an ffmpeg build with the dshow
  ; input and libmp3lame, rtl_fm for an SDR stick) go beside the program,
  ; where the agent looks first.
  ${If} ${FileExists} "$EXEDIR\ffmpeg.exe"
    CopyFiles /SILENT "$EXEDIR\ffmpeg.exe" "$INSTDIR"
  ${EndIf}
  ${If} ${FileExists} "$EXEDIR\rtl_fm.exe"
    CopyFiles /SILENT "$EXEDIR\rtl_fm.exe" "$INSTDIR"
  ${EndIf}
  ${If} ${FileExists} "$EXEDIR\rtl-sdr\*.*"
    CreateDirectory "$INSTDIR\rtl-sdr"
    CopyFiles /SILENT "$EXEDIR\rtl-sdr\*.*" "$INSTDIR\rtl-sdr"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Installed into another folder this time: one copy stays, the new one.
  ${If} $PreviousDir != ""
  ${AndIf} $PreviousDir != $INSTDIR
  ${AndIf} ${FileExists} "$PreviousDir\${EXE}"
    !insertmacro Report "removing the copy in $PreviousDir"
    !insertmacro RemoveProgramFiles "$PreviousDir"
  ${EndIf}

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; Start at sign-in names this folder: on a first install (or after an
  ; uninstall, which forgets the question), and whenever it is switched on,
  ; perhaps for a copy elsewhere. A user who switched it off stays off.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${If} $0 != ""
  ${OrIfNot} ${FileExists} "${SETTINGS}\startup-set"
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}" --background'
  ${EndIf}

  ; The agent looks beside itself first, then on the search path.
  StrCpy $NoFfmpeg 0
  ${IfNot} ${FileExists} "$INSTDIR\ffmpeg.exe"
    SearchPath $0 "ffmpeg.exe"
    ${If} $0 == ""
      StrCpy $NoFfmpeg 1
      !insertmacro Report "warning: no ffmpeg.exe came with this installer and none is on the search path; the station cannot stream until ffmpeg.exe is put in $INSTDIR"
      MessageBox MB_OK|MB_ICONEXCLAMATION "No ffmpeg.exe came with this installer, and none was found on this computer.$\r$\n$\r$\n${PRODUCT} cannot stream until ffmpeg.exe is put in $INSTDIR." /SD IDOK
    ${EndIf}
  ${EndIf}

  ; Back on the air: in the background once settings exist; a first install
  ; opens the page, where the computer is paired.
  ${If} ${FileExists} "${SETTINGS}\settings.json"
    Exec '"$INSTDIR\${EXE}" --background'
  ${Else}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
  !insertmacro Report "started ${PRODUCT} ${VERSION}"
  ${If} $NoFfmpeg = 1
    SetErrorLevel 4
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.EndAgent
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ; Without the marker a later install's first start asks again, and turns
  ; start at sign-in back on.
  Delete "${SETTINGS}\startup-set"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  !insertmacro RemoveProgramFiles "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The settings hold the pairing: kept unless the user says otherwise, and
  ; always kept by a silent roll-out's uninstall.
  MessageBox MB_YESNO|MB_ICONQUESTION "Keep this computer's ${PRODUCT} settings and pairing, for a later install?" /SD IDYES IDYES keep
  RMDir /r "${SETTINGS}"
keep:
SectionEnd
