#!/usr/bin/env bash
# Rooms end to end, as root: the rendezvous service and three members in
# network namespaces, each member running a rooms manager (tq-rooms-e2e, the
# desktop program's manager without its window). The members are in two
# rooms at once: "lan", the game room on each member's kernel TAP device,
# and "talk", a chat-only room; they chat both ways in both rooms, the game
# room carries pings between the TAP devices, the players' lists name the
# members that announced a nickname, the creator deletes the chat room, and
# a member that leaves is read by the others as a leave. Then it measures how long a chat line takes from one member's
# send to the others' logs, and the resident memory of a manager with eight
# active rooms.
#
# Prints one line per check and last "N passed, M failed"; exit status 0
# when every check passed.
#
#   TQ_BUILD_DIR=build/dev scripts/rooms-e2e.sh       (as root; TQ_E2E_KEEP=1 keeps the logs)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"

tqe_require_root "scripts/rooms-e2e.sh" || exit 1
build_dir="${TQ_BUILD_DIR:-$root/build/dev}"
TQ_RENDEZVOUS="$build_dir/apps/tq-rendezvous/tq-rendezvous"
TOOL="$build_dir/tests/e2e/tq-rooms-e2e"
for p in "$TQ_RENDEZVOUS" "$TOOL"; do
  [ -x "$p" ] || { echo "not built: $p (cmake --build $build_dir --target tq-rendezvous tq-rooms-e2e)" >&2; exit 1; }
done
tqe_require_tools ip nft ping mkfifo || exit 1
[ -e /dev/net/tun ] || { echo "rooms-e2e: /dev/net/tun is missing (modprobe tun)" >&2; exit 1; }

tqe_init tqr
run_dir=$TQE_RUN_DIR
passed=0
failed=0
pass() { passed=$((passed + 1)); printf 'PASS  %s%s\n' "$1" "${2:+ — $2}"; }
fail() { failed=$((failed + 1)); printf 'FAIL  %s%s\n' "$1" "${2:+ — $2}"; TQE_KEEP_RUN_DIR=1; }
check() { # NAME DETAIL CMD...: pass when CMD succeeds
  local name=$1 detail=$2; shift 2
  if "$@"; then pass "$name" "$detail"; else fail "$name" "$detail"; fi
}

# --- Members ------------------------------------------------------------------------

declare -A FD=()
members=(m1 m2 m3)

# start_member NAME: the manager in node NAME, commands through a FIFO.
start_member() {
  local name=$1 fifo="$run_dir/$1.in" log="$run_dir/$1.log" fd
  mkfifo "$fifo"
  ip netns exec "$(tqe_ns "$name")" "$TOOL" "$run_dir/$name.store" \
    -bootstrap "$TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT" -relay "$TQE_RV_ADDR:$TQE_RELAY_PORT" \
    -tap-name tq0 -tap-cidr "$TQE_LAN_NET.1/24" <"$fifo" >>"$log" 2>&1 &
  TQE_PID[$name]=$!
  TQE_LOG[$name]=$log
  exec {fd}>"$fifo"
  FD[$name]=$fd
}
send() { printf '%s\n' "$2" >&"${FD[$1]}"; }
# snap NAME ROOM KEY: a field of the room's latest snapshot.
snap() {
  local before
  before=$(tqe_log_count "$1" "SNAP end")
  send "$1" snap
  tqe_wait_log "$1" "SNAP end" 5 $((before + 1)) || return 1
  awk '/^SNAP begin/ { block = "" } /^SNAP room=/ { block = block $0 "\n" } END { printf "%s", block }' "${TQE_LOG[$1]}" |
    grep -F "SNAP room=$2 " | sed -n "s/.* $3=\\([^ ]*\\).*/\\1/p"
}
# wait_snap NAME ROOM KEY VALUE SECONDS
wait_snap() {
  local i
  for ((i = 0; i < $5 * 2; i++)); do
    [ "$(snap "$1" "$2" "$3")" = "$4" ] && return 0
    sleep 0.5
  done
  return 1
}
# last_log_line NAME ROOM: the last line of the room's chat log.
last_log_line() {
  local before
  before=$(tqe_log_count "$1" "LOG end room=$2")
  send "$1" "log $2"
  tqe_wait_log "$1" "LOG end room=$2" 5 $((before + 1)) || return 1
  grep -F "LOG room=$2 " "${TQE_LOG[$1]}" | tail -n 1 | sed "s/^LOG room=$2 //"
}
has_log_line() { # NAME ROOM TEXT: the room's chat log has a line ending in TEXT
  local before
  before=$(tqe_log_count "$1" "LOG end room=$2")
  send "$1" "log $2"
  tqe_wait_log "$1" "LOG end room=$2" 5 $((before + 1)) || return 1
  grep -F "LOG room=$2 " "${TQE_LOG[$1]}" | grep -qF -- "$3"
}
# seen_by ROOM TEXT NAME...: every member's log got the chat line within 10 s.
seen_by() {
  local room=$1 text=$2 m; shift 2
  for m in "$@"; do tqe_wait_log "$m" "CHAT room=$room t=" 10 >/dev/null || return 1
    local i ok=1
    for ((i = 0; i < 100; i++)); do
      grep -F "CHAT room=$room " "${TQE_LOG[$m]}" | grep -qF -- "$text" && { ok=0; break; }
      sleep 0.1
    done
    [ "$ok" -eq 0 ] || return 1
  done
}
delays=()
# note_delay SENDER ROOM TEXT RECEIVER...: milliseconds from send to each log.
note_delay() {
  local sender=$1 room=$2 text=$3 sent m got; shift 3
  sent=$(grep -F "SENT room=$room " "${TQE_LOG[$sender]}" | tail -n 1 | sed -n 's/.* t=\([0-9]*\).*/\1/p')
  for m in "$@"; do
    got=$(grep -F "CHAT room=$room " "${TQE_LOG[$m]}" | grep -F -- ": $text" | head -n 1 | sed -n 's/.* t=\([0-9]*\).*/\1/p')
    [ -n "$sent" ] && [ -n "$got" ] && delays+=($((got - sent)))
  done
}
say() { # NAME ROOM TEXT: send and check that the send itself succeeded
  local before
  before=$(tqe_log_count "$1" "SENT room=$2 ")
  send "$1" "say $2 $3"
  tqe_wait_log "$1" "SENT room=$2 " 5 $((before + 1)) && [ "$(grep -F "SENT room=$2 " "${TQE_LOG[$1]}" | tail -n 1 | awk '{print $NF}')" = ok ]
}

