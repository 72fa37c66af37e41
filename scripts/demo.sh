#!/usr/bin/env bash
# A real room on this machine: sets the machine up, builds the programs, then
# runs tq-rendezvous and three tq-vivuro members, each in its own network
# namespace with its own TAP device on the virtual LAN 10.88.0.0/24. A game
# announcement (UDP broadcast to port 8086) crosses the virtual LAN, the
# members ping each other, and the room is shut down cleanly. Prints what
# happened; the logs stay in the directory named at the end.
#
#   scripts/demo.sh             as root: set up, build (build/dev) and run
#   scripts/demo.sh --no-build  as root: run the programs already in TQ_BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"

build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $arg (use --no-build)" >&2; exit 2 ;;
  esac
done

tqe_require_root "scripts/demo.sh" || exit 1
build_dir="${TQ_BUILD_DIR:-$root/build/dev}"
if [ "$build" -eq 1 ]; then
  echo "== setting up this machine (scripts/setup.sh)"
  scripts/setup.sh || exit 1
  echo "== building tq-rendezvous and tq-vivuro in $build_dir"
  cmake --preset dev -B "$build_dir" >/dev/null || exit 1
  cmake --build "$build_dir" -j "$(nproc)" --target tq-rendezvous tq-vivuro || exit 1
fi
tqe_find_programs "$build_dir" || exit 1
tqe_require_tools ip ping || exit 1

tqe_init tqd
TQE_KEEP_RUN_DIR=1
run_dir=$TQE_RUN_DIR
room="demo-$$"
members=(m1 m2 m3)

echo "== starting the room \"$room\" (namespaces $TQE_PREFIX*)"
tqe_room_topology 3
tqe_rendezvous_start rv
tqe_wait_log rv "rendezvous listening" 5 || tqe_die "tq-rendezvous did not start; see $run_dir/rv.log"
echo "   tq-rendezvous listening on $TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT (bootstrap) and :$TQE_RELAY_PORT (relay)"
tqe_member_start m1 "$room"
sleep 0.5
tqe_member_start m2 "$room"
tqe_member_start m3 "$room"

for m in "${members[@]}"; do
  tqe_wait_log "$m" "room session open" 15 || tqe_die "$m did not join the room; see $run_dir/$m.log"
done
for m in "${members[@]}"; do
  tqe_wait_log "$m" "mesh peer encrypted tunnel UP" 20 2 ||
    echo "   $m has $(tqe_log_count "$m" "mesh peer encrypted tunnel UP") of 2 tunnels up so far"
done

echo "== a LAN game on m1 announces itself (UDP broadcast to 10.88.0.255:8086)"
for m in m2 m3; do
  tqe_tool_bg "listen-$m" "$m" listen --port 8086 --seconds 3 --out "$run_dir/announce-$m.txt" --ready "$run_dir/announce-$m.ready"
  tqe_wait_file "$run_dir/announce-$m.ready" 5
done
tqe_tool m1 send --bind "$(tqe_member_lan m1)" --to "$TQE_LAN_NET.255" --port 8086 --text "Generals-LAN-game-hosted-by-m1" --count 3 --interval 0.3
announce=()
for m in m2 m3; do
  tqe_wait_exit "listen-$m" 6
  if grep -q "text=Generals-LAN-game-hosted-by-m1" "$run_dir/announce-$m.txt"; then
    announce+=("$m: seen ($(grep -c 'text=Generals' "$run_dir/announce-$m.txt") of 3 announcements)")
  else
    announce+=("$m: NOT seen")
  fi
done

echo "== members ping each other over the virtual LAN"
declare -A rtt=()
for a in "${members[@]}"; do
  for b in "${members[@]}"; do
    [ "$a" = "$b" ] && continue
    if tqe_ping_until "$a" "$(tqe_member_lan "$b")" 10 && r=$(tqe_ping_rtt "$a" "$(tqe_member_lan "$b")" 10 0.1); then
      rtt["$a-$b"]=$r
    else
      rtt["$a-$b"]="no answer"
    fi
  done
done

echo "== shutting the room down (SIGTERM)"
declare -A status=()
for m in "${members[@]}" rv; do
  tqe_stop "$m" TERM 5
  status[$m]=$TQE_STATUS
done

echo
echo "=== what happened"
echo "rendezvous service: $TQE_RV_ADDR, $(tqe_log_count rv "room created") room created, $(tqe_log_count rv "member joined") joins, $(tqe_log_count rv "member left") leaves; exit status ${status[rv]}"
echo "members:"
for m in "${members[@]}"; do
  printf '  %s  underlay %-15s  virtual LAN %s/24  key %s  tunnels up %s  direct paths %s  exit status %s\n' \
    "$m" "$(tqe_member_underlay "$m")" "$(tqe_member_lan "$m")" "$(tqe_member_label "$m")" \
    "$(tqe_log_count "$m" "mesh peer encrypted tunnel UP")" "$(tqe_log_count "$m" "upgraded peer to Direct UDP P2P")" "${status[$m]}"
done
echo "game announcement from m1:"
printf '  %s\n' "${announce[@]}"
echo "round trips over the virtual LAN (loss, min/avg/max ms, 10 pings):"
for a in "${members[@]}"; do
  for b in "${members[@]}"; do
    [ "$a" = "$b" ] && continue
    printf '  %s -> %s (%s)  %s\n' "$a" "$b" "$(tqe_member_lan "$b")" "${rtt["$a-$b"]}"
  done
done
echo "logs: $run_dir"

ok=1
for v in "${announce[@]}"; do [[ $v == *NOT* ]] && ok=0; done
for v in "${rtt[@]}"; do [ "$v" = "no answer" ] && ok=0; done
for v in "${status[@]}"; do [ "$v" = 0 ] || ok=0; done
if [ "$ok" -eq 1 ]; then echo "demo: the room worked"; else echo "demo: something did not work; see the logs above"; fi
[ "$ok" -eq 1 ]
