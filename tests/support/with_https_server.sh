#!/usr/bin/env bash
# Runs a command beside a fresh local HTTPS server (https_server.py), whose
# folder it names in TQ_TEST_HTTPS_DIR; ends the server afterwards. The
# Windows tests under Wine use it, as they cannot start the server themselves.
#   with_https_server.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/tq-https-XXXXXX)
python3 "$here/https_server.py" "$dir" </dev/null >/dev/null 2>&1 &
server=$!
cleanup() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 1 200); do [ -s "$dir/port" ] && break; sleep 0.05; done
[ -s "$dir/port" ] || { echo "with_https_server.sh: the server did not start" >&2; exit 1; }
export TQ_TEST_HTTPS_DIR="$dir"
status=0
"$@" || status=$?
exit "$status"
