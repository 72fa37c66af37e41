#!/usr/bin/env bash
# The Windows installer under Wine: builds it (the build's target
# "installer") from the Windows build's own programs, installs it silently
# into a fresh Wine prefix with /SERVER=, checks the programs, the
# Start-menu entry, the uninstall entry, the server it wrote into the user's
# settings beside what was there, and what its TAP-Windows6 check recorded
# without an adapter; then, with the registry entries of an adapter made in
# the prefix, updates it silently while the desktop program runs (the
# installer must wait for it to quit, which the test asks of it as the
# updater does, and start it again), with another /SERVER= that must not
# replace the user's, and checks that the adapter was found; uninstalls it
# silently (with _?= so that it returns only when done), checking that
# everything is gone. Last, an installer built with a stand-in for the
# driver's own installer (TQ_TAP_WINDOWS_INSTALLER): without an adapter it
# runs the stand-in silently, and records a failure (exit code 3) and a
# success (the stand-in then leaves an adapter, as the real one does); with
# the adapter it runs it no more.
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
dir="$WINEPREFIX/drive_c/Program Files/QivVivuro"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Qiv Roveru"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QivVivuro'
install_log="$dir/install.log"
net_class='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
tap_missing="Не найден сетевой адаптер TAP-Windows6."
tap_howto="Установите драйвер TAP-Windows6 от OpenVPN"
install_record() { iconv -f UTF-16 -t UTF-8 "$install_log" | tr -d '\r'; }
product_key='HKLM\Software\QivVivuro'
reg_value() { # NAME: the value under the product's key, as reg prints it
  wine reg query "$product_key" /v "$1" </dev/null 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $3}'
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
[ -f "$menu/Qiv Roveru.lnk" ] || fail "no Start-menu entry in $menu"
wine reg query "$key" /v UninstallString </dev/null 2>/dev/null | grep -q 'uninstall.exe' ||
  fail "no uninstall entry under $key"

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
wine "$work/wine_tool.exe" post QivVivuroWindowV2 0x0010 </dev/null
for _ in $(seq 1 100); do window || break; sleep 0.1; done
window && fail "the restarted program did not quit"

log "silent uninstall"
# "_?=" must come last and unquoted, while wine quotes every argument that
# holds a space: a batch file passes the line as it stands.
printf '@"C:\\Program Files\\QivVivuro\\uninstall.exe" /S _?=C:\\Program Files\\QivVivuro\r\n' \
  >"$WINEPREFIX/drive_c/uninstall-test.cmd"
wine cmd /c 'C:\uninstall-test.cmd' </dev/null
for f in tq-tunnel-gui.exe tq-vivuro.exe; do
  [ ! -e "$dir/$f" ] || fail "$f is still installed after the uninstall"
done
[ ! -e "$menu" ] || fail "the Start-menu entry is still there"
if wine reg query "$key" </dev/null >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi
if wine reg query "$product_key" </dev/null >/dev/null 2>&1; then fail "$product_key is still there"; fi
# Run in place (_?=), the uninstaller cannot remove itself; that is left to
# whoever ran it so.
rm -f "$dir/uninstall.exe"
rmdir "$dir" 2>/dev/null || true

log "installer with a stand-in for the driver's own installer"
build_installer "$work/tap-setup-standin.exe" "$work/setup-tap.exe"
wine reg delete "$net_class\\0001" /f >/dev/null 2>&1 </dev/null
export TQ_STANDIN_LOG='C:\tap-standin.log'
standin_log=$WINEPREFIX/drive_c/tap-standin.log
standin_runs() { grep -c . "$standin_log" 2>/dev/null || true; }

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
wine cmd /c 'C:\uninstall-test.cmd' </dev/null
rm -f "$dir/uninstall.exe"
rmdir "$dir" 2>/dev/null || true

log "installer test passed ($(du -h "$out" | cut -f1) installer)"
