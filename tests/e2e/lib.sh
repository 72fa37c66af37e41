# shellcheck shell=bash
# shellcheck disable=SC2034 # TQE_STATUS and friends are read by the scripts that source this file
# Helpers for running the real programs in Linux network namespaces: a
# topology of namespaces joined by bridged Ethernet segments, processes
# started inside them with their logs in one run directory, and waits on logs
# and exits. Sourced by tests/e2e/run.sh, scripts/demo.sh and
# scripts/bench-lan.sh; it is not a program of its own.
#
# The building blocks are deliberately small so that other shapes are
# assembled from them:
#   tqe_lan_add NAME            an Ethernet segment (a bridge in a namespace)
#   tqe_node_add NAME           a namespace with loopback up
#   tqe_attach NODE LAN ADDR    a veth from the node to the segment
#   tqe_route NODE ...          routes inside a node
#   tqe_forwarding NODE on      IPv4 forwarding, for a node that routes
# A router between two segments (address translation with nftables in the
# router's namespace) is a node attached to both with forwarding on; members
# behind it are attached to the inner segment with the router as gateway.
# tqe_router_add builds such a home router (port-preserving or symmetric),
# tqe_host_add a computer behind it, tqe_router_forward a port forward and
# tqe_router_block a path that dies on the way.
#
# Every name this creates starts with a per-run prefix (TQE_PREFIX, by default
# <tag>-<pid>-), interfaces are created directly inside the namespaces that
# own them, and tqe_cleanup (armed on EXIT by tqe_init) stops the processes it
# started by their PIDs and deletes its namespaces, so parallel or stale runs
# never collide and nothing of another run is touched.

# --- State ----------------------------------------------------------------------

TQE_PREFIX=""
TQE_RUN_DIR=""
TQE_KEEP_RUN_DIR=0
# Debian's own interpreter when there is one (the helper needs only its standard library).
if [ -x /usr/bin/python3 ]; then TQE_PYTHON=/usr/bin/python3; else TQE_PYTHON=$(command -v python3 || true); fi
TQE_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TQE_TOOL="$TQE_LIB_DIR/lan_tool.py"
TQE_NAMESPACES=()         # full namespace names, in creation order
declare -A TQE_PID=()     # process name -> PID
declare -A TQE_LOG=()     # process name -> log file
declare -A TQE_IFCOUNT=() # node -> number of attachments so far
declare -A TQE_ADDR=()    # "node/lan" -> address without prefix length
declare -A TQE_IF=()      # "node/lan" -> the node's interface on that segment
declare -A TQE_ROUTER_OUT=() # router -> its interface on the outer segment
TQE_STATUS=""             # result of the last tqe_wait_exit

# Underlay and virtual LAN addressing of the standard room topology.
TQE_UNDERLAY_NET=192.168.77
TQE_RV_ADDR=$TQE_UNDERLAY_NET.2
TQE_BOOTSTRAP_PORT=27015
TQE_RELAY_PORT=27016
TQE_LAN_NET=10.88.0

tqe_log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
tqe_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# tqe_init TAG [RUN_DIR_PARENT]: per-run prefix, run directory, clean-up trap.
tqe_init() {
  local tag=$1 parent=${2:-${TMPDIR:-/tmp}}
  TQE_PREFIX="${TQE_PREFIX_OVERRIDE:-$tag-$$-}"
  TQE_RUN_DIR=$(mktemp -d "$parent/$tag-run.XXXXXX") || tqe_die "cannot create a run directory in $parent"
  trap tqe_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# tqe_require_root WHAT: a clear message when not root.
tqe_require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1 needs root: it creates network namespaces and TAP devices; run it as root." >&2
    return 1
  fi
}

# tqe_require_tools TOOL...: names the Debian package to install when a tool is missing.
tqe_require_tools() {
  local t missing=()
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [ -n "$TQE_PYTHON" ] || missing+=(python3)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing tools: ${missing[*]}; install them with scripts/setup.sh (or scripts/setup.sh --bench)" >&2
    return 1
  fi
}

