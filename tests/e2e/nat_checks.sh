# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir, VLAN and the result helpers come from run.sh
# Members behind home routers. One "internet" segment (203.0.113.0/24)
# carries the rendezvous service, three home routers and three members with
# public addresses; behind each router is a home network 192.168.1.0/24, the
# same on every one, as in real homes:
#
#   nrv     203.0.113.2      the rendezvous service, stats every second
#   r1      203.0.113.11     port-preserving: a1 192.168.1.10, b1 192.168.1.11
#   r2      203.0.113.12     port-preserving: a2 192.168.1.10
#   r3      203.0.113.13     symmetric:       s3 192.168.1.10
#   f1..f3  203.0.113.31-33  no translation
#
# Rooms: A = a1, a2 (two ordinary home routers: hole punching works);
# B = b1, s3 (a symmetric translator against one that lets in only what its
# member asked for: it cannot work, so B stays on the relay); C = f1, f2, f3
# (a flat network). What the relay forwards in each room comes from the
# service's "relay room stats" records.
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

nat_wan=203.0.113
nat_rv=$nat_wan.2
nat_room_a="nat-a-$$"
nat_room_b="nat-b-$$"
nat_room_c="nat-c-$$"
nat_dir="$run_dir/nat"
mkdir -p "$nat_dir"
nat_members=(a1 a2 b1 s3 f1 f2 f3)
# Where each member sits: the public address its traffic shows.
declare -A nat_public=([a1]=$nat_wan.11 [b1]=$nat_wan.11 [a2]=$nat_wan.12 [s3]=$nat_wan.13
  [f1]=$nat_wan.31 [f2]=$nat_wan.32 [f3]=$nat_wan.33)
# The flat room's addresses are not the ones the desktop program's slots
# would give (the creator 1, joiners 2 and 3), so that a member that moved
# its adapter shows.
VLAN+=([a1]=10.88.0.1 [a2]=10.88.0.2 [b1]=10.88.0.1 [s3]=10.88.0.2
  [f1]=10.88.0.7 [f2]=10.88.0.3 [f3]=10.88.0.2)
nat_upgraded="upgraded peer to Direct UDP P2P"

# nat_fallbacks MEMBER: records of a direct path given up for the relay.
nat_fallbacks() {
  echo $(($(tqe_log_count "$1" "direct P2P idle; using relay") + $(tqe_log_count "$1" "direct P2P timed out; falling back to relay")))
}
nat_observed() { tqe_log_value "$1" "room session open" observed; }
nat_room_fp() { tqe_relay_room_of nrv "$(nat_observed "$1")"; }
nat_relayed() { tqe_relay_room_datagrams nrv "$1"; }
# nat_ms MS: "MS ms", or "never" when empty.
nat_ms() { if [ -n "$1" ]; then printf '%s ms' "$1"; else printf never; fi; }
# nat_settle: one stats interval and a little more, so that the service's
# last room records include everything sent before.
nat_settle() { sleep 1.5; }

# --- Topology ------------------------------------------------------------------------------

nat_topology() {
  local i
  tqe_lan_add wan
  tqe_node_add nrv
  tqe_attach nrv wan "$nat_rv/24"
  for i in 1 2 3; do tqe_lan_add "home$i"; done
  tqe_router_add r1 wan "$nat_wan.11/24" home1 192.168.1.1/24 preserving
  tqe_router_add r2 wan "$nat_wan.12/24" home2 192.168.1.1/24 preserving
  tqe_router_add r3 wan "$nat_wan.13/24" home3 192.168.1.1/24 symmetric
  tqe_host_add a1 home1 192.168.1.10/24 192.168.1.1
  tqe_host_add b1 home1 192.168.1.11/24 192.168.1.1
  tqe_host_add a2 home2 192.168.1.10/24 192.168.1.1
  tqe_host_add s3 home3 192.168.1.10/24 192.168.1.1
  for i in 1 2 3; do
    tqe_node_add "f$i"
    tqe_attach "f$i" wan "$nat_wan.3$i/24"
  done
}

