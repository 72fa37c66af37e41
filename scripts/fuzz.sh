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
for t in "${targets[@]}"; do
  bin=$(find build/fuzz -type f -perm -u+x -name "$t" | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: no target named $t; built ones:" \
      "$(find build/fuzz -type f -perm -u+x -name 'fuzz_*' -printf '%f\n' | sort | tr '\n' ' ')" >&2
    exit 2
  fi
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  # Seeds live beside each subsystem's targets: fuzz/<subsystem>/seeds/<target>/.
  seeds=$(find fuzz -type d -path "*/seeds/$t" | head -n 1)
  echo "fuzz: $t for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$t-" "$corpus" $seeds 2>&1 | tail -n 3
done