# --- Topology -----------------------------------------------------------------------

tqe_room_topology 3
tqe_rendezvous_start rv
check "rendezvous service listening" "$TQE_RV_ADDR" tqe_wait_log rv "rendezvous listening" 5
for m in "${members[@]}"; do start_member "$m"; done

send m1 "nick Анна"
send m1 "create lan pass-lan-1"
check "m1 creates the game room" "lan" wait_snap m1 lan phase waiting 15
send m1 "create talk pass-talk-1"
check "m1 creates the chat room beside it" "talk" wait_snap m1 talk phase waiting 15
for m in m2 m3; do
  send "$m" "join lan pass-lan-1"
  send "$m" "join talk pass-talk-1"
done
send m3 "nick Борис"
for m in "${members[@]}"; do
  check "$m connected in both rooms" "lan and talk" \
    eval 'wait_snap '"$m"' lan phase connected 30 && wait_snap '"$m"' lan peers 2 30 && wait_snap '"$m"' talk peers 2 30'
done
check "the game room owns the adapter, the chat room does not" "m2: lan game=1, talk game=0" \
  eval '[ "$(snap m2 lan game)" = 1 ] && [ "$(snap m2 talk game)" = 0 ]'
m2_cidr=$(snap m2 lan cidr)
m3_cidr=$(snap m3 lan cidr)
check "the voice engine runs with the game room only" "m1: one voice session" \
  eval '[ "$(grep -c "^VOICE state=[1-4]" "${TQE_LOG[m1]}")" = 1 ]'
check "game room TAP carries pings" "m1 -> ${m2_cidr%/*}, ${m3_cidr%/*}" \
  eval 'tqe_ping_until m1 "${m2_cidr%/*}" 15 && tqe_ping_until m3 "${m2_cidr%/*}" 15 && tqe_ping_until m2 "${m3_cidr%/*}" 15'
check "first lines" "created, joined, player connected" \
  eval 'has_log_line m1 lan "Вы создали комнату «lan»" && has_log_line m2 talk "Вы вошли в комнату «talk»" && has_log_line m2 lan "Игрок подключился (ваша роль: Игрок"'
# names_listed NAME ROOM SECONDS NICK...: the room's player list names each.
names_listed() {
  local name=$1 room=$2 secs=$3 i n names ok; shift 3
  for ((i = 0; i < secs * 2; i++)); do
    names=",$(snap "$name" "$room" names),"
    ok=1
    for n in "$@"; do [[ $names == *",$n,"* ]] || ok=0; done
    [ "$ok" -eq 1 ] && return 0
    sleep 0.5
  done
  return 1
}
check "the players' lists name the members by the nicknames they announced" "m2: Анна, Борис; m1: Борис" \
  eval 'names_listed m2 lan 15 Анна Борис && names_listed m1 lan 15 Борис && names_listed m2 talk 15 Анна Борис'
check "an arrival after the creator reads by name" "m1: Борис вошёл в комнату" \
  has_log_line m1 lan "• Борис вошёл в комнату"

# --- Chat both ways in both rooms ---------------------------------------------------------

