; Windows installer of the desktop program (tq-tunnel-gui.exe) and the
; console program (tq-vivuro.exe), built with makensis:
;
;   makensis -DVERSION=2.4.1 -DGUI_EXE=path\tq-tunnel-gui.exe \
;            -DCLI_EXE=path\tq-vivuro.exe -DOUTFILE=QivVivuro-Setup.exe installer.nsi
;
; "/S" installs silently; that is how the desktop program's updater starts
; it. The installer then waits for the running program to quit, replaces it
; and starts it again. Without a TAP-Windows6 adapter the program cannot
; carry game traffic, so the installer tells the user what to install. What
; it found and said is also appended to "install.log" in the program's
; folder (UTF-16), where a silent install, which shows nothing, leaves it
; for support.

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "x64.nsh"

!ifndef VERSION
  !define VERSION "2.4.1"
!endif
!ifndef GUI_EXE
  !error "GUI_EXE (path of tq-tunnel-gui.exe) is not defined"
!endif
!ifndef CLI_EXE
  !error "CLI_EXE (path of tq-vivuro.exe) is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "QivVivuro-Setup-${VERSION}.exe"
!endif

!define PRODUCT "Qiv Roveru"
!define FOLDER "QivVivuro"
!define GUI "tq-tunnel-gui.exe"
!define CLI "tq-vivuro.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${FOLDER}"
; Held by the desktop program while it runs.
!define MUTEX "Local\QivVivuroSingleInstanceV2"
!define NET_CLASS "SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}"
!define TAP_COMPONENT "tap0901"
; How long a silent update waits for the program to quit: 120 x 500 ms.
!define WAIT_ROUNDS 120
!define INSTALL_LOG "install.log"
!define TAP_MISSING "Не найден сетевой адаптер TAP-Windows6.$\r$\n$\r$\nБез него ${PRODUCT} не сможет передавать игровой трафик. Установите драйвер TAP-Windows6 от OpenVPN: загрузите установщик «tap-windows» (файл tap-windows-9.x.x-I6xx-Win10.exe) со страницы https://build.openvpn.net/downloads/releases/ или установите OpenVPN с компонентом «TAP Virtual Ethernet Adapter», затем запустите ${PRODUCT} снова."

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${FOLDER}"
; An update goes where the program already is.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PRODUCT}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var WasRunning

; $R0 = 1 while the desktop program runs (its mutex exists) or either
; program's file is held open by a running copy.
!macro ProgramRunning UN
Function ${UN}ProgramRunning
  StrCpy $R0 0
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $R0 1
    Return
  ${EndIf}
  ${ForEach} $2 1 2 + 1
    ${If} $2 == 1
      StrCpy $3 "$INSTDIR\${GUI}"
    ${Else}
      StrCpy $3 "$INSTDIR\${CLI}"
    ${EndIf}
    ${If} ${FileExists} "$3"
      ClearErrors
      FileOpen $4 "$3" a
      ${If} ${Errors}
        StrCpy $R0 1
      ${Else}
        FileClose $4
      ${EndIf}
    ${EndIf}
  ${Next}
FunctionEnd

; Waits until no copy of the program runs. Silent: up to a minute, then
; gives up with exit code 2 (the update is simply not applied). Otherwise
; the user is asked to close it.
Function ${UN}WaitForProgramExit
  StrCpy $5 0
  ${Do}
    Call ${UN}ProgramRunning
    ${If} $R0 == 0
      ${Break}
    ${EndIf}
    StrCpy $WasRunning 1
    ${If} ${Silent}
      IntOp $5 $5 + 1
      ${If} $5 > ${WAIT_ROUNDS}
        SetErrorLevel 2
        Quit
      ${EndIf}
      Sleep 500
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} сейчас запущена. Закройте программу (значок в области уведомлений → «Выход») и нажмите «Повтор»." IDRETRY +2
      Quit
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro ProgramRunning ""
!insertmacro ProgramRunning "un."

; Shows TEXT in the details and appends it as a line to the install log.
!macro Record TEXT
  DetailPrint "${TEXT}"
  Push "${TEXT}"
  Call WriteRecord
!macroend

Function WriteRecord
  Exch $0
  Push $1
  Push $2
  ClearErrors
  FileOpen $1 "$INSTDIR\${INSTALL_LOG}" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END $2
    ${If} $2 == 0
      FileWriteUTF16LE /BOM $1 "$0$\r$\n"
    ${Else}
      FileWriteUTF16LE $1 "$0$\r$\n"
    ${EndIf}
    FileClose $1
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Looks for a network adapter of the TAP-Windows6 driver and, when there is
; none, says what to install. A silent install shows nothing: the log has it.
Function CheckTapAdapter
  StrCpy $0 0
  StrCpy $2 0
  SetRegView 64
  ${Do}
    EnumRegKey $1 HKLM "${NET_CLASS}" $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $3 HKLM "${NET_CLASS}\$1" "ComponentId"
    ${If} $3 == "${TAP_COMPONENT}"
      StrCpy $2 1
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  ${If} $2 == 1
    !insertmacro Record "Адаптер TAP-Windows6 найден."
  ${Else}
    !insertmacro Record "Адаптер TAP-Windows6 не найден."
    Push "${TAP_MISSING}"
    Call WriteRecord
    MessageBox MB_OK|MB_ICONINFORMATION "${TAP_MISSING}" /SD IDOK
  ${EndIf}
FunctionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} работает только в 64-разрядной Windows." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  SetRegView 64
  StrCpy $WasRunning 0
FunctionEnd

Section "${PRODUCT}" SecMain
  SectionIn RO
  SetShellVarContext all
  Call WaitForProgramExit

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${GUI}" "${GUI_EXE}"
  File "/oname=${CLI}" "${CLI_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${GUI}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk" "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${GUI}"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1

  Call CheckTapAdapter

  ; An update replaced a running program: start it again.
  ${If} $WasRunning == 1
    Exec '"$INSTDIR\${GUI}"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  StrCpy $WasRunning 0
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.WaitForProgramExit

  ; The rules the program made for its virtual network and itself.
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule "name=Qiv Roveru Virtual LAN In"'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule "name=Qiv Roveru Virtual LAN Out"'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule "name=Qiv Roveru App"'
  Pop $0

  Delete "$INSTDIR\${GUI}"
  Delete "$INSTDIR\${CLI}"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\${INSTALL_LOG}"
  ; Only when empty: the folder may hold what the user put there.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
