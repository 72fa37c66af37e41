# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir, the result helpers and the programs come from run.sh
# The two desktop programs in one room: the Linux program (GTK) in m1 as an
# ordinary user (nobody), its game room on the user's own TAP device that
# the device helper makes, and the Windows program under Wine in m2, its game
# room on the Windows build's test device bridged to the kernel TAP device tq0
# of m2. Both windows share one virtual X display and are driven with
# synthetic input: the Linux program creates the room by name and password,
# the Windows program joins it, each sends a chat line and the other's log
# shows it arrived (sender and length), and m1 and m2 ping each other through
# the two programs' game rooms.
#
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

tqe_teardown
desk_dir="$run_dir/desktop"
mkdir -p "$desk_dir"
# The Linux program's user reaches its home below the run folder.
chmod o+x "$run_dir" "$desk_dir"
desk_room="desk-$$" desk_pass="desk-pass-1"
desk_fail() { fail "desktop: $1" "$2"; }

# A display of our own, wide enough for both windows side by side.
desk_n=130
while [ -e "/tmp/.X11-unix/X$desk_n" ] || [ -e "/tmp/.X$desk_n-lock" ]; do desk_n=$((desk_n + 1)); done
desk_display=:$desk_n
Xvfb "$desk_display" -screen 0 2600x1000x24 -nolisten tcp >/dev/null 2>&1 &
desk_xvfb=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$desk_n" ] && break; sleep 0.1; done
desk_stop() {
  tqe_in m2 env "WINEPREFIX=$desk_dir/prefix" wineserver -k >/dev/null 2>&1 || true
  rm -f "$(dirname "$TQ_GUI_WINDOWS_EXE")/config.toml"
  kill "$desk_xvfb" 2>/dev/null || true
  wait "$desk_xvfb" 2>/dev/null || true
}
# Without a window manager the keyboard stays with whoever took it last
# (Wine's desktop takes it): each click gives it to the window clicked.
click() { # WINDOW X Y
  DISPLAY=$desk_display xdotool windowfocus "$1" mousemove $(($2)) $(($3)) click 1
  sleep 0.3
}
type_text() { DISPLAY=$desk_display xdotool type --delay 30 "$1"; sleep 0.2; }
key() { DISPLAY=$desk_display xdotool key "$1"; sleep 0.3; }

tqe_room_topology 2
tqe_rendezvous_start d-rv
tqe_wait_log d-rv "rendezvous listening" 5 || desk_fail "rendezvous service listening" "see d-rv.log"
desk_config=$(printf '[bootstrap]\naddress = "%s:%s"\n\n[relay]\naddress = "%s:%s"\n' \
  "$TQE_RV_ADDR" "$TQE_BOOTSTRAP_PORT" "$TQE_RV_ADDR" "$TQE_RELAY_PORT")

# --- the Linux program in m1, as nobody -----------------------------------------
# The helper as its package installs it; /dev/net/tun as a standard system has
# it, until the teardown below (or run.sh's exit) closes it again.
setcap cap_net_admin=ep "$TQ_TAP_HELPER"
tqe_open_tun_to_users || desk_fail "/dev/net/tun opened to users" "chmod failed"
lin_home=$desk_dir/linux-user
mkdir -p "$lin_home/config/QivVivuro" "$lin_home/state" "$lin_home/run"
printf '%s\n' "$desk_config" >"$lin_home/config.toml"
printf 'Лина' >"$lin_home/config/QivVivuro/profile.txt"
cp "$root/tests/support/session-bus.conf" "$lin_home/bus.conf"
chown -R nobody:nogroup "$lin_home"
chmod 700 "$lin_home/run"
lin_log=$lin_home/state/QivVivuro/qiv-vivuro.log
tqe_spawn d-linux m1 setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$lin_home" DISPLAY="$desk_display" NO_AT_BRIDGE=1 \
  XDG_CONFIG_HOME="$lin_home/config" XDG_STATE_HOME="$lin_home/state" XDG_RUNTIME_DIR="$lin_home/run" \
  sh -c "cd '$lin_home' && exec dbus-run-session --config-file='$lin_home/bus.conf' -- '$TQ_GUI_LINUX'"
