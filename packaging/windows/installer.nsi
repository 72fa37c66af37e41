; Windows installer of the desktop program (tq-tunnel-gui.exe) and the
; console program (tq-vivuro.exe), built with makensis:
;
;   makensis -DVERSION=2.4.1 -DGUI_EXE=path\tq-tunnel-gui.exe \
;            -DCLI_EXE=path\tq-vivuro.exe -DOUTFILE=QivVivuro-Setup.exe \
;            [-DICON=path\program.ico] \
;            [-DTAP_SETUP=path\tap-windows-setup.exe] installer.nsi
;
; (the build's target "installer" does this; see CMakeLists.txt).
;
; "/S" installs silently; that is how the desktop program's updater starts
; it, from its downloads folder, and then quits the program. The installer
; waits for the running program to quit, replaces it and starts it again
; (the updater itself starts nothing after the installer, so nothing starts
; twice). An install that shows itself offers to start the program on its
; last page instead.
;
; A new install goes into "Program Files\Qiv Roveru", the name the window
; shows; an update goes where the program already is, found through the
; uninstall entry, which keeps its key name "QivVivuro" for that: an
; install of an earlier release in "Program Files\QivVivuro" is replaced
; there, where the users' Run values, pinned shortcuts and a config.toml
; beside the program point. The desktop shortcut (for all users) is on by
; default for a new install, since players start the program by hand
; before a game; an update keeps what there is, so a shortcut the user
; deleted does not come back.
;
; The uninstaller's first page asks whether to remove the settings, saved
; rooms, chat history and logs of the user who runs it (the "QivVivuro"
; folder of that user's roaming application data, and of %APPDATA% where
; that points elsewhere): a box to tick, keeping them unless ticked.
; Elevated, it runs as the user who gave the administrator's consent: other
; users' folders and their "start with Windows" values are left alone, as
; it cannot know them. A silent uninstall keeps the folder unless given
; "/REMOVEUSERDATA=1" (which also ticks the box of one that shows itself).
; The user's "start with Windows" value is removed either way.
;
; "/SERVER=host[:port]" writes the rendezvous server into the settings of
; the user who installs (settings.txt in that user's QivVivuro folder, which
; the desktop program reads), keeping the file's other lines. A silent
; install (an update) leaves a server the file already names alone.
;
; Without a TAP-Windows6 adapter the program cannot carry game traffic. A
; build with TAP_SETUP carries the driver's own installer and runs it
; silently; otherwise a page after the install says what to install and
; where from. What it found and did is appended to "install.log" in the
; program's folder (UTF-16), where a silent install, which shows nothing,
; leaves it for support, and kept as the value "TapDriver" under
; HKLM\Software\QivVivuro ("present", "installed", "installed-no-adapter",
; "failed:<exit code>" or "missing"), with the driver installer's exit code
; as "TapDriverExitCode".

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"
!include "MUI2.nsh"
!include "Sections.nsh"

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
; The program's own folder name (the user's settings, the downloads) and the
; name of its registry keys, as earlier releases made them.
!define FOLDER "QivVivuro"
!define GUI "tq-tunnel-gui.exe"
!define CLI "tq-vivuro.exe"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "${PRODUCT}.lnk"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${FOLDER}"
; A "start with Windows" value of the user's Run key, which the uninstaller
; removes should one be there. The desktop program itself starts at logon
; through a task per user in the Task Scheduler's folder "\${FOLDER}": it
; asks for administrator rights, and Windows starts no such program from the
; Run key.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QivVivuro"
; Where the updater keeps the installers it downloads (the machine's
; program data) and how it names them.
!define UPDATES_DIR "Updates"
!define UPDATE_FILES "QivVivuro-Update-*.exe"
; Held by the desktop program while it runs.
!define MUTEX "Local\QivVivuroSingleInstanceV2"
!define NET_CLASS "SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}"
!define TAP_COMPONENT "tap0901"
; How long a silent update waits for the program to quit: 120 x 500 ms.
!define WAIT_ROUNDS 120
!define INSTALL_LOG "install.log"
!define PRODUCT_KEY "Software\${FOLDER}"
; The user's settings file of the desktop program, in its folder of the
; roaming application data.
!define SETTINGS_FILE "settings.txt"
; What a server name may hold: a host name, an IPv4 or a bracketed IPv6
; address, and a port.
!define SERVER_CHARS "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:[]"
!define TAP_DOWNLOADS "https://build.openvpn.net/downloads/releases/"
!define TAP_MISSING "Не найден сетевой адаптер TAP-Windows6.$\r$\n$\r$\nБез него ${PRODUCT} не сможет передавать игровой трафик. Установите драйвер TAP-Windows6 от OpenVPN: загрузите установщик «tap-windows» (файл tap-windows-9.x.x-I6xx-Win10.exe) со страницы ${TAP_DOWNLOADS} и запустите его от имени администратора (или установите OpenVPN с компонентом «TAP Virtual Ethernet Adapter»), затем запустите ${PRODUCT} снова."

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An update goes where the program already is.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PRODUCT}"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPre
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
Page custom TapPageShow
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchProgram
!insertmacro MUI_PAGE_FINISH
UninstPage custom un.UserDataPageShow un.UserDataPageLeave
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Var WasRunning
; 1 when an install of the program is already there (an update).
Var Updating
; 1 once the installer found (or made) a TAP-Windows6 adapter.
Var TapFound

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

