#!/usr/bin/env bash
# The rendezvous service under rooms of members with the client's timing:
# for each member count, a fresh tq-rendezvous and the load generator
# (bench/rendezvous/bootstrap_load) in a network namespace made for the run
# (hundreds of thousands of sockets would exhaust the host's ports), each
# pinned to its own cores. Prints the generator's summary per run, what
# the service's metrics (on its default port) counted as shed, refused or
# dropped, and a table of all runs; removes the namespace and ends what it
# started on exit.
#
#   scripts/bench-rendezvous.sh [options] [-- service flags...]      (as root)
#     --build DIR         build directory (default build/dev)
#     --service PATH      tq-rendezvous to measure (default DIR/apps/tq-rendezvous/tq-rendezvous)
#     --members "N ..."   member counts (default "10000 50000 100000 200000")
#     --room-size M       members per room (default 5)
#     --service-cpus L    taskset list for the service (default 2-7)
#     --load-cpus L       taskset list for the generator (default 8-14)
#     --procs P           generator processes (default 7)
#     --ramp S            seconds over which rooms arrive (default: 1 per 10,000 members, at least 5)
#     --seconds S         measured seconds after the ramp (default 30)
#     --ping-ms MS        a member's relay ping interval (default 2000, as the client; 0: none)
#
# Example, main's service against this one:
#   scripts/bench-rendezvous.sh --service /tmp/old/tq-rendezvous -- -max-rooms 1000000
#   scripts/bench-rendezvous.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/dev"
service=""
members="10000 50000 100000 200000"
room_size=5
service_cpus=2-7
load_cpus=8-14
procs=7
ramp=""
seconds=30
ping_ms=2000
service_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    --members) members=$2; shift 2 ;;
    --room-size) room_size=$2; shift 2 ;;
    --service-cpus) service_cpus=$2; shift 2 ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    --ramp) ramp=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --ping-ms) ping_ms=$2; shift 2 ;;
    --) shift; service_args=("$@"); break ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-rendezvous.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "bench-rendezvous.sh: run as root (it makes a network namespace)" >&2; exit 1; }
[ -n "$service" ] || service="$build/apps/tq-rendezvous/tq-rendezvous"
load="$build/bench/rendezvous/bootstrap_load"
for f in "$service" "$load"; do
  [ -x "$f" ] || { echo "bench-rendezvous.sh: $f is missing (cmake --build $build)" >&2; exit 1; }
done

ns="tqload-$$"
work="$(mktemp -d /tmp/tq-bench-rendezvous.XXXXXX)"
service_pid=""
scrape_pid=""
cleanup() {
  if [ -n "$scrape_pid" ]; then kill "$scrape_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  echo "logs: $work"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up

rows=()
for n in $members; do
  rooms=$(( (n + room_size - 1) / room_size ))
  r=${ramp:-$(( n / 10000 > 5 ? n / 10000 : 5 ))}
  log="$work/service-$n.log"
  taskset -c "$service_cpus" ip netns exec "$ns" "$service" -bootstrap 127.0.0.1:27015 -relay 127.0.0.1:27016 \
    -stats-interval 60 "${service_args[@]}" 2>"$log" &
  service_pid=$!
  for _ in $(seq 50); do grep -q "rendezvous listening" "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q "rendezvous listening" "$log" || { echo "bench-rendezvous.sh: the service did not start:" >&2; cat "$log" >&2; exit 1; }
  echo "=== $n members in $rooms rooms of $room_size (service on cpus $service_cpus, generator on $load_cpus)"
  out="$work/load-$n.txt"
  # What the service itself counted (shed requests, relay drops by reason)
  # tells its own limits from datagrams lost before it read them; read just
  # before the generator's members leave, all at once, which is no load a
  # service meets.
  scrape="$work/metrics-$n.txt"
  : >"$scrape"
  (sleep $((r + seconds - 1))
    ip netns exec "$ns" timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/27017 &&
      printf "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3 && cat <&3' >"$scrape" 2>/dev/null || true) &
  scrape_pid=$!
  taskset -c "$load_cpus" ip netns exec "$ns" "$load" -bootstrap 127.0.0.1:27015 -relay 127.0.0.1:27016 \
    -rooms "$rooms" -room-size "$room_size" -procs "$procs" -ramp "$r" -seconds "$seconds" -ping-ms "$ping_ms" \
    -service-pid "$service_pid" | tee "$out"
  rows+=("$(grep '^|' "$out")")
  wait "$scrape_pid" 2>/dev/null || true
  echo "service's own counts up to the end of the measured seconds (non-zero):"
  grep -E '^tq_rendezvous_(bootstrap_limited|refusals|expired_members|relay_dropped)_total' "$scrape" |
    grep -v ' 0$' | sed 's/^/  /' || echo "  none"
  kill "$service_pid"; wait "$service_pid" 2>/dev/null || true
  service_pid=""
done

echo
echo "| members | never registered | join p50 / p99 ms | heartbeat p50 / p99 ms | heartbeats unanswered | refused: too many rooms / full / unknown | wrong expiries | service CPU | service memory |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
