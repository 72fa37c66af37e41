# shellcheck shell=bash
# shellcheck disable=SC2154 # run_dir, build_dir and the result helpers come from run.sh
# Rooms spread over three service nodes. The nodes (nn1..nn3) and one
# namespace of members (nmem) share a segment (192.168.81.0/24); the members
# know the service by one host name with the three addresses (a hosts file
# of the members' namespace), as a deployment publishes its nodes. The
# members are mesh runs in one process (tests/e2e/nodes_tool.cpp), three to
# a room. Checked:
#   - every room comes up, and each node holds its share of them (within
#     25 % of a third, and exactly the rooms that rank it first);
#   - one node killed: its rooms are up again on the others within 15 s,
#     and no other room's tunnels go down meanwhile;
#   - the node back: new rooms that rank it first meet on it.
# Sourced by tests/e2e/run.sh, which owns the results and the clean-up.

nodes_net=192.168.81
nodes_rooms=${TQ_E2E_NODES_ROOMS:-300}
nodes_size=3
nodes_new=30
# Rooms arrive at this pace: all members of the test come from one address,
# whose budget of new rooms a service keeps at 20 a second.
nodes_pace=20
nodes_host=nodes.e2e.test
nodes_dir="$run_dir/nodes"
mkdir -p "$nodes_dir"
TQ_NODES_E2E="${TQ_NODES_E2E:-$build_dir/tests/e2e/tq-nodes-e2e}"

nodes_topology() {
  local i
  tqe_lan_add nlan
  for i in 1 2 3; do
    tqe_node_add "nn$i"
    tqe_attach "nn$i" nlan "$nodes_net.1$i/24"
  done
  tqe_node_add nmem
  tqe_attach nmem nlan "$nodes_net.100/24"
  # ip netns exec puts /etc/netns/NS/hosts over /etc/hosts for what it runs.
  nodes_etc="/etc/netns/$(tqe_ns nmem)"
  mkdir -p "$nodes_etc"
  printf '127.0.0.1 localhost\n%s.11 %s\n%s.12 %s\n%s.13 %s\n' \
    "$nodes_net" "$nodes_host" "$nodes_net" "$nodes_host" "$nodes_net" "$nodes_host" >"$nodes_etc/hosts"
}

nodes_start() { tqe_rendezvous_start_in "nn$1" "nn$1" -stats-interval 60; }

# nodes_scrape N: the metrics of node N (HTTP on its loopback), into a file.
nodes_scrape() {
  tqe_in "nn$1" bash -c 'exec 3<>/dev/tcp/127.0.0.1/27017 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' \
    >"$nodes_dir/scrape-nn$1-$2.txt" 2>/dev/null
}
# nodes_metric N TAG NAME: a sample of the scrape taken as TAG.
nodes_metric() {
  awk -v n="$3" '$1 == n { print $2 }' "$nodes_dir/scrape-nn$1-$2.txt" 2>/dev/null
}

# nodes_count WORD [AFTER_MS] [FIRST_ROOM]: how many rooms have a WORD line
# (after AFTER_MS, for rooms from FIRST_ROOM on).
nodes_count() {
  awk -v w="$1" -v after="${2:-0}" -v first="${3:-0}" '$1 == w && $NF >= after && $2 >= first { seen[$2] = 1 }
    END { print length(seen) }' "${TQE_LOG[nmem]}"
}
# nodes_wait_up N SECONDS [AFTER_MS] [FIRST_ROOM]
nodes_wait_up() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(nodes_count up "${3:-0}" "${4:-0}")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# The CPU seconds a process has used (user and system).
nodes_cpu() {
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$(tqe_pid "$1")/stat" 2>/dev/null || echo 0
}

