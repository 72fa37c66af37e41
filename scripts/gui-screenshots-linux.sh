#!/usr/bin/env bash
# The Linux desktop program's counterpart of scripts/gui-screenshots.sh:
# the GTK window on a virtual X display, driven with synthetic mouse and
# keyboard input, PNG screenshots of the same scenes, the tray item as a
# tray host sees it, a second start, closing without a tray host, then its
# paint time and memory.
#
#   scripts/gui-screenshots-linux.sh OUTDIR
#
# Run as root (packages, network namespaces). Most screens come from the test
# build's scripted scenes (TQ_GUI_SCENE): the form, a room, eight rooms, the
# audio panel with the push-to-talk key field, the server page with a
# check's answer, the keyboard's focus marks, long words broken, a chat
# line's menu, a long nickname at scale 2, player names with a tooltip, a
# banner with its next step, voice without a sound device, the invite
# copied and pasted into the form, the general settings page, a room's chat
# history after a restart, a start in the tray; 08 and 09
# show the real rooms manager against our rendezvous service; 15, 16 and 31
# to 33 a real room: the program runs as an ordinary user (nobody) in a
# network namespace, its game room on the user's own TAP device made by the
# device helper, with two Linux members, one of them reachable only through
# the relay (their nicknames in its list, the route to each, one of them
# leaving). Logs are kept in OUTDIR/live-room. Writes
# OUTDIR/*.png and OUTDIR/paint-measurements.txt; exits non-zero when a step
# fails.
#
# Environment: TQ_JOBS (build jobs), TQ_GUI_LIVE_ROOM=0 (leave out the real
# room).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "$1")
jobs=${TQ_JOBS:-$(nproc)}
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { echo "linux screenshots: $*" >&2; exit 1; }
mkdir -p "$out"

scripts/setup.sh --linux-gui
log "build (preset ci)"
cmake --preset ci >/dev/null
cmake --build build/ci -j "$jobs" --target tq-tunnel-gui tq-tunnel-gui-scenes tq-tap-helper tq-rendezvous \
  tq-rooms-e2e tq-tunnel-gui-icons
exe=$root/build/ci/apps/tq-tunnel-gui/test-build/tq-tunnel-gui
tool=$root/tests/support/desktop_tool.py

home=$out/home
rm -rf "$home"
mkdir -p "$home/config" "$home/state" "$home/run"
chmod 700 "$home/run"
applog=$home/state/QivVivuro/qiv-vivuro.log
# No accessibility bus, no session manager: only what the program needs.
export NO_AT_BRIDGE=1 XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run
unset WAYLAND_DISPLAY XDG_SESSION_TYPE