; $R0 = 1 when a network adapter of the TAP-Windows6 driver exists.
Function FindTapAdapter
  Push $0
  Push $1
  Push $3
  StrCpy $0 0
  StrCpy $R0 0
  SetRegView 64
  ${Do}
    EnumRegKey $1 HKLM "${NET_CLASS}" $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $3 HKLM "${NET_CLASS}\$1" "ComponentId"
    ${If} $3 == "${TAP_COMPONENT}"
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  Pop $3
  Pop $1
  Pop $0
FunctionEnd

; Looks for the adapter; without one, runs the bundled driver installer
; silently when the build has it, else says what to install (the log has
; it, and the page after an install that shows itself). The outcome goes
; to the log and to the registry value the program can read.
Function CheckTapAdapter
  StrCpy $TapFound 0
  Call FindTapAdapter
  ${If} $R0 == 1
    StrCpy $TapFound 1
    !insertmacro Record "Адаптер TAP-Windows6 найден."
    WriteRegStr HKLM "${PRODUCT_KEY}" "TapDriver" "present"
    DeleteRegValue HKLM "${PRODUCT_KEY}" "TapDriverExitCode"
    Return
  ${EndIf}
  !insertmacro Record "Адаптер TAP-Windows6 не найден."
!ifdef TAP_SETUP
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tap-windows-setup.exe" "${TAP_SETUP}"
  !insertmacro Record "Устанавливается драйвер TAP-Windows6…"
  ClearErrors
  ExecWait '"$PLUGINSDIR\tap-windows-setup.exe" /S' $0
  ${If} ${Errors}
    StrCpy $0 -1
  ${EndIf}
  WriteRegDWORD HKLM "${PRODUCT_KEY}" "TapDriverExitCode" $0
  ${If} $0 == 0
    Call FindTapAdapter
    ${If} $R0 == 1
      StrCpy $TapFound 1
      !insertmacro Record "Драйвер TAP-Windows6 установлен, адаптер найден."
      WriteRegStr HKLM "${PRODUCT_KEY}" "TapDriver" "installed"
      Return
    ${EndIf}
    ; Some systems show the adapter only after a restart.
    !insertmacro Record "Драйвер TAP-Windows6 установлен, но адаптер пока не найден: перезагрузите компьютер."
    WriteRegStr HKLM "${PRODUCT_KEY}" "TapDriver" "installed-no-adapter"
    Return
  ${EndIf}
  !insertmacro Record "Установка драйвера TAP-Windows6 не удалась (код $0)."
  WriteRegStr HKLM "${PRODUCT_KEY}" "TapDriver" "failed:$0"
!else
  WriteRegStr HKLM "${PRODUCT_KEY}" "TapDriver" "missing"
  DeleteRegValue HKLM "${PRODUCT_KEY}" "TapDriverExitCode"