# tqe_find_programs BUILD_DIR: sets TQ_RENDEZVOUS and TQ_VIVURO.
tqe_find_programs() {
  local dir=$1
  TQ_RENDEZVOUS="$dir/apps/tq-rendezvous/tq-rendezvous"
  TQ_VIVURO="$dir/apps/tq-vivuro/tq-vivuro"
  local p missing=()
  for p in "$TQ_RENDEZVOUS" "$TQ_VIVURO"; do [ -x "$p" ] || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "programs not built: ${missing[*]}" >&2
    echo "build them with: cmake --preset dev -B $dir && cmake --build $dir --target tq-rendezvous tq-vivuro" >&2
    return 1
  fi
}

# --- Topology -------------------------------------------------------------------

tqe_ns() { printf '%s%s' "$TQE_PREFIX" "$1"; }

# tqe_in NODE CMD...: run a command inside a node.
tqe_in() {
  local node=$1; shift
  ip netns exec "$(tqe_ns "$node")" "$@"
}

tqe_node_add() {
  local node=$1 ns
  ns=$(tqe_ns "$node")
  ip netns add "$ns" || tqe_die "cannot create network namespace $ns (is this root, with namespaces allowed?)"
  TQE_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  TQE_IFCOUNT[$node]=0
  # Nodes do not route unless asked to (routers: tqe_forwarding).
  tqe_in "$node" sysctl -qw net.ipv4.ip_forward=0
}

# tqe_lan_add LAN: an Ethernet segment, the bridge br0 in the namespace LAN.
tqe_lan_add() {
  local lan=$1
  tqe_node_add "$lan"
  ip -n "$(tqe_ns "$lan")" link add br0 type bridge stp_state 0 forward_delay 0
  ip -n "$(tqe_ns "$lan")" link set br0 up
}