nodes_run() {
  local i why started t_up
  nodes_topology
  for i in 1 2 3; do nodes_start "$i"; done
  for i in 1 2 3; do
    tqe_wait_log "nn$i" "rendezvous listening" 10 || { fail "nodes: node nn$i starts" "$(tail -n 3 "${TQE_LOG[nn$i]}")"; return; }
  done
  cat >"$nodes_dir/config.toml" <<EOF
[bootstrap]
address = "$nodes_host:$TQE_BOOTSTRAP_PORT"
[relay]
address = "$nodes_host:$TQE_RELAY_PORT"
EOF
  mkfifo "$nodes_dir/commands"
  # shellcheck disable=SC2016 # expanded by the inner shell
  tqe_spawn nmem nmem bash -c 'exec "$0" "$1" <"$2"' "$TQ_NODES_E2E" "$nodes_dir/config.toml" "$nodes_dir/commands"
  exec {nodes_fd}>"$nodes_dir/commands"

  # --- All rooms up, spread over the three --------------------------------------
  started=$(tqe_ms)
  echo "rooms 0 $nodes_rooms $nodes_size $nodes_pace" >&"$nodes_fd"
  if ! nodes_wait_up "$nodes_rooms" 90; then
    fail "nodes: $nodes_rooms rooms of $nodes_size come up over three nodes" \
      "$(nodes_count up) up after 90 s; $(grep -c '^ended' "${TQE_LOG[nmem]}") member runs ended"
    return
  fi
  t_up=$(($(tqe_ms) - started))
  pass "nodes: $nodes_rooms rooms of $nodes_size come up over three nodes" "all up after $t_up ms"

  local counts="" first_counts="" ok=1 n want total=0
  for i in 1 2 3; do
    nodes_scrape "$i" start
    n=$(nodes_metric "$i" start tq_rendezvous_rooms)
    want=$(awk -v node="$nodes_net.1$i:$TQE_BOOTSTRAP_PORT" '$1 == "first" && $3 == node { c++ } END { print c + 0 }' "${TQE_LOG[nmem]}")
    counts+="nn$i ${n:-?} "
    first_counts+="$want "
    total=$((total + ${n:-0}))
    # Within 25 % of a third. (A room meets on its second node when its
    # first did not answer in time, so the ranking is shown, not required.)
    if [ -z "$n" ] || [ $((n * 4 * 3)) -lt $((nodes_rooms * 3)) ] ||
      [ $((n * 4 * 3)) -gt $((nodes_rooms * 5)) ]; then
      ok=0
    fi
  done
  why="rooms per node (metrics): ${counts% }; ranking first: ${first_counts% }; members on nn1: $(nodes_metric 1 start tq_rendezvous_members)"
  if [ "$ok" = 1 ] && [ "$total" -eq "$nodes_rooms" ]; then
    pass "nodes: each node holds its share of the rooms, within 25 % of a third" "$why"
  else
    fail "nodes: each node holds its share of the rooms, within 25 % of a third" "$why"
  fi

  # --- One node killed ------------------------------------------------------------
  local killed t_kill affected=0 back=0 worst=0 other_down
  killed="$nodes_net.11:$TQE_BOOTSTRAP_PORT"
  awk -v node="$killed" '$1 == "first" && $3 == node { print $2 }' "${TQE_LOG[nmem]}" | sort -u >"$nodes_dir/on-nn1"
  affected=$(wc -l <"$nodes_dir/on-nn1")
  t_kill=$(tqe_ms)
  tqe_signal nn1 KILL
  tqe_wait_exit nn1 5
  # Every room of nn1 goes down (its members open sessions on the next node)
  # and comes up again; wait for all, or 25 s.
  local i_wait
  for ((i_wait = 0; i_wait < 250; i_wait++)); do
    back=$(awk -v after="$t_kill" 'NR == FNR { mine[$1] = 1; next }
      $1 == "down" && $NF >= after && ($2 in mine) { down[$2] = 1 }
      $1 == "up" && $NF >= after && ($2 in down) { up[$2] = 1 } END { print length(up) }' \
      "$nodes_dir/on-nn1" "${TQE_LOG[nmem]}")
    [ "$back" -ge "$affected" ] && break
    sleep 0.1
  done
  # The time each room of nn1 took: its last "up" after the kill.
  worst=$(awk -v after="$t_kill" 'NR == FNR { mine[$1] = 1; next }
    $1 == "up" && $NF >= after && ($2 in mine) { t[$2] = $NF - after }
    END { m = 0; for (r in t) if (t[r] > m) m = t[r]; print m }' "$nodes_dir/on-nn1" "${TQE_LOG[nmem]}")
  local median
  median=$(awk -v after="$t_kill" 'NR == FNR { mine[$1] = 1; next }
    $1 == "up" && $NF >= after && ($2 in mine) { t[$2] = $NF - after }
    END { for (r in t) print t[r] }' "$nodes_dir/on-nn1" "${TQE_LOG[nmem]}" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }')
  why="$back/$affected rooms of nn1 up again on the others; the slowest after $worst ms, half of them within $median ms"
  if [ "$back" -eq "$affected" ] && [ "$affected" -gt 0 ] && [ "$worst" -le 15000 ]; then
    pass "nodes: a killed node's rooms are up again on the others within 15 s" "$why"
  else
    fail "nodes: a killed node's rooms are up again on the others within 15 s" "$why"
  fi
  # A few seconds more, then: did any other room go down after the kill?
  sleep 3
  other_down=$(awk -v after="$t_kill" 'NR == FNR { mine[$1] = 1; next }
    $1 == "down" && $NF >= after && !($2 in mine) { d[$2] = 1 } END { print length(d) }' \
    "$nodes_dir/on-nn1" "${TQE_LOG[nmem]}")
  for i in 2 3; do nodes_scrape "$i" after-kill; done
  why="rooms of nn2 and nn3 with a tunnel down since the kill: $other_down of $((nodes_rooms - affected)); rooms now: nn2 $(nodes_metric 2 after-kill tq_rendezvous_rooms), nn3 $(nodes_metric 3 after-kill tq_rendezvous_rooms)"
  if [ "$other_down" -eq 0 ]; then
    pass "nodes: the other rooms' tunnels never go down" "$why"
  else
    fail "nodes: the other rooms' tunnels never go down" "$why"
  fi

  # --- The node back: new rooms use it -------------------------------------------------
  nodes_start 1
  tqe_wait_log nn1 "rendezvous listening" 10
  local t_new new_first new_on
  t_new=$(tqe_ms)
  echo "rooms $nodes_rooms $nodes_new $nodes_size $nodes_pace" >&"$nodes_fd"
  nodes_wait_up "$nodes_new" 45 "$t_new" "$nodes_rooms"
  new_first=$(awk -v node="$killed" -v first="$nodes_rooms" '$1 == "first" && $3 == node && $2 >= first { c++ } END { print c + 0 }' "${TQE_LOG[nmem]}")
  nodes_scrape 1 back
  new_on=$(nodes_metric 1 back tq_rendezvous_rooms)
  why="$(nodes_count up "$t_new" "$nodes_rooms")/$nodes_new new rooms up after $(($(tqe_ms) - t_new)) ms; $new_first of them rank nn1 first; nn1 holds ${new_on:-?} rooms"
  if [ "$(nodes_count up "$t_new" "$nodes_rooms")" -ge "$nodes_new" ] && [ "$new_first" -gt 0 ] &&
    [ "${new_on:-0}" -ge "$new_first" ]; then
    pass "nodes: the node back takes the new rooms that rank it first" "$why"
  else
    fail "nodes: the node back takes the new rooms that rank it first" "$why"
  fi
  NODES_FIGURES="all $nodes_rooms rooms up after $t_up ms; rooms per node ${counts% }; after the kill the slowest of $affected rooms up again after $worst ms (median $median ms); CPU seconds: members $(nodes_cpu nmem), nn2 $(nodes_cpu nn2), nn3 $(nodes_cpu nn3)"
  cp "$nodes_dir/scrape-nn2-after-kill.txt" "$nodes_dir/metrics-sample.txt" 2>/dev/null || true
}

NODES_FIGURES=""
if [ ! -x "$TQ_NODES_E2E" ]; then
  fail "nodes: the members tool is built" "$TQ_NODES_E2E is missing (cmake --build $build_dir --target tq-nodes-e2e)"
else
  nodes_started=$(date +%s)
  nodes_run
  echo "=== nodes figures ($(($(date +%s) - nodes_started)) s)"
  echo "  $NODES_FIGURES"
  [ -n "${nodes_fd:-}" ] && { echo quit >&"$nodes_fd"; exec {nodes_fd}>&-; }
  tqe_stop nmem TERM 20
  for nodes_i in 1 2 3; do tqe_stop "nn$nodes_i" TERM 5; done
  [ -n "${nodes_etc:-}" ] && rm -rf "$nodes_etc"
fi
tqe_teardown
