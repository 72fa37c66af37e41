#!/usr/bin/env bash
# Builds the desktop program for Windows, runs it under Wine on a virtual
# X display, drives it with synthetic mouse and keyboard input and saves
# PNG screenshots of its screens; then measures its paint time and memory.
#
#   scripts/gui-screenshots.sh OUTDIR
#
# Run as root (packages, network namespaces). Most screens come from the
# test build's scripted scenes (TQ_GUI_SCENE): the form, a room, its 144-dpi
# form with a long nickname, eight rooms, the audio panel, the server page
# with a check's answer, the keyboard's focus marks, long words broken and a
# chat line's menu; player names with a tooltip, a banner with its next
# step, voice without a sound device; the invite copied and pasted into the
# form, the general settings page, a room's chat history after a restart
# and the room's menu entry that clears it, a start in the tray; 15, 16 and
# 27 to 29 show a real room of the program with two Linux members in
# network namespaces (their nicknames in its list, the route to each, one of
# them leaving), whose logs are kept in OUTDIR/live-room.
# Writes OUTDIR/*.png and OUTDIR/paint-measurements.txt; exits non-zero when
# a step fails.
#
# Environment: TQ_JOBS (build jobs), TQ_CACHE_DIR (OpenSSL cache),
# TQ_GUI_LIVE_ROOM=0 (leave out the real room).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "$1")
jobs=${TQ_JOBS:-$(nproc)}
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
mkdir -p "$out"

scripts/setup.sh --windows --gui
log "build (preset windows)"
openssl_dir=$(scripts/build-openssl-mingw.sh | tail -n 1)
cmake --preset windows -DTQ_WERROR=ON -DOPENSSL_ROOT_DIR="$openssl_dir" >/dev/null
cmake --build build/windows -j "$jobs" --target tq-tunnel-gui tq-tunnel-gui-scenes
exe=$root/build/windows/apps/tq-tunnel-gui/test-build/tq-tunnel-gui.exe

export WINEPREFIX=$root/build/gui-shots/wine
# No menu entries: the helper that writes them can keep the session alive.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QivVivuro
mkdir -p "$WINEPREFIX"

# A display of our own: the first free number from 90.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 2000x1400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
live_ns=0 # set once the live room's namespaces exist (tests/e2e/lib.sh)
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ "$live_ns" -eq 1 ]; then tqe_teardown || true; fi
  rm -f "$(dirname "$exe")/config.toml"
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$n" ] || { echo "Xvfb did not bring up the display $DISPLAY" >&2; exit 1; }

