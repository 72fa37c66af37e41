#!/usr/bin/env bash
# The Windows installer under Wine: builds it with makensis from the Windows
# build's own programs, installs it silently into a fresh Wine prefix, checks
# the programs, the Start-menu entry, the uninstall entry and what its
# TAP-Windows6 check recorded without an adapter; then, with the registry
# entries of an adapter made in the prefix, updates it silently while the
# desktop program runs (the installer must wait for it to quit, which the
# test asks of it as the updater does, and start it again) and checks that
# the adapter was found; finally uninstalls it silently (with _?= so that it
# returns only when done), checking that everything is gone.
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
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

x86_64-w64-mingw32-gcc -municode -O2 -Wall -Werror -static -o "$work/wine_tool.exe" tests/support/wine_tool.c -lcrypt32

log "makensis"
mkdir -p "$(dirname "$out")"
makensis -V2 -DVERSION=2.4.1 -DGUI_EXE="$gui" -DCLI_EXE="$cli" -DOUTFILE="$out" packaging/windows/installer.nsi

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

log "silent install"
wine "$work/setup.exe" /S </dev/null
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
echo "without an adapter the installer explained what to install"

log "silent update while the program runs, with a TAP-Windows6 adapter"
# What the check reads: adapters under the network class, one of the driver.
wine reg add "$net_class\\0000" /v ComponentId /d 'pci\ven_8086&dev_100e' /f >/dev/null 2>&1 </dev/null
wine reg add "$net_class\\0001" /v ComponentId /d tap0901 /f >/dev/null 2>&1 </dev/null
rm -f "$install_log"
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QivVivuro"
program_log=$appdata/qiv-vivuro.log
starts() { grep -c 'msg=start ' "$program_log" 2>/dev/null || true; }
window() { wine "$work/wine_tool.exe" post QivVivuroWindowV2 0 </dev/null; } # WM_NULL: is it there?
wine "$dir/tq-tunnel-gui.exe" </dev/null >/dev/null 2>&1 &
for _ in $(seq 1 150); do grep -q 'msg="window created"' "$program_log" 2>/dev/null && break; sleep 0.2; done
grep -q 'msg="window created"' "$program_log" 2>/dev/null || fail "the installed program did not start"
wine "$work/setup.exe" /S </dev/null &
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
# Run in place (_?=), the uninstaller cannot remove itself; that is left to
# whoever ran it so.
rm -f "$dir/uninstall.exe"
rmdir "$dir" 2>/dev/null || true

log "installer test passed ($(du -h "$out" | cut -f1) installer)"