# The lab itself: every member reaches the service, and each kind of router
# maps one inner socket as it claims to (asked of two echo servers).
nat_translators_check() {
  local m unreachable=() pres sym pres_seen sym_seen ok=1
  for m in "${nat_members[@]}"; do
    tqe_in "$m" ping -n -q -c 1 -W 2 "$nat_rv" >/dev/null 2>&1 || unreachable+=("$m")
  done
  tqe_tool_bg echo-nrv nrv echo --port 3478 --seconds 6 --ready "$nat_dir/echo-nrv.ready"
  tqe_tool_bg echo-f1 f1 echo --port 3478 --seconds 6 --ready "$nat_dir/echo-f1.ready"
  if ! tqe_wait_file "$nat_dir/echo-nrv.ready" 5 || ! tqe_wait_file "$nat_dir/echo-f1.ready" 5; then
    note "echo servers did not start"
  fi
  # A port outside the ephemeral range, so that no member's socket meets it.
  pres=$(tqe_tool a1 mapping --sport 61001 --to "$nat_rv:3478" --to "$nat_wan.31:3478") || ok=0
  sym=$(tqe_tool s3 mapping --sport 61001 --to "$nat_rv:3478" --to "$nat_wan.31:3478") || ok=0
  tqe_stop echo-nrv TERM 2
  tqe_stop echo-f1 TERM 2
  pres_seen=$(printf '%s\n' "$pres" | sed -n 's/.* seen=//p' | sort -u | paste -sd ' ')
  sym_seen=$(printf '%s\n' "$sym" | sed -n 's/.* seen=//p' | sort -u | paste -sd ' ')
  [ "$pres_seen" = "$nat_wan.11:61001" ] || ok=0
  # Two different ports of r3, one per destination.
  [ "$(printf '%s\n' "$sym" | grep -c " seen=$nat_wan.13:")" -eq 2 ] && [ "$(wc -w <<<"$sym_seen")" -eq 2 ] || ok=0
  if [ ${#unreachable[@]} -eq 0 ] && [ "$ok" -eq 1 ]; then
    pass "NAT lab: members reach the service; routers translate as configured" \
      "port-preserving r1: 192.168.1.10:61001 -> $pres_seen for both servers; symmetric r3: -> $sym_seen"
  else
    fail "NAT lab: members reach the service; routers translate as configured" \
      "unreachable: ${unreachable[*]:-none}; r1 mapped to: ${pres_seen:-nothing}; r3 mapped to: ${sym_seen:-nothing}"
  fi
}

# --- Programs ------------------------------------------------------------------------------

nat_start() {
  tqe_rendezvous_start_in nrv nrv -stats-interval 1
  tqe_wait_log nrv "rendezvous listening" 5 || note "the service in nrv did not start"
  local m
  # Creators first, then the joiners.
  tqe_vivuro_start a1 a1 "$nat_rv" "$nat_room_a" "${VLAN[a1]}/24"
  tqe_vivuro_start b1 b1 "$nat_rv" "$nat_room_b" "${VLAN[b1]}/24"
  tqe_vivuro_start f1 f1 "$nat_rv" "$nat_room_c" "${VLAN[f1]}/24"
  sleep 0.5
  tqe_vivuro_start a2 a2 "$nat_rv" "$nat_room_a" "${VLAN[a2]}/24"
  tqe_vivuro_start s3 s3 "$nat_rv" "$nat_room_b" "${VLAN[s3]}/24"
  tqe_vivuro_start f2 f2 "$nat_rv" "$nat_room_c" "${VLAN[f2]}/24"
  sleep 0.3
  tqe_vivuro_start f3 f3 "$nat_rv" "$nat_room_c" "${VLAN[f3]}/24"

  local open=0 wrong=() up=0 observed want
  for m in "${nat_members[@]}"; do
    if tqe_wait_log "$m" "room session open" 15; then
      open=$((open + 1))
      observed=$(nat_observed "$m")
      [ "${observed%:*}" = "${nat_public[$m]}" ] || wrong+=("$m:$observed")
    else
      note "$m: no \"room session open\" ($(tqe_alive "$m" && echo running || echo ended); last line: $(tail -n 1 "${TQE_LOG[$m]}"))"
    fi
  done
  for m in "${nat_members[@]}"; do
    want=1
    [[ $m == f* ]] && want=2
    tqe_wait_log "$m" "mesh peer encrypted tunnel UP" 20 "$want" && up=$((up + 1))
  done
  if [ "$open" -eq ${#nat_members[@]} ] && [ ${#wrong[@]} -eq 0 ] && [ "$up" -eq ${#nat_members[@]} ]; then
    pass "members behind address translators register and connect" \
      "7 room sessions open, observed at their routers' addresses (a1 $(nat_observed a1), s3 $(nat_observed s3)); all tunnels up"
  else
    fail "members behind address translators register and connect" \
      "$open/7 sessions open; observed elsewhere than expected: ${wrong[*]:-none}; $up/7 members with all tunnels up"
  fi
}

# --- Two port-preserving routers ----------------------------------------------------------------

nat_direct_check() {
  local addr1 addr2 r=""
  if tqe_wait_log a1 "$nat_upgraded" 10 && tqe_wait_log a2 "$nat_upgraded" 5 &&
    r=$(tqe_ping_rtt a1 "$(lan a2)" 5 0.1); then
    addr1=$(tqe_log_value a1 "$nat_upgraded" addr)
    addr2=$(tqe_log_value a2 "$nat_upgraded" addr)
    # The hole each side punched is the mapping its router gave the relay socket.
    if [ "$addr1" = "$(nat_observed a2)" ] && [ "$addr2" = "$(nat_observed a1)" ]; then
      pass "members behind two port-preserving NATs upgrade to direct UDP" \
        "a1 -> $addr1, a2 -> $addr2 (the routers' mappings the relay saw); ping $r ms"
      return
    fi
    fail "members behind two port-preserving NATs upgrade to direct UDP" \
      "direct to $addr1 and $addr2, but the relay saw $(nat_observed a2) and $(nat_observed a1)"
    return
  fi
  fail "members behind two port-preserving NATs upgrade to direct UDP" \
    "upgrade logged: a1 $(tqe_log_count a1 "$nat_upgraded"), a2 $(tqe_log_count a2 "$nat_upgraded"); ping: ${r:-no answer}"
}

# --- Game traffic and what the relay carried ---------------------------------------------------

# nat_traffic_start TAG A B: LAN games on A and B: A announces itself ten
# times to the subnet, A sends 200 datagrams to B and B 100 to A, 10 and 20 ms
# apart, and A opens a TCP connection to B.
nat_traffic_start() {
  local tag=$1 a=$2 b=$3 d="$nat_dir/$1" m
  mkdir -p "$d"
  for m in "$a" "$b"; do
    tqe_tool_bg "$tag-listen-$m" "$m" listen --port 8086 --seconds 15 --out "$d/listen-$m.txt" --ready "$d/listen-$m.ready"
  done
  tqe_tool_bg "$tag-accept" "$b" accept --port 7777 --seconds 15 --out "$d/accept.txt" --ready "$d/accept.ready"
  for m in "listen-$a" "listen-$b" accept; do tqe_wait_file "$d/$m.ready" 5 || note "$tag: $m did not start"; done
  tqe_tool_bg "$tag-announce" "$a" send --bind "$(lan "$a")" --to 10.88.0.255 --port 8086 --text "$tag-announce" --count 10 --interval 0.05
  tqe_tool_bg "$tag-a-to-b" "$a" send --bind "$(lan "$a")" --to "$(lan "$b")" --port 8086 --text "$tag-a-to-b" --count 200 --interval 0.01
  tqe_tool_bg "$tag-b-to-a" "$b" send --bind "$(lan "$b")" --to "$(lan "$a")" --port 8086 --text "$tag-b-to-a" --count 100 --interval 0.02
  tqe_tool_bg "$tag-tcp" "$a" tcp --to "$(lan "$b")" --port 7777 --seconds 5
}

# nat_traffic_collect TAG A B: waits for the games; sets nat_traffic (what
# arrived) and fails unless every datagram arrived and TCP connected.
nat_traffic=""
nat_traffic_collect() {
  local tag=$1 a=$2 b=$3 d="$nat_dir/$1" s tcp announced ab ba
  for s in announce a-to-b b-to-a; do tqe_wait_exit "$tag-$s" 15; done
  tqe_wait_exit "$tag-tcp" 10
  tcp=$TQE_STATUS
  sleep 0.3 # the last datagrams on their way
  for s in "listen-$a" "listen-$b" accept; do tqe_stop "$tag-$s" TERM 2; done
  announced=$(grep -c "text=$tag-announce\$" "$d/listen-$b.txt")
  ab=$(grep -c "from=$(lan "$a"):.* text=$tag-a-to-b\$" "$d/listen-$b.txt")
  ba=$(grep -c "from=$(lan "$b"):.* text=$tag-b-to-a\$" "$d/listen-$a.txt")
  nat_traffic="announcements $announced/10, $a->$b $ab/200, $b->$a $ba/100, TCP $([ "$tcp" = 0 ] && echo connected || echo "failed ($tcp)")"
  [ "$announced" -eq 10 ] && [ "$ab" -eq 200 ] && [ "$ba" -eq 100 ] && [ "$tcp" = 0 ]
}

# Rooms A and B play at the same time, while everyone in room C pings
# everyone; the relay's records before and after tell which room's traffic
# it carried.
nat_traffic_checks() {
  local fp_a fp_b fp_c ra0 rb0 rc0 ra1 rb1 rc1 ok_a=0 ok_b=0 ok_c=0 traffic_a traffic_b pings_c
  fp_a=$(nat_room_fp a1)
  fp_b=$(nat_room_fp b1)
  fp_c=$(nat_room_fp f1)
  if [ -z "$fp_a" ] || [ -z "$fp_b" ] || [ -z "$fp_c" ]; then
    note "rooms not found in the service's log: A '$fp_a', B '$fp_b', C '$fp_c'"
  fi
  nat_settle
  ra0=$(nat_relayed "$fp_a"); rb0=$(nat_relayed "$fp_b"); rc0=$(nat_relayed "$fp_c")
  nat_traffic_start ta a1 a2
  nat_traffic_start tb s3 b1
  pings_c=$(all_pairs_ping 5 f1 f2 f3) && ok_c=1
  nat_traffic_collect ta a1 a2 && ok_a=1
  traffic_a=$nat_traffic
  nat_traffic_collect tb s3 b1 && ok_b=1
  traffic_b=$nat_traffic
  nat_settle
  ra1=$(nat_relayed "$fp_a"); rb1=$(nat_relayed "$fp_b"); rc1=$(nat_relayed "$fp_c")

  # Room A's handshakes went through the relay, so its record exists and
  # a flat counter means no game datagram took that way.
  if [ "$ok_a" -eq 1 ] && [ "$ra0" -gt 0 ] && [ "$ra1" -eq "$ra0" ]; then
    pass "game traffic between them goes direct: the relay forwards none of it" \
      "$traffic_a; relay room $fp_a: $ra0 datagrams before, $ra1 after"
  else
    fail "game traffic between them goes direct: the relay forwards none of it" \
      "$traffic_a; relay room '$fp_a': $ra0 datagrams before, $ra1 after"
  fi

  # Hole punching was tried: each router holds a conntrack entry of its
  # member sending to the other's router.
  local tried="" upgrades
  upgrades=$(($(tqe_log_count s3 "$nat_upgraded") + $(tqe_log_count b1 "$nat_upgraded")))
  if [ -r /proc/net/nf_conntrack ]; then
    local to_r1 to_r3
    to_r1=$(tqe_in r3 cat /proc/net/nf_conntrack | grep -c "udp .* src=192.168.1.10 dst=$nat_wan.11 ")
    to_r3=$(tqe_in r1 cat /proc/net/nf_conntrack | grep -c "udp .* src=192.168.1.11 dst=$nat_wan.13 ")
    tried="probe flows s3->r1: $to_r1, b1->r3: $to_r3"
    { [ "$to_r1" -ge 1 ] && [ "$to_r3" -ge 1 ]; } || ok_b=0
  else
    note "no /proc/net/nf_conntrack: hole punching attempts not looked at"
  fi
  # Each datagram of the games crosses the relay once.
  if [ "$ok_b" -eq 1 ] && [ "$upgrades" -eq 0 ] && [ $((rb1 - rb0)) -ge 310 ]; then
    pass "a member behind a symmetric NAT stays on the relay, and the game works" \
      "no upgrade at s3 or b1 (${tried:-probes not looked at}); $traffic_b; relay room $fp_b: +$((rb1 - rb0)) datagrams"
  else
    fail "a member behind a symmetric NAT stays on the relay, and the game works" \
      "upgrades logged: $upgrades; ${tried:-probes not looked at}; $traffic_b; relay room '$fp_b': +$((rb1 - rb0)) datagrams (310 game datagrams sent)"
  fi

  # The flat room: everyone went direct to both others, each adapter kept
  # the address it was configured with, and the pings stayed off the relay.
  local m peers far wrong=() moved=0 have
  for m in f1 f2 f3; do
    tqe_wait_log "$m" "$nat_upgraded" 5 2
    peers=$(grep -F "$nat_upgraded" "${TQE_LOG[$m]}" | sed -n 's/.* peer=\([0-9a-f]*\) .*/\1/p' | sort -u | wc -l)
    far=$(grep -F "$nat_upgraded" "${TQE_LOG[$m]}" | sed -n "s/.* addr=\\($nat_wan\\.3[123]\\):.*/\\1/p" | sort -u | wc -l)
    [ "$peers" -eq 2 ] && [ "$far" -eq 2 ] || wrong+=("$m: direct to $peers peers at $far addresses")
    have=$(tqe_in "$m" ip -4 -o addr show dev tq0 2>/dev/null | awk '{ print $4 }' | tr '\n' ' ')
    [ "$have" = "${VLAN[$m]}/24 " ] || wrong+=("$m: tq0 has ${have:-no address} instead of ${VLAN[$m]}/24")
    moved=$((moved + $(tqe_log_count "$m" "resolved virtual LAN IP slot")))
  done
  [ "$moved" -eq 0 ] || wrong+=("$moved slot moves logged")
  if [ "$ok_c" -eq 1 ] && [ ${#wrong[@]} -eq 0 ] && [ "$rc1" -eq "$rc0" ]; then
    pass "three members on one segment all go direct and keep their configured addresses" \
      "each upgraded to both others; tq0 at ${VLAN[f1]}, ${VLAN[f2]}, ${VLAN[f3]} as configured; $pings_c; relay room $fp_c: $rc0 datagrams before, $rc1 after"
  else
    fail "three members on one segment all go direct and keep their configured addresses" \
      "${wrong[*]:-direct and addresses fine}; $pings_c; relay room '$fp_c': $rc0 datagrams before, $rc1 after"
  fi
}

# --- A direct path that dies in the middle of a session --------------------------------------------

nat_fallback_check() {
  local fp up1 up2 fb1 fb2 t0 el1="" el2="" n1 n2 r0 r1 r2 r3 after back1="" back2="" pings=""
  fp=$(nat_room_fp a1)
  up1=$(tqe_log_count a1 "$nat_upgraded")
  up2=$(tqe_log_count a2 "$nat_upgraded")
  fb1=$(nat_fallbacks a1)
  fb2=$(nat_fallbacks a2)
  r0=$(nat_relayed "$fp")
  # A game keeps both sides sending all the while, 20 pings a second each way.
  tqe_spawn fb-ping-a1 a1 ping -n -q -i 0.05 -c 800 -W 1 "$(lan a2)"
  tqe_spawn fb-ping-a2 a2 ping -n -q -i 0.05 -c 800 -W 1 "$(lan a1)"
  sleep 0.5

  tqe_router_block r1 "$nat_wan.12"
  t0=$(tqe_ms)
  while [ $(($(tqe_ms) - t0)) -lt 10000 ]; do
    [ -z "$el1" ] && [ "$(nat_fallbacks a1)" -gt "$fb1" ] && el1=$(($(tqe_ms) - t0))
    [ -z "$el2" ] && [ "$(nat_fallbacks a2)" -gt "$fb2" ] && el2=$(($(tqe_ms) - t0))
    [ -n "$el1" ] && [ -n "$el2" ] && break
    sleep 0.05
  done
  # The games go on over the relay; a second record would be noise.
  sleep 1.5
  after=$(tqe_ping_rtt a1 "$(lan a2)" 20 0.05) || after="100% no answer"
  n1=$(($(nat_fallbacks a1) - fb1))
  n2=$(($(nat_fallbacks a2) - fb2))
  nat_settle
  r1=$(nat_relayed "$fp")
  local why
  why="a1 fell back after $(nat_ms "$el1"), a2 after $(nat_ms "$el2"); records: a1 $n1, a2 $n2; pings over the relay: $after; relay room: +$((r1 - r0)) datagrams"
  if [ -n "$el1" ] && [ -n "$el2" ] && [ "$el1" -le 4500 ] && [ "$el2" -le 4500 ] && [ "$n1" -eq 1 ] && [ "$n2" -eq 1 ] &&
    awk -v l="${after%%%*}" 'BEGIN { exit !(l <= 10) }' && [ $((r1 - r0)) -ge 40 ]; then
    pass "a direct path blocked mid-session falls back to the relay within 4.5 s, once, and traffic goes on" "$why"
  else
    fail "a direct path blocked mid-session falls back to the relay within 4.5 s, once, and traffic goes on" "$why"
  fi

  tqe_router_unblock r1
  t0=$(tqe_ms)
  while [ $(($(tqe_ms) - t0)) -lt 8000 ]; do
    [ -z "$back1" ] && [ "$(tqe_log_count a1 "$nat_upgraded")" -gt "$up1" ] && back1=$(($(tqe_ms) - t0))
    [ -z "$back2" ] && [ "$(tqe_log_count a2 "$nat_upgraded")" -gt "$up2" ] && back2=$(($(tqe_ms) - t0))
    [ -n "$back1" ] && [ -n "$back2" ] && break
    sleep 0.05
  done
  nat_settle
  r2=$(nat_relayed "$fp")
  sleep 2 # forty pings each way, none of which may take the relay
  nat_settle
  r3=$(nat_relayed "$fp")
  tqe_stop fb-ping-a1 INT 3
  tqe_stop fb-ping-a2 INT 3
  pings=$(grep -h 'packets transmitted' "${TQE_LOG[fb-ping-a1]}" "${TQE_LOG[fb-ping-a2]}" | sed 's/, time.*//' | tr '\n' ';')
  why="upgraded again after: a1 $(nat_ms "$back1"), a2 $(nat_ms "$back2"); relay room: $r2 then $r3 datagrams; whole check, a1/a2 pings: ${pings%;}"
  if [ -n "$back1" ] && [ -n "$back2" ] && [ "$r3" -eq "$r2" ]; then
    pass "the path upgrades again once unblocked and leaves the relay" "$why"
  else
    fail "the path upgrades again once unblocked and leaves the relay" "$why"
  fi
}

# --- Run ---------------------------------------------------------------------------------------

nat_topology
nat_translators_check
nat_start
nat_direct_check
nat_traffic_checks
nat_fallback_check
for m in "${nat_members[@]}" nrv; do
  tqe_stop "$m" TERM 5
  [ "$TQE_STATUS" = 0 ] || note "$m ended with status $TQE_STATUS on SIGTERM"
done
