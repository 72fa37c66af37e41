# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir, room and the result helpers come from run.sh
# The room on one segment: three members with the rendezvous service beside
# them, direct member-to-member UDP blocked unless a check lifts the block,
# so the tunnels run through the relay; members that cannot reach the
# service; restarts of members and of the service; leaving and shutdown.
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

members=(m1 m2 m3)

# --- Topology and programs -------------------------------------------------------------

tqe_room_topology 4
for m in m1 m2 m3; do
  # IPv6 stays on (as on a player's machine) so that the filter has IPv6 to reject.
  tqe_in "$m" sysctl -qw net.ipv6.conf.default.disable_ipv6=0
done
tqe_relay_only m1 m2 m3
# A host where the service should run but whose firewall drops everything:
# m4's requests go unanswered. m5 has no network at all, so it cannot even
# open its socket; m6's own firewall refuses its datagrams to the service, so
# every send fails at once.
void_addr=$TQE_UNDERLAY_NET.250
tqe_node_add void
tqe_attach void lan "$void_addr/24"
tqe_nft void "table inet tqe_void {
  chain in { type filter hook input priority 0; policy drop; }
}"
tqe_node_add m5
tqe_node_add m6
tqe_attach m6 lan "$TQE_UNDERLAY_NET.16/24"
tqe_nft m6 "table inet tqe_fw {
  chain out { type filter hook output priority 0; ip daddr $TQE_RV_ADDR drop; }
}"

if tqe_in m1 ping -n -q -c 1 -W 2 "$TQE_RV_ADDR" >/dev/null 2>&1; then
  pass "underlay: members reach the rendezvous namespace" "$TQE_UNDERLAY_NET.11 -> $TQE_RV_ADDR"
else
  fail "underlay: members reach the rendezvous namespace" "the topology itself is broken"
fi

tqe_rendezvous_start rv -stats-interval 5
if tqe_wait_log rv "rendezvous listening" 5; then
  pass "rendezvous service listening" "$TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT and :$TQE_RELAY_PORT"
else
  fail "rendezvous service listening" "no \"rendezvous listening\" in rv.log (status: $(tqe_alive rv && echo running || echo ended))"
fi

# m3 runs with a fixed static key so that it can come back with the same one.
m3_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
tqe_member_start m1 "$room"
sleep 0.5 # m1 creates the room; the others join it
tqe_member_start m2 "$room"
tqe_member_start m3 "$room" -static-key "$m3_key"
# Their own room, so that a failure to block them cannot disturb m1..m3.
tqe_spawn m4 m4 "$TQ_VIVURO" -bootstrap "$void_addr:$TQE_BOOTSTRAP_PORT" \
  -relay "$void_addr:$TQE_RELAY_PORT" -room "$room-x" -tap-name tq0 -tap-cidr "$(lan m4)/24"

open_ok=0
for m in "${members[@]}"; do
  if tqe_wait_log "$m" "room session open" 15; then
    open_ok=$((open_ok + 1))
  else
    note "$m: no \"room session open\" ($(tqe_alive "$m" && echo running || echo "ended"); last line: $(tail -n 1 "${TQE_LOG[$m]}"))"
  fi
done
joined=$(($(tqe_log_count rv "room created") + $(tqe_log_count rv "member joined")))
if [ "$open_ok" -eq 3 ] && [ "$joined" -ge 3 ]; then
  pass "members register in the room" "3 room sessions open; the service logged $joined registrations"
else
  fail "members register in the room" "$open_ok/3 room sessions open; service registrations: $joined"
fi

taps_ok=0
for m in "${members[@]}"; do
  tqe_in "$m" ip -4 addr show dev tq0 2>/dev/null | grep -q "inet $(lan "$m")/24" && taps_ok=$((taps_ok + 1))
done
if [ "$taps_ok" -eq 3 ]; then
  pass "each member has its TAP device" "tq0 at 10.88.0.1-3/24"
else
  fail "each member has its TAP device" "$taps_ok/3 members have tq0 with their address"
fi

# --- The mesh ---------------------------------------------------------------------