log "Wine prefix and fonts"
wineserver -k >/dev/null 2>&1 || true
timeout 30 wineserver -w >/dev/null 2>&1 || true
timeout 120 wine wineboot -i >/dev/null 2>&1 </dev/null
# Debian's Wine does not load its own fonts; DejaVu covers Cyrillic and ✓.
fonts=$WINEPREFIX/drive_c/windows/Fonts
cp /usr/share/wine/fonts/*.ttf "$fonts/"
# The condensed cut is closest to the width of the window's own face.
for f in DejaVuSans DejaVuSans-Bold DejaVuSansCondensed DejaVuSansCondensed-Bold; do
  cp "/usr/share/fonts/truetype/dejavu/$f.ttf" "$fonts/"
done
set_dpi() { # dots per inch of the next run
  local hex
  hex=$(printf '%08x' "$1")
  cat > "$WINEPREFIX/tq-gui.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"Segoe UI"="DejaVu Sans Condensed"
"Segoe UI Semibold"="DejaVu Sans Condensed"
"MS Shell Dlg"="DejaVu Sans"
"MS Shell Dlg 2"="DejaVu Sans"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]
"DejaVu Sans (TrueType)"="DejaVuSans.ttf"
"DejaVu Sans Bold (TrueType)"="DejaVuSans-Bold.ttf"
"DejaVu Sans Condensed (TrueType)"="DejaVuSansCondensed.ttf"
"DejaVu Sans Condensed Bold (TrueType)"="DejaVuSansCondensed-Bold.ttf"

[HKEY_CURRENT_USER\\Control Panel\\Desktop]
"LogPixels"=dword:$hex
REG
  wine regedit "$WINEPREFIX/tq-gui.reg" >/dev/null 2>&1 </dev/null
  # The session ends, and the registry is saved, before the next run reads it.
  timeout 30 wineserver -w || wineserver -k
}

# One run of the program: start it on a scene, wait for its window, read
# where its client area lies from its log. Wine's own output of each run is
# kept in OUTDIR/wine/, and a run without a window says what was running.
desk_w=1280 desk_h=800 cx=0 cy=0 run=0
in_ns=() # "ip netns exec NS" while the program runs inside a namespace
mkdir -p "$out/wine"
wine_processes() { # this prefix's Wine processes, one a line: "  PID COMMAND LINE"
  # Processes come and go while /proc is read: a vanished one is no error.
  # This script and its helpers carry WINEPREFIX too: only Wine's own
  # binaries (the server, the loader of every Windows program) count.
  local f p line
  { grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null || true; } | while IFS= read -r f; do
    p=${f#/proc/} && p=${p%/environ}
    line=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
    case ${line##*/} in wine*) ;; *) continue ;; esac
    line=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | cut -c1-300) || continue
    [ -z "$line" ] || printf '  %s %s\n' "$p" "$line"
  done
}
launch() { # scene [extra environment...]: one start, true once the scene is shown
  local scene=$1
  shift
  rm -f "$appdata/qiv-vivuro.log"
  local scene_env=(TQ_GUI_SCENE="$scene")
  [ -n "$scene" ] || scene_env=()
  "${in_ns[@]}" env "${scene_env[@]}" "$@" wine explorer "/desktop=shots$run,${desk_w}x${desk_h}" "$exe" \
    >"$out/wine/run-$run.log" 2>&1 </dev/null &
  for _ in $(seq 150); do
    if grep -q 'msg="scene shown"' "$appdata/qiv-vivuro.log" 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  return 1
}
start() { # scene [extra environment...]
  local scene=$1
  run=$((run + 1))
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "the X display $DISPLAY has gone" >&2; exit 1; }
  if ! launch "$@"; then
    {
      echo "no window for scene $scene within 30 s (run $run); program log: $([ -e "$appdata/qiv-vivuro.log" ] && echo "$(wc -l <"$appdata/qiv-vivuro.log") lines" || echo none)"
      echo "processes of the prefix:"
      wine_processes
      echo "Wine's output (OUTDIR/wine/run-$run.log):"
      tail -n 20 "$out/wine/run-$run.log"
    } >&2
    # A session in which the program never ran (no log at all) is Wine's,
    # not the program's: say so, end it and start it once more. A program
    # that ran and showed no window fails the run.
    [ ! -e "$appdata/qiv-vivuro.log" ] || exit 1
    echo "the Wine session never started the program; starting it once more" >&2
    stop
    run=$((run + 1))
    launch "$@" || { echo "no window for scene $scene" >&2; exit 1; }
  fi
  local line
  line=$(grep 'msg="scene shown"' "$appdata/qiv-vivuro.log")
  cx=$(sed -E 's/.*client_x=(-?[0-9]+).*/\1/' <<<"$line")
  cy=$(sed -E 's/.*client_y=(-?[0-9]+).*/\1/' <<<"$line")
  sleep 1.5
}
# Ends the session. wineserver -k returns once the server has let go of the
# prefix, or, after about ten seconds, right after a SIGKILL it does not wait
# for; the next start must not meet anything of this session, so wait until
# no process of the prefix is left (and end, by their ids, any that linger).
stop() {
  wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  local left
  for _ in $(seq 50); do
    left=$(wine_processes | awk '{print $1}')
    [ -n "$left" ] || return 0
    sleep 0.2
  done
  echo "processes of the previous session still running after 10 s:" >&2
  wine_processes >&2
  # shellcheck disable=SC2086 # one id a word
  kill -9 $left 2>/dev/null || true
}
# Synthetic input at client coordinates of the program's window.
click() { xdotool mousemove $((cx + $1)) $((cy + $2)) click 1; sleep 0.4; }
hover() { xdotool mousemove $((cx + $1)) $((cy + $2)); sleep 0.4; }
type_text() { xdotool type --delay 40 "$1"; sleep 0.3; }
key() { xdotool key "$1"; sleep 0.4; }
shot() { # name: the virtual desktop only
  sleep 0.6
  xwd -root -silent | /usr/bin/convert xwd:- -crop "${desk_w}x${desk_h}+0+0" +repage "$out/$1.png"
  echo "saved $out/$1.png"
}