!endif
  Push "${TAP_MISSING}"
  Call WriteRecord
FunctionEnd

; The page after the install, in an install that shows itself, when no
; adapter was found: what to install and where from, with the page as a
; link.
Var TapLink
Function TapPageShow
  ${If} $TapFound == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Драйвер TAP-Windows6" "Без него игры не увидят друг друга."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 75% "${TAP_MISSING}"
  Pop $0
  ${NSD_CreateLink} 0 80% 100% 12u "${TAP_DOWNLOADS}"
  Pop $TapLink
  ${NSD_OnClick} $TapLink TapLinkClick
  nsDialogs::Show
FunctionEnd

Function TapLinkClick
  ExecShell "open" "${TAP_DOWNLOADS}"
FunctionEnd

; $R0 = 1 when $0 is a server name of the allowed characters, 1 to 255 long.
Function IsServerName
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R0 0
  StrLen $1 $0
  ${If} $1 < 1
  ${OrIf} $1 > 255
    Goto done
  ${EndIf}
  StrCpy $2 0
  ${Do}
    ${If} $2 >= $1
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    StrCpy $3 $0 1 $2
    ; The character among the allowed ones (StrCpy compares without case,
    ; so each is tried by its code).
    StrCpy $4 0
    ${Do}
      StrCpy $5 "${SERVER_CHARS}" 1 $4
      ${If} $5 == ""
        Goto done
      ${EndIf}
      ${If} $5 S== $3
        ${Break}
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
    IntOp $2 $2 + 1
  ${Loop}
done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; /SERVER=host[:port]: into the installing user's settings file, every other
; line kept. A silent install (an update) keeps a server already there, the
; one the user chose.
Function WriteServerSetting
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SERVER=" $0
  ${If} ${Errors}
    Return
  ${EndIf}
  Call IsServerName
  ${If} $R0 != 1
    !insertmacro Record "Параметр /SERVER= отклонён: ожидается имя или адрес сервера, например play.example.org:27015."
    Return
  ${EndIf}
  ; The elevated installer runs as the user who installs: that user's
  ; roaming folder, not the machine's.
  SetShellVarContext current
  StrCpy $6 "$APPDATA\${FOLDER}"
  SetShellVarContext all
  StrCpy $7 "$6\${SETTINGS_FILE}"
  CreateDirectory "$6"
  ClearErrors
  FileOpen $1 "$7.tmp" w
  ${If} ${Errors}
    !insertmacro Record "Сервер комнат не записан: нет доступа к $7."
    Return
  ${EndIf}
  StrCpy $8 0  ; 1 once the file names a server
  StrCpy $9 ""  ; the last line copied
  ClearErrors
  FileOpen $2 "$7" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $2 $3
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ; Lines of "key=value"; the key in any case, blanks before it allowed.
      StrCpy $4 $3
      ${Do}
        StrCpy $5 $4 1
        ${If} $5 == " "
        ${OrIf} $5 == "$\t"
          StrCpy $4 $4 "" 1
        ${Else}
          ${Break}
        ${EndIf}
      ${Loop}
      StrCpy $5 $4 7
      ${If} $5 == "server="
      ${OrIf} $5 == "server "
        StrCpy $8 1
      ${Else}
        FileWrite $1 $3
        StrCpy $9 $3
      ${EndIf}
    ${Loop}
    FileClose $2
  ${EndIf}
  ${If} ${Silent}
  ${AndIf} $8 == 1
    FileClose $1
    Delete "$7.tmp"
    !insertmacro Record "Сервер комнат в настройках оставлен без изменений."
    Return
  ${EndIf}
  ; A last line without its line end gets one before the new line.
  StrCpy $4 $9 "" -1
  ${If} $9 != ""
  ${AndIf} $4 != "$\n"
    FileWrite $1 "$\n"
  ${EndIf}
  FileWrite $1 "server=$0$\n"
  FileClose $1
  System::Call 'kernel32::MoveFileExW(w "$7.tmp", w "$7", i 1) i .r3'
  ${If} $3 == 0
    Delete "$7.tmp"
    !insertmacro Record "Сервер комнат не записан: нет доступа к $7."
    Return
  ${EndIf}
  !insertmacro Record "Сервер комнат записан в настройки: $0."
