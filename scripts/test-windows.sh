#!/usr/bin/env bash
# The Windows leg: cross-builds the project with mingw-w64 (warnings as
# errors) against a cached cross-built OpenSSL, and runs the unit tests under
# Wine through CTest. Exits with CTest's status.
#
#   scripts/test-windows.sh
#
# Environment: TQ_CACHE_DIR (OpenSSL cache, default /var/cache/tq-tunnel),
# TQ_WINEPREFIX (default build/windows/wine), TQ_TEST_TIMEOUT (seconds per
# test executable, default 300), TQ_TEST_LABELS (CTest label expression,
# default unit; "unit|integration" adds the loopback integration tests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TQ_JOBS:-$(nproc)}
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }

scripts/setup.sh --windows

log "OpenSSL for mingw-w64"
openssl_dir=$(scripts/build-openssl-mingw.sh | tail -n 1)
echo "OpenSSL: $openssl_dir"

log "configure and build (preset windows)"
cmake --preset windows -DTQ_WERROR=ON -DOPENSSL_ROOT_DIR="$openssl_dir" >/dev/null
cmake --build --preset windows -j "$jobs"

log "unit tests under Wine"
export WINEPREFIX=${TQ_WINEPREFIX:-$root/build/windows/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
# A sound server with a null sink whose monitor is the default source, so
# that winmm under Wine opens real devices and hears what it plays
# (TQ_WINE_SOUND_LOOPBACK tells the tests).
sound_dir="" sound_pid=""
stop_sound() { [ -z "$sound_pid" ] || kill "$sound_pid" 2>/dev/null; [ -z "$sound_dir" ] || rm -rf "$sound_dir"; }
trap 'stop_wine; stop_sound' EXIT
if command -v pulseaudio >/dev/null; then
  sound_dir=$(mktemp -d)
  printf '%s\n' "load-module module-null-sink sink_name=tqnull rate=16000 channels=1" "set-default-sink tqnull" \
    "set-default-source tqnull.monitor" \
    "load-module module-native-protocol-unix auth-anonymous=1 socket=$sound_dir/native" >"$sound_dir/start.pa"
  HOME=$sound_dir XDG_RUNTIME_DIR=$sound_dir PULSE_RUNTIME_PATH=$sound_dir PULSE_STATE_PATH=$sound_dir \
    pulseaudio -n -F "$sound_dir/start.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target="file:$sound_dir/log" </dev/null >/dev/null 2>&1 &
  sound_pid=$!
  for _ in $(seq 50); do [ -S "$sound_dir/native" ] && break; sleep 0.1; done
  export PULSE_SERVER="unix:$sound_dir/native" TQ_WINE_SOUND_LOOPBACK=1
fi
# A server left by an interrupted run would refuse -p.
stop_wine
wineserver -w >/dev/null 2>&1 || true
# One server for the whole run, started before anything else: the helper
# processes that Wine starts with the first program then belong to wineboot,
# whose output goes nowhere. Started by a test instead, they would inherit
# CTest's output pipe and CTest would wait for them forever.
wineserver -p
wine wineboot -i >/dev/null 2>&1 </dev/null
# Wine without a display: the console program's hidden window (and its
# test) needs Wine's null graphics driver to exist at all.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
# The desktop that wineboot brought up still has the display driver, which
# without a display refuses every window for a while on a new prefix: a
# fresh server brings the desktop up with the null driver. Its helpers again
# start under wineboot.
wineserver -k
wineserver -w
wineserver -p
wine wineboot >/dev/null 2>&1 </dev/null

status=0
ctest --repeat "${CTEST_REPEAT:-until-pass:1}" --preset windows -L "${TQ_TEST_LABELS:-unit}" -j "$jobs" --timeout "${TQ_TEST_TIMEOUT:-300}" --no-tests=error || status=$?
exit "$status"
