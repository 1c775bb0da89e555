; The launcher's installer and uninstaller, for the current user and without administrator rights.
; scripts/make-installer.sh writes studio.nsh (the studio's names and files) beside this script's copy
; and runs makensis; see docs/windows.md.
!include "studio.nsh"
; A 64-bit launcher (the test build of machines that run no 32-bit programs) gets a 64-bit installer.
!ifdef AMD64
Target amd64-unicode
; PROCESSENTRY32W with the padding before its pointer-sized field and at its end
!define PROCESS_ENTRY "&l4, i, i, i, i, l, i, i, i, i, i, &w260, i"
!define PROCESS_ENTRY_READ "i, i, i .r5, i, l, i, i, i, i, i, &w260 .r6, i"
!else
Unicode true
!define PROCESS_ENTRY "&l4, i, i, i, p, i, i, i, i, i, &w260"
!define PROCESS_ENTRY_READ "i, i, i .r5, p, i, i, i, i, i, &w260 .r6"
!endif
!include "LogicLib.nsh"
!include "FileFunc.nsh"

; Fixed by the launcher: it writes the same two values of this entry on every start.
!define FOLDER "QRVN-FLASH"
!define LAUNCHER_EXE "Launcher-FlashGame-QRVN.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\qrvn"

Name "${DISPLAY_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$APPDATA\${FOLDER}"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
AutoCloseWindow true
ShowInstDetails show
ShowUninstDetails show
!ifdef ICON_FILE
Icon "${ICON_FILE}"
UninstallIcon "${ICON_FILE}"
!endif

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${DISPLAY_NAME} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

!ifdef SIGN_SCRIPT
; The studio's code-signing step, on the uninstaller before it is packed and on the finished installer.
!uninstfinalize '"${SIGN_SCRIPT}" "%1"' = 0
!finalize '"${SIGN_SCRIPT}" "%1"' = 0
!endif

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Counts the processes whose program file is named $0 (any letter case) into $2, and with $1 = 1 ends
; them as the launcher ends a game (exit code 9), each awaited for up to 10 s.
!macro PROCESSES_NAMED UN
Function ${UN}ProcessesNamed
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $2 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r3'
  ${If} $3 <> -1
    ; PROCESSENTRY32W, its size in its first field
    System::Call '*(${PROCESS_ENTRY}) p .r4'
    System::Call 'kernel32::Process32FirstW(p r3, p r4) i .r5'
    ${DoWhile} $5 <> 0
      System::Call '*$4(${PROCESS_ENTRY_READ})'
      ${If} $6 == $0
        IntOp $2 $2 + 1
        ${If} $1 = 1
          ; PROCESS_TERMINATE | SYNCHRONIZE
          System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i r5) p .r6'
          ${If} $6 <> 0
            System::Call 'kernel32::TerminateProcess(p r6, i 9)'
            System::Call 'kernel32::WaitForSingleObject(p r6, i 10000)'
            System::Call 'kernel32::CloseHandle(p r6)'
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r3, p r4) i .r5'
    ${Loop}
    System::Free $4
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; A running launcher or game holds files that are about to be replaced or removed: asks (yes in
; silent mode), then ends them. Quits when the player says no.
Function ${UN}EndRunning
  StrCpy $1 0
  StrCpy $0 "${LAUNCHER_EXE}"
  Call ${UN}ProcessesNamed
  StrCpy $7 $2
!ifdef GAME_EXE
  StrCpy $0 "${GAME_EXE}"
  Call ${UN}ProcessesNamed
  IntOp $7 $7 + $2
!endif
  ${If} $7 > 0
    MessageBox MB_OKCANCEL|MB_ICONQUESTION "${DISPLAY_NAME} is running. It will be closed first." /SD IDOK IDOK +2
    Quit
    StrCpy $1 1
    StrCpy $0 "${LAUNCHER_EXE}"
    Call ${UN}ProcessesNamed
!ifdef GAME_EXE
    StrCpy $0 "${GAME_EXE}"
    Call ${UN}ProcessesNamed
!endif
  ${EndIf}
FunctionEnd
!macroend
!insertmacro PROCESSES_NAMED ""
!insertmacro PROCESSES_NAMED "un."

Function .onInit
  SetShellVarContext current
  Call EndRunning
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=${LAUNCHER_EXE}" "${STAGE}/launcher.exe"
  File "${STAGE}/launcher.cfg"
  File /r "${STAGE}/res"
  !insertmacro STUDIO_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The launcher's own two values, in the very texts it writes, so that its start changes nothing.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$APPDATA\${FOLDER}\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$APPDATA\${FOLDER}\${LAUNCHER_EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Started as this installer's child: the launcher takes its file parameter from this program's
  ; name. This installer stays until the launcher has read it (its window is there) or has ended.
  ${IfNot} ${Silent}
    Exec '"$INSTDIR\${LAUNCHER_EXE}"'
    StrCpy $1 0
    StrCpy $0 "${LAUNCHER_EXE}"
    ${For} $3 1 300
      FindWindow $4 "Game_MainDialog"
      ${IfThen} $4 <> 0 ${|} ${Break} ${|}
      Call ProcessesNamed
      ${IfThen} $2 = 0 ${|} ${Break} ${|}
      Sleep 100
    ${Next}
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  Call un.EndRunning
FunctionEnd

; What the launcher and this installer made, and nothing else: the launcher's folder with the game,
; its download folder, the desktop shortcut and the entry. The folders are the fixed ones, not where
; this program happens to run from.
Section "Uninstall"
  SetOutPath "$TEMP"
!ifdef SHORTCUT_NAME
  Delete "$DESKTOP\${SHORTCUT_NAME}.lnk"
!endif
  RMDir /r "$LOCALAPPDATA\Launcher-FlashGame-QRVN"
  RMDir /r "$APPDATA\${FOLDER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