# Resident memory of the running program as Linux sees it (Wine's own
# figures leave out what it maps for the program).
rss() { # label
  local pid
  pid=$(wine_processes | grep -E "^  [0-9]+ $exe" | tail -n 1 | awk '{print $1}')
  if [ -n "$pid" ]; then
    echo "$1 pid=$pid $(grep VmRSS "/proc/$pid/status" | tr -s ' \t' ' ')" >> "$out/memory.txt"
  fi
}
: > "$out/memory.txt"

set_dpi 96
log "room form and its validation error"
start empty
sleep 2
rss "idle, room form:"
shot 01-room-form
click 450 273 # room-name field
type_text "tq-squad"
click 450 345 # password field
type_text "abc"
click 480 449 # "Создать комнату"
shot 02-form-validation-error
stop

log "room with two other players, chat both ways, then the nickname dialog"
start room
sleep 2
rss "in a room (two players, five chat lines):"
click 330 592 # chat field
type_text "gg, zahodite"
key Return
hover 300 37 # the status line: its address is copyable
shot 03-room-three-players
hover 790 120 # the first player's name: its address and route in a tooltip
shot 23-player-names-hover
# A second start of the program wakes this one and ends by itself.
wine explorer "/desktop=shots$run,${desk_w}x${desk_h}" "$exe" >/dev/null 2>&1 </dev/null &
for _ in $(seq 100); do grep -q 'msg="shown for another instance"' "$appdata/qiv-vivuro.log" && break; sleep 0.2; done
grep -q 'msg="shown for another instance"' "$appdata/qiv-vivuro.log" || { echo "a second instance did not wake the first" >&2; exit 1; }
# Counted in this prefix only: another run of the same build elsewhere is
# no second instance of this one.
instances() { wine_processes | grep -cE "^  [0-9]+ $exe" || true; }
for _ in $(seq 50); do [ "$(instances)" -le 1 ] && break; sleep 0.2; done
[ "$(instances)" -eq 1 ] || { echo "a second instance kept running" >&2; exit 1; }
echo "a second instance woke the first and ended"
click 545 26 # nickname pill
type_text "Lena"
shot 04-nickname-dialog
stop

log "banner of an unreachable server"
start unreachable
shot 05-banner-server-unreachable
stop

log "a failure without a class of its own: the banner says what to do"
start problem
shot 24-banner-next-step
stop

log "voice without a sound device: the room view says so, the microphone check says why it cannot run"
start novoice
hover 790 95 # the note under the user's own name
shot 25-voice-unavailable
click 790 95 # opens the audio settings
shot 26-mic-test-unavailable
stop

log "eight rooms"
start rooms8
hover 150 320 # a row shows its remove button
shot 06-eight-rooms
stop

log "audio panel: the meter on a test signal, the threshold handle, both device menus, the push-to-talk key"
# The test build's scripted voice backend feeds the meter (TQ_GUI_SHOW=audio).
start room TQ_GUI_SHOW=audio
shot 10-audio-panel
shot 10-audio-panel-later
cmp -s "$out/10-audio-panel.png" "$out/10-audio-panel-later.png" &&
  { echo "audio panel: the meter did not move" >&2; exit 1; }
echo "the meter moved between two shots"
# The handle sits at the threshold (50 %); drag it to 70 % and hold it there.
xdotool mousemove $((cx + 470)) $((cy + 336)) mousedown 1
sleep 0.3
xdotool mousemove $((cx + 518)) $((cy + 336))
sleep 0.2
xdotool mousemove $((cx + 566)) $((cy + 336))
shot 11-audio-threshold-dragged
xdotool mouseup 1
sleep 0.3
click 470 186 # the microphone dropdown: its list opens under it
hover 300 254 # the second entry lights up
shot 12-audio-input-devices
key Escape
click 470 262 # the speakers dropdown
shot 13-audio-output-devices
key Escape
# The push-to-talk key: its field waits for the next key or side button
# (Wine hands X11's buttons 8 and 9 to the program as its extra buttons).
click 614 398 # the key field at the right of the push-to-talk row
shot 17-audio-ptt-key-waiting
xdotool click 9 # the second side button
sleep 0.4
shot 18-audio-ptt-key-side-button
click 614 398
key Control_R
shot 19-audio-ptt-key-chosen
stop

log "tray menu"
# The menu opens at the mouse, as a right click on the tray icon does.
xdotool mousemove 760 420
start room TQ_GUI_SHOW=traymenu
shot 14-tray-menu
stop

