#!/usr/bin/env bash
# Builds the Linux packages (.deb, with CPack) from the ci build, checks them
# with lintian, and installs and removes them in a clean Debian 12 system made
# with debootstrap from Debian's own packages: the desktop program's helper
# gets its capability, the rendezvous service its system user and unit, every
# program starts, the unit passes systemd-analyze verify and the service runs
# as its unit says, and a purge leaves nothing behind.
#
#   scripts/test-debs.sh [OUTDIR]      (as root; OUTDIR default build/debs)
#
# The clean system is made once and kept in TQ_CACHE_DIR (default
# /var/cache/tq-tunnel/chroot): the bare system, and beside it the same with
# the packages' dependencies installed, named after their list. Each run
# works on an overlay of the second, so a run changes nothing in the cache and
# costs a few seconds once both exist. Environment: TQ_JOBS, TQ_CACHE_DIR,
# TQ_DEBIAN_MIRROR (default: the first URI of the machine's own Debian
# sources, else http://deb.debian.org/debian).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-build/debs}")
jobs=${TQ_JOBS:-$(nproc)}
cache=${TQ_CACHE_DIR:-/var/cache/tq-tunnel}/chroot
log() { printf '=== %s: %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { echo "test-debs: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap, chroot, mounts)"

scripts/setup.sh --linux-gui
log "build (preset ci) and packages"
cmake --preset ci >/dev/null
cmake --build build/ci -j "$jobs" --target tq-tunnel-gui tq-tap-helper tq-vivuro tq-rendezvous \
  tq-tunnel-gui-icons tq-package-files
rm -rf "$out"
(cd build/ci && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages in $out, found ${#debs[@]}"
for d in "${debs[@]}"; do echo "  $(basename "$d"): $(dpkg-deb -f "$d" Installed-Size) KiB installed"; done

log "lintian"
# Any error or warning fails the run. Informational and pedantic tags are
# shown; those that remain are known and accepted:
#  - package-supports-alternative-init-but-no-init.d-script: the service
#    ships a systemd unit only;
#  - spelling-error-in-binary "handshak": the compiler builds the text
#    "handshaking" from eight-byte immediate values in the code, and lintian
#    reads the first eight bytes as a word;
#  - binary-has-unneeded-section .comment: the compiler's version note, which
#    CPack's strip keeps.
lintian --display-info --pedantic "${debs[@]}" 2>&1 | grep -v 'running with root privileges' | tee "$out/lintian.txt" || true
if grep -Eq '^(E|W): ' "$out/lintian.txt"; then fail "lintian reports errors or warnings ($out/lintian.txt)"; fi
echo "lintian: no errors or warnings ($(grep -c '' "$out/lintian.txt") lines, see $out/lintian.txt)"
desktop-file-validate packaging/linux/org.qivvivuro.QivVivuro.desktop
appstreamcli validate --no-net --pedantic build/ci/packaging/deb/org.qivvivuro.QivVivuro.metainfo.xml >/dev/null

# --- the clean system ---------------------------------------------------------
mirror=${TQ_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n 1 || true)
  [ -n "$mirror" ] || mirror=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | head -n 1 || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
fi
mkdir -p "$cache"
base=$cache/bookworm-minbase
if [ ! -d "$base" ]; then
  log "debootstrap bookworm (minbase) from $mirror into $base"
  rm -rf "$base.tmp"
  debootstrap --variant=minbase bookworm "$base.tmp" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    fail "debootstrap failed (see $out/debootstrap.log)"
  mv "$base.tmp" "$base"
fi
# The packages' dependencies by name, and systemd for its unit checks.
deps=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' | sed -E 's/\(.*\)//; s/ //g' |
  grep -v '^$' | sort -u | tr '\n' ' ')
deps="$deps systemd"
key=$(printf '%s' "$deps" | sha256sum | cut -c1-16)
ready=$cache/bookworm-deps-$key
if [ ! -d "$ready" ]; then
  log "dependencies into a copy of the clean system: $deps"
  rm -rf "$ready.tmp"
  cp -a "$base" "$ready.tmp"
  cp /etc/resolv.conf "$ready.tmp/etc/resolv.conf" 2>/dev/null || true
  printf 'deb %s bookworm main\n' "$mirror" >"$ready.tmp/etc/apt/sources.list"
  mount -t proc proc "$ready.tmp/proc"
  # shellcheck disable=SC2086 # one word per package
  if ! chroot "$ready.tmp" env DEBIAN_FRONTEND=noninteractive sh -c \
    "apt-get update -qq && apt-get install -y -qq --no-install-recommends $deps && apt-get clean" \
    >"$out/chroot-deps.log" 2>&1; then
    umount "$ready.tmp/proc"
    fail "installing the dependencies failed (see $out/chroot-deps.log)"
  fi
  umount "$ready.tmp/proc"
  rm -rf "$ready.tmp/var/lib/apt/lists/"*
  mv "$ready.tmp" "$ready"
  # Older dependency sets are of no further use.
  find "$cache" -maxdepth 1 -name 'bookworm-deps-*' ! -name "bookworm-deps-$key" -exec rm -rf {} +
fi

log "install and remove in a clean system"
work=$(mktemp -d "$root/build/debs-chroot.XXXXXX")
sys=$work/root
mkdir -p "$work/upper" "$work/work" "$sys"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Bash runs no EXIT trap when a signal ends it: exit, so the mounts go too.
trap 'exit 130' INT
trap 'exit 143' TERM
mount -t overlay overlay -o "lowerdir=$ready,upperdir=$work/upper,workdir=$work/work" "$sys"
mounted+=("$sys")
mount -t proc proc "$sys/proc" && mounted+=("$sys/proc")
mkdir -p "$sys/tmp/debs"
cp "${debs[@]}" "$sys/tmp/debs/"
in_sys() { chroot "$sys" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

in_sys sh -c 'dpkg -i /tmp/debs/*.deb' >"$out/install.log" 2>&1 || { cat "$out/install.log" >&2; fail "dpkg -i failed"; }
echo "installed: $(in_sys dpkg-query -W -f '${Package} ${Version}\n' tq-vivuro tq-rendezvous tq-tunnel-gui | paste -sd, - | sed 's/,/, /g')"
caps=$(in_sys getcap /usr/libexec/tq-tunnel/tq-tap-helper)
[[ "$caps" == *cap_net_admin=ep* ]] || fail "the helper has no cap_net_admin after install: '$caps'"
echo "helper: $caps"
in_sys getent passwd tq-rendezvous >/dev/null || fail "no system user tq-rendezvous"
echo "system user: $(in_sys getent passwd tq-rendezvous)"
[ -L "$sys/etc/systemd/system/multi-user.target.wants/tq-rendezvous.service" ] ||
  fail "the unit is not enabled"
for prog in "/usr/bin/tq-vivuro -h" "/usr/bin/tq-rendezvous -h" "/usr/libexec/tq-tunnel/tq-tap-helper --help"; do
  # shellcheck disable=SC2086
  in_sys $prog >/dev/null 2>&1 || [ $? -eq 2 ] || fail "$prog does not start"
done
for bin in /usr/bin/tq-vivuro /usr/bin/tq-rendezvous /usr/bin/tq-tunnel-gui /usr/libexec/tq-tunnel/tq-tap-helper; do
  if in_sys ldd "$bin" | grep -q 'not found'; then fail "$bin misses libraries: $(in_sys ldd "$bin" | grep 'not found')"; fi
done
in_sys tq-tunnel-gui --help >/dev/null || fail "tq-tunnel-gui --help does not start"
echo "every program starts; no library is missing"
in_sys systemd-analyze verify /lib/systemd/system/tq-rendezvous.service >"$out/systemd-analyze.txt" 2>&1 ||
  { cat "$out/systemd-analyze.txt" >&2; fail "systemd-analyze verify found problems"; }
echo "systemd-analyze verify: no problems"
# No systemd runs in a chroot: the service runs as its unit says (its user,
# its command line), in a network namespace of its own so that its ports
# are not the machine's, and must listen and stop cleanly.
exec_start=$(sed -n 's/^ExecStart=//p' "$sys/lib/systemd/system/tq-rendezvous.service")
unshare --net chroot "$sys" setpriv --reuid=tq-rendezvous --regid=tq-rendezvous --clear-groups \
  --no-new-privs sh -c "ip link set lo up 2>/dev/null; exec $exec_start" >"$out/service.log" 2>&1 &
svc=$!
for _ in $(seq 50); do grep -q 'rendezvous listening' "$out/service.log" && break; sleep 0.1; done
grep -q 'rendezvous listening' "$out/service.log" || { kill "$svc" 2>/dev/null; fail "the service did not listen: $(tail -n 3 "$out/service.log")"; }
kill -TERM "$svc"
status=0
wait "$svc" || status=$?
[ "$status" -eq 0 ] || fail "the service ended with status $status on SIGTERM"
echo "service: listened as tq-rendezvous with the unit's command line, stopped cleanly on SIGTERM"

in_sys dpkg --purge tq-tunnel-gui tq-rendezvous tq-vivuro >"$out/purge.log" 2>&1 ||
  { cat "$out/purge.log" >&2; fail "dpkg --purge failed"; }
left=$(cd "$sys" && find usr/bin usr/libexec usr/share/applications usr/share/metainfo usr/share/doc usr/share/man \
  etc lib/systemd -name 'tq-*' -o -name '*QivVivuro*' 2>/dev/null | grep -v '^etc/systemd' || true)
[ -z "$left" ] || fail "purge left: $left"
if in_sys dpkg-query -W tq-tunnel-gui tq-rendezvous tq-vivuro >/dev/null 2>&1; then fail "packages still known to dpkg"; fi
echo "purged: no file of the packages is left"
log "packages in $out"
