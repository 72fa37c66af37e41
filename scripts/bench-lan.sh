#!/usr/bin/env bash
# Measures the virtual LAN between two tq-vivuro members in network
# namespaces, next to the bare path between the same namespaces: round-trip
# time (ping), TCP and UDP throughput (iperf3, UDP both at full rate and at
# an offered 500 Mbit/s), how long the members take from start to their
# tunnel and to their direct path, what the relay forwarded meanwhile, and
# the CPU time and resident memory of tq-vivuro while idle and under load.
# Each path is measured on a fresh topology with freshly started programs;
# prints the figures of each path, a table of all of them and the goals; it
# reports, it does not fail on a figure (exit 1 only when a measurement could
# not be taken).
#
#   scripts/bench-lan.sh [--path LIST] [--seconds N] [--pings N]   (as root)
#                             [--service-defaults] [--tap-mtu N] [--profile]
#                             [--compare OTHER_BUILD_DIR [--rounds N]]
#
# --compare measures a second build side by side with the first: each path
# N times (--rounds, default 3) for each build, the two alternated round by
# round so that both see the machine as it was; it prints the median and
# the range of each build's figures and their ratio. Build the other one
# from another commit in a directory of its own (git worktree add, then
# cmake --preset dev there).
#
# CPU per gigabit: both members' CPU time (perf stat's task-clock where perf
# works, /proc otherwise) during the tunnel's TCP load, over the gigabits
# it carried, with their context switches per second.
#
# The relay's per-source and per-room rate limits protect a public service
# and would measure themselves (with the defaults about 5000 datagrams a
# second per member), so the service runs with them raised unless
# --service-defaults asks for the settings a deployment starts with; the
# relay's own drop count is printed either way.
#
# --tap-mtu N gives both members that MTU on their TAP devices (by default
# the programs' own). --profile also samples both members with perf (CPU
# clock, call graphs) during the tunnel's TCP and UDP loads and writes, per
# load, a report of each member's threads, libraries and functions and each
# thread's CPU time and context switches; the sampling costs throughput, so
# figures taken with --profile are not the benchmark's.
#
# Paths (how the two members reach each other), LIST is comma-separated,
# by default relay,direct,nat:
#   relay   direct member-to-member UDP is blocked, every datagram goes
#           through tq-rendezvous's relay
#   direct  both members on one segment, free to upgrade to direct UDP
#   nat     each member behind its own port-preserving home router on the
#           service's segment; the direct path is punched through both (the
#           bare path goes through both routers too, by a port forward)
# A path is one topology function below (path_<name>) and one wait for the
# path to be the one measured (settle_<name>).
#
# Environment: TQ_BUILD_DIR (default build/dev). Needs iperf3
# (scripts/setup.sh --bench).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"

paths_arg=relay,direct,nat
seconds=5
pings=200
service_defaults=0
tap_mtu=""
profile=0
compare_dir=""
rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --path) paths_arg=${2:-}; shift 2 ;;
    --path=*) paths_arg=${1#--path=}; shift ;;
    --seconds) seconds=${2:-}; shift 2 ;;
    --pings) pings=${2:-}; shift 2 ;;
    --service-defaults) service_defaults=1; shift ;;
    --tap-mtu) tap_mtu=${2:-}; shift 2 ;;
    --tap-mtu=*) tap_mtu=${1#--tap-mtu=}; shift ;;
    --profile) profile=1; shift ;;
    --compare) compare_dir=${2:-}; shift 2 ;;
    --compare=*) compare_dir=${1#--compare=}; shift ;;
    --rounds) rounds=${2:-}; shift 2 ;;
    --rounds=*) rounds=${1#--rounds=}; shift ;;
    -h|--help) sed -n '2,56p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-lan.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a paths <<<"$paths_arg"
[ ${#paths[@]} -gt 0 ] || { echo "bench-lan.sh: no path given" >&2; exit 2; }
for path in "${paths[@]}"; do
  case "$path" in relay|direct|nat) ;; *) echo "bench-lan.sh: unknown path \"$path\" (relay, direct or nat)" >&2; exit 2 ;; esac
done

# Goals. The relay path: added round trip and TCP share; every path: idle
# memory; the direct paths: added round trip, TCP share, UDP loss at an
# offered 500 Mbit/s and the time from the tunnel to the direct path.
goal_relay_added_rtt_ms=0.3
goal_relay_tcp_pct=5
goal_idle_rss_kb=$((10 * 1024))
goal_direct_added_rtt_ms=0.15
goal_direct_tcp_pct=15
goal_direct_udp500_loss_pct=1
goal_direct_up_s=0.5
udp_offered=500M

