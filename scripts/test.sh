#!/usr/bin/env bash
# Sets up a Debian 12 machine and runs every test layer of the project:
# unit and integration tests (warnings as errors), the same under address and
# undefined-behaviour sanitizers, the engine tests under ThreadSanitizer, a
# short run of every fuzz target, the Windows build with its unit tests under
# Wine, the Linux desktop program under Xvfb and the Linux packages in a clean
# system, and, as root, the end-to-end tests in network namespaces.
#
#   scripts/test.sh                 everything
#   scripts/test.sh STAGE...        only these stages:
#                                   unit lint asan tsan fuzz windows linux-desktop e2e
#
# Environment: TQ_JOBS (parallel build and test jobs, default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(unit lint asan tsan fuzz windows linux-desktop e2e)
want() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

jobs=${TQ_JOBS:-$(nproc)}
# A test executable that fails is run once more, and only a second failure
# fails the stage. Several engine tests wait for packets against deadlines;
# under the sanitizers or Wine with every core busy, one of them occasionally
# misses its deadline (and Wine occasionally fails to start a child process).
# CTest prints the failed run in full, so such a miss stays visible in the
# log; a real fault fails both runs.
export CTEST_REPEAT="until-pass:2"
retry=(--repeat "$CTEST_REPEAT")
log() { printf '\n=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }

log "setup"
# The Linux build includes the desktop program, whose GTK shell every stage
# that builds it needs.
if want windows; then scripts/setup.sh --windows --linux-gui; else scripts/setup.sh --linux-gui; fi

build() { # preset [targets...]
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "build/$preset" -j "$jobs" --target "$@"
  else
    cmake --build "build/$preset" -j "$jobs"
  fi
}

if want unit; then
  log "build and unit/integration tests (warnings as errors)"
  build ci
  ctest "${retry[@]}" --test-dir build/ci -L 'unit|integration' -LE root --output-on-failure -j "$jobs" --timeout 300
  if [ "$(id -u)" -eq 0 ]; then
    ctest "${retry[@]}" --test-dir build/ci -L root --output-on-failure --timeout 300
  fi
fi

if want lint; then
  log "formatting and static analysis"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
  [ -f build/ci/compile_commands.json ] || build ci
  # The compile database comes from GCC; clang-tidy does not know all of its
  # warning options.
  run-clang-tidy -p build/ci -quiet -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
    "$root/src/.*\.cpp" > build/ci/clang-tidy.log 2>&1 || {
    grep -E 'error:|warning:' build/ci/clang-tidy.log | sort -u | head -n 50
    echo "lint: clang-tidy found problems (full log: build/ci/clang-tidy.log)" >&2
    exit 1
  }
  log "the service's systemd unit"
  [ -x build/ci/apps/tq-rendezvous/tq-rendezvous ] || build ci tq-rendezvous
  scripts/verify-unit.sh build/ci
fi

if want asan; then
  log "address and undefined-behaviour sanitizers"
  build asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest "${retry[@]}" --test-dir build/asan -L 'unit|integration' -LE root --output-on-failure -j "$jobs" --timeout 600
fi

if want tsan; then
  log "thread sanitizer"
  build tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest "${retry[@]}" --test-dir build/tsan -L 'unit|integration' -LE root --output-on-failure -j "$jobs" --timeout 900
fi

if want fuzz; then
  log "fuzz targets, briefly"
  scripts/fuzz.sh --seconds "${TQ_FUZZ_SECONDS:-15}"
fi

if want windows; then
  log "Windows build, unit and integration tests under Wine"
  scripts/setup.sh --gui
  TQ_TEST_LABELS="unit|integration" scripts/test-windows.sh
  # The pages first: the installer they build is the one the test needs.
  log "Windows installer's pages under Wine (build/gui-screenshots/installer-*.png)"
  scripts/installer-screenshots.sh build/gui-screenshots
  log "Windows installer under Wine"
  scripts/test-installer.sh
  log "desktop program's usage reports under Wine"
  scripts/test-gui-telemetry.sh
  log "desktop window under Wine: screenshots and paint time (build/gui-screenshots)"
  scripts/gui-screenshots.sh build/gui-screenshots
fi

if want linux-desktop; then
  log "Linux desktop program under Xvfb: screenshots and paint time (build/gui-screenshots-linux)"
  scripts/gui-screenshots-linux.sh build/gui-screenshots-linux
  log "Linux packages: lintian, install and removal in a clean Debian system (build/debs)"
  scripts/test-debs.sh build/debs
fi

if want e2e; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: the end-to-end tests need root (network namespaces and TAP devices); run as root" >&2
    exit 1
  fi
  if [ -x tests/e2e/run.sh ]; then
    log "end-to-end tests in network namespaces"
    build ci
    TQ_BUILD_DIR="$root/build/ci" tests/e2e/run.sh
  fi
  log "voice end to end: synthesised speech between two members"
  TQ_BUILD_DIR="$root/build/ci" scripts/voice-e2e.sh --speech "$root/build/ci/voice-e2e-out.wav"
  log "rooms managers end to end in network namespaces"
  build ci
  TQ_BUILD_DIR="$root/build/ci" scripts/rooms-e2e.sh
fi

log "all requested stages passed: ${stages[*]}"
