#!/usr/bin/env bash
# The desktop program's usage reports under Wine: runs the shipped
# tq-tunnel-gui.exe of the Windows build through start-up and exit against
# the local HTTPS server of tests/support/https_server.py, which answers at
# the build's own telemetry endpoint (a "localhost" one, as every build
# without a server host of its own has). Checks that
#   - the launch record arrives, with its keys in order, the identifier the
#     program keeps, and no room name, password, nickname, key or address
#     (the test's prefix holds a saved room and a nickname to look for);
#   - at exit, with the server no longer answering, the program is gone
#     within the reporter's bound (about a second);
#   - with TQ_TELEMETRY=0 nothing arrives at all, not even at exit.
#
#   scripts/test-gui-telemetry.sh
#
# Needs root and the Windows build (scripts/test-windows.sh). The server and
# the program run in a network namespace of the test's own, where
# "localhost" is 127.0.0.1 alone and port 443 is free; the server's
# certificate is trusted in the test's fresh Wine prefix only. The program
# runs on Wine's null graphics driver, so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { echo "gui telemetry test: $*" >&2; exit 1; }

build=$root/build/windows
gui=$build/apps/tq-tunnel-gui/tq-tunnel-gui.exe
[ -f "$gui" ] || fail "$gui is missing; run scripts/test-windows.sh first"
[ "$(id -u)" -eq 0 ] || fail "needs root (a network namespace of its own)"
endpoint=$(sed -n 's/^TQ_TELEMETRY_ENDPOINT:STRING=//p' "$build/CMakeCache.txt")
if [ -z "$endpoint" ]; then
  echo "gui telemetry test: skipped, this build sends no telemetry (TQ_TELEMETRY_ENDPOINT is empty)"
  exit 0
fi
re='^https://([^/:]+)(:([0-9]+))?(/.*)?$'
[[ $endpoint =~ $re ]] || fail "unexpected endpoint $endpoint"
host=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]:-443} path=${BASH_REMATCH[4]:-/}
case $host in
  localhost | 127.0.0.1) ;;
  *)
    echo "gui telemetry test: skipped, the build's endpoint $endpoint is not on this machine"
    exit 0
    ;;
esac

