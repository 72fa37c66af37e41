#!/usr/bin/env bash
# Cross-builds OpenSSL 3's libcrypto for Windows x86-64 with mingw-w64, from
# Debian's own source package, into a machine-wide cache outside the work
# tree, so that fresh clones on the same machine reuse it:
#
#   $TQ_CACHE_DIR/openssl-mingw64-<debian version>/{include,lib/libcrypto.a}
#   $TQ_CACHE_DIR/openssl-mingw64 -> the newest complete build
#
# TQ_CACHE_DIR defaults to /var/cache/tq-tunnel. When a complete build is
# already there the script only prints its path. Options:
#   --jobs N   build with N parallel jobs (default: all cores)
#   --rebuild  fetch the newest source again and build it even when cached
# The last line of output is the directory CMake takes as OPENSSL_ROOT_DIR.
set -euo pipefail

cache=${TQ_CACHE_DIR:-/var/cache/tq-tunnel}
jobs=$(nproc)
rebuild=0
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    --rebuild) rebuild=1; shift ;;
    *) echo "build-openssl-mingw.sh: unknown option $1 (use --jobs N or --rebuild)" >&2; exit 2 ;;
  esac
done

link="$cache/openssl-mingw64"
# A build counts only once its stamp is written, so an interrupted run is
# never mistaken for a finished one.
complete() { [ -f "$1/.complete" ] && [ -f "$1/lib/libcrypto.a" ] && [ -f "$1/include/openssl/opensslv.h" ]; }

if [ "$rebuild" -eq 0 ] && complete "$link"; then
  readlink -f "$link"
  exit 0
fi

cross=x86_64-w64-mingw32-
for tool in ${cross}gcc-posix ${cross}ar ${cross}ranlib perl make dpkg-source; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-openssl-mingw.sh: $tool is missing; run scripts/setup.sh --windows first" >&2
    exit 1
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=sudo; else
    echo "build-openssl-mingw.sh: needs root (or sudo) to add source lines and write $cache" >&2
    exit 1
  fi
fi

# Source lines for the same suites the machine installs from: a copy of
# Debian 12's deb822 file with the type changed keeps its mirror and keyring.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "build-openssl-mingw.sh: adding deb-src lines" >&2
  src_list=/etc/apt/sources.list.d/tq-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  elif grep -qsE '^deb ' /etc/apt/sources.list; then
    src_list=/etc/apt/sources.list.d/tq-deb-src.list
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee "$src_list" >/dev/null
  else
    $sudo tee "$src_list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  $sudo apt-get update -qq
elif ! apt-cache showsrc openssl >/dev/null 2>&1; then
  $sudo apt-get update -qq
fi

$sudo mkdir -p "$cache"
# One build at a time per cache; whoever waited finds the other's result.
lock="$cache/.openssl-mingw64.lock"
[ -w "$lock" ] || { $sudo touch "$lock" && $sudo chmod a+rw "$lock"; }
exec 9>>"$lock"
flock 9
if [ "$rebuild" -eq 0 ] && complete "$link"; then
  readlink -f "$link"
  exit 0
fi
work=$($sudo mktemp -d "$cache/.openssl-src.XXXXXX")
cleanup() { $sudo rm -rf "$work"; }
trap cleanup EXIT
$sudo chown "$(id -u):$(id -g)" "$work"

# The newest version's files are sometimes not on the mirror yet: fall back to
# the other versions the source index offers, newest first.
cd "$work"
fetched=0
if apt-get source -qq --download-only openssl >/dev/null 2>&1; then
  fetched=1
else
  for v in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV | uniq); do
    rm -f ./*
    if apt-get source -qq --download-only "openssl=$v" >/dev/null 2>&1; then fetched=1; break; fi
  done
fi
if [ "$fetched" -ne 1 ]; then
  echo "build-openssl-mingw.sh: apt-get source openssl failed for every version offered" >&2
  exit 1
fi
dsc=$(ls openssl_*.dsc | head -n 1)
dpkg-source -x "$dsc" src >/dev/null 2>&1 || { echo "build-openssl-mingw.sh: unpacking $dsc failed" >&2; exit 1; }
version=$(cd src && dpkg-parsechangelog -S Version)
dest="$cache/openssl-mingw64-${version//\~/_}"

if [ "$rebuild" -eq 0 ] && complete "$dest"; then
  $sudo ln -sfn "$(basename "$dest")" "$link"
  readlink -f "$link"
  exit 0
fi

echo "build-openssl-mingw.sh: building libcrypto $version for mingw64 with $jobs jobs" >&2
start=$(date +%s)
cd src
# no-module: the providers are linked in, nothing is loaded at run time;
# no-shared: one static archive, matching the -static executables.
./Configure mingw64 --cross-compile-prefix="$cross" no-shared no-tests no-module \
  --prefix="$dest" --libdir=lib CC=gcc-posix >configure.log 2>&1 ||
  { tail -n 40 configure.log >&2; exit 1; }
make -j"$jobs" build_libs >build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }

stage="$work/stage"
mkdir -p "$stage/lib" "$stage/include"
cp libcrypto.a "$stage/lib/"
cp -r include/openssl "$stage/include/"
cp LICENSE.txt "$stage/" 2>/dev/null || true
echo "$version" >"$stage/.version"
touch "$stage/.complete"

$sudo rm -rf "$dest"
$sudo mv "$stage" "$dest"
$sudo ln -sfn "$(basename "$dest")" "$link"
echo "build-openssl-mingw.sh: built in $(( $(date +%s) - start )) s" >&2
readlink -f "$link"
