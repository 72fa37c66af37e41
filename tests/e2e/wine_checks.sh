# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir, room and the result helpers come from run.sh
# The Windows console program under Wine as a member of a room of Linux
# members: the test build of tq-vivuro.exe in m3 with its test device
# (TQ_TEST_DEVICE=udp:127.0.0.1:PORT), whose frames tq-tap-bridge carries to
# the kernel TAP device tq0 of m3, so that m3's own ping, LAN helper and
# iperf3 speak through the Windows program. m1 and m2 are the Linux build.
# Checks: registration, tunnels, ping and a game broadcast both ways, the
# direct path upgrade, the game's options file in the Wine prefix, and a
# clean exit on Ctrl+C; measures round trip and TCP throughput of the Wine
# member next to the same figures between the two Linux members.
#
# Wine: one prefix per run inside the run directory, and one wineserver for
# it started inside m3's namespace (Wine's sockets are made by the server,
# so it must live where the program's network is), after wineboot has made
# the prefix with its output sent nowhere; stopped with wineserver -k.
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

tqe_teardown
wine_room="$room-wine"
wine_port=47001
wine_dir="$run_dir/wine"
mkdir -p "$wine_dir"
wine_prefix="$wine_dir/prefix"
# Given to the Wine processes only: a Linux member that sees WINEPREFIX keeps
# the options files inside that prefix in step too.
wine_env=(env "WINEPREFIX=$wine_prefix" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" WINEARCH=win64)

tqe_room_topology 3
tqe_rendezvous_start w-rv -stats-interval 5
tqe_wait_log w-rv "rendezvous listening" 5 || fail "wine: rendezvous service listening" "see w-rv.log"

wine_started=$(date +%s)
tqe_in m3 "${wine_env[@]}" wineserver -p >/dev/null 2>&1 </dev/null
tqe_in m3 "${wine_env[@]}" wine wineboot -i >/dev/null 2>&1 </dev/null
wine_stop() { tqe_in m3 "${wine_env[@]}" wineserver -k >/dev/null 2>&1 || true; }
# The game's options file, as the player's machine has it. Wine links the
# profile's Documents to the home folder: a folder of the prefix's own keeps
# the test's files inside the run directory.
wine_docs="$wine_prefix/drive_c/users/$(id -un)/Documents"
if [ -L "$wine_docs" ]; then rm "$wine_docs" && mkdir "$wine_docs"; fi
wine_ini="$wine_docs/Command and Conquer Generals Zero Hour Data/Options.ini"
mkdir -p "$(dirname "$wine_ini")"
printf 'Resolution = 1024 768\r\nIPAddress = 192.168.1.5\r\nGameSpyIPAddress = 192.168.1.5\r\n' >"$wine_ini"
note "wine prefix ready in $(($(date +%s) - wine_started))s"

tqe_spawn w-bridge m3 "$TQ_TAP_BRIDGE" tq0 "$(lan m3)/24" 1400 "127.0.0.1:$wine_port"
tqe_wait_log w-bridge "tap bridge ready" 5 || note "w-bridge: $(tail -n 1 "${TQE_LOG[w-bridge]}")"

tqe_vivuro_start w-m1 m1 "$TQE_RV_ADDR" "$wine_room" "$(lan m1)/24"
sleep 0.5 # m1 creates the room; the others join it
tqe_vivuro_start w-m2 m2 "$TQE_RV_ADDR" "$wine_room" "$(lan m2)/24"
tqe_spawn w-m3 m3 "${wine_env[@]}" "TQ_TEST_DEVICE=udp:127.0.0.1:$wine_port" wine "$TQ_VIVURO_EXE" \
  -bootstrap "$TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT" -relay "$TQE_RV_ADDR:$TQE_RELAY_PORT" \
  -room "$wine_room" -tap-name tq0 -tap-cidr "$(lan m3)/24"

if tqe_wait_log w-m3 "room session open" 30; then
  pass "wine: tq-vivuro.exe registers in a room of Linux members" "$(grep -cF "tap: test device" "${TQE_LOG[w-m3]}") test device, room session open"
else
  fail "wine: tq-vivuro.exe registers in a room of Linux members" "running: $(tqe_alive w-m3 && echo yes || echo no); last line: $(tail -n 1 "${TQE_LOG[w-m3]}")"
fi

wine_mesh=0
if tqe_wait_log w-m3 "mesh peer encrypted tunnel UP" 20 2 && detail=$(all_pairs_ping 15 m1 m2 m3); then
  wine_mesh=1
  pass "wine: tunnels up, every member pings every other" "$detail"
else
  fail "wine: tunnels up, every member pings every other" "${detail:-the Wine member logged $(tqe_log_count w-m3 "mesh peer encrypted tunnel UP") tunnels}"
fi

wine_ini_check() {
  local want="IPAddress = $(lan m3)"
  if tqe_wait_file "$wine_ini" 1 && grep -qF "$want" "$wine_ini" && grep -qF "GameSpyIPAddress = $(lan m3)" "$wine_ini"; then
    pass "wine: the game's options file points at the tunnel address" "$want (CRLF kept: $(grep -c $'\r$' "$wine_ini") lines)"
  else
    fail "wine: the game's options file points at the tunnel address" "$(tr '\r\n' '  ' <"$wine_ini")"
  fi
}
wine_ini_check

wine_broadcast_check() {
  local d="$run_dir/wine-traffic" m ok=1 got=()
  mkdir -p "$d"
  for m in m1 m2 m3; do
    tqe_tool_bg "w-listen-$m" "$m" listen --port 8086 --seconds 6 --out "$d/listen-$m.txt" --ready "$d/listen-$m.ready"
  done
  for m in m1 m2 m3; do tqe_wait_file "$d/listen-$m.ready" 5; done
  tqe_tool m3 send --bind "$(lan m3)" --to "$TQE_LAN_NET.255" --port 8086 --text tqe-wine-announce --count 3 --interval 0.2
  tqe_tool m1 send --bind "$(lan m1)" --to 255.255.255.255 --port 8086 --text tqe-linux-announce --count 3 --interval 0.2
  sleep 1
  for m in m1 m2; do
    grep -q "from=$(lan m3):.* text=tqe-wine-announce" "$d/listen-$m.txt" 2>/dev/null && got+=("$m") || ok=0
  done
  grep -q "from=$(lan m1):.* text=tqe-linux-announce" "$d/listen-m3.txt" 2>/dev/null && got+=("m3") || ok=0
  if [ "$ok" -eq 1 ]; then
    pass "wine: a game broadcast on UDP 8086 crosses both ways" "the Wine member's announce reached m1 and m2; m1's reached the Wine member"
  else
    fail "wine: a game broadcast on UDP 8086 crosses both ways" "arrived at: ${got[*]:-none}"
  fi
}

wine_direct_check() {
  if tqe_wait_log w-m3 "upgraded peer to Direct UDP P2P" 15 2; then
    pass "wine: the Wine member upgrades to direct UDP" "to both Linux members"
  else
    fail "wine: the Wine member upgrades to direct UDP" "$(tqe_log_count w-m3 "upgraded peer to Direct UDP P2P") upgrades logged"
  fi
}

# wine_measure FROM TO: "rtt avg ms, TCP Mbit/s" from FROM to TO's tunnel address.
wine_measure() {
  local from=$1 to=$2 r rtt tcp="-" json
  r=$(tqe_ping_rtt "$from" "$(lan "$to")" 50 0.02) && rtt=$(printf '%s' "$r" | awk '{split($2, f, "/"); print f[2]}')
  if command -v iperf3 >/dev/null 2>&1; then
    json="$run_dir/wine-iperf-$from-$to.json"
    tqe_in "$to" iperf3 -s -1 -B "$(lan "$to")" >/dev/null 2>&1 &
    local srv=$!
    sleep 0.5
    if tqe_in "$from" timeout 15 iperf3 -c "$(lan "$to")" -t 5 -J >"$json" 2>/dev/null; then
      tcp=$("$TQE_PYTHON" -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' "$json" 2>/dev/null || echo "-")
    fi
    kill "$srv" 2>/dev/null; wait "$srv" 2>/dev/null
  fi
  printf 'rtt %s ms, TCP %s Mbit/s' "${rtt:--}" "$tcp"
}

if [ "$wine_mesh" -eq 1 ]; then
  wine_broadcast_check
  wine_direct_check
  linux_fig=$(wine_measure m1 m2)
  wine_fig=$(wine_measure m3 m1)
  note "measured on the direct path: Linux m1 -> Linux m2: $linux_fig; Wine m3 -> Linux m1: $wine_fig"
  pass "wine: measured" "Linux<->Linux $linux_fig; Wine<->Linux $wine_fig"
else
  for what in "a game broadcast on UDP 8086 crosses both ways" "the Wine member upgrades to direct UDP"; do
    fail "wine: $what" "not attempted: the mesh never came up"
  done
fi

wine_exit_check() {
  local left
  left=$(tqe_log_count w-rv "member left")
  # Wine turns SIGINT into the console's Ctrl+C event.
  local signalled
  signalled=$(tqe_ms)
  tqe_signal w-m3 INT
  if tqe_wait_exit w-m3 15 && [ "$TQE_STATUS" = 0 ] && tqe_wait_log w-rv "member left" 5 $((left + 1)); then
    pass "wine: Ctrl+C leaves the room and ends with status 0" "the service logged the leave"
    note "the Wine member ended $(($(tqe_ms) - signalled)) ms after Ctrl+C (at most; the wait polls)"
  else
    # The member logs each step of its stop: the last one says where it hangs.
    note "the Wine member's last line: $(tail -n 1 "${TQE_LOG[w-m3]}")"
    fail "wine: Ctrl+C leaves the room and ends with status 0" "status $TQE_STATUS; leaves logged: $(($(tqe_log_count w-rv "member left") - left))"
  fi
  if grep -qF "IPAddress = 192.168.1.5" "$wine_ini" && grep -qF "GameSpyIPAddress = 192.168.1.5" "$wine_ini"; then
    pass "wine: the options file gets the player's address back on exit" "IPAddress = 192.168.1.5"
  else
    fail "wine: the options file gets the player's address back on exit" "$(tr '\r\n' '  ' <"$wine_ini")"
  fi
}
wine_exit_check

tqe_stop w-bridge TERM 5
wine_stop
tqe_teardown