mesh_ok=0
up=0
for m in "${members[@]}"; do
  tqe_wait_log "$m" "mesh peer encrypted tunnel UP" 20 2 && up=$((up + 1))
done
if detail=$(all_pairs_ping 15 "${members[@]}"); then
  mesh_ok=1
  pass "every member reaches every other through the tunnel" "$detail; $up/3 members logged 2 tunnels up"
else
  fail "every member reaches every other through the tunnel" "$detail; $up/3 members logged 2 tunnels up"
fi

# --- No route to the service ----------------------------------------------------------------

# Sends that fail at once must still be retried at a pace: a spinning loop
# burns a core and fills the disk with its log. Run on their own for a few
# seconds and stopped, so that a spinning member cannot starve the other checks.
no_route_check() {
  local m lived records rate why what paced_started
  tqe_member_start m5 "$room-x"
  tqe_member_start m6 "$room-x"
  paced_started=$(date +%s)
  sleep 5
  for m in m5 m6; do
    what="a member without a network retries at a sane pace"
    [ "$m" = m6 ] && what="a member whose firewall refuses its sends retries at a sane pace"
    lived=$(($(date +%s) - paced_started))
    records=$(($(tqe_log_count "$m" "bootstrap registration retry") + $(tqe_log_count "$m" "room session connect failed")))
    rate=$(awk -v r="$records" -v s="$lived" 'BEGIN { printf "%.1f", r / (s > 0 ? s : 1) }')
    why=$(grep -F -e "bootstrap registration retry" -e "room session connect failed" "${TQE_LOG[$m]}" | tail -n 1 | cut -d' ' -f3-)
    if tqe_alive "$m" && [ "$records" -ge 1 ] && awk -v r="$rate" 'BEGIN { exit !(r <= 1) }'; then
      pass "$what" "$m: $records retry records in ${lived}s; last: $why"
    else
      fail "$what" "$m running: $(tqe_alive "$m" && echo yes || echo no); $records retry records in ${lived}s ($rate a second, log $(du -h "${TQE_LOG[$m]}" | cut -f1)); last: ${why:0:160}"
    fi
    tqe_stop "$m" TERM 5
    [ "$TQE_STATUS" = 0 ] || note "$m ended with status $TQE_STATUS on SIGTERM"
    shorten_log "$m"
  done
}
no_route_check

needs_mesh() {
  [ "$mesh_ok" -eq 1 ] && return 0
  fail "$1" "not attempted: the mesh never came up"
  return 1
}

# --- Game traffic and the filter ----------------------------------------------------------

