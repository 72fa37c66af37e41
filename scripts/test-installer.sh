#!/usr/bin/env bash
# The Windows installer under Wine: builds it (the build's target
# "installer") from the Windows build's own programs, installs it silently
# into a fresh Wine prefix with /SERVER=, checks the programs in the folder
# named as the window is, the Start-menu entry and the desktop shortcut,
# the uninstall entry with its size, the server it wrote into the user's
# settings beside what was there, and what its TAP-Windows6 check recorded
# without an adapter; then, with the registry entries of an adapter made in
# the prefix and the desktop shortcut deleted, updates it silently while the
# desktop program runs (the installer must wait for it to quit, which the
# test asks of it as the updater does, and start it again), with another
# /SERVER= that must not replace the user's, and checks that the adapter
# was found and the shortcut stayed away; updates it once more from the
# updater's downloads folder after the program has quit, as the updater
# leaves it, which must start the program again, once; uninstalls it
# silently (with _?= so that it returns only when done), checking that
# everything is gone but the user's own folder, which a silent uninstall
# keeps, and that the user's "start with Windows" value went and another
# program's stayed.
# Then an install of an earlier release in the old folder "QivVivuro" (its
# files and registry entries as that release left them) is updated in
# place, not beside, and uninstalled with /REMOVEUSERDATA=1, which removes
# the user's folder with what it holds. Last, an installer built with a
# stand-in for the driver's own installer (TQ_TAP_WINDOWS_INSTALLER):
# without an adapter it runs the stand-in silently, and records a failure
# (exit code 3) and a success (the stand-in then leaves an adapter, as the
# real one does); with the adapter it runs it no more.
#
#   scripts/test-installer.sh
#
# Needs the Windows build (scripts/test-windows.sh) in build/windows. The
# desktop program runs on Wine's null graphics driver, with its usage
# reports off. Environment: TQ_INSTALLER_OUT (where the installer is
# written, default build/windows/QivVivuro-Setup.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { echo "installer test: $*" >&2; exit 1; }

build=$root/build/windows
cli=$build/apps/tq-vivuro/tq-vivuro.exe
gui=$build/apps/tq-tunnel-gui/tq-tunnel-gui.exe
out=${TQ_INSTALLER_OUT:-$build/QivVivuro-Setup.exe}
for f in "$cli" "$gui"; do [ -f "$f" ] || fail "$f is missing; run scripts/test-windows.sh first"; done
command -v makensis >/dev/null || fail "makensis is missing; run scripts/setup.sh"

