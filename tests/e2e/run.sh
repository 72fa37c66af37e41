#!/usr/bin/env bash
# End-to-end tests of the real programs in network namespaces: tq-rendezvous
# in its own namespace and tq-vivuro members, each with its own kernel TAP
# device tq0. Five parts, each with its own topology:
#   room  one bridged underlay segment (192.168.77.0/24) with the service
#         and members m1..m3 at 10.88.0.1-3; direct member-to-member UDP is
#         blocked unless a check lifts it, so the tunnels run through the
#         relay (tests/e2e/room_checks.sh)
#   nat   an "internet" segment with the service, members behind home
#         routers that translate addresses (port-preserving and symmetric)
#         and members with public addresses; direct paths, the relay as the
#         fall-back, and what the relay carries (tests/e2e/nat_checks.sh)
#   lossy two members on a segment (192.168.78.0/24) that loses datagrams:
#         a TCP transfer and pings against the bare link, restarts and first
#         pings (tests/e2e/lossy_checks.sh)
#   crowd thirty members of one room behind one masquerading router, all
#         registered through a stretch while one more floods the service
#         (tests/e2e/crowd_checks.sh)
#   nodes three service nodes under one host name and 300 rooms of three
#         members spread over them; one node killed and brought back
#         (tests/e2e/nodes_checks.sh)
#
# Every check prints one PASS or FAIL line; the run ends with a summary and
# the directory holding every process's log (kept when a check failed, or
# always with TQ_E2E_KEEP=1). Exit status: 0 when every check passed, 1
# otherwise, 77 when run by CTest without root (skipped).
#
#   wine  tq-vivuro.exe of the Windows build (its test build, which alone
#         takes the test device) under Wine in a room of Linux members,
#         through the test device and a TAP bridge (tests/e2e/wine_checks.sh)
#   desktop  the Linux desktop program as an ordinary user and the Windows one
#         under Wine in one room, chat both ways (tests/e2e/desktop_checks.sh)
#
#   TQ_BUILD_DIR=build/dev tests/e2e/run.sh [room] [nat] [lossy] [crowd] [nodes] [wine] [desktop]   (as root;
#   all by default, wine when TQ_WINDOWS_BUILD_DIR (build/windows) holds the test build's tq-vivuro.exe, desktop
#   when it also holds the desktop program's test build and the Linux build has the GTK program)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/e2e/lib.sh
source "$here/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  if [ -n "${TQ_E2E_UNDER_CTEST:-}" ]; then
    echo "e2e: skipped: needs root (network namespaces and TAP devices)"
    exit 77
  fi
  tqe_require_root "tests/e2e/run.sh"
  exit 1
fi
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(room nat lossy crowd nodes)
# The Windows console program under Wine joins the default run when the
# Windows build is there (scripts/test-windows.sh makes it).
windows_build_dir="${TQ_WINDOWS_BUILD_DIR:-$root/build/windows}"
TQ_VIVURO_EXE="$windows_build_dir/apps/tq-vivuro/test-build/tq-vivuro.exe"
if [ $# -eq 0 ] && [ -f "$TQ_VIVURO_EXE" ] && command -v wine >/dev/null 2>&1; then parts+=(wine); fi
# The two desktop programs in one room: the Linux one (GTK, in the Linux
# build when GTK was there) and the Windows one's test build under Wine.
TQ_GUI_WINDOWS_EXE="$windows_build_dir/apps/tq-tunnel-gui/test-build/tq-tunnel-gui.exe"
if [ $# -eq 0 ] && [ -f "$TQ_GUI_WINDOWS_EXE" ] && [ -x "${TQ_BUILD_DIR:-$root/build/dev}/apps/tq-tunnel-gui/tq-tunnel-gui" ] &&
  command -v wine >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1; then parts+=(desktop); fi
for part in "${parts[@]}"; do
  case "$part" in room|nat|lossy|crowd|nodes|wine|desktop) ;; *) echo "run.sh: unknown part \"$part\" (room, nat, lossy, crowd, nodes, wine or desktop)" >&2; exit 2 ;; esac
done
want_part() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }
build_dir="${TQ_BUILD_DIR:-$root/build/dev}"
tqe_find_programs "$build_dir" || exit 1
TQ_TAP_BRIDGE="$build_dir/tests/e2e/tq-tap-bridge"
if want_part wine; then
  [ -f "$TQ_VIVURO_EXE" ] || { echo "e2e: $TQ_VIVURO_EXE is missing (scripts/test-windows.sh builds it)" >&2; exit 1; }
  [ -x "$TQ_TAP_BRIDGE" ] || { echo "e2e: $TQ_TAP_BRIDGE is missing (cmake --build $build_dir --target tq-tap-bridge)" >&2; exit 1; }
  tqe_require_tools wine wineserver || exit 1
fi
if want_part desktop; then
  TQ_GUI_LINUX="$build_dir/apps/tq-tunnel-gui/tq-tunnel-gui"
  TQ_TAP_HELPER="$build_dir/apps/tq-tunnel-gui/tq-tap-helper"
  for f in "$TQ_GUI_WINDOWS_EXE" "$TQ_GUI_LINUX" "$TQ_TAP_HELPER" "$TQ_TAP_BRIDGE"; do
    [ -e "$f" ] || { echo "e2e: $f is missing (the windows stage and the Linux build with GTK make it)" >&2; exit 1; }
  done
  tqe_require_tools wine wineserver Xvfb xdotool setpriv setcap dbus-run-session || exit 1
