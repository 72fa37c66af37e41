#!/usr/bin/env bash
# Voice from one member's microphone to another member's speaker over the
# real mesh: tq-rendezvous and two members, each in its own network
# namespace; each member is tq-voice-member (tests/e2e/voice_member.cpp), the
# mesh with a voice engine on a file sound device. Member 1's microphone plays
# IN.wav in real time (converted to 16 kHz mono with sox when it is not),
# member 2's speaker is recorded to OUT.wav on the same time line. Prints, one
# per line: frames sent, frames played, frames concealed, the mouth-to-ear
# delay in ms (cross-correlation of the two signals' envelopes) and the SNR in
# dB of OUT.wav against the frames member 1 sent (processed, encoded and
# decoded), then the frames lost and the delay's breakdown. Exit status 1
# when a goal is missed (delay above 120 ms, SNR below 30 dB, a frame lost).
#
#   scripts/voice-e2e.sh [--relay] IN.wav OUT.wav     as root
#   scripts/voice-e2e.sh [--relay] --speech OUT.wav   speech synthesised with espeak-ng
#
# --relay blocks the members' direct path, so the voice goes through the relay.
#
# Environment: TQ_BUILD_DIR (programs already built there; otherwise
# build/dev is configured and built), TQ_E2E_KEEP=1 keeps the run directory.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
relay_only=0
if [ "${1:-}" = "--relay" ]; then relay_only=1; shift; fi
[ $# -eq 2 ] || { usage >&2; exit 2; }
in_wav=$1 out_wav=$2

tqe_require_root "scripts/voice-e2e.sh" || exit 1
tqe_require_tools ip sox || exit 1
if [ -z "${TQ_BUILD_DIR:-}" ]; then
  build_dir="$root/build/dev"
  cmake --preset dev >/dev/null || exit 1
  cmake --build "$build_dir" -j "${TQ_JOBS:-$(nproc)}" --target tq-rendezvous tq-vivuro tq-voice-member >/dev/null || exit 1
else
  build_dir=$TQ_BUILD_DIR
fi
tqe_find_programs "$build_dir" || exit 1
member_prog="$build_dir/tests/e2e/tq-voice-member"
[ -x "$member_prog" ] || { echo "voice-e2e: $member_prog is not built" >&2; exit 1; }

tqe_init tqv
run=$TQE_RUN_DIR
out_abs=$(realpath -m "$out_wav")

if [ "$in_wav" = "--speech" ]; then
  tqe_require_tools espeak-ng || exit 1
  in_wav="$run/speech.wav"
  espeak-ng -v en -s 150 -w "$run/speech-en.wav" \
    "The quick brown fox jumps over the lazy dog. Meet me at the north gate in five minutes, and bring the spare radio." ||
    exit 1
  espeak-ng -v ru -s 150 -w "$run/speech-ru.wav" "Ты меня хорошо слышишь? Встречаемся у северных ворот." || exit 1
  sox "$run/speech-en.wav" "$run/speech-ru.wav" "$in_wav" || exit 1
fi
[ -r "$in_wav" ] || { echo "voice-e2e: cannot read $in_wav" >&2; exit 1; }
sox "$in_wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$run/in.raw" || {
  echo "voice-e2e: sox could not convert $in_wav" >&2
  exit 1
}

tqe_room_topology 2
[ "$relay_only" -eq 1 ] && tqe_relay_only m1 m2
tqe_rendezvous_start rv
sleep 0.3
room="voice-e2e-$$"
for m in m1 m2; do
  flags=(--voice-dir="$run/$m")
  if [ "$m" = m1 ]; then flags+=(--voice-mic="$run/in.raw"); else flags+=(--voice-stop="$run/stop"); fi
  tqe_spawn "$m" "$m" "$member_prog" "${flags[@]}" \
    -bootstrap "$TQE_RV_ADDR:$TQE_BOOTSTRAP_PORT" -relay "$TQE_RV_ADDR:$TQE_RELAY_PORT" \
    -room "$room" -tap-name tq0 -tap-cidr "$(tqe_member_lan "$m")/24"
done

seconds=$(($(stat -c %s "$run/in.raw") / 32000 + 40))
if ! tqe_wait_exit m1 "$seconds"; then
  echo "voice-e2e: member 1 did not finish within ${seconds}s; logs in $run" >&2
  TQE_KEEP_RUN_DIR=1
  exit 1
fi
m1_status=$TQE_STATUS
# The last frames are still in member 2's jitter buffer and playback queue.
sleep 0.5
touch "$run/stop"
tqe_wait_exit m2 10 || { echo "voice-e2e: member 2 did not stop; logs in $run" >&2; TQE_KEEP_RUN_DIR=1; exit 1; }
if [ "$m1_status" != 0 ] || [ "$TQE_STATUS" != 0 ]; then
  echo "voice-e2e: a member failed (m1 $m1_status, m2 $TQE_STATUS); logs in $run" >&2
  TQE_KEEP_RUN_DIR=1
  exit 1
fi

"$TQE_PYTHON" "$root/tests/e2e/voice_analyze.py" "$run/in.raw" "$run/m1" "$run/m2" "$out_abs"
status=$?
[ "$status" -eq 0 ] || { TQE_KEEP_RUN_DIR=1; echo "logs: $run" >&2; }
exit "$status"