case "$rounds" in ''|*[!0-9]*|0) echo "bench-lan.sh: --rounds takes a count of 1 or more" >&2; exit 2 ;; esac
tqe_require_root "scripts/bench-lan.sh" || exit 1
main_dir=${TQ_BUILD_DIR:-$root/build/dev}
if [ -n "$compare_dir" ]; then
  tqe_find_programs "$compare_dir" || exit 1
fi
tqe_find_programs "$main_dir" || exit 1
tqe_require_tools ip nft ping iperf3 || exit 1
[ "$profile" -eq 0 ] || tqe_require_tools perf || exit 1
member_flags=()
[ -z "$tap_mtu" ] || member_flags=(-tap-mtu "$tap_mtu")
tqe_init tqb
TQE_KEEP_RUN_DIR=1
run_dir=$TQE_RUN_DIR
room="bench-$$"

# --- Paths ---------------------------------------------------------------------------
# Each builds the topology and arranges how m1 and m2 reach each other, and
# sets bare_peer, m2's address on the path that carries no tunnel; the
# programs are started afterwards by the common code.

bare_peer=""
path_relay() {
  tqe_room_topology 2
  tqe_relay_only m1 m2
  bare_peer=$(tqe_member_underlay m2)
}
path_direct() {
  tqe_room_topology 2
  bare_peer=$(tqe_member_underlay m2)
}
path_nat() {
  local i
  tqe_lan_add lan
  tqe_node_add rv
  tqe_attach rv lan "$TQE_RV_ADDR/24"
  for i in 1 2; do
    tqe_lan_add "home$i"
    tqe_router_add "r$i" lan "$TQE_UNDERLAY_NET.$((20 + i))/24" "home$i" 192.168.1.1/24 preserving
    tqe_host_add "m$i" "home$i" 192.168.1.10/24 192.168.1.1
  done
  # The measurement tools reach m2 through its router, as the tunnel does.
  tqe_router_forward r2 192.168.1.10 icmp "tcp 5201" "udp 5201"
  bare_peer=$TQE_UNDERLAY_NET.22
}
# After the tunnels are up: wait until the path is the one measured.
settle_relay() { :; }
settle_direct() {
  tqe_wait_log m1 "upgraded peer to Direct UDP P2P" 15 && tqe_wait_log m2 "upgraded peer to Direct UDP P2P" 5
}
settle_nat() { settle_direct; }

# --- Measurements ------------------------------------------------------------------------

# ping_stats FROM ADDR: "avg median answered" in ms of $pings pings, 10 ms apart.
ping_stats() {
  tqe_in "$1" ping -n -c "$pings" -i 0.01 -W 1 "$2" 2>/dev/null |
    sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -n |
    awk '{ v[NR] = $1; s += $1 } END {
      if (NR == 0) exit 1
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f %.3f %d\n", s / NR, m, NR }'
}

# iperf FROM ADDR tcp|udp|udp-offered: received throughput in Mbit/s (and the
# loss % for UDP); udp sends as fast as it can, udp-offered at $udp_offered.
iperf() {
  local from=$1 addr=$2 kind=$3 json="$out_dir/iperf-$1-$2-$3.json" extra=()
  case "$kind" in
    udp) extra=(-u -b 0) ;;
    udp-offered) extra=(-u -b "$udp_offered") ;;
  esac
  tqe_in "$from" iperf3 -c "$addr" -t "$seconds" -J "${extra[@]}" >"$json" 2>&1 || return 1
  "$TQE_PYTHON" - "$json" "$kind" <<'EOF'
import json, sys
end = json.load(open(sys.argv[1]))["end"]
r = end["sum_received"]
if sys.argv[2].startswith("udp"):
    print(f"{r['bits_per_second'] / 1e6:.1f} {r.get('lost_percent', 0):.2f}")
else:
    print(f"{r['bits_per_second'] / 1e6:.1f}")
EOF
}

