# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir and the result helpers come from run.sh
# Two members on a link that loses datagrams, as players on Wi-Fi and mobile
# links are: packet loss is applied in the segment's bridge namespace with
# nftables (numgen random) to the members' links, both directions, so a
# datagram from one member to the other crosses two lossy links. Measured
# against the bare link between the same namespaces in the same run:
#   - a 50 MB TCP transfer with its checksum at 5 % loss per link;
#   - ping loss at 20 % per link, with the members' "bootstrap registration
#     lost" reconnects counted meanwhile;
#   - restarts of one member (killed, back with a new key and the same
#     address): how long after its tunnel comes up unicast reaches it again;
#   - the first ping of a member just started.
# Every figure is printed; a check fails only on what is plainly broken: a
# transfer that stalls or arrives damaged, unicast that does not resume
# within 5 s of a restart's tunnel, and a reconnect while the direct path
# works (TQ_E2E_STRICT_RECONNECTS=0 only counts it).
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

lossy_net=192.168.78
lossy_rv=$lossy_net.2
lossy_room="e2e-lossy-$$"
lossy_dir="$run_dir/lossy"
mkdir -p "$lossy_dir"
lossy_mb=50
# A registration survives loss (only 15 s without any exchange loses it), so
# a reconnect while the direct path works is a failure.
lossy_strict_reconnects=${TQ_E2E_STRICT_RECONNECTS:-1}
lossy_restarts=10
lossy_first_pings=5
lossy_hb="bootstrap registration lost"