log "settings: the server page with the answer of a check"
start room TQ_GUI_SHOW=server
shot 36-settings-server-check
stop

log "keyboard: the room-name field has the keys at start; Tab reaches the drawn buttons"
start empty
shot 37-focus-room-name
key Tab # "Код"
key Tab # the password field
key Tab # "Показать"
shot 38-focus-button
stop

log "long words broken at the column edge, and a chat line's menu"
start words
shot 21-long-words
xdotool mousemove $((cx + 400)) $((cy + 300)) click 3 # the link's line
sleep 0.6
hover 430 311 # onto "Копировать", which lights up
shot 22-chat-copy-menu
key Escape
# Closing the window hides it to the tray, which says so the first time
# (Wine's tray takes the balloon but shows none: the log tells).
xdotool key alt+F4
for _ in $(seq 25); do grep -q 'msg="tray notice shown"' "$appdata/qiv-vivuro.log" && break; sleep 0.2; done
grep -q 'msg="tray notice shown"' "$appdata/qiv-vivuro.log" || { echo "closing to the tray gave no notice" >&2; exit 1; }
echo "the first close to the tray gave its notice"
stop

log "invite: copied in the room view, pasted into the form's room field"
start room
click 835 592 # "Пригласить" under the players
shot 30-invite-copied
grep -q 'msg="invite copied" room=tq-squad' "$appdata/qiv-vivuro.log" || { echo "the invite was not copied" >&2; exit 1; }
click 195 80 # the sidebar's "+": the form, its room field with the keys
key ctrl+v
shot 31-invite-pasted
grep -q 'msg="invite pasted" room=tq-squad' "$appdata/qiv-vivuro.log" || { echo "the pasted invite filled nothing" >&2; exit 1; }
echo "the invite went from the room view's button through the clipboard into the form"
stop

log "settings: the general page (start with Windows, the last room, the usage reports)"
start room TQ_GUI_SHOW=general
shot 33-settings-general
stop

log "a room's chat after a restart: yesterday's lines dimmed, then today's"
start history
shot 32-chat-history
# The room's menu from its row in the sidebar. Wine leaves the menu and
# the question that follows unpainted in a shot, so the keys choose
# "Очистить историю" (the fourth entry) and answer "yes", and the shot is
# of the room after it.
xdotool mousemove $((cx + 67)) $((cy + 118)) click 3
sleep 0.6
for _ in 1 2 3 4; do key Down; done
key Return
sleep 0.6
key shift+Tab # from "no", the default, to "yes"
key space
shot 35-history-cleared
stop

log "a start at logon stays in the tray"
run=$((run + 1))
rm -f "$appdata/qiv-vivuro.log"
env TQ_GUI_SCENE=room wine explorer "/desktop=shots$run,${desk_w}x${desk_h}" "$exe" --tray \
  >"$out/wine/run-$run.log" 2>&1 </dev/null &
for _ in $(seq 150); do grep -q 'msg="scene shown"' "$appdata/qiv-vivuro.log" 2>/dev/null && break; sleep 0.2; done
grep -q 'msg="started in the tray"' "$appdata/qiv-vivuro.log" || { echo "a start with --tray did not stay in the tray" >&2; exit 1; }
sleep 1.5
shot 34-started-in-tray
echo "a start with --tray showed no window"
stop

log "the same room at 144 dpi, then with a long nickname"
set_dpi 144
desk_w=1600 desk_h=1100
start room
shot 07-room-144dpi
stop
printf '%s' "Константин-Длинноимённый" >"$appdata/profile.txt"
start waiting
shot 20-long-nickname-144dpi
stop
rm -f "$appdata/profile.txt"