work=$(mktemp -d /tmp/tq-installer-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
export TQ_TELEMETRY=0
# The build's own driver setting, put back at the end.
tap_setting=$(sed -n 's/^TQ_TAP_WINDOWS_INSTALLER:FILEPATH=//p' "$build/CMakeCache.txt")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  cmake -S "$root" -B "$build" -DTQ_TAP_WINDOWS_INSTALLER="$tap_setting" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

x86_64-w64-mingw32-gcc -municode -O2 -Wall -Werror -static -o "$work/wine_tool.exe" tests/support/wine_tool.c -lcrypt32
x86_64-w64-mingw32-gcc -municode -O2 -Wall -Werror -static -o "$work/tap-setup-standin.exe" \
  tests/support/tap_setup_standin.c -ladvapi32

build_installer() { # [DRIVER_INSTALLER] TARGET: the build's target, with or without a driver to bundle
  cmake -S "$root" -B "$build" -DTQ_TAP_WINDOWS_INSTALLER="${2:+$1}" >/dev/null
  cmake --build "$build" --target installer >/dev/null
  [ "$build/QivVivuro-Setup.exe" -ef "${2:-$1}" ] || cp "$build/QivVivuro-Setup.exe" "${2:-$1}"
}

log "installer (no driver bundled)"
mkdir -p "$(dirname "$out")"
build_installer "$out"

log "fresh Wine prefix"
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i >/dev/null 2>&1 </dev/null
# No display: the desktop program's window lives on the null driver, which
# the session's desktop process reads when it starts, so a new session.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
wineserver -p
cp "$out" "$work/setup.exe"
dir="$WINEPREFIX/drive_c/Program Files/Qiv Roveru"
old_dir="$WINEPREFIX/drive_c/Program Files/QivVivuro"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Qiv Roveru"
desktop_link="$WINEPREFIX/drive_c/users/Public/Desktop/Qiv Roveru.lnk"
downloads="$WINEPREFIX/drive_c/ProgramData/QivVivuro/Updates"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QivVivuro'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
install_log="$dir/install.log"
net_class='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
tap_missing="Не найден сетевой адаптер TAP-Windows6."
tap_howto="Установите драйвер TAP-Windows6 от OpenVPN"
install_record() { iconv -f UTF-16 -t UTF-8 "$install_log" | tr -d '\r'; }
product_key='HKLM\Software\QivVivuro'
reg_value() { # NAME [KEY]: the value under the product's key (or KEY), as reg prints it
  wine reg query "${2:-$product_key}" /v "$1" </dev/null 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $3}'
}
# "Apps and features" shows the entry's size: the folder's, in KiB.
check_size() { # FOLDER
  local size kib
  size=$(reg_value EstimatedSize "$key")
  [ -n "$size" ] || fail "the uninstall entry has no EstimatedSize"
  kib=$(du -sk "$1" | cut -f1)
  # du counts whole blocks; the installer counts bytes.
  [ $((size)) -gt $((kib * 9 / 10)) ] && [ $((size)) -le "$kib" ] ||
    fail "EstimatedSize is $((size)) KiB, the folder holds $kib KiB"
}
# Uninstalls from FOLDER (Windows path) with ARGS and waits for it: "_?="
# must come last and unquoted, while wine quotes every argument that holds
# a space: a batch file passes the line as it stands. Run in place, the
# uninstaller cannot remove itself; that is left to whoever ran it so.
uninstall() { # FOLDER ARGS...
  local win=$1
  shift
  printf '@"%s\\uninstall.exe" %s _?=%s\r\n' "$win" "$*" "$win" >"$WINEPREFIX/drive_c/uninstall-test.cmd"
  wine cmd /c 'C:\uninstall-test.cmd' </dev/null
  local unix
  unix=$WINEPREFIX/drive_c/${win#C:\\}
  unix=${unix//\\//}
  rm -f "$unix/uninstall.exe"
  rmdir "$unix" 2>/dev/null || true
}
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QivVivuro"
settings=$appdata/settings.txt
# The installing user's settings of an earlier release: the reporter's
# switch, its line end missing.
mkdir -p "$appdata"
printf 'telemetry=0' >"$settings"

log "silent install with /SERVER="
wine "$work/setup.exe" /S /SERVER=play.example.org:27015 </dev/null
for f in tq-tunnel-gui.exe tq-vivuro.exe uninstall.exe; do
  [ -f "$dir/$f" ] || fail "$f is not installed in $dir"
done
cmp -s "$dir/tq-vivuro.exe" "$cli" || fail "the installed tq-vivuro.exe differs from the built one"
cmp -s "$dir/tq-tunnel-gui.exe" "$gui" || fail "the installed tq-tunnel-gui.exe differs from the built one"
[ ! -e "$old_dir" ] || fail "a new install made the old folder $old_dir"
[ -f "$menu/Qiv Roveru.lnk" ] || fail "no Start-menu entry in $menu"
[ -f "$desktop_link" ] || fail "a new install made no desktop shortcut $desktop_link"
wine reg query "$key" /v UninstallString </dev/null 2>/dev/null | grep -q 'uninstall.exe' ||
  fail "no uninstall entry under $key"
check_size "$dir"
echo "a new install went into the folder named as the window is, with its shortcuts and size"

[ -f "$install_log" ] || fail "the installer wrote no $install_log"
install_record | grep -qxF "Адаптер TAP-Windows6 не найден." || fail "no adapter, but the record says: $(install_record)"
if ! install_record | grep -qxF "$tap_missing" || ! install_record | grep -qF "$tap_howto"; then
  fail "no adapter, but the record lacks the explanation: $(install_record)"
fi
[ "$(reg_value TapDriver)" = missing ] || fail "no adapter and no driver bundled, but TapDriver is '$(reg_value TapDriver)'"
echo "without an adapter the installer explained what to install"
[ "$(cat "$settings")" = "$(printf 'telemetry=0\nserver=play.example.org:27015')" ] ||
  fail "the user's settings after /SERVER=: $(cat "$settings")"
install_record | grep -qxF "Сервер комнат записан в настройки: play.example.org:27015." ||
  fail "the record does not say that the server was written: $(install_record)"
echo "/SERVER= went into the installing user's settings, beside the line that was there"

log "silent update while the program runs, with a TAP-Windows6 adapter"
# What the check reads: adapters under the network class, one of the driver.
wine reg add "$net_class\\0000" /v ComponentId /d 'pci\ven_8086&dev_100e' /f >/dev/null 2>&1 </dev/null
wine reg add "$net_class\\0001" /v ComponentId /d tap0901 /f >/dev/null 2>&1 </dev/null
rm -f "$install_log"
# The user deleted the desktop shortcut: an update must not bring it back.
rm -f "$desktop_link"
program_log=$appdata/qiv-vivuro.log
starts() { grep -c 'msg=start ' "$program_log" 2>/dev/null || true; }
window() { wine "$work/wine_tool.exe" post QivVivuroWindowV2 0 </dev/null; } # WM_NULL: is it there?
wine "$dir/tq-tunnel-gui.exe" </dev/null >/dev/null 2>&1 &
for _ in $(seq 1 150); do grep -q 'msg="window created"' "$program_log" 2>/dev/null && break; sleep 0.2; done
grep -q 'msg="window created"' "$program_log" 2>/dev/null || fail "the installed program did not start"
# An update that names another server must keep the one the user has.
wine "$work/setup.exe" /S /SERVER=other.example.org </dev/null &
setup=$!
sleep 3
kill -0 "$setup" 2>/dev/null || fail "the silent update did not wait for the running program"
before=$(starts)
# What the updater does once it has started the installer: its exit message
# (WM_USER+4) ends the program.
wine "$work/wine_tool.exe" post QivVivuroWindowV2 0x0404 </dev/null || fail "no program window to post to"
status=0
wait "$setup" || status=$?
[ "$status" -eq 0 ] || fail "the silent update ended with $status"
for _ in $(seq 1 150); do [ "$(starts)" -gt "$before" ] && window && break; sleep 0.2; done
if [ "$(starts)" -le "$before" ] || ! window; then fail "the silent update did not start the program again"; fi
echo "the silent update waited for the program and started it again"
install_record | grep -qxF "Адаптер TAP-Windows6 найден." || fail "an adapter, but the record says: $(install_record)"
install_record | grep -qF "$tap_howto" && fail "an adapter, yet the record explains what to install"
echo "with an adapter the installer found it and explained nothing"
[ "$(reg_value TapDriver)" = present ] || fail "an adapter, but TapDriver is '$(reg_value TapDriver)'"
grep -qx 'server=play.example.org:27015' "$settings" && ! grep -q other.example.org "$settings" ||
  fail "the silent update replaced the user's server: $(cat "$settings")"
install_record | grep -qxF "Сервер комнат в настройках оставлен без изменений." ||
  fail "the record does not say that the server was kept: $(install_record)"
echo "the silent update kept the server the settings had"
[ ! -e "$desktop_link" ] || fail "the update brought back the desktop shortcut the user deleted"
[ -f "$menu/Qiv Roveru.lnk" ] || fail "no Start-menu entry after the update"
wine "$work/wine_tool.exe" post QivVivuroWindowV2 0x0010 </dev/null
for _ in $(seq 1 100); do window || break; sleep 0.1; done
window && fail "the restarted program did not quit"

log "silent update from the updater's downloads, the program already gone"
# The updater starts the installer and quits the program at once: the
# installer may find it gone, and must start it all the same.
mkdir -p "$downloads"
cp "$work/setup.exe" "$downloads/QivVivuro-Update-2.4.2.exe"
before=$(starts)
wine 'C:\ProgramData\QivVivuro\Updates\QivVivuro-Update-2.4.2.exe' /S </dev/null
for _ in $(seq 1 150); do [ "$(starts)" -gt "$before" ] && window && break; sleep 0.2; done
if [ "$(starts)" -le "$before" ] || ! window; then fail "the update from the updater's downloads did not start the program"; fi
sleep 2
[ "$(starts)" -eq $((before + 1)) ] || fail "the program started $(($(starts) - before)) times"
echo "the update from the updater's downloads started the program once"
wine "$work/wine_tool.exe" post QivVivuroWindowV2 0x0010 </dev/null
for _ in $(seq 1 100); do window || break; sleep 0.1; done
window && fail "the restarted program did not quit"

log "silent uninstall: the user's folder stays"
# The user's "start with Windows" value goes with the program, another
# program's stays; so do the updater's downloads.
wine reg add "$run_key" /v QivVivuro /d 'C:\Program Files\Qiv Roveru\tq-tunnel-gui.exe --tray' /f >/dev/null 2>&1 </dev/null
wine reg add "$run_key" /v OtherProgram /d 'C:\other.exe' /f >/dev/null 2>&1 </dev/null
mkdir -p "$downloads"
echo installer >"$downloads/QivVivuro-Update-2.5.0.exe"
[ -s "$appdata/qiv-vivuro.log" ] || fail "the program left no log to keep"
uninstall 'C:\Program Files\Qiv Roveru' /S
for f in tq-tunnel-gui.exe tq-vivuro.exe; do
  [ ! -e "$dir/$f" ] || fail "$f is still installed after the uninstall"
done
[ ! -e "$dir" ] || fail "the program's folder is still there: $(ls "$dir")"
[ ! -e "$menu" ] || fail "the Start-menu entry is still there"
if wine reg query "$key" </dev/null >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
if wine reg query "$product_key" </dev/null >/dev/null 2>&1; then fail "$product_key is still there"; fi
[ -z "$(reg_value QivVivuro "$run_key")" ] || fail "the \"start with Windows\" value is still there"
[ -n "$(reg_value OtherProgram "$run_key")" ] || fail "the uninstaller removed another program's Run value"
[ ! -e "$downloads" ] || fail "the updater's downloads are still there: $(ls "$downloads")"
grep -qx 'server=play.example.org:27015' "$settings" && [ -s "$appdata/qiv-vivuro.log" ] ||
  fail "a silent uninstall removed the user's settings or log: $(ls -A "$appdata" 2>&1)"
echo "the silent uninstall removed the program, its entries and its Run value, and kept the user's folder"

log "update of an earlier release in the old folder, then an uninstall that removes the user's folder"
# As an earlier release left it: its programs and uninstaller in
# "Program Files\QivVivuro", its uninstall entry and Start-menu entry, no
# desktop shortcut.
mkdir -p "$old_dir" "$menu"
printf 'earlier' >"$old_dir/tq-tunnel-gui.exe"
printf 'earlier' >"$old_dir/tq-vivuro.exe"
printf 'earlier' >"$old_dir/uninstall.exe"
: >"$menu/Qiv Roveru.lnk"
for v in 'DisplayName=Qiv Roveru' 'DisplayVersion=2.4.0' 'InstallLocation=C:\Program Files\QivVivuro' \
  'UninstallString=C:\Program Files\QivVivuro\uninstall.exe'; do
  wine reg add "$key" /v "${v%%=*}" /d "${v#*=}" /f >/dev/null 2>&1 </dev/null
done
wine "$work/setup.exe" /S </dev/null
cmp -s "$old_dir/tq-tunnel-gui.exe" "$gui" && cmp -s "$old_dir/tq-vivuro.exe" "$cli" ||
  fail "the update did not replace the programs in $old_dir"
cmp -s "$old_dir/uninstall.exe" <(printf earlier) && fail "the update kept the earlier uninstaller"
[ ! -e "$dir" ] || fail "the update installed a second copy in $dir"
[ "$(wine reg query "$key" /v InstallLocation </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')" = \
  'C:\Program Files\QivVivuro' ] || fail "the uninstall entry no longer names the old folder"
[ "$(reg_value DisplayVersion "$key")" != 2.4.0 ] || fail "the uninstall entry still has the earlier version"
[ ! -e "$desktop_link" ] || fail "the update added a desktop shortcut the earlier release had not made"
check_size "$old_dir"
echo "the update replaced the earlier release in its own folder"
# The user's files, one of them in a folder of its own.
mkdir -p "$appdata/history"
echo '{}' >"$appdata/rooms.json"
echo line >"$appdata/history/room.txt"
uninstall 'C:\Program Files\QivVivuro' /S /REMOVEUSERDATA=1
[ ! -e "$old_dir" ] || fail "the old folder is still there: $(ls "$old_dir")"
[ ! -e "$appdata" ] || fail "/REMOVEUSERDATA=1 left the user's folder: $(ls -AR "$appdata")"
[ ! -e "$menu" ] || fail "the Start-menu entry is still there"
if wine reg query "$key" </dev/null >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
echo "the uninstall with /REMOVEUSERDATA=1 removed the user's folder"

log "installer with a stand-in for the driver's own installer"
build_installer "$work/tap-setup-standin.exe" "$work/setup-tap.exe"
wine reg delete "$net_class\\0001" /f >/dev/null 2>&1 </dev/null
export TQ_STANDIN_LOG='C:\tap-standin.log'
standin_log=$WINEPREFIX/drive_c/tap-standin.log
standin_runs() { grep -c . "$standin_log" 2>/dev/null || true; }
# The user's server again, after the uninstall above removed the folder.
mkdir -p "$appdata"
printf 'server=play.example.org:27015\n' >"$settings"

log "no adapter, the driver installer fails"
rm -f "$standin_log"
# A server that is no server name is refused and the settings stay.
TQ_STANDIN_EXIT=3 wine "$work/setup-tap.exe" /S '/SERVER=a;b' </dev/null
[ "$(tr -d '\r' <"$standin_log")" = "run /S" ] || fail "the driver installer ran as: $(cat "$standin_log" 2>/dev/null)"
install_record | grep -qxF "Установка драйвера TAP-Windows6 не удалась (код 3)." ||
  fail "a failed driver install, but the record says: $(install_record)"
install_record | grep -qF "$tap_howto" || fail "a failed driver install, and the record lacks what to do: $(install_record)"
[ "$(reg_value TapDriver)" = failed:3 ] || fail "a failed driver install, but TapDriver is '$(reg_value TapDriver)'"
[ "$(reg_value TapDriverExitCode)" = 0x3 ] || fail "TapDriverExitCode is '$(reg_value TapDriverExitCode)'"
install_record | grep -qF "Параметр /SERVER= отклонён" || fail "/SERVER=a;b was not refused: $(install_record)"
grep -qx 'server=play.example.org:27015' "$settings" || fail "a refused /SERVER= changed the settings: $(cat "$settings")"
echo "the bundled driver installer ran silently; its failure is recorded with what to do"

log "no adapter, the driver installer succeeds"
rm -f "$install_log"
TQ_STANDIN_EXIT=0 wine "$work/setup-tap.exe" /S </dev/null
[ "$(standin_runs)" -eq 2 ] || fail "the driver installer ran $(standin_runs) times, not 2"
install_record | grep -qxF "Драйвер TAP-Windows6 установлен, адаптер найден." ||
  fail "a driver install that made an adapter, but the record says: $(install_record)"
[ "$(reg_value TapDriver)" = installed ] || fail "a driver installed, but TapDriver is '$(reg_value TapDriver)'"
install_record | grep -qF "$tap_howto" && fail "the driver was installed, yet the record explains what to install"
echo "the bundled driver installer made the adapter, and the installer found it"

log "an adapter: the driver installer is not run"
TQ_STANDIN_EXIT=0 wine "$work/setup-tap.exe" /S </dev/null
[ "$(standin_runs)" -eq 2 ] || fail "with an adapter the driver installer ran again"
[ "$(reg_value TapDriver)" = present ] || fail "an adapter, but TapDriver is '$(reg_value TapDriver)'"
uninstall 'C:\Program Files\Qiv Roveru' /S

log "installer test passed ($(du -h "$out" | cut -f1) installer)"
