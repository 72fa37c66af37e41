#!/usr/bin/env bash
# Checks packaging/tq-rendezvous.service with systemd-analyze verify, and
# prints systemd's own rating of its exposure. The unit names the installed
# binary /usr/bin/tq-rendezvous, which a build machine does not have; the
# check runs on a copy that names the built one instead.
#
#   scripts/verify-unit.sh [BUILD_DIR]      (default build/ci)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/ci}"
# systemd wants an absolute path in ExecStart.
[ -d "$build" ] && build="$(cd "$build" && pwd)"
binary="$build/apps/tq-rendezvous/tq-rendezvous"
[ -x "$binary" ] || { echo "verify-unit.sh: $binary is missing (cmake --build $build --target tq-rendezvous)" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "verify-unit.sh: systemd-analyze is missing (scripts/setup.sh installs systemd)" >&2; exit 1; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed "s#/usr/bin/tq-rendezvous#$binary#g" "$root/packaging/tq-rendezvous.service" >"$dir/tq-rendezvous.service"
systemd-analyze verify "$dir/tq-rendezvous.service"
systemd-analyze security --offline=true "$dir/tq-rendezvous.service" | tail -n 1