lossy_addr() { printf '%s.%d' "$lossy_net" $((10 + ${1#lm})); }
lossy_lan() { printf '10.88.0.%d' "${1#lm}"; }

# lossy_set PERMILLE: each member's link drops that share of the frames it
# carries, in each direction; 0 lifts the loss.
lossy_set() {
  tqe_in lsy nft delete table bridge tqe_loss 2>/dev/null || true
  [ "$1" -gt 0 ] || return 0
  tqe_nft lsy "table bridge tqe_loss {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname { \"lm1\", \"lm2\" } numgen random mod 1000 < $1 drop
    oifname { \"lm1\", \"lm2\" } numgen random mod 1000 < $1 drop
  }
}"
}

lossy_start_member() {
  local m=$1
  tqe_vivuro_start "$m" "$m" "$lossy_rv" "$lossy_room" "$(lossy_lan "$m")/24"
}

lossy_topology() {
  local m
  tqe_lan_add lsy
  tqe_node_add lrv
  tqe_attach lrv lsy "$lossy_rv/24"
  for m in lm1 lm2; do
    tqe_node_add "$m"
    tqe_attach "$m" lsy "$(lossy_addr "$m")/24"
  done
  tqe_rendezvous_start_in lrv lrv -stats-interval 5
  tqe_wait_log lrv "rendezvous listening" 5 || note "lossy: the service did not start"
  lossy_start_member lm1
  sleep 0.5
  lossy_start_member lm2
}

# lossy_transfer NAME FROM TO_NODE TO_ADDR PORT SECONDS: the 50 MB transfer,
# given up after SECONDS; prints "SECONDS STALL OK MB" (OK 1 when every byte
# arrived with the sender's checksum; STALL the longest wait for the next byte).
lossy_transfer() {
  local name=$1 from=$2 to_node=$3 to=$4 port=$5 limit=$6 out="$lossy_dir/$1.recv" sent got
  tqe_tool_bg "recv-$name" "$to_node" bulk-recv --port "$port" --seconds $((limit + 5)) --out "$out" --ready "$out.ready"
  tqe_wait_file "$out.ready" 5 || note "lossy: receiver for $name did not start"
  sent=$(tqe_tool "$from" bulk-send --to "$to" --port "$port" --bytes $((lossy_mb * 1000 * 1000)) --seconds "$limit")
  tqe_wait_exit "recv-$name" 10 || tqe_stop "recv-$name" TERM 2
  got=$(cat "$out" 2>/dev/null)
  local s_sum r_sum r_bytes r_sec r_stall ok=0
  s_sum=$(printf '%s' "$sent" | sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p')
  r_sum=$(printf '%s' "$got" | sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p')
  r_bytes=$(printf '%s' "$got" | sed -n 's/.*bytes=\([0-9]*\).*/\1/p')
  r_sec=$(printf '%s' "$got" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  r_stall=$(printf '%s' "$got" | sed -n 's/.*stall=\([0-9.]*\).*/\1/p')
  [ "${r_bytes:-0}" -eq $((lossy_mb * 1000 * 1000)) ] && [ -n "$s_sum" ] && [ "$s_sum" = "$r_sum" ] && ok=1
  printf '%s %s %s %s' "${r_sec:-?}" "${r_stall:-?}" "$ok" "$(awk -v b="${r_bytes:-0}" 'BEGIN { printf "%.1f", b / 1e6 }')"
}

lossy_transfer_check() {
  local bare tunnel
  lossy_set 50
  # The bare link is only the yardstick: where its own TCP stalls (its
  # retransmission timer backs off too), it is given up sooner.
  bare=$(lossy_transfer bare lm1 lm2 "$(lossy_addr lm2)" 5301 40)
  tunnel=$(lossy_transfer tunnel lm1 lm2 "$(lossy_lan lm2)" 5302 70)
  lossy_set 0
  read -r b_sec b_stall b_ok b_mb <<<"$bare"
  read -r t_sec t_stall t_ok t_mb <<<"$tunnel"
  local why="bare link: ${b_mb} MB in ${b_sec} s (longest wait ${b_stall} s); tunnel: ${t_mb} MB in ${t_sec} s (longest wait ${t_stall} s)"
  LOSSY_TABLE+=("50 MB over TCP, 5 % loss per link | bare: ${b_mb} MB in ${b_sec} s | tunnel: ${t_mb} MB in ${t_sec} s, longest wait ${t_stall} s")
  if [ "$t_ok" = 1 ] && awk -v s="$t_stall" 'BEGIN { exit !(s < 20) }'; then
    pass "50 MB over TCP through the tunnel at 5 % loss per link, checksum intact" "$why"
  else
    fail "50 MB over TCP through the tunnel at 5 % loss per link, checksum intact" "$why; complete and intact: $t_ok"
  fi
  [ "$b_ok" = 1 ] || note "lossy: the bare transfer did not complete ($bare)"
}

# lossy_ping FROM ADDR COUNT: the loss percentage of COUNT pings, 100 when none answered.
lossy_ping() {
  local out
  out=$(tqe_in "$1" ping -n -q -c "$3" -i 0.1 -W 1 "$2" 2>&1) || true
  printf '%s\n' "$out" | sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' | head -n 1
}

lossy_ping_check() {
  local hb0=() m count=300 bare tunnel hb=() total=0
  for m in lm1 lm2; do hb0+=("$(tqe_log_count "$m" "$lossy_hb")"); done
  lossy_set 200
  lossy_ping lm1 "$(lossy_addr lm2)" "$count" >"$lossy_dir/ping-bare" &
  local bare_pid=$!
  tunnel=$(lossy_ping lm1 "$(lossy_lan lm2)" "$count")
  wait "$bare_pid"
  bare=$(cat "$lossy_dir/ping-bare")
  # The sync task notices a lost registration a little after the loss; a
  # second more covers it.
  sleep 1
  lossy_set 0
  local i=0
  for m in lm1 lm2; do
    hb+=($(($(tqe_log_count "$m" "$lossy_hb") - hb0[i])))
    total=$((total + hb[i]))
    i=$((i + 1))
  done
  local why="$count pings at 20 % loss per link: bare link ${bare:-?} % lost, tunnel ${tunnel:-?} % lost; \"$lossy_hb\" reconnects in $((count / 10)) s: lm1 ${hb[0]}, lm2 ${hb[1]}"
  LOSSY_TABLE+=("ping, 20 % loss per link | bare: ${bare:-?} % loss | tunnel: ${tunnel:-?} % loss; reconnects in $((count / 10)) s: lm1 ${hb[0]}, lm2 ${hb[1]}")
  if [ -n "$tunnel" ] && awk -v t="$tunnel" 'BEGIN { exit !(t < 100) }'; then
    pass "ping through the tunnel at 20 % loss per link" "$why"
  else
    fail "ping through the tunnel at 20 % loss per link" "$why"
  fi
  if [ "$total" -eq 0 ]; then
    pass "no reconnect while the direct path works, at 20 % loss" "lm1 ${hb[0]}, lm2 ${hb[1]}"
  elif [ "$lossy_strict_reconnects" = 1 ]; then
    fail "no reconnect while the direct path works, at 20 % loss" "lm1 ${hb[0]}, lm2 ${hb[1]} \"$lossy_hb\" reconnects"
  else
    note "lossy: $total \"$lossy_hb\" reconnects at 20 % loss (counted, not judged)"
  fi
}

# lossy_wait_label M COUNT: waits until M's log has its COUNT-th "tap ready"
# and prints the label it announced.
lossy_wait_label() {
  tqe_wait_log "$1" "tap ready" 5 "$2" || return 1
  tqe_member_label "$1"
}

# lossy_restart_once N: kills lm2, starts it again and measures, with lm1
# pinging it every 20 ms, how long after lm1 logs the new tunnel its unicast
# is answered. Sets LOSSY_UP (ms from the restart to the tunnel, "none" when
# lm1 logged none within 5 s) and LOSSY_AFTER (ms from the tunnel to the
# first answer, "none" when none came within 5 s).
lossy_restart_once() {
  local n=$1 label t0 t_up t_reply="" i
  LOSSY_UP=none
  LOSSY_AFTER=none
  # A device that goes away with its program can take seconds to be freed
  # on a loaded machine; the next one is created only after.
  tqe_stop lm2 KILL 15
  tqe_spawn "rping-$n" lm1 ping -D -n -i 0.02 -W 1 -w 10 "$(lossy_lan lm2)"
  t0=$(tqe_ms)
  lossy_start_member lm2
  if ! label=$(lossy_wait_label lm2 $((n + 1))); then
    tqe_stop "rping-$n" INT 2
    return 0
  fi
  for ((i = 0; i < 500; i++)); do
    [ "$(tqe_log_count lm1 "mesh peer encrypted tunnel UP peer=$label")" -ge 1 ] && break
    sleep 0.01
  done
  # Without the new tunnel there is no moment to measure from: the restart
  # counts as failed instead of timing from the end of the wait.
  if [ "$(tqe_log_count lm1 "mesh peer encrypted tunnel UP peer=$label")" -lt 1 ]; then
    tqe_stop "rping-$n" INT 2
    return 0
  fi
  t_up=$(tqe_ms)
  LOSSY_UP=$((t_up - t0))
  for ((i = 0; i < 100; i++)); do
    t_reply=$(awk -v t="$t0" '/bytes from/ { gsub(/[\[\]]/, "", $1); ms = $1 * 1000; if (ms > t) { printf "%.0f\n", ms; exit } }' "${TQE_LOG[rping-$n]}")
    [ -n "$t_reply" ] && break
    sleep 0.05
  done
  tqe_stop "rping-$n" INT 2
  if [ -n "$t_reply" ]; then
    LOSSY_AFTER=$((t_reply - t_up))
    [ "$LOSSY_AFTER" -lt 0 ] && LOSSY_AFTER=0
  fi
  return 0
}

lossy_restart_check() {
  local n up=() after=() bad=0
  for ((n = 1; n <= lossy_restarts; n++)); do
    lossy_restart_once "$n"
    up+=("$LOSSY_UP")
    after+=("$LOSSY_AFTER")
    if [ "$LOSSY_AFTER" = none ] || [ "$LOSSY_AFTER" -gt 5000 ]; then bad=$((bad + 1)); fi
  done
  local within=0 a
  for a in "${after[@]}"; do [ "$a" != none ] && [ "$a" -le 1000 ] && within=$((within + 1)); done
  local why="tunnel up after ${up[*]} ms; unicast answered ${after[*]} ms after the tunnel; $within/$lossy_restarts within 1 s"
  LOSSY_TABLE+=("member killed and restarted ($lossy_restarts times) | tunnel back after ${up[*]} ms | unicast ${after[*]} ms after the tunnel ($within/$lossy_restarts within 1 s)")
  if [ "$bad" -eq 0 ]; then
    pass "unicast reaches a restarted member (new key, same address) within 5 s of its tunnel" "$why"
  else
    fail "unicast reaches a restarted member (new key, same address) within 5 s of its tunnel" "$why"
  fi
}

# lossy_first_ping_check: lm2 is started afresh and pings lm1 as soon as its
# adapter holds its address; how long from its start the answer took.
lossy_first_ping_check() {
  local n t0 t1 times=() fails=0 i base
  base=$(tqe_log_count lm2 "tap ready")
  for ((n = 1; n <= lossy_first_pings; n++)); do
    tqe_stop lm2 KILL 15
    t0=$(tqe_ms)
    lossy_start_member lm2
    for ((i = 0; i < 500; i++)); do
      tqe_in lm2 ip -4 addr show dev tq0 2>/dev/null | grep -q "inet $(lossy_lan lm2)/" && break
      sleep 0.005
    done
    if tqe_in lm2 ping -n -q -c 1 -W 3 "$(lossy_lan lm1)" >/dev/null 2>&1; then
      t1=$(tqe_ms)
      times+=($((t1 - t0)))
    else
      times+=(none)
      fails=$((fails + 1))
    fi
    tqe_wait_log lm2 "tap ready" 5 $((base + n)) >/dev/null
  done
  local within=0 t
  for t in "${times[@]}"; do [ "$t" != none ] && [ "$t" -le 150 ] && within=$((within + 1)); done
  LOSSY_TABLE+=("first ping of a member just started ($lossy_first_pings times) | answered ${times[*]} ms after its start ($within/$lossy_first_pings within 150 ms)")
  if [ "$fails" -eq 0 ]; then
    pass "the first ping of a member just started is answered" "${times[*]} ms after its start; $within/$lossy_first_pings within 150 ms"
  else
    fail "the first ping of a member just started is answered" "${times[*]} ms after its start"
  fi
}

# --- Run ---------------------------------------------------------------------------------------

LOSSY_TABLE=()
lossy_topology
lossy_ready=0
if tqe_wait_log lm1 "mesh peer encrypted tunnel UP" 20 && tqe_wait_log lm1 "upgraded peer to Direct UDP P2P" 10 &&
  tqe_ping_until lm1 "$(lossy_lan lm2)" 10; then
  lossy_ready=1
  pass "lossy link: two members reach each other directly" "$(lossy_addr lm1) and $(lossy_addr lm2)"
else
  fail "lossy link: two members reach each other directly" "no direct tunnel between lm1 and lm2"
fi
if [ "$lossy_ready" -eq 1 ]; then
  lossy_transfer_check
  lossy_ping_check
  lossy_restart_check
  lossy_first_ping_check
fi
echo "=== lossy link figures ($TQ_VIVURO)"
printf '  %s\n' "${LOSSY_TABLE[@]}"
for m in lm1 lm2 lrv; do tqe_stop "$m" TERM 5; done
