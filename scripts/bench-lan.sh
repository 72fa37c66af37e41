#!/usr/bin/env bash
# Measures the virtual LAN between two tq-vivuro members in network
# namespaces, next to the bare path between the same namespaces (their
# underlay addresses): round-trip time (ping), TCP and UDP throughput
# (iperf3), and the resident memory of tq-vivuro while idle and under load.
# Prints the figures, their ratios and the goals; it reports, it does not
# fail on a figure (exit 1 only when a measurement could not be taken).
#
#   scripts/bench-lan.sh [--path relay|direct] [--seconds N] [--pings N]   (as root)
#                             [--service-defaults]
#
# The relay's per-source and per-room rate limits protect a public service
# and would measure themselves (with the defaults about 5000 datagrams a
# second per member), so the service runs with them raised unless
# --service-defaults asks for the settings a deployment starts with; the
# relay's own drop count is printed either way.
#
# Paths (how the two members reach each other):
#   relay   direct member-to-member UDP is blocked, every datagram goes
#           through tq-rendezvous's relay (default)
#   direct  both members on one segment, free to upgrade to direct UDP
# A path is one topology function below (path_<name>); a NAT lab adds
# routers with lib.sh's tqe_node_add/tqe_attach/tqe_forwarding/tqe_nft.
#
# Environment: TQ_BUILD_DIR (default build/dev). Needs iperf3
# (scripts/setup.sh --bench).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"

path=relay
seconds=5
pings=200
service_defaults=0
while [ $# -gt 0 ]; do
  case "$1" in
    --path) path=${2:-}; shift 2 ;;
    --path=*) path=${1#--path=}; shift ;;
    --seconds) seconds=${2:-}; shift 2 ;;
    --pings) pings=${2:-}; shift 2 ;;
    --service-defaults) service_defaults=1; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-lan.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$path" in relay|direct) ;; *) echo "bench-lan.sh: unknown path \"$path\" (relay or direct)" >&2; exit 2 ;; esac

# Goals for the relay path.
goal_added_rtt_ms=0.3
goal_tcp_ratio_pct=5
goal_idle_rss_kb=$((10 * 1024))

tqe_require_root "scripts/bench-lan.sh" || exit 1
tqe_find_programs "${TQ_BUILD_DIR:-$root/build/dev}" || exit 1
tqe_require_tools ip nft ping iperf3 || exit 1
tqe_init tqb
TQE_KEEP_RUN_DIR=1
run_dir=$TQE_RUN_DIR
room="bench-$$"

# --- Paths ---------------------------------------------------------------------------
# Each builds the topology and arranges how m1 and m2 reach each other; the
# programs are started afterwards by the common code. bare_addr_of is the
# address of a member on the path that carries no tunnel.

path_relay() {
  tqe_room_topology 2
  tqe_relay_only m1 m2
}
path_direct() {
  tqe_room_topology 2
}
bare_addr_of() { tqe_member_underlay "$1"; }
# After the tunnels are up: wait until the path is the one measured.
settle_relay() { :; }
settle_direct() {
  tqe_wait_log m1 "upgraded peer to Direct UDP P2P" 15 && tqe_wait_log m2 "upgraded peer to Direct UDP P2P" 5
}

# --- Measurements ------------------------------------------------------------------------

# ping_stats FROM ADDR: "avg median" in ms of $pings pings, 10 ms apart.
ping_stats() {
  tqe_in "$1" ping -n -c "$pings" -i 0.01 -W 1 "$2" 2>/dev/null |
    sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -n |
    awk '{ v[NR] = $1; s += $1 } END {
      if (NR == 0) exit 1
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f %.3f %d\n", s / NR, m, NR }'
}

