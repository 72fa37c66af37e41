# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir and the result helpers come from run.sh
# Thirty members of one room behind one address, as players behind a
# carrier-grade address translator are: the rendezvous service on an
# "internet" segment (192.168.79.0/24), a router that masquerades a LAN
# (172.30.0.0/24) behind its one outside address, and on that LAN thirty
# tq-vivuro members, each in its own namespace with its own socket and TAP
# device, so the service sees one address with thirty source ports. Checked:
#   - every member registers and reaches a tunnel to each of the others;
#   - for a stretch far beyond the 1.2 s sync period, no registration is
#     lost or replaced, at the members or at the service;
#   - meanwhile one more member from the same LAN floods heartbeats: its
#     answers are held to its own budget while the thirty stay registered.
# The figures are printed; a check fails only on what is plainly broken.
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

crowd_wan=192.168.79
crowd_rv=$crowd_wan.2
crowd_lan=172.30.0
crowd_members=${TQ_E2E_CROWD_MEMBERS:-30}
crowd_room="e2e-crowd-$$"
crowd_dir="$run_dir/crowd"
mkdir -p "$crowd_dir"
# The stretch watched once every tunnel is up, and the flood inside it: it
# outlasts the 15 s after which a member that got no answer gives its
# registration up, so a flood that held the others back would show as a
# lost registration.
crowd_stretch=25
crowd_flood_after=3
crowd_flood_rate=200
crowd_flood_seconds=18
# TQ_BOOTSTRAP_FLOOD picks the tool of another build (to measure an older one).
TQ_BOOTSTRAP_FLOOD="${TQ_BOOTSTRAP_FLOOD:-$build_dir/tests/e2e/tq-bootstrap-flood}"

crowd_lost="bootstrap registration lost"
crowd_again="room session registered again"
crowd_refused="bootstrap registration refused"
crowd_expired="mesh peer expired"

crowd_names() { local i; for ((i = 1; i <= crowd_members; i++)); do printf 'cm%d\n' "$i"; done; }

crowd_topology() {
  local i
  tqe_lan_add cwan
  tqe_lan_add clan
  tqe_node_add crv
  tqe_attach crv cwan "$crowd_rv/24"
  tqe_router_add crt cwan "$crowd_wan.1/24" clan "$crowd_lan.1/24" preserving
  for ((i = 1; i <= crowd_members; i++)); do
    tqe_host_add "cm$i" clan "$crowd_lan.$((10 + i))/24" "$crowd_lan.1"
  done
  tqe_host_add cfl clan "$crowd_lan.9/24" "$crowd_lan.1"
}

crowd_start_member() {
  tqe_vivuro_start "$1" "$1" "$crowd_rv" "$crowd_room" "10.88.0.${1#cm}/24"
}

# crowd_sum TEXT: how many lines with TEXT all members' logs hold together.
crowd_sum() {
  local m total=0
  for m in $(crowd_names); do total=$((total + $(tqe_log_count "$m" "$1"))); done
  printf '%d' "$total"
}

# crowd_peers_seen M TEXT: how many of the other members' labels appear as
# peer= in M's lines with TEXT.
crowd_peers_seen() {
  local n
  n=$(grep -F -- "$2" "${TQE_LOG[$1]}" 2>/dev/null | sed -n 's/.* peer=\([0-9a-f]*\).*/\1/p' | cut -c1-16 |
    sort -u | grep -cxF -f "$crowd_dir/labels-not-$1") || true
  printf '%d' "${n:-0}"
}

# crowd_expired_sum: the members' expiries of one of the thirty (the
# flooder expires once it leaves, which is as it should be).
crowd_expired_sum() {
  local m total=0
  for m in $(crowd_names); do total=$((total + $(crowd_peers_seen "$m" "$crowd_expired"))); done
  printf '%d' "$total"
}

# crowd_wait_all SECONDS TEXT COUNT: waits until every member's log has
# TEXT with at least COUNT of the others' labels; prints how many got there.
crowd_wait_all() {
  local seconds=$1 text=$2 want=$3 i m done_count
  for ((i = 0; i <= seconds; i++)); do
    done_count=0
    for m in $(crowd_names); do [ "$(crowd_peers_seen "$m" "$text")" -ge "$want" ] && done_count=$((done_count + 1)); done
    [ "$done_count" -eq "$crowd_members" ] && break
    sleep 1
  done
  printf '%d' "$done_count"
}