# A display of our own: the first free number from 110.
n=110
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 2000x1400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
# The session bus the program registers its single instance and its tray
# item on; it starts no services (tests/support/session-bus.conf).
bus_config=$root/tests/support/session-bus.conf
bus=$(dbus-daemon --config-file="$bus_config" --fork --print-address=1 --print-pid=1 --nopidfile)
export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
bus_pid=${bus##*$'\n'}
prog_pid="" watcher_pid="" rdv_pid="" live_ns=0
stop() {
  if [ -n "$prog_pid" ]; then
    kill "$prog_pid" 2>/dev/null || true
    wait "$prog_pid" 2>/dev/null || true
    prog_pid=""
  fi
}
cleanup() {
  stop
  [ -z "$watcher_pid" ] || kill "$watcher_pid" 2>/dev/null || true
  [ -z "$rdv_pid" ] || kill "$rdv_pid" 2>/dev/null || true
  if [ "$live_ns" -eq 1 ]; then tqe_teardown || true; fi
  kill "$bus_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
# Bash runs no EXIT trap when a signal ends it: exit, so the clean-up runs.
trap 'exit 130' INT
trap 'exit 143' TERM

# One run of the program: start it on a scene (in the folder `run_dir`, where
# a config.toml may wait), wait for its window, read from its log where its
# surface lies.
cx=0 cy=0 cw=940 ch=620 run_dir=$home
start() { # scene [extra environment...]
  local scene=$1 line
  shift
  rm -f "$applog"
  local scene_env=(TQ_GUI_SCENE="$scene")
  [ -n "$scene" ] || scene_env=()
  (cd "$run_dir" && exec env "${scene_env[@]}" "$@" "$exe") >>"$out/program-stderr.log" 2>&1 </dev/null &
  prog_pid=$!
  for _ in $(seq 100); do
    grep -q 'msg="scene shown"' "$applog" 2>/dev/null && break
    sleep 0.1
  done
  line=$(grep 'msg="scene shown"' "$applog") || die "no window for scene $scene"
  cx=$(sed -E 's/.*client_x=(-?[0-9]+).*/\1/' <<<"$line")
  cy=$(sed -E 's/.*client_y=(-?[0-9]+).*/\1/' <<<"$line")
  sleep 0.5
}
# Synthetic input at client coordinates of the program's surface.
click() { xdotool mousemove $((cx + $1)) $((cy + $2)) click 1; sleep 0.3; }
hover() { xdotool mousemove $((cx + $1)) $((cy + $2)); sleep 0.3; }
type_text() { xdotool type --delay 30 "$1"; sleep 0.2; }
key() { xdotool key "$1"; sleep 0.3; }
# The screen as a PNG, with the program's popup windows (menus) on it: they
# use another visual than the root window, and a capture of the root leaves
# them out.
screen() { # FILE
  local id pos
  xwd -root -silent | /usr/bin/convert xwd:- "$1"
  while read -r id pos; do
    xwininfo -id "$id" | grep -q 'IsViewable' || continue
    xwd -id "$id" -silent | /usr/bin/convert "$1" xwd:- -geometry "$pos" -composite "$1"
  done < <(xwininfo -root -children | awk '/"tq-tunnel-gui": \("tq-tunnel-gui"/ {print $1, $NF}')
}
shot() { # name [width height]: the window's surface only
  sleep 0.4
  screen "$out/$1.png"
  /usr/bin/convert "$out/$1.png" -crop "${2:-$cw}x${3:-$ch}+$cx+$cy" +repage "$out/$1.png"
  echo "saved $out/$1.png"
}
rss() { # label
  [ -n "$prog_pid" ] && echo "$1 pid=$prog_pid $(grep VmRSS "/proc/$prog_pid/status" | tr -s ' \t' ' ')" >> "$out/memory.txt"
}
: > "$out/memory.txt"
: > "$out/program-stderr.log"

log "room form and its validation error"
start empty
rss "idle, room form:"
shot 01-room-form
click 450 273 # room-name field
type_text "tq-squad"
click 450 345 # password field
type_text "abc"
click 480 449 # "Создать комнату"
shot 02-form-validation-error
stop

log "tray item as a tray host sees it, then the room with two other players"
: > "$out/tray.txt"
/usr/bin/python3 "$tool" watcher "$out/tray.txt" &
watcher_pid=$!
for _ in $(seq 50); do grep -q 'watcher ready' "$out/tray.txt" && break; sleep 0.1; done
start room
for _ in $(seq 50); do grep -q '^item ' "$out/tray.txt" && break; sleep 0.1; done
grep '^item ' "$out/tray.txt" | tail -n 1 | grep -q 'title=Qiv Roveru — Онлайн (10.88.0.1) status=Active menu=Открыть Qiv Roveru|Микрофон: выключить|Отключиться|-|Выход' ||
  die "the tray item is not as on Windows: $(tail -n 1 "$out/tray.txt")"
echo "tray item: $(grep '^item ' "$out/tray.txt" | tail -n 1)"
rss "in a room (two players, five chat lines):"
click 330 592 # chat field
type_text "gg, zahodite"
key Return
hover 300 37 # the status line: its address is copyable
shot 03-room-three-players
hover 790 120 # the first player's name: its address and route in a tooltip
shot 27-player-names-hover
click 300 37 # copies the address
copied=$(/usr/bin/python3 "$tool" clipboard)
[ "$copied" = "10.88.0.1" ] || die "the status line copied '$copied', not the address"
echo "clicking the status line put $copied on the clipboard"
# A second start of the program wakes this one and ends by itself.
(cd "$home" && exec "$exe") >>"$out/program-stderr.log" 2>&1 </dev/null &
second=$!
for _ in $(seq 50); do grep -q 'msg="shown for another instance"' "$applog" && break; sleep 0.1; done
grep -q 'msg="shown for another instance"' "$applog" || die "a second instance did not wake the first"
for _ in $(seq 50); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$second" 2>/dev/null || { kill "$second"; die "a second instance kept running"; }
echo "a second instance woke the first and ended"
# With a tray host, closing the window hides it; the program goes on.
/usr/bin/python3 "$tool" close "Qiv Roveru"
sleep 0.5
kill -0 "$prog_pid" 2>/dev/null || die "closing the window ended the program although a tray host runs"
echo "with a tray host, closing the window hides it and the program runs on"
stop
kill "$watcher_pid" 2>/dev/null || true
wait "$watcher_pid" 2>/dev/null || true
watcher_pid=""

log "nickname dialog; without a tray host closing the window ends the program"
start room
click 545 26 # nickname pill
type_text "Lena"
shot 04-nickname-dialog
key Escape
/usr/bin/python3 "$tool" close "Qiv Roveru"
for _ in $(seq 50); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$prog_pid" 2>/dev/null || die "without a tray host, closing the window did not end the program"
grep -q 'msg=exit' "$applog" || die "the program ended without its orderly exit"
wait "$prog_pid" 2>/dev/null || true
prog_pid=""
echo "without a tray host, closing the window ended the program (orderly exit logged)"

log "banner of an unreachable server"
start unreachable
shot 05-banner-server-unreachable
stop

log "a failure without a class of its own: the banner says what to do"
start problem
shot 28-banner-next-step
stop

log "voice without a sound device: the room view says so, the microphone check says why it cannot run"
start novoice
hover 790 95 # the note under the user's own name
shot 29-voice-unavailable
click 790 95 # opens the audio settings
shot 30-mic-test-unavailable
stop

log "eight rooms"
start rooms8
hover 150 320 # a row shows its remove button
shot 06-eight-rooms
stop

log "audio panel: the meter on a test signal, the threshold handle, both device menus, the push-to-talk key"
start room TQ_GUI_SHOW=audio
shot 10-audio-panel
shot 10-audio-panel-later
cmp -s "$out/10-audio-panel.png" "$out/10-audio-panel-later.png" && die "audio panel: the meter did not move"
echo "the meter moved between two shots"
xdotool mousemove $((cx + 470)) $((cy + 336)) mousedown 1
sleep 0.2
xdotool mousemove $((cx + 518)) $((cy + 336))
sleep 0.2
xdotool mousemove $((cx + 566)) $((cy + 336))
shot 11-audio-threshold-dragged
xdotool mouseup 1
sleep 0.2
click 470 186 # the microphone dropdown
hover 300 254 # the second entry lights up
shot 12-audio-input-devices
key Escape
click 470 262 # the speakers dropdown
shot 13-audio-output-devices
key Escape
# The push-to-talk key: its field waits for the next key or side button.
click 614 398 # the key field at the right of the push-to-talk row
shot 18-audio-ptt-key-waiting
xdotool click 9 # the second side button
sleep 0.4
shot 19-audio-ptt-key-side-button
click 614 398
key Control_R
shot 20-audio-ptt-key-chosen
stop

log "tray menu"
xdotool mousemove 760 420
start room TQ_GUI_SHOW=traymenu
sleep 0.5
screen "$out/14-tray-menu.png"
/usr/bin/convert "$out/14-tray-menu.png" -crop "1100x700+$((cx - 80))+$((cy - 40))" +repage "$out/14-tray-menu.png"
echo "saved $out/14-tray-menu.png"
stop

log "settings: the server page with the answer of a check"
start room TQ_GUI_SHOW=server
shot 21-settings-server-check
stop

log "keyboard: the room-name field has the keys at start; Tab reaches the drawn buttons"
start empty
shot 22-focus-room-name
key Tab # "Код"
key Tab # the password field
key Tab # "Показать"
shot 23-focus-button
stop

log "long words broken at the column edge, a chat line's menu, the tray's notice"
: > "$out/tray.txt"
/usr/bin/python3 "$tool" watcher "$out/tray.txt" &
watcher_pid=$!
for _ in $(seq 50); do grep -q 'watcher ready' "$out/tray.txt" && break; sleep 0.1; done
start words
shot 24-long-words
xdotool mousemove $((cx + 400)) $((cy + 300)) click 3 # the link's line
sleep 0.6
hover 430 311 # onto "Копировать", which lights up
shot 25-chat-copy-menu
key Escape
# With a tray host, closing the window hides it, and the first time a
# desktop notification says so (this session has no notification service
# to show it: the log tells).
/usr/bin/python3 "$tool" close "Qiv Roveru"
for _ in $(seq 25); do grep -q 'msg="tray notice shown"' "$applog" && break; sleep 0.2; done
grep -q 'msg="tray notice shown"' "$applog" || die "closing to the tray gave no notice"
echo "the first close to the tray gave its notice"
stop
kill "$watcher_pid" 2>/dev/null || true
wait "$watcher_pid" 2>/dev/null || true
watcher_pid=""

log "invite: copied in the room view, pasted into the form's room field"
start room
click 835 592 # "Пригласить" under the players
shot 34-invite-copied
grep -q 'msg="invite copied" room=tq-squad' "$applog" || die "the invite was not copied"
click 195 80 # the sidebar's "+": the form, its room field with the keys
key ctrl+v
shot 35-invite-pasted
grep -q 'msg="invite pasted" room=tq-squad' "$applog" || die "the pasted invite filled nothing"
echo "the invite went from the room view's button through the clipboard into the form"
stop

log "settings: the general page (start at logon, the last room, the usage reports)"
start room TQ_GUI_SHOW=general
shot 36-settings-general
stop

log "a room's chat after a restart: yesterday's lines dimmed, then today's"
start history
shot 37-chat-history
stop

log "a start at logon stays in the tray; without a tray host the window shows after all"
/usr/bin/python3 "$tool" watcher "$out/tray-start.txt" &
watcher_pid=$!
for _ in $(seq 50); do grep -qs 'watcher ready' "$out/tray-start.txt" && break; sleep 0.1; done
for host in yes no; do
  if [ "$host" = no ]; then
    kill "$watcher_pid" 2>/dev/null || true
    wait "$watcher_pid" 2>/dev/null || true
    watcher_pid=""
  fi
  rm -f "$applog"
  (cd "$home" && exec env TQ_GUI_SCENE=room "$exe" --tray) >>"$out/program-stderr.log" 2>&1 </dev/null &
  prog_pid=$!
  for _ in $(seq 100); do grep -q 'msg="started in the tray"' "$applog" 2>/dev/null && break; sleep 0.1; done
  grep -q 'msg="started in the tray"' "$applog" || die "a start with --tray did not start in the tray"
  # The host's moment (5 s) and a little more.
  sleep 5.5
  if [ "$host" = yes ]; then
    ! grep -q 'without a tray host: the window shows' "$applog" || die "with a tray host, a start with --tray showed the window"
    grep '^item ' "$out/tray-start.txt" | tail -n 1 | grep -q 'status=Active' || die "a start with --tray shows no tray item"
    echo "with a tray host, a start with --tray shows only the tray item"
  else
    grep -q 'without a tray host: the window shows' "$applog" || die "without a tray host, a start with --tray kept the window hidden"
    echo "without a tray host, a start with --tray showed the window after the host's moment"
  fi
  stop
done

log "the same room at GTK's scale factor 2 (192 dpi), then with a long nickname"
start room GDK_SCALE=2
shot 07-room-scale2 $((2 * cw)) $((2 * ch))
stop
mkdir -p "$home/config/QivVivuro"
printf '%s' "Константин-Длинноимённый" >"$home/config/QivVivuro/profile.txt"
start waiting GDK_SCALE=2
shot 26-long-nickname-scale2 $((2 * cw)) $((2 * ch))
stop
rm -f "$home/config/QivVivuro/profile.txt"

log "live room through the rooms manager and our rendezvous service"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
relay_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run_dir=$home/live
mkdir -p "$run_dir"
printf '[bootstrap]\naddress = "127.0.0.1:%s"\n\n[relay]\naddress = "127.0.0.1:%s"\n' "$port" "$relay_port" \
  > "$run_dir/config.toml"
build/ci/apps/tq-rendezvous/tq-rendezvous -bootstrap "127.0.0.1:$port" -relay "127.0.0.1:$relay_port" \
  > "$out/live-rendezvous.log" 2>&1 &
rdv_pid=$!
rm -f "$home/config/QivVivuro/rooms.json"
start "" TQ_GUI_MEMORY_DEVICE=1
click 450 273
type_text "12345678"
click 480 449 # "Создать комнату"
for _ in $(seq 50); do grep -q 'msg="room session open"' "$applog" && break; sleep 0.2; done
grep -q 'msg="room session open"' "$applog" || die "live room: no room session"
sleep 1
shot 08-live-room-waiting
click 640 26 # "Отключиться"
sleep 1.5
kill "$rdv_pid"
wait "$rdv_pid" 2>/dev/null || true
rdv_pid=""
click 640 26 # "Подключиться": no server answers within the join time-out
sleep 15
shot 09-live-server-unreachable
cp "$applog" "$out/live-program.log"
stop
run_dir=$home

log "a Wayland session without the portal's global shortcuts: push-to-talk shown as unavailable"
# Still drawn through X here; only the session says Wayland, and this
# machine has no desktop portal.
start "" XDG_SESSION_TYPE=wayland
grep -q 'msg="push-to-talk key" source=none' "$applog" || die "push-to-talk: $(grep 'push-to-talk' "$applog")"
click 176 589 # "Настройки"
shot 17-audio-panel-no-push-to-talk
stop

if [ "${TQ_GUI_LIVE_ROOM:-1}" = 1 ]; then
  log "real room: the program as an ordinary user through the device helper, two Linux members"
  # shellcheck source=tests/e2e/lib.sh
  source tests/e2e/lib.sh
  TQ_RENDEZVOUS=$root/build/ci/apps/tq-rendezvous/tq-rendezvous
  rooms_tool=$root/build/ci/tests/e2e/tq-rooms-e2e
  helper=$root/build/ci/apps/tq-tunnel-gui/tq-tap-helper
  TQE_PREFIX="tqlgui-$$-"
  TQE_RUN_DIR=$out/live-room
  rm -rf "$TQE_RUN_DIR"
  mkdir -p "$TQE_RUN_DIR"
  live_ns=1
  live_room=tq-live live_pass=pass-live-1
  # The helper as its package installs it; /dev/net/tun as a standard system
  # has it, until the teardown below (or the exit's clean-up) closes it again.
  setcap cap_net_admin=ep "$helper"
  tqe_open_tun_to_users || die "cannot open /dev/net/tun to users"
  user_home=$TQE_RUN_DIR/user
  mkdir -p "$user_home/config" "$user_home/state" "$user_home/run"
  printf '[bootstrap]\naddress = "%s:%s"\n\n[relay]\naddress = "%s:%s"\n' \
    "$TQE_RV_ADDR" "$TQE_BOOTSTRAP_PORT" "$TQE_RV_ADDR" "$TQE_RELAY_PORT" > "$user_home/config.toml"
  chown -R nobody:nogroup "$user_home"
  chmod 700 "$user_home/run"
  glog=$user_home/state/QivVivuro/qiv-vivuro.log
  live_fail() {
    [ -f "$glog" ] && cp "$glog" "$TQE_RUN_DIR/program.log"
    screen "$TQE_RUN_DIR/screen-at-failure.png" || true
    die "real room: $1"
  }
  declare -A member_fd=()
  member_start() { # NAME: a rooms manager in node NAME, commands through a FIFO
    local fifo="$TQE_RUN_DIR/$1.in" fd
    mkfifo "$fifo"
    ip netns exec "$(tqe_ns "$1")" env -u DBUS_SESSION_BUS_ADDRESS "$rooms_tool" "$TQE_RUN_DIR/$1.store" \
      -bootstrap "$TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT" -relay "$TQE_RV_ADDR:$TQE_RELAY_PORT" \
      -tap-name tq0 -tap-cidr "$TQE_LAN_NET.1/24" <"$fifo" >>"$TQE_RUN_DIR/$1.log" 2>&1 &
    TQE_PID[$1]=$!
    TQE_LOG[$1]=$TQE_RUN_DIR/$1.log
    exec {fd}>"$fifo"
    member_fd[$1]=$fd
  }
  member_say() { printf '%s\n' "$2" >&"${member_fd[$1]}"; }
  chat_seen() { # NAME TEXT SECONDS
    local i
    for ((i = 0; i < $3 * 5; i++)); do
      grep -F "CHAT room=$live_room " "${TQE_LOG[$1]}" | grep -F "own=0" | grep -qF -- "$2" && return 0
      sleep 0.2
    done
    return 1
  }
  tqe_room_topology 3
  m3_underlay=$(tqe_member_underlay m3)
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
  # The program in m3 as nobody, with a session bus of its own in the
  # namespace (its abstract socket lives there).
  ip netns exec "$(tqe_ns m3)" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$user_home" DISPLAY="$DISPLAY" NO_AT_BRIDGE=1 \
    XDG_CONFIG_HOME="$user_home/config" XDG_STATE_HOME="$user_home/state" XDG_RUNTIME_DIR="$user_home/run" \
    sh -c "cd '$user_home' && exec dbus-run-session --config-file='$bus_config' -- '$root/build/ci/apps/tq-tunnel-gui/tq-tunnel-gui'" \
    >>"$TQE_RUN_DIR/program-stderr.log" 2>&1 </dev/null &
  prog_pid=$!
  for _ in $(seq 100); do grep -q 'msg="window created"' "$glog" 2>/dev/null && break; sleep 0.1; done
  grep -q 'msg="window created"' "$glog" 2>/dev/null || live_fail "no window"
  sleep 1
  # Without the scenes hook, the window's place comes from the X server.
  read -r cx cy < <(xdotool search --name '^Qiv Roveru$' getwindowgeometry 2>/dev/null |
    sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' | head -n 1)
  [ -n "$cx" ] || live_fail "cannot find the window"
  click 450 273 # room-name field
  type_text "$live_room"
  click 450 345 # password field
  type_text "$live_pass"
  click 667 449 # "Войти в комнату"
  gui_ups() { grep -c 'mesh peer encrypted tunnel UP' "$glog" 2>/dev/null || true; }
  for _ in $(seq 150); do [ "$(gui_ups)" -ge 2 ] && break; sleep 0.2; done
  [ "$(gui_ups)" -ge 2 ] || live_fail "the program's tunnels did not come up ($(gui_ups))"
  grep -q 'owner=user' "$glog" || live_fail "the game room is not on the user's own device"
  dev_owner=$(ip netns exec "$(tqe_ns m3)" sh -c 'mount -t sysfs sysfs /sys 2>/dev/null; cat /sys/class/net/tq0/owner' || true)
  echo "real room: the game room runs on tq0, owned by uid $dev_owner ($(id -u nobody) is nobody), made by the helper"
  m1_underlay=$(tqe_member_underlay m1) m2_underlay=$(tqe_member_underlay m2)
  for _ in $(seq 100); do
    grep -F 'upgraded peer to Direct UDP P2P' "$glog" | grep -qF "addr=$m1_underlay:" && break
    sleep 0.2
  done
  grep -F 'upgraded peer to Direct UDP P2P' "$glog" | grep -qF "addr=$m1_underlay:" ||
    live_fail "the program has no direct path to m1"
  ! grep -F 'upgraded peer to Direct UDP P2P' "$glog" | grep -qF "addr=$m2_underlay:" ||
    live_fail "the program went direct to m2, whose direct path is blocked"
  echo "real room: the program reaches m1 directly and m2 through the relay"
  click 330 592 # chat field
  type_text "privet iz linuxa"
  key Return
  for m in m1 m2; do chat_seen "$m" "privet iz linuxa" 10 || live_fail "$m did not get the program's chat line"; done
  echo "real room: the program's chat line arrived at m1 and m2 (through the relay for m2)"
  member_say m1 "say $live_room привет из комнаты"
  for _ in $(seq 50); do
    grep -F 'rooms: chat line received' "$glog" | grep -qF 'sender=Анна' && break
    sleep 0.2
  done
  grep -F 'rooms: chat line received' "$glog" | grep -qF 'sender=Анна' || live_fail "the program did not get m1's chat line"
  echo "real room: m1's chat line arrived at the program"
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
  hover 300 37
  sleep 1
  shot 15-real-room
  hover 790 120 # Анна (m1), reached directly (the row lies lower by the voice note, if any)
  shot 31-real-room-route-direct
  hover 790 180 # Борис (m2), through the relay
  shot 32-real-room-route-relay
  gui_addr=$(ip -n "$(tqe_ns m3)" -4 -o addr show dev tq0 | awk '{print $4}' | cut -d/ -f1 | head -n 1)
  for m in m1 m2; do
    if r=$(tqe_ping_rtt "$m" "$gui_addr" 5 0.2); then
      echo "real room: $m pings the program at $gui_addr through its game room ($r)"
    else
      live_fail "$m cannot ping the program at $gui_addr"
    fi
  done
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
  shot 33-real-room-leave
  cp "$glog" "$TQE_RUN_DIR/program.log"
  # The program itself, not only the session bus wrapper around it: it
  # leaves its room and holds the members' command pipes no longer.
  for pid in $(ip netns pids "$(tqe_ns m3)"); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do [ -z "$(ip netns pids "$(tqe_ns m3)")" ] && break; sleep 0.1; done
  stop
  for m in m1 m2; do eval "exec ${member_fd[$m]}>&-"; done
  for m in m1 m2; do tqe_wait_exit "$m" 20 || true; done
  tqe_teardown || true
  live_ns=0
fi

log "paint time and memory"
meas=$out/paint-measurements.txt
: > "$meas"
for scale in 1 2; do
  start load TQ_GUI_MEASURE="$meas" GDK_SCALE=$scale
  for _ in $(seq 100); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
  stop
done
start empty TQ_GUI_MEASURE="$meas"
for _ in $(seq 100); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.1; done
stop
cat "$meas" "$out/memory.txt"
[ "$(wc -l < "$meas")" -eq 3 ] || die "paint measurement missing"
log "screenshots in $out"