check "m1 sends in the game room" "" say m1 lan "привет всем"
check "m2 and m3 read it, from Анна" "" seen_by lan "Анна: привет всем" m2 m3
note_delay m1 lan "привет всем" m2 m3
check "m2 answers in the game room" "" say m2 lan "ответ из lan"
check "m1 and m3 read it, from Игрок N" "" seen_by lan "ответ из lan" m1 m3
note_delay m2 lan "ответ из lan" m1 m3
check "m3 sends in the chat room" "" say m3 talk "болтаем"
check "m1 and m2 read it in the chat room only" "" \
  eval 'seen_by talk "Борис: болтаем" m1 m2 && ! grep -F "CHAT room=lan " "${TQE_LOG[m1]}" | grep -qF болтаем'
note_delay m3 talk "болтаем" m1 m2
check "m1 answers in the chat room" "" say m1 talk "и я тут"
check "m2 and m3 read it" "" seen_by talk "Анна: и я тут" m2 m3
note_delay m1 talk "и я тут" m2 m3
check "own lines are marked as the user's" "m1 lan own=1 Вы" \
  eval 'grep -F "CHAT room=lan " "${TQE_LOG[m1]}" | grep -F "own=1" | grep -qF "Вы: привет всем"'

# --- The creator deletes the chat room -------------------------------------------------------

send m2 "delete talk"
check "a member that did not create the room cannot delete it" "" \
  eval 'tqe_wait_log m2 "delete room=talk rooms: only the room creator can delete this room" 5'
send m1 "delete talk"
check "m1 deletes the chat room" "" tqe_wait_log m1 "delete room=talk ok" 10
for m in m2 m3; do
  check "$m: chat room deleted by its creator" "log ends with the line" \
    eval 'wait_snap '"$m"' talk phase deleted 15 && [ "$(last_log_line '"$m"' talk)" != "" ] && last_log_line '"$m"' talk | grep -qF "• Комната удалена создателем"'
  check "$m: the game room still runs" "" wait_snap "$m" lan phase connected 5
done
check "m1 no longer lists the chat room" "" eval '[ -z "$(snap m1 talk active)" ]'
check "saved rooms leave the deleted room out" "m2 rooms.json" \
  eval '! grep -q "\"talk\"" "$run_dir/m2.store/QivVivuro/rooms.json" && grep -q "\"lan\"" "$run_dir/m2.store/QivVivuro/rooms.json"'
check "saved passwords are not in plain text" "" \
  eval '! grep -rqF "pass-lan-1" "$run_dir"/m*.store'

# --- A member leaves ------------------------------------------------------------------------

send m3 "leave lan"
for m in m1 m2; do
  check "$m reads m3's leave as a leave" "Борис вышел из комнаты, no lost connection" \
    eval 'for i in $(seq 40); do has_log_line '"$m"' lan "• Борис вышел из комнаты" && break; sleep 0.5; done &&
      ! has_log_line '"$m"' lan "Соединение потеряно" && wait_snap '"$m"' lan phase connected 5'
done

# --- Measurements -----------------------------------------------------------------------------

if [ ${#delays[@]} -gt 0 ]; then
  printf 'MEASURE chat delivery, send to the other logs: %s ms (min %s, mean %s, max %s, %d samples)\n' \
    "${delays[*]}" "$(printf '%s\n' "${delays[@]}" | sort -n | head -n 1)" \
    "$(printf '%s\n' "${delays[@]}" | awk '{s += $1} END {printf "%.1f", s / NR}')" \
    "$(printf '%s\n' "${delays[@]}" | sort -n | tail -n 1)" "${#delays[@]}"
fi
for i in 2 3 4 5 6 7 8; do
  send m1 "create extra$i pass-extra-$i"
  send m2 "join extra$i pass-extra-$i"
done
ok=1
for i in 2 3 4 5 6 7 8; do wait_snap m1 "extra$i" peers 1 30 || ok=0; done
check "eight active rooms on one manager" "lan and extra2..extra8" test "$ok" -eq 1
send m1 "join extra9 pass-extra-9"
check "a ninth is refused" "" tqe_wait_log m1 "join room=extra9 rooms: maximum simultaneous rooms reached" 5
before=$(tqe_log_count m1 "RSS kb=")
send m1 rss
tqe_wait_log m1 "RSS kb=" 5 $((before + 1))
rss=$(grep -F "RSS kb=" "${TQE_LOG[m1]}" | tail -n 1 | sed 's/.*kb=//')
printf 'MEASURE resident memory of a manager with 8 active rooms (each with a tunnel): %s kB (%.1f MB; goal under 20 MB)\n' \
  "$rss" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"

# --- Shutdown -------------------------------------------------------------------------------

for m in "${members[@]}"; do exec {FD[$m]}>&-; done
for m in "${members[@]}"; do
  check "$m closes every room and exits 0" "" eval 'tqe_wait_exit '"$m"' 20 && [ "$TQE_STATUS" = 0 ]'
done

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ -z "${TQ_E2E_KEEP:-}" ] || echo "logs: $run_dir"
[ "$failed" -eq 0 ]