FunctionEnd

Section "Программа ${PRODUCT}" SecMain
  SectionIn RO
  SetShellVarContext all
  Call WaitForProgramExit

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${GUI}" "${GUI_EXE}"
  File "/oname=${CLI}" "${CLI_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${SHORTCUT}" "$INSTDIR\${GUI}"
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
SectionEnd

Section "Ярлык на рабочем столе" SecDesktop
  SetShellVarContext all
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\${GUI}"
SectionEnd

Section "-Finish"
  SetShellVarContext all
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${SHORTCUT}"
  ${EndIf}

  Call CheckTapAdapter
  Call WriteServerSetting

  ; What "Apps and features" shows as the size, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  ; An update replaced a running program: start it again. The updater
  ; starts the installer from its downloads and asks the program to quit at
  ; once, so the program may be gone before the wait above looked: started
  ; from there, the installer starts it again all the same. An install that
  ; shows itself leaves that to its last page.
  ${If} ${Silent}
    ${If} $WasRunning == 1
    ${OrIf} $EXEDIR == "$APPDATA\${FOLDER}\${UPDATES_DIR}"
      Exec '"$INSTDIR\${GUI}"'
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} работает только в 64-разрядной Windows." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  StrCpy $WasRunning 0
  StrCpy $Updating 0
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${GUI}"
    StrCpy $Updating 1
    ; An update keeps the desktop as it is.
    ${IfNot} ${FileExists} "$DESKTOP\${SHORTCUT}"
      !insertmacro UnselectSection ${SecDesktop}
    ${EndIf}
  ${EndIf}
FunctionEnd

; An update goes where the program is: no folder to choose.
Function DirectoryPre
  ${If} $Updating == 1
    Abort
  ${EndIf}
FunctionEnd

Function LaunchProgram
  Exec '"$INSTDIR\${GUI}"'
FunctionEnd

; "1" removes the user's folders; anything else keeps them.
Var RemoveUserData
; The user's folders of the program: the known folder's and, when
; %APPDATA% points elsewhere, that one's too ("" when none).
Var UserDir
Var UserDirEnv

Function un.onInit
  SetRegView 64
  StrCpy $WasRunning 0
  ${GetParameters} $0
  StrCpy $RemoveUserData ""
  ClearErrors
  ${GetOptions} $0 "/REMOVEUSERDATA=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == 1
    StrCpy $RemoveUserData 1
  ${EndIf}
  ; An elevated uninstaller runs as the user who gave the consent: that
  ; user's roaming folder.
  SetShellVarContext current
  StrCpy $UserDir ""
  StrCpy $UserDirEnv ""
  StrLen $1 $APPDATA
  ${If} $1 > 3
    StrCpy $UserDir "$APPDATA\${FOLDER}"
  ${EndIf}
  ReadEnvStr $0 APPDATA
  StrLen $1 $0
  ${If} $1 > 3
  ${AndIf} "$0\${FOLDER}" != $UserDir
    StrCpy $UserDirEnv "$0\${FOLDER}"
  ${EndIf}
  SetShellVarContext all
FunctionEnd

; The first page of an uninstall that shows itself: what to do with the
; user's own files, kept unless the user ticks the box. No page when there
; are none.
Var UserDataBox
Function un.UserDataPageShow
  StrCpy $0 ""
  ${If} $UserDir != ""
  ${AndIf} ${FileExists} "$UserDir\*.*"
    StrCpy $0 "$UserDir"
  ${EndIf}
  ${If} $UserDirEnv != ""
  ${AndIf} ${FileExists} "$UserDirEnv\*.*"
    ${If} $0 != ""
      StrCpy $0 "$0$\r$\n"
    ${EndIf}
    StrCpy $0 "$0$UserDirEnv"
  ${EndIf}
  ${If} $0 == ""
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Ваши настройки и комнаты" "Удалить их вместе с программой или оставить."
  nsDialogs::Create 1018
  Pop $1
  ${If} $1 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 20u "${PRODUCT} хранит ваши настройки, сохранённые комнаты, историю чатов и журналы в папке:"
  Pop $1
  ${NSD_CreateLabel} 8u 22u -8u 20u "$0"
  Pop $1
  ${NSD_CreateCheckbox} 0 50u 100% 12u "Удалить также мои настройки, комнаты, историю чатов и журналы"
  Pop $UserDataBox
  ${If} $RemoveUserData == 1
    ${NSD_Check} $UserDataBox
  ${EndIf}
  ${NSD_CreateLabel} 0 70u 100% 40u "Если их оставить, после новой установки ${PRODUCT} всё будет на месте. Файлы других пользователей этого компьютера не затрагиваются."
  Pop $1
  nsDialogs::Show