# With the rooms manager in the build: the real manager behind the window,
# against our rendezvous service on loopback (the game room on an in-memory
# device): a room that waits for players, then, with the service stopped,
# the banner of an unreachable server.
if [ -f build/windows/src/rooms/libtq_rooms.a ]; then
  log "live room through the rooms manager and our rendezvous service"
  # The same build the real room below uses (and CI's unit stage made).
  cmake --preset ci >/dev/null
  cmake --build build/ci -j "$jobs" --target tq-rendezvous
  port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  relay_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf '[bootstrap]\naddress = "127.0.0.1:%s"\n\n[relay]\naddress = "127.0.0.1:%s"\n' "$port" "$relay_port" \
    > "$(dirname "$exe")/config.toml"
  build/ci/apps/tq-rendezvous/tq-rendezvous -bootstrap "127.0.0.1:$port" -relay "127.0.0.1:$relay_port" \
    > "$out/live-rendezvous.log" 2>&1 &
  rdv_pid=$!
  rm -f "$appdata/rooms.json"
  set_dpi 96
  desk_w=1280 desk_h=800
  start "" TQ_GUI_MEMORY_DEVICE=1
  click 450 273
  type_text "12345678"
  click 480 449 # "Создать комнату"
  for _ in $(seq 50); do grep -q 'msg="room session open"' "$appdata/qiv-vivuro.log" && break; sleep 0.2; done
  grep -q 'msg="room session open"' "$appdata/qiv-vivuro.log" || { echo "live room: no room session" >&2; exit 1; }
  sleep 1.5
  shot 08-live-room-waiting
  click 640 26 # "Отключиться"
  sleep 2
  kill "$rdv_pid"
  wait "$rdv_pid" 2>/dev/null || true
  click 640 26 # "Подключиться": no server answers within the join time-out
  sleep 15
  shot 09-live-server-unreachable
  cp "$appdata/qiv-vivuro.log" "$out/live-program.log"
  stop
  rm -f "$(dirname "$exe")/config.toml"
fi

