#!/usr/bin/env bash
# Installs what this project needs on a Debian 12 machine, from Debian's own
# packages. Safe to run again: when everything is present it only checks.
#   scripts/setup.sh            build and test dependencies for Linux
#   scripts/setup.sh --windows  also the mingw-w64 cross toolchain and Wine
#   scripts/setup.sh --bench    also the tools the benchmarks and measurements use
#   scripts/setup.sh --gui      also the display, input and fonts the window screenshots use
#   scripts/setup.sh --linux-gui  also what the Linux desktop program and the .deb packages are
#                               built and checked with (GTK, tray, XInput2, lintian, debootstrap)
set -euo pipefail

want=(
  build-essential cmake ninja-build pkg-config git
  clang clang-14 libclang-rt-14-dev clang-format clang-tidy
  libssl-dev libexpected-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libcurl4-openssl-dev
  pulseaudio libasound2-plugins espeak-ng sox
  iproute2 nftables iputils-ping procps python3 systemd
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin
  openssl nsis
  python3-cryptography
)
for arg in "$@"; do
  case "$arg" in
    # iperf3: the end-to-end run under Wine measures TCP throughput with it.
    --windows) want+=(g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 dpkg-dev perl make googletest iperf3) ;;
    --bench) want+=(iperf3 espeak-ng sox linux-perf valgrind) ;;
    --gui) want+=(xvfb xdotool imagemagick x11-apps fonts-wine fonts-dejavu-core) ;;
    # The window's shell and its checks: GTK 3 with Cairo and Pango, the
    # StatusNotifierItem tray, XInput2 for push-to-talk, an emoji font for
    # Pango's fallback; the packages' checks and the clean system they are
    # installed into.
    --linux-gui)
      want+=(libgtk-3-dev libayatana-appindicator3-dev libxi-dev libx11-dev fonts-noto-color-emoji
        fonts-dejavu-core xvfb xdotool imagemagick x11-apps dbus-daemon dbus-bin libcap2-bin python3-gi
        dpkg-dev fakeroot lintian debootstrap systemd desktop-file-utils appstream) ;;
    *) echo "setup.sh: unknown option $arg (use --windows, --bench, --gui or --linux-gui)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=sudo; else
    echo "setup.sh: missing packages (${missing[*]}) and not root; run as root or install them" >&2
    exit 1
  fi
fi
echo "setup.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