fi
tqe_require_tools ip nft ping || exit 1
[ -e /dev/net/tun ] || { echo "e2e: /dev/net/tun is missing (modprobe tun)" >&2; exit 1; }

tqe_init tqe
run_dir=$TQE_RUN_DIR
# Linux members keep the game's options files of a Wine prefix in step: point
# them at none, so that no run touches the machine's own prefix.
export WINEPREFIX="$run_dir/no-wine-prefix"
room="e2e-room-$$"
started=$(date +%s)

# --- Results ------------------------------------------------------------------------

results=()
passed=0
failed=0
pass() { results+=("PASS  $1${2:+ — $2}"); passed=$((passed + 1)); printf 'PASS  %s%s\n' "$1" "${2:+ — $2}"; }
fail() { results+=("FAIL  $1${2:+ — $2}"); failed=$((failed + 1)); printf 'FAIL  %s%s\n' "$1" "${2:+ — $2}"; }
note() { printf '      %s\n' "$*" >&2; }

summary() {
  local elapsed=$(($(date +%s) - started))
  echo
  echo "=== e2e summary: $passed passed, $failed failed, ${elapsed}s"
  printf '%s\n' "${results[@]}"
  if [ "$failed" -gt 0 ] || [ -n "${TQ_E2E_KEEP:-}" ]; then
    TQE_KEEP_RUN_DIR=1
    echo "logs: $run_dir"
  else
    echo "logs: $run_dir (removed; set TQ_E2E_KEEP=1 to keep them)"
  fi
}

# shorten_log NAME: keep the head and tail of a log that grew beyond 4 MB.
shorten_log() {
  local log=${TQE_LOG[$1]} lines
  [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -gt $((4 * 1024 * 1024)) ] || return 0
  lines=$(wc -l <"$log")
  { head -n 200 "$log"; echo "... $((lines - 400)) lines cut by the test run ..."; tail -n 200 "$log"; } >"$log.short"
  mv "$log.short" "$log"
}
# lan NODE: the member's virtual LAN address (VLAN[NODE] where a part sets
# one, else the standard 10.88.0.N of mN).
declare -A VLAN=()
lan() { if [ -n "${VLAN[$1]:-}" ]; then printf '%s' "${VLAN[$1]}"; else tqe_member_lan "$1"; fi; }

# all_pairs_ping SECONDS MEMBER...: every ordered pair of the members pings,
# in the order given (the first pair may take SECONDS to answer, the others
# 5); prints what answered with the mean round trip, and fails unless every
# pair answered.
all_pairs_ping() {
  local first=$1 a b ok=0 total=0 sum=0 r avg
  shift
  local list=("$@")
  for a in "${list[@]}"; do
    for b in "${list[@]}"; do
      [ "$a" = "$b" ] && continue
      total=$((total + 1))
      if tqe_ping_until "$a" "$(lan "$b")" "$first" && r=$(tqe_ping_rtt "$a" "$(lan "$b")" 3 0.2); then
        ok=$((ok + 1))
        avg=$(printf '%s' "$r" | awk '{split($2, f, "/"); print f[2]}')
        sum=$(awk -v s="$sum" -v a="$avg" 'BEGIN { print s + a }')
      else
        note "no answer: $a -> $b ($(lan "$b"))"
      fi
      first=5
    done
  done
  if [ "$ok" -gt 0 ]; then
    printf '%d/%d pairs answer, mean rtt %.3f ms' "$ok" "$total" "$(awk -v s="$sum" -v n="$ok" 'BEGIN { print s / n }')"
  else
    printf '0/%d pairs answer' "$total"
  fi
  [ "$ok" -eq "$total" ]
}

# --- The parts ---------------------------------------------------------------------------

echo "e2e: run directory $run_dir, prefix $TQE_PREFIX, parts: ${parts[*]}"
if want_part room; then
  # shellcheck source=tests/e2e/room_checks.sh
  source "$here/room_checks.sh"
fi
if want_part nat; then
  # shellcheck source=tests/e2e/nat_checks.sh
  source "$here/nat_checks.sh"
fi
if want_part lossy; then
  # shellcheck source=tests/e2e/lossy_checks.sh
  source "$here/lossy_checks.sh"
fi
if want_part crowd; then
  # shellcheck source=tests/e2e/crowd_checks.sh
  source "$here/crowd_checks.sh"
fi
if want_part nodes; then
  # shellcheck source=tests/e2e/nodes_checks.sh
  source "$here/nodes_checks.sh"
fi
if want_part wine; then
  # shellcheck source=tests/e2e/wine_checks.sh
  source "$here/wine_checks.sh"
fi
if want_part desktop; then
  # shellcheck source=tests/e2e/desktop_checks.sh
  source "$here/desktop_checks.sh"
fi

summary
[ "$failed" -eq 0 ]