# iperf FROM ADDR tcp|udp: received throughput in Mbit/s (and loss % for UDP).
iperf() {
  local from=$1 addr=$2 kind=$3 json="$run_dir/iperf-$1-$2-$3.json" extra=()
  [ "$kind" = udp ] && extra=(-u -b 0)
  tqe_in "$from" iperf3 -c "$addr" -t "$seconds" -J "${extra[@]}" >"$json" 2>&1 || return 1
  "$TQE_PYTHON" - "$json" "$kind" <<'EOF'
import json, sys
end = json.load(open(sys.argv[1]))["end"]
r = end["sum_received"]
if sys.argv[2] == "udp":
    print(f"{r['bits_per_second'] / 1e6:.1f} {r.get('lost_percent', 0):.1f}")
else:
    print(f"{r['bits_per_second'] / 1e6:.1f}")
EOF
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# iperf_with_rss FROM ADDR KIND PID: iperf, sampling PID's VmRSS meanwhile;
# sets load_figures to the iperf figures and peak_rss to the highest sample.
# (Called directly, not in $(...), so that both variables survive.)
load_figures=""
peak_rss=0
iperf_with_rss() {
  local out="$run_dir/load-$1-$3.txt" pid=$4 r
  peak_rss=0
  iperf "$1" "$2" "$3" >"$out" &
  local job=$!
  while kill -0 "$job" 2>/dev/null; do
    r=$(rss_kb "$pid"); [ -n "$r" ] && [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    sleep 0.2
  done
  wait "$job" || return 1
  load_figures=$(cat "$out")
}

# cpu_ticks PID: user plus system time of PID so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }

# --- Run ------------------------------------------------------------------------------

echo "== path \"$path\": topology and programs (namespaces $TQE_PREFIX*)"
"path_$path"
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
tqe_rendezvous_start rv "${service_flags[@]}"
tqe_wait_log rv "rendezvous listening" 5 || tqe_die "tq-rendezvous did not start; see $run_dir/rv.log"
tqe_member_start m1 "$room"
sleep 0.5
tqe_member_start m2 "$room"
for m in m1 m2; do
  tqe_wait_log "$m" "mesh peer encrypted tunnel UP" 20 || tqe_die "$m has no tunnel; see $run_dir/$m.log"
done
tqe_ping_until m1 "$(tqe_member_lan m2)" 10 || tqe_die "no ping through the tunnel; see $run_dir"
"settle_$path" || tqe_die "the members did not settle on the $path path; see $run_dir"
pid=$(tqe_pid m1)
[ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tq-vivuro ] || tqe_die "PID $pid is not tq-vivuro"

tqe_spawn iperf-m2 m2 iperf3 -s
sleep 0.5

# Idle: only the room's own keep-alive traffic.
idle_seconds=5
sleep 1
ticks0=$(cpu_ticks "$pid")
sleep "$idle_seconds"
idle_cpu=$(awk -v a="$ticks0" -v b="$(cpu_ticks "$pid")" -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" \
  'BEGIN { printf "%.1f", 100 * (b - a) / hz / s }')
idle_rss=$(rss_kb "$pid")

bare2=$(bare_addr_of m2)
lan2=$(tqe_member_lan m2)
echo "== round trip: $pings pings, 10 ms apart"
read -r bare_avg bare_med bare_n < <(ping_stats m1 "$bare2") || tqe_die "bare ping failed"
read -r tun_avg tun_med tun_n < <(ping_stats m1 "$lan2") || tqe_die "tunnel ping failed"
echo "== TCP and UDP throughput: iperf3, $seconds s each"
bare_tcp=$(iperf m1 "$bare2" tcp) || tqe_die "bare TCP iperf3 failed; see $run_dir"
iperf_with_rss m1 "$lan2" tcp "$pid" || tqe_die "tunnel TCP iperf3 failed; see $run_dir"
tun_tcp=$load_figures
load_rss_tcp=$peak_rss
read -r bare_udp bare_udp_loss < <(iperf m1 "$bare2" udp) || tqe_die "bare UDP iperf3 failed"
iperf_with_rss m1 "$lan2" udp "$pid" || tqe_die "tunnel UDP iperf3 failed; see $run_dir"
read -r tun_udp tun_udp_loss <<<"$load_figures"
load_rss_udp=$peak_rss
load_rss=$((load_rss_tcp > load_rss_udp ? load_rss_tcp : load_rss_udp))
sleep 1.5 # one more statistics record of the relay
relay_dropped=$(tqe_log_value rv "relay stats" dropped)
relay_limits=raised
[ "$service_defaults" -eq 1 ] && relay_limits="service defaults"
direct_ups=$(tqe_log_count m1 "upgraded peer to Direct UDP P2P")

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
added_rtt=$(calc "$tun_avg - $bare_avg")
added_rtt_med=$(calc "$tun_med - $bare_med")
tcp_pct=$(calc "100 * $tun_tcp / $bare_tcp" 1)
udp_pct=$(calc "100 * $tun_udp / $bare_udp" 1)
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "MISSED"; fi; }

cat >"$run_dir/results.txt" <<EOF
path=$path
rtt_bare_avg_ms=$bare_avg
rtt_bare_median_ms=$bare_med
rtt_tunnel_avg_ms=$tun_avg
rtt_tunnel_median_ms=$tun_med
rtt_added_avg_ms=$added_rtt
tcp_bare_mbps=$bare_tcp
tcp_tunnel_mbps=$tun_tcp
udp_bare_mbps=$bare_udp
udp_bare_loss_pct=$bare_udp_loss
udp_tunnel_mbps=$tun_udp
udp_tunnel_loss_pct=$tun_udp_loss
rss_idle_kb=$idle_rss
cpu_idle_pct=$idle_cpu
rss_load_kb=$load_rss
relay_limits=$relay_limits
relay_dropped=${relay_dropped:-0}
EOF

echo
echo "=== virtual LAN figures, path \"$path\" (m1 -> m2; tq-vivuro PID $pid; direct upgrades logged: $direct_ups)"
printf '%-26s %14s %14s %12s\n' "" "bare path" "tunnel" "tunnel/bare"
printf '%-26s %14s %14s %12s\n' "round trip avg (ms)" "$bare_avg" "$tun_avg" "+$added_rtt"
printf '%-26s %14s %14s %12s\n' "round trip median (ms)" "$bare_med" "$tun_med" "+$added_rtt_med"
printf '%-26s %14s %14s %12s\n' "  answered pings" "$bare_n/$pings" "$tun_n/$pings" ""
printf '%-26s %14s %14s %11s%%\n' "TCP (Mbit/s)" "$bare_tcp" "$tun_tcp" "$tcp_pct"
printf '%-26s %14s %14s %11s%%\n' "UDP received (Mbit/s)" "$bare_udp" "$tun_udp" "$udp_pct"
printf '%-26s %13s%% %13s%% %12s\n' "UDP loss at full rate" "$bare_udp_loss" "$tun_udp_loss" ""
printf '%-26s %14s\n' "tq-vivuro CPU idle (%)" "$idle_cpu"
printf '%-26s %14s\n' "tq-vivuro VmRSS idle (kB)" "$idle_rss"
printf '%-26s %14s\n' "tq-vivuro VmRSS load (kB)" "$load_rss"
printf '%-26s %14s\n' "relay drops" "${relay_dropped:-0} (limits: $relay_limits)"
echo
echo "goals (relay path):"
echo "  added round trip <= $goal_added_rtt_ms ms:   +$added_rtt ms avg  -> $(verdict "$added_rtt <= $goal_added_rtt_ms")"
echo "  TCP >= $goal_tcp_ratio_pct % of bare:         $tcp_pct %  -> $(verdict "$tcp_pct >= $goal_tcp_ratio_pct")"
echo "  idle VmRSS <= $goal_idle_rss_kb kB:        $idle_rss kB  -> $(verdict "$idle_rss <= $goal_idle_rss_kb")"
[ "$path" = relay ] || echo "  (measured on the $path path; the goals are stated for the relay path)"
echo "figures: $run_dir/results.txt"