tqe_wait_file "$lin_log" 10 >/dev/null 2>&1 || true
for _ in $(seq 100); do grep -q 'msg="window created"' "$lin_log" 2>/dev/null && break; sleep 0.1; done
lin_win=""
for _ in $(seq 50); do
  lin_win=$(DISPLAY=$desk_display xdotool search --onlyvisible --name '^Qiv Roveru$' 2>/dev/null | head -n 1)
  [ -z "$lin_win" ] || break
  sleep 0.1
done
if [ -n "$lin_win" ]; then
  # Without a window manager the window stays where it is put: right of the
  # Windows program's desktop.
  DISPLAY=$desk_display xdotool windowmove "$lin_win" 1500 40
  sleep 0.5
  read -r lx ly < <(DISPLAY=$desk_display xdotool getwindowgeometry "$lin_win" |
    sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
  pass "desktop: the Linux program shows its window as nobody" "at $lx,$ly"
else
  desk_fail "the Linux program shows its window as nobody" "$(tail -n 2 "${TQE_LOG[d-linux]}")"
  lx=1500 ly=40
fi

# --- the Windows program in m2, under Wine ----------------------------------------
win_prefix=$desk_dir/prefix
win_env=(env "WINEPREFIX=$win_prefix" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"
  WINEARCH=win64 DISPLAY="$desk_display")
tqe_in m2 "${win_env[@]}" wineserver -p >/dev/null 2>&1 </dev/null
tqe_in m2 "${win_env[@]}" wine wineboot -i >/dev/null 2>&1 </dev/null
win_appdata="$win_prefix/drive_c/users/$(id -un)/AppData/Roaming/QivVivuro"
mkdir -p "$win_appdata"
printf 'Вин' >"$win_appdata/profile.txt"
win_log=$win_appdata/qiv-vivuro.log
# Under Wine the program's working folder is not the one it is started
# from: its config.toml goes beside it, and away again at the end.
win_config=$(dirname "$TQ_GUI_WINDOWS_EXE")/config.toml
printf '%s\n' "$desk_config" >"$win_config"
desk_port=47031
tqe_spawn d-bridge m2 "$TQ_TAP_BRIDGE" tq0 "$(lan m2)/24" 1400 "127.0.0.1:$desk_port"
tqe_wait_log d-bridge "tap bridge ready" 5 || note "d-bridge: $(tail -n 1 "${TQE_LOG[d-bridge]}")"
tqe_spawn d-windows m2 "${win_env[@]}" "TQ_TEST_DEVICE=udp:127.0.0.1:$desk_port" \
  wine explorer /desktop=desk,1280x800 "$TQ_GUI_WINDOWS_EXE"
for _ in $(seq 150); do grep -q 'msg="scene shown"' "$win_log" 2>/dev/null && break; sleep 0.2; done
# The program logs where its client area lies on Wine's desktop; that
# desktop is a window of the X display, put at its top-left corner.
wine_desk=""
for _ in $(seq 50); do
  wine_desk=$(DISPLAY=$desk_display xdotool search --onlyvisible --name 'Wine desktop' 2>/dev/null | head -n 1)
  [ -z "$wine_desk" ] || break
  sleep 0.1
done
[ -z "$wine_desk" ] || DISPLAY=$desk_display xdotool windowmove "$wine_desk" 0 0
sleep 0.5
if line=$(grep 'msg="scene shown"' "$win_log" 2>/dev/null) && [ -n "$wine_desk" ]; then
  wx=$(sed -E 's/.*client_x=(-?[0-9]+).*/\1/' <<<"$line")
  wy=$(sed -E 's/.*client_y=(-?[0-9]+).*/\1/' <<<"$line")
  pass "desktop: the Windows program shows its window under Wine" "at $wx,$wy"
else
  desk_fail "the Windows program shows its window under Wine" "no window in its log"
  wx=0 wy=0
fi
sleep 1

# --- one room, chat both ways ---------------------------------------------------------
click "$lin_win" "lx + 450" "ly + 273" # room-name field
type_text "$desk_room"
click "$lin_win" "lx + 450" "ly + 345" # password field
type_text "$desk_pass"
click "$lin_win" "lx + 480" "ly + 449" # "Создать комнату"
for _ in $(seq 100); do grep -q 'msg="room session open"' "$lin_log" 2>/dev/null && break; sleep 0.2; done
click "$wine_desk" "wx + 450" "wy + 273"
type_text "$desk_room"
click "$wine_desk" "wx + 450" "wy + 345"
type_text "$desk_pass"
click "$wine_desk" "wx + 667" "wy + 449" # "Войти в комнату"
ups() {
  local n
  n=$(grep -c 'mesh peer encrypted tunnel UP' "$1" 2>/dev/null)
  echo "${n:-0}"
}
for _ in $(seq 150); do [ "$(ups "$lin_log")" -ge 1 ] && [ "$(ups "$win_log")" -ge 1 ] && break; sleep 0.2; done
if [ "$(ups "$lin_log")" -ge 1 ] && [ "$(ups "$win_log")" -ge 1 ]; then
  pass "desktop: the Linux and the Windows program meet in one room" \
    "$(grep -c 'owner=user' "$lin_log") user-owned device on Linux, $(grep -c 'tap: test device' "$win_log") test device under Wine"
else
  DISPLAY=$desk_display xwd -root -silent >"$desk_dir/screen.xwd" 2>/dev/null || true
  desk_fail "the Linux and the Windows program meet in one room" \
    "tunnels up: Linux $(ups "$lin_log"), Windows $(ups "$win_log"); the screen is in $desk_dir/screen.xwd"
fi
sleep 1
lin_line="privet iz linuxa" win_line="privet iz windows"
click "$lin_win" "lx + 330" "ly + 592" # chat field
type_text "$lin_line"
key Return
click "$wine_desk" "wx + 330" "wy + 592"
type_text "$win_line"
key Return
chat_arrived() { # LOG SENDER BYTES
  local i
  for ((i = 0; i < 50; i++)); do
    grep -F 'rooms: chat line received' "$1" 2>/dev/null | grep -F "sender=$2" | grep -qF "bytes=$3" && return 0
    sleep 0.2
  done
  return 1
}
if chat_arrived "$win_log" "Лина" "${#lin_line}"; then
  pass "desktop: chat from the Linux program reaches the Windows program" "sender Лина, ${#lin_line} bytes"
else
  desk_fail "chat from the Linux program reaches the Windows program" "not in the Windows program's log"
fi
if chat_arrived "$lin_log" "Вин" "${#win_line}"; then
  pass "desktop: chat from the Windows program reaches the Linux program" "sender Вин, ${#win_line} bytes"
else
  desk_fail "chat from the Windows program reaches the Linux program" "not in the Linux program's log"
fi
lin_addr=$(ip -n "$(tqe_ns m1)" -4 -o addr show dev tq0 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | head -n 1)
win_addr=$(ip -n "$(tqe_ns m2)" -4 -o addr show dev tq0 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | head -n 1)
if [ -n "$lin_addr" ] && [ -n "$win_addr" ] && r=$(tqe_ping_rtt m1 "$win_addr" 5 0.2) && r2=$(tqe_ping_rtt m2 "$lin_addr" 5 0.2); then
  pass "desktop: the game rooms carry the LAN both ways" "m1 $lin_addr → $win_addr ($r); m2 → m1 ($r2)"
else
  desk_fail "the game rooms carry the LAN both ways" "addresses '$lin_addr' '$win_addr'"
fi
cp "$lin_log" "$desk_dir/linux-program.log" 2>/dev/null || true
cp "$win_log" "$desk_dir/windows-program.log" 2>/dev/null || true
# The program itself ends on SIGTERM (its session bus wrapper would leave it
# running).
for pid in $(ip netns pids "$(tqe_ns m1)"); do kill -TERM "$pid" 2>/dev/null || true; done
tqe_wait_exit d-linux 10 || true
grep -q 'msg="quit requested"' "$lin_log" || note "desktop: the Linux program did not log its quick exit"
desk_stop
tqe_teardown