traffic_checks() {
  local d="$run_dir/traffic" m
  mkdir -p "$d"
  for m in "${members[@]}"; do
    tqe_tool_bg "listen-$m" "$m" listen --port 8086 --seconds 9 --out "$d/listen-$m.txt" --ready "$d/listen-$m.ready"
    tqe_tool_bg "sniff-$m" "$m" sniff --ifname tq0 --seconds 9 --out "$d/sniff-$m.txt" --ready "$d/sniff-$m.ready"
  done
  tqe_tool_bg accept-m2 m2 accept --port 445 --port 7777 --seconds 9 --out "$d/accept-m2.txt" --ready "$d/accept-m2.ready"
  for m in "${members[@]}"; do
    if ! tqe_wait_file "$d/listen-$m.ready" 5 || ! tqe_wait_file "$d/sniff-$m.ready" 5; then
      note "helper in $m did not start"
    fi
  done
  tqe_wait_file "$d/accept-m2.ready" 5 || note "TCP listener in m2 did not start"

  # A game on m1 announces itself to the subnet and to everyone; the game on
  # m2 answers m1 alone.
  tqe_tool m1 send --bind "$(lan m1)" --to "$TQE_LAN_NET.255" --port 8086 --text tqe-announce-subnet --count 3 --interval 0.2
  tqe_tool m1 send --bind "$(lan m1)" --to 255.255.255.255 --port 8086 --text tqe-announce-all --count 3 --interval 0.2
  tqe_tool m2 send --bind "$(lan m2)" --to "$(lan m1)" --port 8086 --text tqe-answer --count 3 --interval 0.2
  # What the filter must keep off the virtual LAN: NetBIOS name and datagram
  # services, SMB, IPv6 (here to a game port, which would pass over IPv4).
  tqe_tool m1 send --bind "$(lan m1)" --sport 137 --to "$TQE_LAN_NET.255" --port 137 --text tqe-netbios-ns --count 2
  tqe_tool m1 send --bind "$(lan m1)" --sport 138 --to "$TQE_LAN_NET.255" --port 138 --text tqe-netbios-dgm --count 2
  tqe_tool m1 send --bind "$(lan m1)" --to "$(lan m2)" --port 137 --text tqe-netbios-unicast --count 2
  local smb=1 tcp_ok=0
  tqe_tool m1 tcp --to "$(lan m2)" --port 445 --seconds 2 && smb=0
  tqe_tool m1 tcp --to "$(lan m2)" --port 7777 --seconds 3 && tcp_ok=1
  tqe_tool m1 send6 --ifname tq0 --to ff02::1 --port 8086 --text tqe-ipv6 --count 3 --interval 0.2
  for m in "${members[@]}"; do tqe_wait_exit "listen-$m" 12; tqe_wait_exit "sniff-$m" 12; done
  tqe_wait_exit accept-m2 12

  local got=() missing=()
  for m in m2 m3; do
    for t in tqe-announce-subnet tqe-announce-all; do
      if grep -q "from=$(lan m1):.* text=$t\$" "$d/listen-$m.txt"; then got+=("$m:$t"); else missing+=("$m:$t"); fi
    done
  done
  if [ ${#missing[@]} -eq 0 ]; then
    pass "game broadcast on port 8086 reaches all other members" "10.88.0.255 and 255.255.255.255 from m1 arrived at m2 and m3"
  else
    fail "game broadcast on port 8086 reaches all other members" "missing: ${missing[*]}"
  fi

  local at_m1 at_m3_socket at_m3_wire
  at_m1=$(grep -c "from=$(lan m2):.* text=tqe-answer\$" "$d/listen-m1.txt")
  at_m3_socket=$(grep -c "text=tqe-answer\$" "$d/listen-m3.txt")
  at_m3_wire=$(grep -c "text=tqe-answer\$" "$d/sniff-m3.txt")
  if [ "$at_m1" -ge 1 ] && [ "$at_m3_socket" -eq 0 ] && [ "$at_m3_wire" -eq 0 ]; then
    pass "unicast answer goes only to the member owning the address" "m2 -> 10.88.0.1: $at_m1 at m1, none on m3's tq0"
  else
    fail "unicast answer goes only to the member owning the address" "at m1: $at_m1; at m3: socket $at_m3_socket, tq0 frames $at_m3_wire"
  fi

  # The sniffers saw the announcements, so an empty result below means
  # that the frames did not cross, not that nobody was looking.
  local sniff_works=1
  for m in m2 m3; do grep -q "dir=in .*text=tqe-announce-subnet" "$d/sniff-$m.txt" || sniff_works=0; done
  local sent_nb crossed_nb
  sent_nb=$(grep -c 'dir=out .*proto=udp .*:13[78] text=tqe-netbios' "$d/sniff-m1.txt")
  crossed_nb=$(cat "$d/sniff-m2.txt" "$d/sniff-m3.txt" | grep -c 'dir=in .*proto=udp .*:13[78] ')
  if [ "$sniff_works" -eq 1 ] && [ "$sent_nb" -ge 1 ] && [ "$crossed_nb" -eq 0 ]; then
    pass "filter keeps NetBIOS (137/138) off the virtual LAN" "$sent_nb frames entered m1's tq0, none arrived at m2 or m3"
  else
    fail "filter keeps NetBIOS (137/138) off the virtual LAN" "entered m1's tq0: $sent_nb; arrived elsewhere: $crossed_nb; sniffers working: $sniff_works"
  fi

  local sent_smb crossed_smb accepted_smb accepted_ok
  sent_smb=$(grep -c 'dir=out .*proto=tcp .*:445 syn' "$d/sniff-m1.txt")
  crossed_smb=$(grep -c 'dir=in .*proto=tcp .*:445' "$d/sniff-m2.txt")
  accepted_smb=$(grep -c 'port=445$' "$d/accept-m2.txt")
  accepted_ok=$(grep -c 'port=7777$' "$d/accept-m2.txt")
  if [ "$sent_smb" -ge 1 ] && [ "$crossed_smb" -eq 0 ] && [ "$accepted_smb" -eq 0 ] && [ "$smb" -eq 1 ] \
    && [ "$tcp_ok" -eq 1 ] && [ "$accepted_ok" -ge 1 ]; then
    pass "filter keeps SMB (TCP 445) off; other TCP between members crosses" "$sent_smb SYNs to 445 stayed on m1; TCP 7777 connected"
  else
    fail "filter keeps SMB (TCP 445) off; other TCP between members crosses" "SYNs sent $sent_smb, at m2 $crossed_smb, accepted 445: $accepted_smb; TCP 7777 connect $tcp_ok, accepted $accepted_ok"
  fi

  local sent6 crossed6
  sent6=$(grep -c 'dir=out eth=ipv6 .*text=tqe-ipv6' "$d/sniff-m1.txt")
  crossed6=$(cat "$d/sniff-m2.txt" "$d/sniff-m3.txt" | grep -c 'dir=in eth=ipv6')
  if [ "$sniff_works" -eq 1 ] && [ "$sent6" -ge 1 ] && [ "$crossed6" -eq 0 ]; then
    pass "filter keeps IPv6 off the virtual LAN" "$sent6 IPv6 datagrams to port 8086 entered m1's tq0; no IPv6 frame arrived at m2 or m3"
  else
    fail "filter keeps IPv6 off the virtual LAN" "entered m1's tq0: $sent6; IPv6 frames arriving at m2/m3: $crossed6"
  fi
}
if needs_mesh "game traffic and filter checks"; then traffic_checks; fi

# --- Direct path between two members that can reach each other ---------------------------

direct_checks() {
  local up1 up2 back1
  up1=$(tqe_log_count m1 "upgraded peer to Direct UDP P2P")
  up2=$(tqe_log_count m2 "upgraded peer to Direct UDP P2P")
  tqe_direct_allowed m1 m2
  if tqe_wait_log m1 "upgraded peer to Direct UDP P2P" 8 $((up1 + 1)) &&
    tqe_wait_log m2 "upgraded peer to Direct UDP P2P" 4 $((up2 + 1)) &&
    r=$(tqe_ping_rtt m1 "$(lan m2)" 5 0.2); then
    pass "members that reach each other upgrade to direct UDP" "m1 and m2 logged the upgrade; ping $r ms"
  else
    fail "members that reach each other upgrade to direct UDP" "upgrade logged: m1 $(($(tqe_log_count m1 "upgraded peer to Direct UDP P2P") - up1)), m2 $(($(tqe_log_count m2 "upgraded peer to Direct UDP P2P") - up2))"
  fi
  back1=$(($(tqe_log_count m1 "direct P2P idle; using relay") + $(tqe_log_count m1 "direct P2P timed out; falling back to relay")))
  tqe_relay_only m1 m2
  local fell=0 deadline=$(($(date +%s) + 10))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if [ $(($(tqe_log_count m1 "direct P2P idle; using relay") + $(tqe_log_count m1 "direct P2P timed out; falling back to relay"))) -gt "$back1" ]; then
      fell=1; break
    fi
    # Traffic keeps the send path deciding, as a running game would.
    tqe_in m1 ping -n -q -c 1 -W 0.2 "$(lan m2)" >/dev/null 2>&1
    sleep 0.1
  done
  if [ "$fell" -eq 1 ] && tqe_ping_until m1 "$(lan m2)" 10; then
    pass "a direct path that goes quiet falls back to the relay" "m1 logged the fall-back; ping works again"
  else
    fail "a direct path that goes quiet falls back to the relay" "fall-back logged: $fell"
  fi
}
if needs_mesh "direct path checks"; then direct_checks; fi

# --- A member killed and restarted ----------------------------------------------------------

restart_checks() {
  # A restarted member has a new TAP device and so a new Ethernet address;
  # the others learn it when it speaks (its ARP requests), as on any LAN
  # where a machine comes back with another adapter, so it pings first.
  local old new t0 elapsed ok m
  old=$(tqe_member_label m2)
  t0=$(date +%s)
  tqe_stop m2 KILL 5
  tqe_member_start m2 "$room"
  tqe_wait_log m2 "room session open" 15 2
  new=$(tqe_member_label m2)
  ok=1
  if [ -z "$new" ] || [ "$new" = "$old" ]; then
    ok=0; note "m2 came back with key '$new' (before: '$old')"
  fi
  for m in m1 m3; do
    tqe_wait_log "$m" "mesh peer encrypted tunnel UP peer=$new" 20 || { ok=0; note "$m: no tunnel UP for peer $new"; }
  done
  local pings
  pings=$(all_pairs_ping 15 m2 m1 m3) || ok=0
  elapsed=$(($(date +%s) - t0))
  if [ "$ok" -eq 1 ]; then
    pass "member killed (SIGKILL) and restarted with a new key gets its tunnels back" "key $old -> $new; m1 and m3 logged tunnel UP; $pings; ${elapsed}s"
  else
    fail "member killed (SIGKILL) and restarted with a new key gets its tunnels back" "$pings"
  fi

  # Each of the others either sees m3's new registration in a roster first
  # ("mesh peer reconnected; re-handshaking") or m3's handshake first (a new
  # "mesh peer encrypted tunnel UP" for the same key).
  local label3 re=() tun=() seen=() i
  label3=$(tqe_member_label m3)
  for m in m1 m2; do
    re+=("$(tqe_log_count "$m" "mesh peer reconnected; re-handshaking peer=$label3")")
    tun+=("$(tqe_log_count "$m" "mesh peer encrypted tunnel UP peer=$label3")")
  done
  t0=$(date +%s)
  tqe_stop m3 KILL 5
  tqe_member_start m3 "$room" -static-key "$m3_key"
  tqe_wait_log m3 "room session open" 15 2
  ok=1
  i=0
  for m in m1 m2; do
    if tqe_wait_log "$m" "mesh peer encrypted tunnel UP peer=$label3" 20 $((tun[i] + 1)); then
      if [ "$(tqe_log_count "$m" "mesh peer reconnected; re-handshaking peer=$label3")" -gt "${re[i]}" ]; then
        seen+=("$m: re-handshake")
      else
        seen+=("$m: new tunnel UP")
      fi
    else
      ok=0; note "$m logged no new tunnel for $label3"
    fi
    i=$((i + 1))
  done
  pings=$(all_pairs_ping 15 m3 m1 m2) || ok=0
  elapsed=$(($(date +%s) - t0))
  if [ "$ok" -eq 1 ]; then
    pass "member killed and restarted with its key: the others re-handshake" "${seen[0]:-}, ${seen[1]:-}; $pings; ${elapsed}s"
  else
    fail "member killed and restarted with its key: the others re-handshake" "$pings"
  fi
}
if needs_mesh "member restart checks"; then restart_checks; fi

# --- The rendezvous service restarted ---------------------------------------------------------

rendezvous_restart_check() {
  local t0 status opens=() m ok=1 pings elapsed
  # A lost registration is mended inside the room session, which logs it.
  for m in "${members[@]}"; do opens+=("$(tqe_log_count "$m" "room session registered again")"); done
  tqe_stop rv TERM 5
  status=$TQE_STATUS
  [ "$status" = 0 ] || note "tq-rendezvous ended with status $status on SIGTERM"
  sleep 4 # long enough for the members to notice
  t0=$(date +%s)
  tqe_rendezvous_start rv -stats-interval 5
  tqe_wait_log rv "rendezvous listening" 5 2 || { ok=0; note "the service did not come back"; }
  local i=0
  for m in "${members[@]}"; do
    tqe_wait_log "$m" "room session registered again" 60 $((opens[i] + 1)) || { ok=0; note "$m did not register again"; }
    i=$((i + 1))
  done
  pings=$(all_pairs_ping 30 "${members[@]}") || ok=0
  elapsed=$(($(date +%s) - t0))
  if [ "$ok" -eq 1 ]; then
    pass "rendezvous service restarted: members reconnect by themselves" "registered again at all members; $pings; ${elapsed}s after the restart"
  else
    fail "rendezvous service restarted: members reconnect by themselves" "$pings; ${elapsed}s after the restart"
  fi
}
rendezvous_restart_check

# --- Leaving --------------------------------------------------------------------------------

leave_check() {
  local left0 expired0 label3 t0 ms status
  left0=$(tqe_log_count rv "member left")
  expired0=$(tqe_log_count rv "member expired")
  label3=$(tqe_member_label m3)
  t0=$(date +%s%N)
  tqe_stop m3 TERM 5
  status=$TQE_STATUS
  if [ "$status" = 0 ]; then
    pass "SIGTERM ends a member with status 0" "m3 ended in $((($(date +%s%N) - t0) / 1000000)) ms"
  else
    fail "SIGTERM ends a member with status 0" "status $status"
  fi
  if tqe_wait_log rv "member left" 3 $((left0 + 1)); then
    ms=$((($(date +%s%N) - t0) / 1000000))
    local peers_expired=0 m
    for m in m1 m2; do tqe_wait_log "$m" "mesh peer expired peer=$label3" 8 && peers_expired=$((peers_expired + 1)); done
    if [ "$(tqe_log_count rv "member expired")" -eq "$expired0" ] && [ "$peers_expired" -eq 2 ]; then
      pass "a member that leaves disappears from the room at once" "service logged \"member left\" within ${ms} ms; m1 and m2 dropped peer $label3"
    else
      fail "a member that leaves disappears from the room at once" "\"member left\" after ${ms} ms, but members dropping the peer: $peers_expired/2"
    fi
  else
    fail "a member that leaves disappears from the room at once" "no \"member left\" at the service within 3 s"
  fi
}
leave_check

# --- No rendezvous service reachable --------------------------------------------------------

unreachable_check() {
  local retries connect why
  retries=$(tqe_log_count m4 "bootstrap registration retry")
  connect=$(tqe_log_count m4 "room session connect failed")
  why=$(grep -F -e "bootstrap registration retry" -e "room session connect failed" "${TQE_LOG[m4]}" | tail -n 1 | cut -d' ' -f3-)
  if tqe_alive m4 && [ $((retries + connect)) -ge 2 ]; then
    pass "a member that cannot reach the service keeps retrying and says why" "$((retries + connect)) retry records, last: $why"
  else
    fail "a member that cannot reach the service keeps retrying and says why" "running: $(tqe_alive m4 && echo yes || echo no); retry records: $retries + $connect"
  fi

  tqe_stop m4 TERM 5
  if [ "$TQE_STATUS" = 0 ]; then
    pass "SIGTERM while still registering ends with status 0" ""
  else
    fail "SIGTERM while still registering ends with status 0" "status $TQE_STATUS"
  fi
}
unreachable_check

# --- Shutdown -------------------------------------------------------------------------------

shutdown_check() {
  local m bad=() taps=0
  for m in m1 m2; do
    tqe_stop "$m" TERM 5
    [ "$TQE_STATUS" = 0 ] || bad+=("$m:$TQE_STATUS")
    tqe_in "$m" ip link show tq0 >/dev/null 2>&1 && taps=$((taps + 1))
  done
  tqe_stop rv TERM 5
  [ "$TQE_STATUS" = 0 ] || bad+=("rv:$TQE_STATUS")
  if [ ${#bad[@]} -eq 0 ] && [ "$taps" -eq 0 ]; then
    pass "clean shutdown" "members and service exit 0 on SIGTERM; the TAP devices are gone"
  else
    fail "clean shutdown" "exit statuses: ${bad[*]:-all 0}; TAP devices left: $taps"
  fi
}
shutdown_check