work=$(mktemp -d /tmp/tq-gui-telemetry-XXXXXX)
ns=tqtel-$$
server_pid="" gui_pid=""
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
cleanup() {
  [ -z "$gui_pid" ] || kill "$gui_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }
# In the background, ip netns exec itself (which execs the command) rather
# than the function: $! of a backgrounded function is the subshell running
# it, and killing that would leave the command running.

log "namespace $ns with the HTTPS server on 127.0.0.1:$port"
ip netns add "$ns"
ip -n "$ns" link set lo up
# ip netns exec puts this file over /etc/hosts for what runs inside.
mkdir -p "/etc/netns/$ns"
echo "127.0.0.1 localhost" >"/etc/netns/$ns/hosts"
srv=$work/server
mkdir -p "$srv"
ip netns exec "$ns" env TQ_HTTPS_PORT="$port" python3 tests/support/https_server.py "$srv" </dev/null \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$srv/port" ] && break; sleep 0.05; done
[ -s "$srv/port" ] || fail "the HTTPS server did not start: $(cat "$work/server.log")"

log "fresh Wine prefix, the server's certificate trusted in it"
mkdir -p "$WINEPREFIX"
x86_64-w64-mingw32-gcc -municode -O2 -Wall -Werror -static -o "$work/wine_tool.exe" tests/support/wine_tool.c -lcrypt32
in_ns wineserver -p
in_ns wine wineboot -i >/dev/null 2>&1 </dev/null
in_ns wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
in_ns wine "$work/wine_tool.exe" trust "$(in_ns winepath -w "$srv/cert.pem")" </dev/null ||
  fail "cannot trust the server's certificate in the prefix"
# The session's desktop process started before the driver setting: a new
# session reads it.
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
in_ns wineserver -p

# What the records must never carry: a saved room with its password and a
# nickname; the node key and the addresses come from the program itself.
room_name="tq-zakrytaya-7319" room_password="parol-5581-tajna" nickname="НикТестовый"
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QivVivuro"
mkdir -p "$appdata"
printf '[{"name": "%s", "password": "%s", "is_creator": true}]\n' "$room_name" "$room_password" >"$appdata/rooms.json"
printf '%s' "$nickname" >"$appdata/profile.txt"
program_log=$appdata/qiv-vivuro.log

start_program() { # [environment...]
  rm -f "$program_log"
  ip netns exec "$ns" env "$@" wine "$gui" </dev/null >>"$work/program.out" 2>&1 &
  gui_pid=$!
  for _ in $(seq 1 150); do grep -q 'msg="window created"' "$program_log" 2>/dev/null && break; sleep 0.2; done
  grep -q 'msg="window created"' "$program_log" 2>/dev/null || fail "the program did not start: $(cat "$work/program.out")"
}
# Asks the program to exit as a direct WM_CLOSE does (without a shell there
# is no tray icon, so the window does not hide) and prints how many
# milliseconds it took to end after the message was posted.
stop_program() {
  in_ns wine "$work/wine_tool.exe" post QivVivuroWindowV2 0x0010 </dev/null || fail "no program window to close"
  local t0
  t0=$(date +%s%N)
  for _ in $(seq 1 200); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$gui_pid" 2>/dev/null && fail "the program still runs 10 s after WM_CLOSE"
  wait "$gui_pid" 2>/dev/null || true
  gui_pid=""
  echo $((($(date +%s%N) - t0) / 1000000))
}
records() { # the bodies posted to the endpoint, one JSON text a line
  python3 - "$srv/captured.jsonl" "$path" <<'PY'
import json, os, sys
if os.path.exists(sys.argv[1]):
    for line in open(sys.argv[1], encoding="utf-8"):
        r = json.loads(line)
        if r["path"] == sys.argv[2]:
            print(r["body"])
PY
}

log "start-up with telemetry on"
start_program
for _ in $(seq 1 150); do records | grep -q '"event":"launch"' && break; sleep 0.2; done
records | grep -q '"event":"launch"' || fail "no launch record arrived (program log: $(cat "$program_log"))"
node_key=$(cat "$appdata/node.key" 2>/dev/null || true)
client_id=$(cat "$appdata/telemetry_id" 2>/dev/null || true)
records | grep '"event":"launch"' | head -n 1 >"$work/launch.json"
python3 - "$work/launch.json" "$client_id" "$room_name" "$room_password" "$nickname" "$node_key" <<'PY' ||
import json, re, sys
text = open(sys.argv[1], encoding="utf-8").read().strip()
client_id, secrets = sys.argv[2], [s for s in sys.argv[3:] if s]
pairs = json.loads(text, object_pairs_hook=lambda p: p)
keys = [k for k, _ in pairs]
record = dict(pairs)
fixed = ["client_id", "app_version", "event", "in_room", "room_count", "peers_count", "route_type", "rtt_ms",
         "voice_active", "session_sec"]
system = ["os_name", "os_version", "os_build", "arch", "cpu_model", "cpu_cores", "ram_mb", "gpu_name",
          "screen_res", "locale", "timezone"]
problems = []
if keys[:len(fixed)] != fixed:
    problems.append("the fixed keys are %s" % keys[:len(fixed)])
rest = keys[len(fixed):]
if rest != [k for k in system if k in rest] or len(rest) != len(set(rest)):
    problems.append("the system keys are %s, not in their order" % rest)
for k in ("os_name", "arch", "cpu_cores", "ram_mb"):
    if k not in rest:
        problems.append("no %s in the launch record" % k)
if record.get("app_version") != "2.4.1" or record.get("in_room") is not False or record.get("route_type") != "none":
    problems.append("unexpected values %s" % record)
if not client_id or record.get("client_id") != client_id:
    problems.append("client_id %r is not the kept identifier %r" % (record.get("client_id"), client_id))
for s in secrets:
    if s.lower() in text.lower():
        problems.append("the record carries %r" % s)
if re.search(r"(?<![\d.])\d{1,3}(\.\d{1,3}){3}(?![\d.])", text):
    problems.append("the record carries an address")
if problems:
    print("\n".join(problems) + "\nrecord: " + text)
    sys.exit(1)
print("launch record: %d keys in order, no room, password, nickname, key or address" % len(keys))
PY
  fail "the launch record is wrong"

log "exit while the server hangs"
touch "$srv/hang"
sleep 0.5
took=$(stop_program)
echo "the program ended ${took} ms after WM_CLOSE with the server hanging"
# The reporter gives the exit record well under a second; a send that waited
# for the server would hold the program for the client's 4 s time-out.
[ "$took" -le 3000 ] || fail "the program took ${took} ms to end with the server hanging"
rm -f "$srv/hang"

log "TQ_TELEMETRY=0: nothing at all"
rm -f "$srv/captured.jsonl"
start_program TQ_TELEMETRY=0
for _ in $(seq 1 50); do grep -q 'msg="telemetry off"' "$program_log" && break; sleep 0.2; done
grep -q 'msg="telemetry off"' "$program_log" || fail "the program did not turn telemetry off"
sleep 3 # a launch record would have arrived by now
stop_program >/dev/null
sleep 1
[ -z "$(records)" ] || fail "records arrived with TQ_TELEMETRY=0: $(records)"
log "gui telemetry test passed"
