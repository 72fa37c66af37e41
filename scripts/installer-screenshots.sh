#!/usr/bin/env bash
# The Windows installer as a user goes through it: under Wine on a virtual
# X display, a fresh prefix without a TAP-Windows6 adapter, driven by the
# keyboard. Saves the pages: the components with the desktop shortcut,
# the page that says what to install without the driver, the last page
# with "run after install"; lets that start the program, which must come
# up; then the uninstaller's question about the user's settings, its box
# ticked, after which the user's folder must be gone, and its last page.
#
#   scripts/installer-screenshots.sh OUTDIR
#
# Needs the Windows build (scripts/test-windows.sh) in build/windows and the
# packages of scripts/setup.sh --windows --gui. Writes OUTDIR/installer-*.png;
# exits non-zero when a page does not come up or a step fails.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "$1")
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { echo "installer screenshots: $*" >&2; exit 1; }
mkdir -p "$out"

build=$root/build/windows
for t in makensis Xvfb xdotool xwd /usr/bin/convert; do command -v "$t" >/dev/null || fail "$t is missing; run scripts/setup.sh --windows --gui"; done
[ -f "$build/CMakeCache.txt" ] || fail "no Windows build in $build; run scripts/test-windows.sh first"
cmake --build "$build" --target installer >/dev/null

work=$(mktemp -d /tmp/tq-installer-shots-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
export TQ_TELEMETRY=0
desk_w=1024 desk_h=768
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 "${desk_w}x${desk_h}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$n" ] || fail "Xvfb did not bring up the display $DISPLAY"

x86_64-w64-mingw32-gcc -municode -O2 -Wall -Werror -static -o "$work/wine_tool.exe" tests/support/wine_tool.c -lcrypt32
cp "$build/QivVivuro-Setup.exe" "$work/setup.exe"

log "Wine prefix, fonts and a virtual desktop"
mkdir -p "$WINEPREFIX"
timeout 120 wine wineboot -i >/dev/null 2>&1 </dev/null
# Debian's Wine does not load its own fonts; DejaVu covers Cyrillic.
cp /usr/share/wine/fonts/*.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
  /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# Every program on one virtual desktop, so that the dialogs have their
# frames and wine_tool.exe sees their windows.
cat >"$work/shots.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"MS Shell Dlg"="DejaVu Sans"
"MS Shell Dlg 2"="DejaVu Sans"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]
"DejaVu Sans (TrueType)"="DejaVuSans.ttf"
"DejaVu Sans Bold (TrueType)"="DejaVuSans-Bold.ttf"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"Default"="${desk_w}x${desk_h}"
REG
wine regedit "$work/shots.reg" >/dev/null 2>&1 </dev/null
timeout 30 wineserver -w || wineserver -k

shown() { wine "$work/wine_tool.exe" shown "$1" </dev/null >/dev/null 2>&1; }
wait_shown() { # TEXT WHAT: until a window or control shows TEXT, at most 30 s
  for _ in $(seq 60); do shown "$1" && { sleep 0.5; return 0; }; sleep 0.3; done
  fail "$2 did not come up (no \"$1\" on screen)"
}
shot() { # NAME
  xwd -root -silent | /usr/bin/convert xwd:- -crop "${desk_w}x${desk_h}+0+0" +repage "$out/installer-$1.png"
  echo "saved $out/installer-$1.png"
}
key() { xdotool key "$1"; sleep 0.4; }
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QivVivuro"
dir="$WINEPREFIX/drive_c/Program Files/Qiv Roveru"

log "install"
wine "$work/setup.exe" </dev/null >"$work/setup.log" 2>&1 &
setup=$!
wait_shown "Компоненты устанавливаемой программы" "the components page"
shot 1-components
key Return
wait_shown "Выбор папки установки" "the folder page"
key Return
wait_shown "Драйвер TAP-Windows6" "the page about the missing driver"
shot 2-tap-driver
key Return
wait_shown "Запустить Qiv Roveru" "the last page"
shot 3-finish-run
[ -f "$dir/tq-tunnel-gui.exe" ] || fail "nothing installed in $dir"
[ -f "$WINEPREFIX/drive_c/users/Public/Desktop/Qiv Roveru.lnk" ] || fail "no desktop shortcut, which is on by default"
key Return # "Готово" with "run" ticked
wait "$setup" || fail "the installer ended with $?"
for _ in $(seq 100); do grep -q 'msg="window created"' "$appdata/qiv-vivuro.log" 2>/dev/null && break; sleep 0.2; done
grep -q 'msg="window created"' "$appdata/qiv-vivuro.log" 2>/dev/null || fail "the last page did not start the program"
echo "the last page started the program"
sleep 1
shot 4-program-started
wine "$work/wine_tool.exe" post QivVivuroWindowV2 0x7FFF </dev/null || fail "no program window to close"
for _ in $(seq 100); do wine "$work/wine_tool.exe" post QivVivuroWindowV2 0 </dev/null || break; sleep 0.2; done

log "uninstall, removing the user's settings"
# The uninstaller copies itself aside and starts that copy: the pages tell
# how far it is.
wine "$dir/uninstall.exe" </dev/null >"$work/uninstall.log" 2>&1 &
wait_shown "Удалить также мои настройки" "the uninstaller's question"
shot 5-uninstall-question
wine "$work/wine_tool.exe" click "Удалить также мои настройки" </dev/null || fail "no box to tick"
sleep 0.5
shot 6-uninstall-question-ticked
key Return # "Далее"
wait_shown "Удаление Qiv Roveru из компьютера" "the uninstaller's confirmation"
key Return # "Удалить"
wait_shown "Удаление завершено" "the uninstaller's last page"
shot 7-uninstall-done
[ ! -e "$appdata" ] || fail "the box ticked, but the user's folder is still there"
[ ! -e "$dir/tq-tunnel-gui.exe" ] || fail "the program is still installed"
echo "the uninstaller asked, and removed the user's folder"
key Return # "Закрыть"
log "installer pages in $out"