# drops NODE: where a datagram can be lost inside NODE, as one line of
# counters: its TAP device's send side (qdisc and device drops: the member's
# device reader fell behind), its receive side (a frame written by the
# member that the stack's backlog refused), the receive buffers of
# tq-vivuro's UDP sockets (from ss) and of all UDP sockets (iperf3's are
# gone by the time the counters are read), failed IP
# reassemblies, sends refused for buffer space, and the drops of the node's
# other links (its veth).
drops() {
  local tap qdisc sockets nst
  tap=$(tqe_in "$1" ip -s -j link show 2>/dev/null | "$TQE_PYTHON" -c '
import json, sys
tap, other = [0, 0], 0
for link in json.load(sys.stdin):
    s = link["stats64"]
    if link["ifname"] == "tq0":
        tap = [s["tx"]["dropped"], s["rx"]["dropped"]]
    elif link["ifname"] != "lo":
        other += s["tx"]["dropped"] + s["rx"]["dropped"]
print(tap[0], tap[1], other)' 2>/dev/null)
  qdisc=$(tqe_in "$1" tc -s qdisc show dev tq0 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($i == "(dropped") { sub(",", "", $(i + 1)); n += $(i + 1) } } END { print n + 0 }')
  sockets=$(tqe_in "$1" ss -uanmp 2>/dev/null | "$TQE_PYTHON" -c '
import re, sys
count = {"tq-vivuro": 0, "iperf3": 0}
owner = None
for line in sys.stdin:
    m = re.search(r"users:\(\(\"([^\"]+)\"", line)
    if m: owner = m.group(1)
    d = re.search(r"skmem:\(.*?,d(\d+)\)", line)
    if d and owner in count: count[owner] += int(d.group(1))
print(count["tq-vivuro"], count["iperf3"])')
  nst=$(tqe_in "$1" nstat -asz IpReasmFails UdpSndbufErrors UdpRcvbufErrors 2>/dev/null |
    awk '{ v[$1] = $2 } END { print v["IpReasmFails"] + 0, v["UdpSndbufErrors"] + 0, v["UdpRcvbufErrors"] + 0 }')
  echo "${tap:-0 0 0} ${qdisc:-0} ${sockets:-0 0} ${nst:-0 0 0}"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# iperf_with_rss FROM ADDR KIND PID: iperf, sampling PID's VmRSS meanwhile;
# sets load_figures to the iperf figures and peak_rss to the highest sample.
# (Called directly, not in $(...), so that both variables survive.)
load_figures=""
peak_rss=0
iperf_with_rss() {
  local out="$out_dir/load-$1-$3.txt" pid=$4 r
  peak_rss=0
  [ "$profile" -eq 0 ] || profile_start "$3"
  iperf "$1" "$2" "$3" >"$out" &
  local job=$!
  while kill -0 "$job" 2>/dev/null; do
    r=$(rss_kb "$pid"); [ -n "$r" ] && [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    sleep 0.2
  done
  wait "$job" || return 1
  [ "$profile" -eq 0 ] || profile_finish "$3"
  load_figures=$(cat "$out")
}

# threads PID: one line per thread: id, user and system clock ticks,
# voluntary and involuntary context switches.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(awk '{ print $14, $15 }' "$t/stat" 2>/dev/null)" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)" \
      "$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)"
  done
}

# profile_start KIND / profile_finish KIND: perf on both members for one
# tunnel load, and their threads' counters before and after it.
profile_perf=()
profile_start() {
  local m pid
  profile_perf=()
  for m in m1 m2; do
    pid=$(tqe_pid "$m")
    threads "$pid" >"$out_dir/threads-$1-$m.before"
    perf record -q -e cpu-clock -F 2000 --call-graph dwarf,16384 -p "$pid" \
      -o "$out_dir/perf-$1-$m.data" -- sleep "$seconds" >/dev/null 2>&1 &
    profile_perf+=($!)
  done
}
profile_finish() {
  local m pid f
  wait "${profile_perf[@]}" 2>/dev/null
  for m in m1 m2; do
    pid=$(tqe_pid "$m")
    f="$out_dir/profile-$1-$m.txt"
    {
      echo "# $m (PID $pid), tunnel load $1 for $seconds s"
      echo "# threads: id, CPU ticks user and system, context switches voluntary and involuntary during the load"
      threads "$pid" | join - "$out_dir/threads-$1-$m.before" |
        awk '{ printf "%s %d %d %d %d\n", $1, $2 - $6, $3 - $7, $4 - $8, $5 - $9 }' | sort -k3,3nr -k2,2nr
      echo "# samples per thread"
      perf report -i "$out_dir/perf-$1-$m.data" --no-children --sort pid --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 8
      echo "# samples per library"
      perf report -i "$out_dir/perf-$1-$m.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 8
      echo "# functions, own samples"
      perf report -i "$out_dir/perf-$1-$m.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 30
      echo "# functions with what they call (user space)"
      perf report -i "$out_dir/perf-$1-$m.data" --children --sort sym --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | grep -v '\[k\]' | head -n 40
    } >"$f"
    echo "   profile of $m under $1: $f"
  done
}

# cpu_ticks PID: user plus system time of PID so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "MISSED"; fi; }
# startup_value FILE EVENT: seconds of EVENT in the watcher's output, or "-".
startup_value() {
  local v
  v=$(sed -n "s/^$2 seconds=//p" "$1" 2>/dev/null)
  printf '%s' "${v:--}"
}

# --- One path --------------------------------------------------------------------------

service_flags=(-stats-interval 1)
if [ "$service_defaults" -eq 0 ]; then
  cat >"$run_dir/rendezvous.toml" <<'EOF'
# Relay limits raised so that the tunnel, not the policy, is measured.
[relay]
source_rate = 10000000
source_burst = 10000000
room_rate = 10000000
room_burst = 10000000
room_bytes_rate = 10000000000
room_bytes_burst = 10000000000
EOF
  service_flags+=(-config "$run_dir/rendezvous.toml")
fi
relay_limits=raised
[ "$service_defaults" -eq 1 ] && relay_limits="service defaults"

# measure PATH: builds the path, measures it, prints its figures and leaves
# them in $run_dir/PATH/results.txt; tears the topology down again.
measure() {
  path=$1
  local d="$run_dir/${2:-$path}"
  out_dir=$d
  mkdir -p "$d"
  # Each path keeps its own process logs.
  TQE_RUN_DIR=$d
  echo "== path \"$path\": topology and programs (namespaces $TQE_PREFIX*)"
  "path_$path"
  tqe_rendezvous_start rv "${service_flags[@]}"
  tqe_wait_log rv "rendezvous listening" 5 || tqe_die "tq-rendezvous did not start; see $d/rv.log"

  # Start-up, timed from the outside: the logs have whole seconds only.
  local events=("m1-tunnel=$d/m1.log:mesh peer encrypted tunnel UP" "m2-tunnel=$d/m2.log:mesh peer encrypted tunnel UP")
  # On the relay path no direct path comes.
  [ "$path" = relay ] ||
    events+=("m1-direct=$d/m1.log:upgraded peer to Direct UDP P2P" "m2-direct=$d/m2.log:upgraded peer to Direct UDP P2P")
  rm -f "$d/started"
  # The watcher only reads files; it runs beside the service.
  tqe_spawn watch rv "$TQE_PYTHON" "$TQE_LIB_DIR/watch_logs.py" --start "$d/started" --out "$d/startup.txt" \
    --seconds 25 --ready "$d/watch.ready" "${events[@]}"
  tqe_wait_file "$d/watch.ready" 5 || tqe_die "the log watcher did not start; see $d/watch.log"
  tqe_member_start m1 "$room" "${member_flags[@]}"
  sleep 0.5 # m1 creates the room; the clock starts with the joiner
  touch "$d/started"
  tqe_member_start m2 "$room" "${member_flags[@]}"
  for m in m1 m2; do
    tqe_wait_log "$m" "mesh peer encrypted tunnel UP" 20 || tqe_die "$m has no tunnel; see $d/$m.log"
  done
  "settle_$path" || tqe_die "the members did not settle on the $path path; see $d"
  tqe_wait_exit watch 25
  tqe_ping_until m1 "$(tqe_member_lan m2)" 10 || tqe_die "no ping through the tunnel; see $d"
  local pid
  pid=$(tqe_pid m1)
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tq-vivuro ] || tqe_die "PID $pid is not tq-vivuro"

  tqe_spawn iperf-m2 m2 iperf3 -s
  sleep 0.5

  # Idle: only the room's own keep-alive traffic.
  local idle_seconds=5 ticks0 idle_cpu idle_rss
  sleep 1
  ticks0=$(cpu_ticks "$pid")
  sleep "$idle_seconds"
  idle_cpu=$(awk -v a="$ticks0" -v b="$(cpu_ticks "$pid")" -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" \
    'BEGIN { printf "%.1f", 100 * (b - a) / hz / s }')
  idle_rss=$(rss_kb "$pid")

  local fp relayed0 relayed1
  fp=$(tqe_relay_room_of rv "$(tqe_log_value m1 "room session open" observed)")
  relayed0=$(tqe_relay_room_datagrams rv "$fp")
  local lan2 bare_avg bare_med bare_n tun_avg tun_med tun_n
  lan2=$(tqe_member_lan m2)
  echo "== round trip: $pings pings, 10 ms apart"
  read -r bare_avg bare_med bare_n < <(ping_stats m1 "$bare_peer") || tqe_die "bare ping failed"
  read -r tun_avg tun_med tun_n < <(ping_stats m1 "$lan2") || tqe_die "tunnel ping failed"
  echo "== TCP and UDP throughput: iperf3, $seconds s each"
  local bare_tcp tun_tcp load_rss_tcp bare_udp bare_udp_loss tun_udp tun_udp_loss load_rss_udp
  local bare_udpo bare_udpo_loss tun_udpo tun_udpo_loss load_rss_udpo load_rss
  bare_tcp=$(iperf m1 "$bare_peer" tcp) || tqe_die "bare TCP iperf3 failed; see $d"
  local pid2 m1_ticks0 m2_ticks0 m1_ticks1 m2_ticks1 t0 t1 perf_jobs=() m
  pid2=$(tqe_pid m2)
  if perf stat -e task-clock true >/dev/null 2>&1; then
    for m in m1 m2; do
      perf stat -x, -e task-clock,context-switches -p "$(tqe_pid "$m")" -o "$d/perf-stat-tcp-$m.csv" \
        -- sleep "$seconds" >/dev/null 2>&1 &
      perf_jobs+=($!)
    done
  fi
  m1_ticks0=$(cpu_ticks "$pid"); m2_ticks0=$(cpu_ticks "$pid2"); t0=$(date +%s.%N)
  iperf_with_rss m1 "$lan2" tcp "$pid" || tqe_die "tunnel TCP iperf3 failed; see $d"
  m1_ticks1=$(cpu_ticks "$pid"); m2_ticks1=$(cpu_ticks "$pid2"); t1=$(date +%s.%N)
  [ ${#perf_jobs[@]} -eq 0 ] || wait "${perf_jobs[@]}"
  tun_tcp=$load_figures
  # Cores each member used during the load, and their context switches a
  # second: perf stat's where it ran, else the clock ticks of /proc.
  local m1_cores m2_cores cpu_source=proc m1_cs=- m2_cs=- f ms cs
  m1_cores=$(calc "($m1_ticks1 - $m1_ticks0) / $(getconf CLK_TCK) / ($t1 - $t0)" 2)
  m2_cores=$(calc "($m2_ticks1 - $m2_ticks0) / $(getconf CLK_TCK) / ($t1 - $t0)" 2)
  if [ -s "$d/perf-stat-tcp-m1.csv" ] && [ -s "$d/perf-stat-tcp-m2.csv" ]; then
    cpu_source=perf
    for m in m1 m2; do
      f="$d/perf-stat-tcp-$m.csv"
      ms=$(awk -F, '$3 ~ /^task-clock/ { print $1 }' "$f")
      cs=$(awk -F, '$3 ~ /^context-switches/ { print $1 }' "$f")
      if [ -z "$ms" ] || [ -z "$cs" ]; then cpu_source=proc; break; fi
      if [ "$m" = m1 ]; then
        m1_cores=$(calc "$ms / 1000 / $seconds" 2); m1_cs=$(calc "$cs / $seconds" 0)
      else
        m2_cores=$(calc "$ms / 1000 / $seconds" 2); m2_cs=$(calc "$cs / $seconds" 0)
      fi
    done
  fi
  local cpu_per_gbit
  cpu_per_gbit=$(calc "($m1_cores + $m2_cores) / ($tun_tcp / 1000)" 3)
  load_rss_tcp=$peak_rss
  read -r bare_udp bare_udp_loss < <(iperf m1 "$bare_peer" udp) || tqe_die "bare UDP iperf3 failed"
  iperf_with_rss m1 "$lan2" udp "$pid" || tqe_die "tunnel UDP iperf3 failed; see $d"
  read -r tun_udp tun_udp_loss <<<"$load_figures"
  load_rss_udp=$peak_rss
  read -r bare_udpo bare_udpo_loss < <(iperf m1 "$bare_peer" udp-offered) || tqe_die "bare UDP iperf3 at $udp_offered failed"
  local m1_drops0 m2_drops0 m1_drops1 m2_drops1 lost_where
  m1_drops0=$(drops m1); m2_drops0=$(drops m2)
  iperf_with_rss m1 "$lan2" udp-offered "$pid" || tqe_die "tunnel UDP iperf3 at $udp_offered failed; see $d"
  m1_drops1=$(drops m1); m2_drops1=$(drops m2)
  # Nine counters a node (drops above), m1's first.
  lost_where=$(awk -v a="$m1_drops0 $m2_drops0" -v b="$m1_drops1 $m2_drops1" 'BEGIN {
    split(a, x); split(b, y)
    for (i in y) z[i] = y[i] - x[i]
    printf "m1 tq0 send %d + qdisc %d, m1 sends refused %d, links m1 %d m2 %d;", z[1], z[4], z[8], z[3], z[12]
    printf " m2 tq0 receive %d, m2 sockets tq-vivuro %d others %d, m2 reassembly %d",
      z[11], z[14], z[18] - z[14], z[16] }')
  read -r tun_udpo tun_udpo_loss <<<"$load_figures"
  load_rss_udpo=$peak_rss
  load_rss=$load_rss_tcp
  local r
  for r in "$load_rss_udp" "$load_rss_udpo"; do [ "$r" -gt "$load_rss" ] && load_rss=$r; done
  sleep 1.5 # one more statistics record of the relay
  relayed1=$(tqe_relay_room_datagrams rv "$fp")
  local relay_dropped direct_ups
  relay_dropped=$(tqe_log_value rv "relay stats" dropped)
  direct_ups=$(tqe_log_count m1 "upgraded peer to Direct UDP P2P")

  local st="$d/startup.txt" t1 t2 d1 d2 tunnel_s direct_s up_after
  t1=$(startup_value "$st" m1-tunnel); t2=$(startup_value "$st" m2-tunnel)
  d1=$(startup_value "$st" m1-direct); d2=$(startup_value "$st" m2-direct)
  tunnel_s=-; direct_s=-; up_after=-
  if [ "$t1" != - ] && [ "$t2" != - ]; then tunnel_s=$(calc "($t1 > $t2) ? $t1 : $t2"); fi
  if [ "$d1" != - ] && [ "$d2" != - ]; then
    direct_s=$(calc "($d1 > $d2) ? $d1 : $d2")
    # Each member's own wait from its tunnel to its direct path; the longer one.
    up_after=$(calc "(($d1 - $t1) > ($d2 - $t2)) ? ($d1 - $t1) : ($d2 - $t2)")
  fi

  local added_rtt added_rtt_med tcp_pct udp_pct
  added_rtt=$(calc "$tun_avg - $bare_avg")
  added_rtt_med=$(calc "$tun_med - $bare_med")
  tcp_pct=$(calc "100 * $tun_tcp / $bare_tcp" 1)
  udp_pct=$(calc "100 * $tun_udp / $bare_udp" 1)

  cat >"$d/results.txt" <<EOF
path=$path
rtt_bare_avg_ms=$bare_avg
rtt_bare_median_ms=$bare_med
rtt_tunnel_avg_ms=$tun_avg
rtt_tunnel_median_ms=$tun_med
rtt_added_avg_ms=$added_rtt
rtt_added_median_ms=$added_rtt_med
tcp_bare_mbps=$bare_tcp
tcp_tunnel_mbps=$tun_tcp
tcp_pct=$tcp_pct
udp_bare_mbps=$bare_udp
udp_bare_loss_pct=$bare_udp_loss
udp_tunnel_mbps=$tun_udp
udp_tunnel_loss_pct=$tun_udp_loss
udp_offered=$udp_offered
udp_offered_bare_mbps=$bare_udpo
udp_offered_bare_loss_pct=$bare_udpo_loss
udp_offered_tunnel_mbps=$tun_udpo
udp_offered_tunnel_loss_pct=$tun_udpo_loss
startup_tunnel_s=$tunnel_s
startup_direct_s=$direct_s
startup_direct_after_tunnel_s=$up_after
startup_events="$(tr '\n' ' ' <"$st" | sed 's/ $//')"
relayed_datagrams=$((relayed1 - relayed0))
rss_idle_kb=$idle_rss
cpu_idle_pct=$idle_cpu
rss_load_kb=$load_rss
relay_limits=$relay_limits
tap_mtu=${tap_mtu:-default}
relay_dropped=${relay_dropped:-0}
udp_offered_drops="$lost_where"
tcp_cpu_m1_cores=$m1_cores
tcp_cpu_m2_cores=$m2_cores
tcp_cpu_core_s_per_gbit=$cpu_per_gbit
tcp_cpu_source=$cpu_source
tcp_ctx_switches_m1_per_s=$m1_cs
tcp_ctx_switches_m2_per_s=$m2_cs
EOF

  echo
  echo "=== virtual LAN figures, path \"$path\" (m1 -> m2; tq-vivuro PID $pid; direct upgrades logged: $direct_ups)"
  printf '%-30s %14s %14s %12s\n' "" "bare path" "tunnel" "tunnel/bare"
  printf '%-30s %14s %14s %12s\n' "round trip avg (ms)" "$bare_avg" "$tun_avg" "+$added_rtt"
  printf '%-30s %14s %14s %12s\n' "round trip median (ms)" "$bare_med" "$tun_med" "+$added_rtt_med"
  printf '%-30s %14s %14s %12s\n' "  answered pings" "$bare_n/$pings" "$tun_n/$pings" ""
  printf '%-30s %14s %14s %11s%%\n' "TCP (Mbit/s)" "$bare_tcp" "$tun_tcp" "$tcp_pct"
  printf '%-30s %14s %14s %11s%%\n' "UDP received (Mbit/s)" "$bare_udp" "$tun_udp" "$udp_pct"
  printf '%-30s %13s%% %13s%% %12s\n' "UDP loss at full rate" "$bare_udp_loss" "$tun_udp_loss" ""
  printf '%-30s %14s %14s\n' "UDP at $udp_offered: received" "$bare_udpo" "$tun_udpo"
  printf '%-30s %13s%% %13s%%\n' "UDP at $udp_offered: loss" "$bare_udpo_loss" "$tun_udpo_loss"
  printf '%-30s %s\n' "  dropped (datagrams)" "$lost_where"
  # Polled every 20 ms from outside the programs.
  printf '%-30s %14s\n' "tunnels up after m2 start (s)" "$tunnel_s"
  printf '%-30s %14s\n' "direct up after m2 start (s)" "$direct_s"
  printf '%-30s %14s\n' "direct up after tunnel (s)" "$up_after"
  printf '%-30s %14s\n' "relay datagrams, measurements" "$((relayed1 - relayed0))"
  printf '%-30s %14s\n' "TCP load: cores m1 / m2" "$m1_cores / $m2_cores ($cpu_source)"
  printf '%-30s %14s\n' "TCP load: core-s per Gbit" "$cpu_per_gbit"
  printf '%-30s %14s\n' "TCP load: switches/s m1 / m2" "$m1_cs / $m2_cs"
  printf '%-30s %14s\n' "tq-vivuro CPU idle (%)" "$idle_cpu"
  printf '%-30s %14s\n' "tq-vivuro VmRSS idle (kB)" "$idle_rss"
  printf '%-30s %14s\n' "tq-vivuro VmRSS load (kB)" "$load_rss"
  printf '%-30s %14s\n' "relay drops" "${relay_dropped:-0} (limits: $relay_limits)"
  echo

  tqe_teardown
  TQE_RUN_DIR=$run_dir
}

# --- Run ------------------------------------------------------------------------------

if [ -n "$compare_dir" ]; then
  # Rounds alternate the builds: the other one, then this one, so that
  # each pair shares the machine's state of the moment.
  for p in "${paths[@]}"; do
    for ((round = 1; round <= rounds; round++)); do
      for which in other this; do
        if [ "$which" = other ]; then tqe_find_programs "$compare_dir"; else tqe_find_programs "$main_dir"; fi
        echo "== round $round of $rounds, $which build ($(dirname "$(dirname "$(dirname "$TQ_VIVURO")")"))"
        measure "$p" "$p-$which-$round"
      done
    done
  done
  echo
  echo "=== $rounds rounds per build, alternated; median [lowest .. highest]"
  echo "    other: $compare_dir"
  echo "    this:  $main_dir"
  # stats KEY TAG...: median, lowest and highest of KEY over the runs.
  stats() {
    local key=$1; shift
    local t
    for t in "$@"; do sed -n "s/^$key=//p" "$run_dir/$t/results.txt" | tr -d '"'; done |
      grep -E '^-?[0-9.]+$' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "- - -"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%g %g %g\n", m, v[1], v[NR] }'
  }
  for p in "${paths[@]}"; do
    others=(); these=()
    for ((round = 1; round <= rounds; round++)); do others+=("$p-other-$round"); these+=("$p-this-$round"); done
    echo "path \"$p\":"
    printf '  %-32s %28s %28s %10s\n' "" "other" "this" "this/other"
    for key in rtt_added_avg_ms rtt_added_median_ms tcp_tunnel_mbps tcp_bare_mbps udp_tunnel_mbps \
      udp_offered_tunnel_loss_pct tcp_cpu_m1_cores tcp_cpu_m2_cores tcp_cpu_core_s_per_gbit \
      tcp_ctx_switches_m1_per_s tcp_ctx_switches_m2_per_s cpu_idle_pct rss_idle_kb rss_load_kb; do
      read -r om ol oh < <(stats "$key" "${others[@]}")
      read -r tm tl th < <(stats "$key" "${these[@]}")
      ratio=-
      if [ "$om" != - ] && [ "$tm" != - ] && awk "BEGIN { exit !($om != 0) }"; then ratio=$(calc "$tm / $om" 2); fi
      printf '  %-32s %28s %28s %10s\n' "$key" "$om [$ol .. $oh]" "$tm [$tl .. $th]" "$ratio"
    done
  done
  echo "figures: $run_dir/<path>-<build>-<round>/results.txt"
  exit 0
fi

for p in "${paths[@]}"; do measure "$p"; done

# value PATH KEY: a figure of a measured path.
value() { sed -n "s/^$2=//p" "$run_dir/$1/results.txt" | tr -d '"'; }

echo "=== all paths (m1 -> m2; each path against the bare path of its own topology)"
row() {
  local label=$1 key=$2 p
  printf '%-34s' "$label"
  for p in "${paths[@]}"; do printf ' %14s' "$(value "$p" "$key")"; done
  echo
}
printf '%-34s' ""
for p in "${paths[@]}"; do printf ' %14s' "$p"; done
echo
row "round trip avg, bare (ms)" rtt_bare_avg_ms
row "round trip avg, tunnel (ms)" rtt_tunnel_avg_ms
row "added round trip avg (ms)" rtt_added_avg_ms
row "added round trip median (ms)" rtt_added_median_ms
row "TCP bare (Mbit/s)" tcp_bare_mbps
row "TCP tunnel (Mbit/s)" tcp_tunnel_mbps
row "TCP tunnel/bare (%)" tcp_pct
row "UDP full rate, tunnel (Mbit/s)" udp_tunnel_mbps
row "UDP full rate, tunnel loss (%)" udp_tunnel_loss_pct
row "UDP at $udp_offered, bare loss (%)" udp_offered_bare_loss_pct
row "UDP at $udp_offered, tunnel (Mbit/s)" udp_offered_tunnel_mbps
row "UDP at $udp_offered, tunnel loss (%)" udp_offered_tunnel_loss_pct
row "tunnels up after m2 start (s)" startup_tunnel_s
row "direct up after m2 start (s)" startup_direct_s
row "direct up after tunnel (s)" startup_direct_after_tunnel_s
row "relay datagrams, measurements" relayed_datagrams
row "tq-vivuro CPU idle (%)" cpu_idle_pct
row "tq-vivuro VmRSS idle (kB)" rss_idle_kb
row "tq-vivuro VmRSS load (kB)" rss_load_kb
row "relay drops" relay_dropped

echo
echo "goals:"
for p in "${paths[@]}"; do
  added=$(value "$p" rtt_added_avg_ms)
  tcp=$(value "$p" tcp_pct)
  rss=$(value "$p" rss_idle_kb)
  if [ "$p" = relay ]; then
    echo "  relay:  added round trip <= $goal_relay_added_rtt_ms ms: +$added ms -> $(verdict "$added <= $goal_relay_added_rtt_ms");" \
      "TCP >= $goal_relay_tcp_pct % of bare: $tcp % -> $(verdict "$tcp >= $goal_relay_tcp_pct");" \
      "idle VmRSS <= $goal_idle_rss_kb kB: $rss kB -> $(verdict "$rss <= $goal_idle_rss_kb")"
  else
    loss=$(value "$p" udp_offered_tunnel_loss_pct)
    up=$(value "$p" startup_direct_after_tunnel_s)
    up_verdict=MISSED
    [ "$up" != - ] && up_verdict=$(verdict "$up <= $goal_direct_up_s")
    printf '  %-7s added round trip <= %s ms: +%s ms -> %s; TCP >= %s %% of bare: %s %% -> %s;\n' "$p:" \
      "$goal_direct_added_rtt_ms" "$added" "$(verdict "$added <= $goal_direct_added_rtt_ms")" \
      "$goal_direct_tcp_pct" "$tcp" "$(verdict "$tcp >= $goal_direct_tcp_pct")"
    printf '          UDP loss at %s < %s %%: %s %% -> %s; direct up <= %s s after the tunnel: %s s -> %s; idle VmRSS <= %s kB: %s kB -> %s\n' \
      "$udp_offered" "$goal_direct_udp500_loss_pct" "$loss" "$(verdict "$loss < $goal_direct_udp500_loss_pct")" \
      "$goal_direct_up_s" "$up" "$up_verdict" "$goal_idle_rss_kb" "$rss" "$(verdict "$rss <= $goal_idle_rss_kb")"
  fi
done
echo "(start-up times: m2's start and the log lines as seen by polling every 20 ms)"
[ -z "$tap_mtu" ] || echo "(TAP MTU of both members: $tap_mtu)"
[ "$profile" -eq 0 ] || echo "(measured while perf sampled the members: these figures are not the benchmark's)"
echo "figures: $run_dir/<path>/results.txt"