crowd_run() {
  local m i registered=0 t0 t_reg t_tun
  crowd_topology
  tqe_rendezvous_start_in crv crv -stats-interval 2
  if ! tqe_wait_log crv "rendezvous listening" 5; then
    fail "crowd: the service starts" "no \"rendezvous listening\""
    return
  fi
  t0=$(tqe_ms)
  # The first member makes the room; the others join it.
  crowd_start_member cm1
  tqe_wait_log cm1 "room session open" 10 >/dev/null
  for ((i = 2; i <= crowd_members; i++)); do
    crowd_start_member "cm$i"
    sleep 0.05
  done
  for ((i = 0; i < 300; i++)); do
    registered=0
    for m in $(crowd_names); do [ "$(tqe_log_count "$m" "room session open")" -ge 1 ] && registered=$((registered + 1)); done
    [ "$registered" -eq "$crowd_members" ] && break
    sleep 0.1
  done
  t_reg=$(($(tqe_ms) - t0))
  local addrs ports
  addrs=$(grep -E "room created|member joined" "${TQE_LOG[crv]}" | sed -n 's/.* addr=\([0-9.]*\):.*/\1/p' | sort -u | tr '\n' ' ')
  ports=$(grep -E "room created|member joined" "${TQE_LOG[crv]}" | sed -n 's/.* addr=[0-9.]*:\([0-9]*\).*/\1/p' | sort -u | wc -l)
  local why="$registered/$crowd_members registered in $t_reg ms; the service saw them from ${addrs:-?}with $ports source ports"
  if [ "$registered" -eq "$crowd_members" ] && [ "${addrs% }" = "$crowd_wan.1" ]; then
    pass "crowd: $crowd_members members register from behind one address" "$why"
  else
    fail "crowd: $crowd_members members register from behind one address" "$why"
    return
  fi

  for m in $(crowd_names); do tqe_member_label "$m"; echo; done >"$crowd_dir/labels"
  for m in $(crowd_names); do grep -vxF "$(tqe_member_label "$m")" "$crowd_dir/labels" >"$crowd_dir/labels-not-$m"; done
  local others=$((crowd_members - 1)) tunneled direct
  tunneled=$(crowd_wait_all 60 "mesh peer encrypted tunnel UP" "$others")
  t_tun=$(($(tqe_ms) - t0))
  # Without hairpinning at the router the members' public addresses do not
  # lead back into the LAN, so the relay carries what no LAN path does.
  direct=$(crowd_sum "upgraded peer to Direct UDP P2P")
  why="$tunneled/$crowd_members members have a tunnel to each of the other $others, $t_tun ms after the first start; $direct of $((crowd_members * others)) tunnel ends upgraded to a direct path"
  if [ "$tunneled" -eq "$crowd_members" ]; then
    pass "crowd: every member reaches every other" "$why"
  else
    fail "crowd: every member reaches every other" "$why"
  fi

  # The stretch, with the flood inside it.
  local lost0 again0 refused0 expired0 svc_expired0 svc_again0 svc_rejected0
  lost0=$(crowd_sum "$crowd_lost")
  again0=$(crowd_sum "$crowd_again")
  refused0=$(crowd_sum "$crowd_refused")
  expired0=$(crowd_expired_sum)
  svc_expired0=$(tqe_log_count crv "member expired")
  svc_again0=$(tqe_log_count crv "member registered again")
  svc_rejected0=$(tqe_log_count crv "bootstrap request rejected")
  local stats0
  stats0=$(tqe_log_count crv "relay stats ")
  local t_stretch
  t_stretch=$(tqe_ms)
  sleep "$crowd_flood_after"
  tqe_spawn cflood cfl "$TQ_BOOTSTRAP_FLOOD" "$crowd_rv:$TQE_BOOTSTRAP_PORT" "$crowd_room" \
    "$crowd_flood_rate" "$crowd_flood_seconds"
  tqe_wait_exit cflood $((crowd_flood_seconds + 15)) || tqe_stop cflood TERM 2
  local rest=$((crowd_stretch - ($(tqe_ms) - t_stretch) / 1000))
  [ "$rest" -gt 0 ] && sleep "$rest"
  local stretch_s=$((($(tqe_ms) - t_stretch) / 1000))

  local lost again refused expired svc_expired svc_again svc_rejected
  lost=$(($(crowd_sum "$crowd_lost") - lost0))
  again=$(($(crowd_sum "$crowd_again") - again0))
  refused=$(($(crowd_sum "$crowd_refused") - refused0))
  expired=$(($(crowd_expired_sum) - expired0))
  svc_expired=$(($(tqe_log_count crv "member expired") - svc_expired0))
  svc_again=$(($(tqe_log_count crv "member registered again") - svc_again0))
  svc_rejected=$(($(tqe_log_count crv "bootstrap request rejected") - svc_rejected0))
  # The service's member count in every statistics record of the stretch
  # (the flooder is one more while it floods).
  local members_seen
  members_seen=$(grep -F "relay stats " "${TQE_LOG[crv]}" | tail -n +$((stats0 + 1)) |
    sed -n 's/.* members=\([0-9]*\).*/\1/p' | sort -n | uniq | tr '\n' ' ')
  local min_members
  min_members=${members_seen%% *}
  why="${stretch_s} s: members' \"$crowd_lost\" $lost, \"$crowd_again\" $again, \"$crowd_refused\" $refused, \"$crowd_expired\" $expired (of the thirty); service's \"member expired\" $svc_expired, \"member registered again\" $svc_again, \"bootstrap request rejected\" $svc_rejected; members per statistics record: ${members_seen:-none}"
  if [ $((lost + again + refused + expired + svc_expired + svc_again + svc_rejected)) -eq 0 ] &&
    [ "${min_members:-0}" -ge "$crowd_members" ]; then
    pass "crowd: all $crowd_members stay registered for $stretch_s s, through the flood" "$why"
  else
    fail "crowd: all $crowd_members stay registered for $stretch_s s, through the flood" "$why"
  fi

  local out joined sent answered secs limit
  out=$(grep -F "joined=" "${TQE_LOG[cflood]}" | tail -n 1)
  joined=$(printf '%s' "$out" | sed -n 's/.*joined=\([01]\).*/\1/p')
  sent=$(printf '%s' "$out" | sed -n 's/.* sent=\([0-9]*\).*/\1/p')
  answered=$(printf '%s' "$out" | sed -n 's/.* answered=\([0-9]*\).*/\1/p')
  secs=$(printf '%s' "$out" | sed -n 's/.* seconds=\([0-9.]*\).*/\1/p')
  # Its own budget (5 a second after a burst of 10) with room for timing,
  # far below what it sent.
  limit=$(awk -v s="${secs:-0}" 'BEGIN { printf "%d", 10 + 5 * s + 10 }')
  # The service names whom it held back: the flooder (its join is the last)
  # and nobody else, over the whole run.
  local flood_addr limited_addrs
  flood_addr=$(grep -F "member joined" "${TQE_LOG[crv]}" | tail -n 1 | sed -n 's/.* addr=\([0-9.:]*\).*/\1/p')
  limited_addrs=$(grep -F "bootstrap requests limited" "${TQE_LOG[crv]}" | sed -n 's/.* addr=\([0-9.:]*\).*/\1/p' |
    sort -u | tr '\n' ' ')
  limited_addrs=${limited_addrs% }
  why="one member flooding at $crowd_flood_rate/s from the same LAN: ${sent:-?} heartbeats in ${secs:-?} s, ${answered:-?} answered (its budget about $limit); the service held back ${limited_addrs:-nobody} (the flooder is ${flood_addr:-?})"
  if [ "${joined:-0}" = 1 ] && [ "${answered:-0}" -ge 1 ] && [ "${answered:-0}" -le "$limit" ] &&
    [ "$limited_addrs" = "$flood_addr" ]; then
    pass "crowd: one source flooding alone is limited" "$why"
  else
    fail "crowd: one source flooding alone is limited" "$why"
  fi
  local flood_why=$why

  # The tunnels still carry traffic after the stretch: the first member
  # pings every other one (through the relay, from behind the one address).
  local answered_pings=0
  for ((i = 2; i <= crowd_members; i++)); do
    tqe_ping_until cm1 "10.88.0.$i" 3 && answered_pings=$((answered_pings + 1))
  done
  why="$answered_pings/$others answer cm1's ping"
  if [ "$answered_pings" -eq "$others" ]; then
    pass "crowd: after the stretch the first member reaches every other by ping" "$why"
  else
    fail "crowd: after the stretch the first member reaches every other by ping" "$why"
  fi
  CROWD_FIGURES="registered in $t_reg ms, tunnels all up after $t_tun ms; $flood_why; $why"
}

CROWD_FIGURES=""
crowd_rss_kb=0
if [ ! -x "$TQ_BOOTSTRAP_FLOOD" ]; then
  fail "crowd: the flooding tool is built" "$TQ_BOOTSTRAP_FLOOD is missing (cmake --build $build_dir --target tq-bootstrap-flood)"
else
  crowd_run
  for crowd_m in $(crowd_names); do
    crowd_pid=$(tqe_pid "$crowd_m")
    [ -n "$crowd_pid" ] || continue
    crowd_rss_kb=$((crowd_rss_kb + $(awk '/^VmRSS:/ { print $2 }' "/proc/$crowd_pid/status" 2>/dev/null || echo 0)))
  done
fi
echo "=== crowd figures ($TQ_VIVURO)"
echo "  $CROWD_FIGURES"
echo "  resident memory of the $crowd_members members together: $((crowd_rss_kb / 1024)) MB ($((crowd_rss_kb / crowd_members)) kB each)"
# All are told at once, then each is waited for.
for crowd_m in $(crowd_names) crv; do tqe_signal "$crowd_m" TERM; done
for crowd_m in $(crowd_names) crv; do tqe_stop "$crowd_m" TERM 5; done