FunctionEnd

Function un.UserDataPageLeave
  ${NSD_GetState} $UserDataBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveUserData 1
  ${Else}
    StrCpy $RemoveUserData 0
  ${EndIf}
FunctionEnd

; Deletes the folder on the stack with all it holds. A link in it (a
; junction or a symbolic link) is removed itself, never what it points to:
; the uninstaller runs elevated, the folder is the user's.
Function un.RemoveTree
  Exch $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  ClearErrors
  FindFirst $R2 $R3 "$R1\*"
  ${DoUntil} ${Errors}
    ${If} $R3 != "."
    ${AndIf} $R3 != ".."
      System::Call 'kernel32::GetFileAttributesW(w "$R1\$R3") i .R4'
      ${If} $R4 != -1
        IntOp $R5 $R4 & 0x400  ; FILE_ATTRIBUTE_REPARSE_POINT
        IntOp $R4 $R4 & 0x10  ; FILE_ATTRIBUTE_DIRECTORY
        ${If} $R4 == 0
          Delete "$R1\$R3"
        ${ElseIf} $R5 != 0
          RMDir "$R1\$R3"
        ${Else}
          Push "$R1\$R3"
          Call un.RemoveTree
        ${EndIf}
      ${EndIf}
    ${EndIf}
    ClearErrors
    FindNext $R2 $R3
  ${Loop}
  FindClose $R2
  RMDir "$R1"
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd

; The user's folder on the stack: removed, or said to be kept.
Function un.UserFolder
  Exch $0
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\*.*"
    Pop $0
    Return
  ${EndIf}
  ${If} $RemoveUserData == 1
    Push $0
    Call un.RemoveTree
    ${If} ${FileExists} "$0\*.*"
      DetailPrint "Не всё удалось удалить из $0."
    ${Else}
      DetailPrint "Удалены настройки, комнаты и журналы: $0."
    ${EndIf}
  ${Else}
    DetailPrint "Настройки, комнаты и журналы оставлены: $0."
  ${EndIf}
  Pop $0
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

  Delete "$SMPROGRAMS\${PRODUCT}\${SHORTCUT}"
  Delete "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$DESKTOP\${SHORTCUT}"

  ; Installers the updater downloaded (the machine's program data).
  Delete "$APPDATA\${FOLDER}\${UPDATES_DIR}\${UPDATE_FILES}"
  RMDir "$APPDATA\${FOLDER}\${UPDATES_DIR}"
  RMDir "$APPDATA\${FOLDER}"

  ; Started with Windows, the program would be looked for at every logon.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ; Every user's logon task and their folder: the program is gone for all of
  ; them. Where PowerShell is missing this fails quietly, as nothing else
  ; depends on it.
  nsExec::Exec `"$SYSDIR\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -NonInteractive -Command "try { $$s = New-Object -ComObject Schedule.Service; $$s.Connect(); $$f = $$s.GetFolder('\${FOLDER}'); foreach ($$t in @($$f.GetTasks(1))) { $$f.DeleteTask($$t.Name, 0) }; $$s.GetFolder('\').DeleteFolder('${FOLDER}', 0) } catch { }"`
  Pop $0

  Push $UserDir
  Call un.UserFolder
  Push $UserDirEnv
  Call un.UserFolder

  DeleteRegKey HKLM "${UNINST_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"
SectionEnd
