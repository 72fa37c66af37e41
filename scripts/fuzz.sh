#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour
# sanitizers) and runs each for a given time.
#   scripts/fuzz.sh [--seconds N] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=30
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "${TQ_JOBS:-$(nproc)}"
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -printf '%f\n' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built" >&2
  exit 0
fi
mkdir -p build/fuzz/corpus
# Checks every name before anything runs, so a typo fails at once.
bins=()
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -type f -perm -u+x -name "$t" | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: no target named $t; built ones:" \
      "$(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -printf '%f\n' | sort | tr '\n' ' ')" >&2
    exit 2
  fi
  bins+=("$bin")
done
run_one() { # target binary: fuzzes one target, its last lines in build/fuzz/<target>.log
  local t=$1 bin=$2 corpus="build/fuzz/corpus/$1" seeds
  mkdir -p "$corpus"
  # Seeds live beside each subsystem's targets: fuzz/<subsystem>/seeds/<target>/.
  seeds=$(find fuzz -type d -path "*/seeds/$t" | head -n 1)
  ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$t-" "$corpus" $seeds >"build/fuzz/$t.log" 2>&1
}
# The targets are independent, so as many run at once as there are jobs;
# each still gets its full time.
jobs=${TQ_JOBS:-$(nproc)}
declare -A pid_target=()
failed=()
finish() { # pid status
  local t=${pid_target[$1]}
  unset "pid_target[$1]"
  if [ "$2" -eq 0 ]; then
    echo "fuzz: $t for ${seconds}s: $(tail -n 1 "build/fuzz/$t.log")"
  else
    echo "fuzz: $t FAILED; its output:" >&2
    tail -n 40 "build/fuzz/$t.log" >&2
    failed+=("$t")
  fi
}
for i in "${!targets[@]}"; do
  while [ ${#pid_target[@]} -ge "$jobs" ]; do
    st=0; wait -n -p done_pid "${!pid_target[@]}" || st=$?
    finish "$done_pid" "$st"
  done
  run_one "${targets[$i]}" "${bins[$i]}" &
  pid_target[$!]=${targets[$i]}
done
while [ ${#pid_target[@]} -gt 0 ]; do
  st=0; wait -n -p done_pid "${!pid_target[@]}" || st=$?
  finish "$done_pid" "$st"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]} (inputs under build/fuzz/<target>-*)" >&2
  exit 1
fi