# tqe_attach NODE LAN ADDR/PREFIX: a veth pair with one end (eth<N>) in NODE
# holding ADDR and the other end (port name NODE) on LAN's bridge. Prints
# nothing; the node's interface name is eth<N>, N counting attachments.
tqe_attach() {
  local node=$1 lan=$2 cidr=$3
  local n=${TQE_IFCOUNT[$node]} lan_ns node_ns
  lan_ns=$(tqe_ns "$lan"); node_ns=$(tqe_ns "$node")
  local ifname="eth$n" port="$node"
  ip -n "$lan_ns" link add "$port" type veth peer name "$ifname" netns "$node_ns"
  ip -n "$lan_ns" link set "$port" master br0 up
  ip -n "$node_ns" addr add "$cidr" dev "$ifname"
  ip -n "$node_ns" link set "$ifname" up
  TQE_IFCOUNT[$node]=$((n + 1))
  TQE_ADDR["$node/$lan"]=${cidr%/*}
  TQE_IF["$node/$lan"]=$ifname
}

# tqe_addr NODE LAN: the node's address on that segment.
tqe_addr() { printf '%s' "${TQE_ADDR["$1/$2"]}"; }
# tqe_ifname NODE LAN: the node's interface on that segment.
tqe_ifname() { printf '%s' "${TQE_IF["$1/$2"]}"; }

tqe_route() {
  local node=$1; shift
  ip -n "$(tqe_ns "$node")" route "$@"
}

tqe_forwarding() {
  local node=$1 state=$2
  tqe_in "$node" sysctl -qw net.ipv4.ip_forward="$([ "$state" = on ] && echo 1 || echo 0)"
}

# tqe_nft NODE RULESET: load an nftables ruleset (text) inside a node.
tqe_nft() {
  local node=$1 rules=$2
  printf '%s\n' "$rules" | tqe_in "$node" nft -f - || tqe_die "nftables rejected the rules for $node"
}

# --- Home routers ---------------------------------------------------------------

# tqe_router_add ROUTER OUTER OUTER_CIDR INNER INNER_CIDR KIND: a node that
# joins the segment OUTER (its "internet" side) and INNER (the home network
# behind it), routes between them and translates addresses as a home router
# does: whatever leaves through OUTER carries the router's address, replies
# and related traffic come back in, and nothing new gets in from outside
# (new inbound datagrams are dropped, with no ICMP answer) but what a port
# forward lets in (tqe_router_forward). KIND:
#   preserving  plain masquerade: an inner socket keeps its port whenever
#               it is free and keeps one mapping whatever it sends to, so
#               two members behind such routers can punch holes to each
#               other (each side's probes open its own router for the other)
#   symmetric   masquerade fully-random: every new destination of an inner
#               socket gets a new random outside port, so the address the
#               rendezvous service observed is useless to anyone else
# The inner segment has to exist already; hosts behind the router use
# INNER_CIDR's address as their gateway (tqe_host_add).
tqe_router_add() {
  local router=$1 outer=$2 outer_cidr=$3 inner=$4 inner_cidr=$5 kind=$6 flags
  case "$kind" in
    preserving) flags="" ;;
    symmetric) flags=" fully-random" ;;
    *) tqe_die "tqe_router_add: unknown kind \"$kind\" (preserving or symmetric)" ;;
  esac
  tqe_node_add "$router"
  tqe_attach "$router" "$outer" "$outer_cidr"
  tqe_attach "$router" "$inner" "$inner_cidr"
  tqe_forwarding "$router" on
  local out_if in_if
  out_if=$(tqe_ifname "$router" "$outer")
  in_if=$(tqe_ifname "$router" "$inner")
  tqe_nft "$router" "table ip tqe_router {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname \"$out_if\" ct state established,related accept
    iifname \"$out_if\" drop
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    ct status dnat accept
    iifname \"$in_if\" oifname \"$out_if\" accept
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname \"$out_if\" masquerade$flags
  }
}"
  TQE_ROUTER_OUT[$router]=$out_if
}

# tqe_router_forward ROUTER INNER_ADDR RULE...: new traffic from outside
# that matches a RULE ("icmp" for echo requests, "tcp PORT", "udp PORT") is
# passed to INNER_ADDR, as a port forward set up on a home router.
tqe_router_forward() {
  local router=$1 host=$2 rule rules="" out_if
  shift 2
  out_if=${TQE_ROUTER_OUT[$router]}
  for rule in "$@"; do
    case "$rule" in
      icmp) rules+="    iifname \"$out_if\" icmp type echo-request dnat to $host
" ;;
      "tcp "*|"udp "*) rules+="    iifname \"$out_if\" ${rule% *} dport ${rule#* } dnat to $host
" ;;
      *) tqe_die "tqe_router_forward: unknown rule \"$rule\" (icmp, tcp PORT or udp PORT)" ;;
    esac
  done
  tqe_nft "$router" "table ip tqe_forward {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
$rules  }
}"
}

# tqe_host_add NODE LAN ADDR/PREFIX GATEWAY: a node on one segment whose
# default route goes through GATEWAY (a home computer behind its router).
tqe_host_add() {
  local node=$1 lan=$2 cidr=$3 gateway=$4
  tqe_node_add "$node"
  tqe_attach "$node" "$lan" "$cidr"
  tqe_route "$node" add default via "$gateway"
}

# tqe_router_block ROUTER ADDR...: the router drops every datagram it would
# forward to or from these outside addresses, as a path that dies somewhere
# on the way; traffic to others (the rendezvous service) goes on. Replaces an
# earlier block of the same router.
tqe_router_block() {
  local router=$1 addr rules=""
  shift
  for addr in "$@"; do rules+="    ip saddr $addr drop
    ip daddr $addr drop
"; done
  tqe_in "$router" nft delete table ip tqe_block 2>/dev/null || true
  tqe_nft "$router" "table ip tqe_block {
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
$rules  }
}"
}

# tqe_router_unblock ROUTER: lift tqe_router_block.
tqe_router_unblock() { tqe_in "$1" nft delete table ip tqe_block 2>/dev/null || true; }

# --- Processes ------------------------------------------------------------------

# tqe_spawn NAME NODE CMD...: start CMD in NODE in the background, standard
# output and error to $TQE_RUN_DIR/NAME.log (appended, so a restarted process
# keeps one log with a marker line between its runs).
tqe_spawn() {
  local name=$1 node=$2; shift 2
  local log="$TQE_RUN_DIR/$name.log"
  if [ -s "$log" ]; then printf '\n===== restarted at %s =====\n' "$(date +%H:%M:%S)" >>"$log"; fi
  printf '%s\n' "$*" >"$TQE_RUN_DIR/$name.cmd"
  # ip netns exec replaces itself with CMD, so $! is the program's own PID.
  ip netns exec "$(tqe_ns "$node")" "$@" >>"$log" 2>&1 </dev/null &
  TQE_PID[$name]=$!
  TQE_LOG[$name]=$log
}

tqe_pid() { printf '%s' "${TQE_PID[$1]:-}"; }

# tqe_alive NAME: the process is running (a zombie counts as ended).
tqe_alive() {
  local pid=${TQE_PID[$1]:-} state
  [ -n "$pid" ] || return 1
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# tqe_signal NAME SIG
tqe_signal() {
  local pid=${TQE_PID[$1]:-}
  [ -n "$pid" ] && kill "-$2" "$pid" 2>/dev/null
}

# tqe_wait_exit NAME SECONDS: wait for the process to end; TQE_STATUS is its
# exit status, or "running" (return 1) when it did not end in time.
tqe_wait_exit() {
  local name=$1 seconds=$2 pid=${TQE_PID[$1]:-} i
  TQE_STATUS=""
  [ -n "$pid" ] || { TQE_STATUS="not started"; return 1; }
  for ((i = 0; i < seconds * 20; i++)); do
    tqe_alive "$name" || break
    sleep 0.05
  done
  if tqe_alive "$name"; then TQE_STATUS=running; return 1; fi
  wait "$pid" 2>/dev/null
  TQE_STATUS=$?
  unset "TQE_PID[$name]"
  return 0
}

# tqe_stop NAME [SIG] [SECONDS]: signal and wait; SIGKILL when it does not end.
tqe_stop() {
  local name=$1 sig=${2:-TERM} seconds=${3:-5}
  tqe_alive "$name" || { tqe_wait_exit "$name" 0; return 0; }
  tqe_signal "$name" "$sig"
  if ! tqe_wait_exit "$name" "$seconds"; then
    tqe_signal "$name" KILL
    tqe_wait_exit "$name" 5
    TQE_STATUS="killed after ${seconds}s"
    return 1
  fi
}

# --- Logs -----------------------------------------------------------------------

# tqe_log_count NAME TEXT: lines of NAME's log containing TEXT (fixed string).
tqe_log_count() {
  local n
  n=$(grep -cF -- "$2" "${TQE_LOG[$1]}" 2>/dev/null) || true
  printf '%s' "${n:-0}"
}

# tqe_wait_log NAME TEXT SECONDS [MIN_COUNT]: wait until NAME's log has at
# least MIN_COUNT (default 1) lines containing TEXT.
tqe_wait_log() {
  local name=$1 text=$2 seconds=$3 want=${4:-1} i
  for ((i = 0; i < seconds * 10; i++)); do
    [ "$(tqe_log_count "$name" "$text")" -ge "$want" ] && return 0
    sleep 0.1
  done
  [ "$(tqe_log_count "$name" "$text")" -ge "$want" ]
}

# tqe_log_value NAME TEXT KEY: the value of KEY in the last line with TEXT.
tqe_log_value() {
  grep -F -- "$2" "${TQE_LOG[$1]}" 2>/dev/null | tail -n 1 |
    sed -n "s/.* $3=\\(\"[^\"]*\"\\|[^ ]*\\).*/\\1/p" | tr -d '"'
}

# --- The room topology ------------------------------------------------------------

# tqe_room_topology N: the segment "lan" (192.168.77.0/24), the rendezvous
# node "rv" at .2 and members m1..mN at .11, .12, ...; member i gets the
# virtual LAN address 10.88.0.i.
tqe_room_topology() {
  local n=$1 i
  tqe_lan_add lan
  tqe_node_add rv
  tqe_attach rv lan "$TQE_RV_ADDR/24"
  for ((i = 1; i <= n; i++)); do
    tqe_node_add "m$i"
    tqe_attach "m$i" lan "$TQE_UNDERLAY_NET.$((10 + i))/24"
  done
}

tqe_member_underlay() { printf '%s.%d' "$TQE_UNDERLAY_NET" $((10 + ${1#m})); }
tqe_member_lan() { printf '%s.%d' "$TQE_LAN_NET" "${1#m}"; }

# tqe_relay_only NODE...: datagrams from other members' underlay addresses
# are dropped on arrival at these members (only the rendezvous service and the
# measurement port 5201 get through), as an address translator or firewall
# that defeats hole punching does: nothing fails on the sending side, the
# direct path just stays quiet, and every tunnel has to go through the relay.
# Replaces an earlier rule set of the same node.
tqe_relay_only() {
  local node
  for node in "$@"; do
    tqe_in "$node" nft delete table inet tqe_path 2>/dev/null || true
    tqe_nft "$node" "table inet tqe_path {
  chain in {
    type filter hook input priority 0; policy accept;
    ip saddr $TQE_RV_ADDR accept
    udp dport 5201 accept
    udp sport 5201 accept
    ip saddr $TQE_UNDERLAY_NET.0/24 meta l4proto udp drop
  }
}"
  done
}

# tqe_direct_allowed NODE...: lift tqe_relay_only.
tqe_direct_allowed() {
  local node
  for node in "$@"; do tqe_in "$node" nft delete table inet tqe_path 2>/dev/null || true; done
}

# tqe_rendezvous_start NAME [FLAG...]: the rendezvous service in node rv.
tqe_rendezvous_start() {
  local name=$1; shift
  tqe_rendezvous_start_in "$name" rv "$@"
}

# tqe_rendezvous_start_in NAME NODE [FLAG...]: the rendezvous service in any
# node, on the standard ports of all its addresses.
tqe_rendezvous_start_in() {
  local name=$1 node=$2; shift 2
  tqe_spawn "$name" "$node" "$TQ_RENDEZVOUS" \
    -bootstrap "0.0.0.0:$TQE_BOOTSTRAP_PORT" -relay "0.0.0.0:$TQE_RELAY_PORT" "$@"
}

# tqe_member_start MEMBER ROOM [FLAG...]: tq-vivuro in node MEMBER with its
# TAP device tq0 at the member's virtual LAN address; the process is named
# after the member.
tqe_member_start() {
  local m=$1 room=$2; shift 2
  tqe_vivuro_start "$m" "$m" "$TQE_RV_ADDR" "$room" "$(tqe_member_lan "$m")/24" "$@"
}

# tqe_vivuro_start NAME NODE RV_ADDR ROOM TAP_CIDR [FLAG...]: tq-vivuro in
# any node, talking to the rendezvous service at RV_ADDR, with its TAP device
# tq0 at TAP_CIDR.
tqe_vivuro_start() {
  local name=$1 node=$2 rv=$3 room=$4 cidr=$5; shift 5
  tqe_spawn "$name" "$node" "$TQ_VIVURO" \
    -bootstrap "$rv:$TQE_BOOTSTRAP_PORT" -relay "$rv:$TQE_RELAY_PORT" \
    -room "$room" -tap-name tq0 -tap-cidr "$cidr" "$@"
}

# tqe_member_label MEMBER: the peer label others use for this member: the
# first 16 hex digits of the public key it logged last.
tqe_member_label() {
  local pub
  pub=$(tqe_log_value "$1" "tap ready" public)
  [ -n "$pub" ] || pub=$(tqe_log_value "$1" "generated static key" public)
  printf '%s' "${pub:0:16}"
}

# tqe_ping_until FROM TO_ADDR SECONDS: one ping a second until one answers.
tqe_ping_until() {
  local from=$1 to=$2 seconds=$3 i
  for ((i = 0; i < seconds; i++)); do
    tqe_in "$from" ping -n -q -c 1 -W 1 "$to" >/dev/null 2>&1 && return 0
  done
  return 1
}

# tqe_ping_rtt FROM TO_ADDR COUNT [INTERVAL]: prints "loss% min/avg/max" of COUNT
# pings; fails when none answered.
tqe_ping_rtt() {
  local from=$1 to=$2 count=$3 interval=${4:-0.2} out loss rtt
  out=$(tqe_in "$from" ping -n -q -c "$count" -i "$interval" -W 1 "$to" 2>&1) || true
  loss=$(printf '%s\n' "$out" | sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p')
  rtt=$(printf '%s\n' "$out" | sed -n 's/^rtt min\/avg\/max\/mdev = \([0-9.]*\)\/\([0-9.]*\)\/\([0-9.]*\)\/.*/\1\/\2\/\3/p')
  [ -n "$rtt" ] || return 1
  printf '%s%% %s' "$loss" "$rtt"
}

# tqe_tool NODE ARGS...: the LAN traffic helper inside a node (foreground).
tqe_tool() {
  local node=$1; shift
  tqe_in "$node" "$TQE_PYTHON" "$TQE_TOOL" "$@"
}

# tqe_tool_bg NAME NODE ARGS...: the helper as a named background process.
tqe_tool_bg() {
  local name=$1 node=$2; shift 2
  tqe_spawn "$name" "$node" "$TQE_PYTHON" "$TQE_TOOL" "$@"
}

# --- What the relay carried ----------------------------------------------------------

# tqe_relay_room_of RV OBSERVED: the fingerprint under which the service
# started as RV names the room of the member whose relay address it saw as
# OBSERVED (host:port: the "observed" of the member's "room session open").
tqe_relay_room_of() {
  grep -F "relay bound " "${TQE_LOG[$1]}" 2>/dev/null | grep -F " addr=$2" | tail -n 1 |
    sed -n 's/.* room=\([^ ]*\) .*/\1/p'
}

# tqe_relay_room_datagrams RV ROOM: the datagrams the relay has forwarded in
# ROOM so far, from its last "relay room stats" record of the room (0 before
# the first). The service writes such a record once a stats interval, and
# only when the room's figures changed.
tqe_relay_room_datagrams() {
  local v
  v=$(grep -F "relay room stats room=$2 " "${TQE_LOG[$1]}" 2>/dev/null | tail -n 1 |
    sed -n 's/.* datagrams=\([0-9]*\).*/\1/p')
  printf '%s' "${v:-0}"
}

# tqe_ms: wall-clock milliseconds, for deadlines measured in the tests.
tqe_ms() { local t=${EPOCHREALTIME//[.,]/}; printf '%d' $((t / 1000)); }

# tqe_wait_file FILE SECONDS
tqe_wait_file() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do [ -e "$1" ] && return 0; sleep 0.05; done
  [ -e "$1" ]
}

# --- Clean-up ---------------------------------------------------------------------

# tqe_teardown: stop every process this run started (by PID), then anything
# still running inside this run's namespaces, then delete the namespaces; the
# run can build a new topology afterwards.
# tqe_open_tun_to_users: /dev/net/tun open to every user (0666, as a
# standard Debian system has it), for a program that runs as an ordinary
# user and opens the TAP device its helper made; some machines start with
# it closed. tqe_teardown, and so the EXIT trap, puts the mode it had back.
TQE_TUN_MODE=""
tqe_open_tun_to_users() {
  if [ -z "$TQE_TUN_MODE" ]; then
    TQE_TUN_MODE=$(stat -c %a /dev/net/tun) || return 1
  fi
  chmod 0666 /dev/net/tun
}
tqe_restore_tun() {
  [ -n "$TQE_TUN_MODE" ] || return 0
  chmod "$TQE_TUN_MODE" /dev/net/tun || echo "could not put back mode $TQE_TUN_MODE of /dev/net/tun" >&2
  TQE_TUN_MODE=""
}

tqe_teardown() {
  local name ns pid i
  for name in "${!TQE_PID[@]}"; do
    tqe_alive "$name" && kill -TERM "${TQE_PID[$name]}" 2>/dev/null
  done
  for name in "${!TQE_PID[@]}"; do
    tqe_wait_exit "$name" 3 || { kill -KILL "${TQE_PID[$name]}" 2>/dev/null; wait "${TQE_PID[$name]}" 2>/dev/null; }
  done
  for ns in "${TQE_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ((i = ${#TQE_NAMESPACES[@]} - 1; i >= 0; i--)); do
    ip netns del "${TQE_NAMESPACES[$i]}" 2>/dev/null
  done
  TQE_NAMESPACES=()
  tqe_restore_tun
  TQE_PID=()
  TQE_IFCOUNT=()
  TQE_ADDR=()
  TQE_IF=()
  TQE_ROUTER_OUT=()
}

# tqe_cleanup: the EXIT trap: tqe_teardown, then the run directory.
tqe_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  tqe_teardown
  if [ -n "$TQE_RUN_DIR" ] && [ -d "$TQE_RUN_DIR" ]; then
    [ "$rc" -ge 128 ] && echo "interrupted; logs kept in $TQE_RUN_DIR" >&2
    if [ "$rc" -eq 0 ] && [ "$TQE_KEEP_RUN_DIR" -eq 0 ] && [ -z "${TQ_E2E_KEEP:-}" ]; then
      rm -rf "$TQE_RUN_DIR"
    fi
  fi
  exit "$rc"
}
