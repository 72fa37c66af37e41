#!/usr/bin/env bash
# The Windows installer under Wine: builds it with makensis from the Windows
# build's programs, installs it silently into a fresh Wine prefix, checks the
# programs, the Start-menu entry and the uninstall entry, updates it silently
# while a copy of the program runs (the installer must wait for it and start
# it again), and uninstalls it silently (with _?= so that it returns only when
# done), checking that everything is gone.
#
#   scripts/test-installer.sh
#
# Needs the Windows build (scripts/test-windows.sh) in build/windows.
# Environment: TQ_INSTALLER_OUT (where the installer is written, default
# build/windows/QivVivuro-Setup.exe).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { echo "installer test: $*" >&2; exit 1; }

build=$root/build/windows
cli=$build/apps/tq-vivuro/tq-vivuro.exe
gui=$build/apps/tq-tunnel-gui/tq-tunnel-gui.exe
out=${TQ_INSTALLER_OUT:-$build/QivVivuro-Setup.exe}
[ -f "$cli" ] || fail "$cli is missing; run scripts/test-windows.sh first"
command -v makensis >/dev/null || fail "makensis is missing; run scripts/setup.sh"

work=$(mktemp -d /tmp/tq-installer-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

log "stand-in program"
x86_64-w64-mingw32-gcc -O2 -Wall -Werror -static -o "$work/stand-in.exe" tests/packaging/stand_in.c
placeholder=0
if [ ! -f "$gui" ]; then
  # The desktop program is not part of this build yet: its place in the
  # package is taken by the stand-in, which the test can watch.
  echo "installer test: $gui is not built; packaging the stand-in (tests/packaging/stand_in.c) as tq-tunnel-gui.exe"
  gui=$work/stand-in.exe
  placeholder=1
fi

log "makensis"
mkdir -p "$(dirname "$out")"
makensis -V2 -DVERSION=2.4.1 -DGUI_EXE="$gui" -DCLI_EXE="$cli" -DOUTFILE="$out" packaging/windows/installer.nsi

log "fresh Wine prefix"
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot -i >/dev/null 2>&1 </dev/null
cp "$out" "$work/setup.exe"
dir="$WINEPREFIX/drive_c/Program Files/QivVivuro"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Qiv Roveru"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QivVivuro'

log "silent install"
wine "$work/setup.exe" /S </dev/null
for f in tq-tunnel-gui.exe tq-vivuro.exe uninstall.exe; do
  [ -f "$dir/$f" ] || fail "$f is not installed in $dir"
done
cmp -s "$dir/tq-vivuro.exe" "$cli" || fail "the installed tq-vivuro.exe differs from the built one"
cmp -s "$dir/tq-tunnel-gui.exe" "$gui" || fail "the installed tq-tunnel-gui.exe differs from the packaged one"
[ -f "$menu/Qiv Roveru.lnk" ] || fail "no Start-menu entry in $menu"
wine reg query "$key" /v UninstallString </dev/null 2>/dev/null | grep -q 'uninstall.exe' ||
  fail "no uninstall entry under $key"

if [ "$placeholder" = 1 ]; then
  log "silent update while the program runs"
  export TQ_STAND_IN_LOG='C:\stand-in.log'
  stand_log="$WINEPREFIX/drive_c/stand-in.log"
  wine "$dir/tq-tunnel-gui.exe" 3000 </dev/null &
  running=$!
  for _ in $(seq 1 100); do [ -s "$stand_log" ] && break; sleep 0.1; done
  [ -s "$stand_log" ] || fail "the stand-in did not start"
  start=$(date +%s%N)
  wine "$work/setup.exe" /S </dev/null
  took=$((($(date +%s%N) - start) / 1000000))
  wait "$running"
  # The installer must not have finished while the program still ran.
  [ "$took" -ge 1500 ] || fail "the silent update did not wait for the running program (${took} ms)"
  for _ in $(seq 1 50); do [ "$(grep -c started "$stand_log")" -ge 2 ] && break; sleep 0.1; done
  [ "$(grep -c 'started -' "$stand_log")" -ge 1 ] || fail "the silent update did not start the program again"
  unset TQ_STAND_IN_LOG
fi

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