# A real room: our rendezvous service and two Linux members in network
# namespaces (tests/e2e/lib.sh), each a rooms manager (tq-rooms-e2e, which
# logs every chat line it gets), and the program in a third one with its
# game room on the test device (TQ_TEST_DEVICE), whose frames tq-tap-bridge
# carries to the kernel TAP device tq0 of that namespace. Between m2 and the
# program the direct UDP path is blocked, so m2 reaches it through the relay
# only. The program joins by name and password and sends a chat line, m1
# answers; the members' logs and the program's show that both lines arrived,
# the program's log that m1 went direct and m2 did not, and pings through the
# program's device that its game room is real. TQ_GUI_LIVE_ROOM=0 leaves it
# out.
if [ "${TQ_GUI_LIVE_ROOM:-1}" = 1 ]; then
  log "real room: rendezvous service and two Linux members in namespaces"
  cmake --preset ci >/dev/null
  cmake --build build/ci -j "$jobs" --target tq-rendezvous tq-rooms-e2e tq-tap-bridge
  # shellcheck source=tests/e2e/lib.sh
  source tests/e2e/lib.sh
  TQ_RENDEZVOUS=$root/build/ci/apps/tq-rendezvous/tq-rendezvous
  rooms_tool=$root/build/ci/tests/e2e/tq-rooms-e2e
  bridge=$root/build/ci/tests/e2e/tq-tap-bridge
  TQE_PREFIX="tqgui-$$-"
  TQE_RUN_DIR=$out/live-room
  rm -rf "$TQE_RUN_DIR"
  mkdir -p "$TQE_RUN_DIR"
  live_ns=1
  live_room=tq-live live_pass=pass-live-1
  live_fail() { # MESSAGE: keep the program's log beside the members' and stop
    [ -f "$appdata/qiv-vivuro.log" ] && cp "$appdata/qiv-vivuro.log" "$TQE_RUN_DIR/program.log"
    echo "real room: $1" >&2
    exit 1
  }
  declare -A member_fd=()
  member_start() { # NAME: a rooms manager in node NAME, commands through a FIFO
    local fifo="$TQE_RUN_DIR/$1.in" fd
    mkfifo "$fifo"
    ip netns exec "$(tqe_ns "$1")" "$rooms_tool" "$TQE_RUN_DIR/$1.store" \
      -bootstrap "$TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT" -relay "$TQE_RV_ADDR:$TQE_RELAY_PORT" \
      -tap-name tq0 -tap-cidr "$TQE_LAN_NET.1/24" <"$fifo" >>"$TQE_RUN_DIR/$1.log" 2>&1 &
    TQE_PID[$1]=$!
    TQE_LOG[$1]=$TQE_RUN_DIR/$1.log
    exec {fd}>"$fifo"
    member_fd[$1]=$fd
  }
  member_say() { printf '%s\n' "$2" >&"${member_fd[$1]}"; }
  chat_seen() { # NAME TEXT SECONDS: the member's rooms manager got the chat line
    local i
    for ((i = 0; i < $3 * 5; i++)); do
      grep -F "CHAT room=$live_room " "${TQE_LOG[$1]}" | grep -F "own=0" | grep -qF -- "$2" && return 0
      sleep 0.2
    done
    return 1
  }
  tqe_room_topology 3
  m3_underlay=$(tqe_member_underlay m3)
  # m2 and the program's namespace m3 never reach each other directly.
  tqe_nft m2 "table inet tqgui_path {
  chain in { type filter hook input priority 0; policy accept; ip saddr $m3_underlay meta l4proto udp drop; }
  chain out { type filter hook output priority 0; policy accept; ip daddr $m3_underlay meta l4proto udp drop; }
}"
  tqe_rendezvous_start rv
  tqe_wait_log rv "rendezvous listening" 5 || live_fail "the rendezvous service did not start"
  member_start m1
  member_start m2
  member_say m1 "nick Анна"
  member_say m2 "nick Борис"
  member_say m1 "create $live_room $live_pass"
  tqe_wait_log m1 "room session open" 15 || live_fail "m1 did not create the room"
  member_say m2 "join $live_room $live_pass"
  tqe_wait_log m2 "mesh peer encrypted tunnel UP" 20 || live_fail "m2 did not reach m1"
  printf '[bootstrap]\naddress = "%s:%s"\n\n[relay]\naddress = "%s:%s"\n' \
    "$TQE_RV_ADDR" "$TQE_BOOTSTRAP_PORT" "$TQE_RV_ADDR" "$TQE_RELAY_PORT" > "$(dirname "$exe")/config.toml"
  live_port=47011
  tqe_spawn bridge m3 "$bridge" tq0 10.88.0.3/24 1400 "127.0.0.1:$live_port"
  tqe_wait_log bridge "tap bridge ready" 5 || live_fail "no tap bridge"
  rm -f "$appdata/rooms.json"
  set_dpi 96
  desk_w=1280 desk_h=800
  # Wine's sockets are made by its server: it runs inside the namespace.
  in_ns=(ip netns exec "$(tqe_ns m3)")
  "${in_ns[@]}" wineserver -p >/dev/null 2>&1 </dev/null
  start "" TQ_TEST_DEVICE="udp:127.0.0.1:$live_port"
  click 450 273 # room-name field
  type_text "$live_room"
  click 450 345 # password field
  type_text "$live_pass"
  click 667 449 # "Войти в комнату"
  glog=$appdata/qiv-vivuro.log
  gui_ups() { grep -c 'mesh peer encrypted tunnel UP' "$glog" 2>/dev/null || true; }
  for _ in $(seq 150); do [ "$(gui_ups)" -ge 2 ] && break; sleep 0.2; done
  [ "$(gui_ups)" -ge 2 ] || live_fail "the program's tunnels did not come up ($(gui_ups))"
  for m in m1 m2; do
    tqe_wait_log "$m" "mesh peer encrypted tunnel UP" 10 2 ||
      live_fail "$m has $(tqe_log_count "$m" "mesh peer encrypted tunnel UP") tunnels, not 2"
  done
  # m1 and the program find their direct path; m2 and the program cannot.
  m1_underlay=$(tqe_member_underlay m1) m2_underlay=$(tqe_member_underlay m2)
  for _ in $(seq 100); do
    grep -F 'upgraded peer to Direct UDP P2P' "$glog" | grep -qF "addr=$m1_underlay:" && break
    sleep 0.2
  done
  grep -F 'upgraded peer to Direct UDP P2P' "$glog" | grep -qF "addr=$m1_underlay:" ||
    live_fail "the program has no direct path to m1"
  ! grep -F 'upgraded peer to Direct UDP P2P' "$glog" | grep -qF "addr=$m2_underlay:" ||
    live_fail "the program went direct to m2, whose direct path is blocked"
  ! grep -F 'upgraded peer to Direct UDP P2P' "${TQE_LOG[m2]}" | grep -qF "addr=$m3_underlay:" ||
    live_fail "m2 went direct to the program, whose direct path is blocked"
  echo "real room: the program reaches m1 directly and m2 through the relay"
  sleep 1
  click 330 592 # chat field
  type_text "privet iz okna"
  key Return
  for m in m1 m2; do
    chat_seen "$m" "privet iz okna" 10 || live_fail "$m did not get the program's chat line"
  done
  echo "real room: the program's chat line arrived at m1 and m2 (through the relay for m2)"
  member_say m1 "say $live_room привет из линукса"
  for _ in $(seq 50); do
    grep -F 'rooms: chat line received' "$glog" | grep -qF 'sender=Анна' && break
    sleep 0.2
  done
  grep -F 'rooms: chat line received' "$glog" | grep -qF 'sender=Анна' ||
    live_fail "the program did not get m1's chat line"
  chat_seen m2 "привет из линукса" 10 || live_fail "m2 did not get m1's chat line"
  echo "real room: m1's chat line arrived at the program and at m2"
  # The members' nicknames came over the mesh: the program's list shows
  # them, the route of each in the tooltip.
  for nick in Анна Борис; do
    for _ in $(seq 50); do
      grep -F 'rooms: member nickname' "$glog" | grep -qF "nickname=$nick" && break
      sleep 0.2
    done
    grep -F 'rooms: member nickname' "$glog" | grep -qF "nickname=$nick" ||
      live_fail "the program did not hear the nickname $nick"
  done
  echo "real room: the program heard the members' nicknames Анна and Борис"
  hover 300 37 # the status line
  sleep 1
  shot 15-real-room
  hover 790 120 # Анна (m1), reached directly (the row lies lower by the voice note, if any)
  shot 27-real-room-route-direct
  hover 790 180 # Борис (m2), through the relay
  shot 28-real-room-route-relay
  # The program's device is the kernel's tq0 of its namespace: both members
  # ping it, m2 through the relay.
  gui_addr=$(ip -n "$(tqe_ns m3)" -4 -o addr show dev tq0 | awk '{print $4}' | cut -d/ -f1 | head -n 1)
  for m in m1 m2; do
    if r=$(tqe_ping_rtt "$m" "$gui_addr" 5 0.2); then
      echo "real room: $m pings the program at $gui_addr through its game room ($r)"
    else
      live_fail "$m cannot ping the program at $gui_addr"
    fi
  done
  echo "real room: the program logged $(gui_ups) tunnels up; m1 $(tqe_log_count m1 "mesh peer encrypted tunnel UP"), m2 $(tqe_log_count m2 "mesh peer encrypted tunnel UP")"
  click 545 26 # nickname pill
  shot 16-real-room-nickname
  key Escape
  # m2 leaves: the program reads it as a leave, its own connection is fine.
  member_say m2 "leave $live_room"
  for _ in $(seq 75); do grep -q 'msg="mesh peer expired"' "$glog" && break; sleep 0.2; done
  grep -q 'msg="mesh peer expired"' "$glog" || live_fail "the program did not see m2 leave"
  ! grep -q 'bootstrap registration lost' "$glog" || live_fail "the program took m2's leave for a lost registration"
  sleep 1.5
  hover 300 300 # the chat, away from every control
  shot 29-real-room-leave
  cp "$glog" "$TQE_RUN_DIR/program.log"
  stop
  in_ns=()
  rm -f "$(dirname "$exe")/config.toml"
  # End of input closes a member's rooms and ends it.
  for m in m1 m2; do eval "exec ${member_fd[$m]}>&-"; done
  for m in m1 m2; do tqe_wait_exit "$m" 20 || true; done
  tqe_teardown || true
  live_ns=0
fi

log "paint time and memory"
meas=$out/paint-measurements.txt
: > "$meas"
for dpi in 96 192; do
  set_dpi "$dpi"
  desk_w=1960 desk_h=1340
  start load TQ_GUI_MEASURE='C:\paint.txt'
  for _ in $(seq 100); do [ -s "$WINEPREFIX/drive_c/paint.txt" ] && break; sleep 0.2; done
  stop
  cat "$WINEPREFIX/drive_c/paint.txt" >> "$meas"
  rm -f "$WINEPREFIX/drive_c/paint.txt"
done
set_dpi 96
desk_w=1280 desk_h=800
start empty TQ_GUI_MEASURE='C:\paint.txt'
for _ in $(seq 100); do [ -s "$WINEPREFIX/drive_c/paint.txt" ] && break; sleep 0.2; done
stop
cat "$WINEPREFIX/drive_c/paint.txt" >> "$meas"
rm -f "$WINEPREFIX/drive_c/paint.txt"
cat "$meas" "$out/memory.txt"
[ "$(wc -l < "$meas")" -eq 3 ] || { echo "paint measurement missing" >&2; exit 1; }
log "screenshots in $out"
