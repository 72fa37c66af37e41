#!/usr/bin/env bash
# The release side of the desktop program's updates: writes the signed
# update manifest ("version.json") for an installer to standard output, or
# prints the public key that a build pins (TQ_UPDATE_PUBLIC_KEY).
#
#   scripts/sign-update-manifest.sh KEY.pem VERSION URL INSTALLER [DAYS]
#   scripts/sign-update-manifest.sh --public-key KEY.pem
#
# KEY.pem is an Ed25519 private key (openssl genpkey -algorithm ed25519 -out
# KEY.pem); keep it off the update host. DAYS (default 30) is how long the
# manifest is taken: past that, programs refuse it, so publish a fresh one
# before then. Needs openssl and python3.
set -euo pipefail
fail() { echo "sign-update-manifest: $*" >&2; exit 2; }

if [ "${1:-}" = "--public-key" ]; then
  [ $# -eq 2 ] || fail "usage: $0 --public-key KEY.pem"
  # The raw key is the last 32 bytes of its DER form.
  openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
  echo
  exit 0
fi
[ $# -ge 4 ] && [ $# -le 5 ] || fail "usage: $0 KEY.pem VERSION URL INSTALLER [DAYS]"
key=$1 version=$2 url=$3 installer=$4 days=${5:-30}
[ -f "$installer" ] || fail "no installer at $installer"
[[ $days =~ ^[1-9][0-9]*$ ]] || fail "DAYS must be a positive whole number"
case $url in https://*) ;; *) fail "the URL must be https" ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(stat -c %s "$installer")
sha256=$(sha256sum "$installer" | cut -d' ' -f1)
expires=$(($(date +%s) + days * 86400))
# The signed text, exactly as the updater rebuilds it.
python3 - "$work/text" "$version" "$url" "$sha256" "$size" "$expires" <<'PY'
import sys
out, version, url, sha256, size, expires = sys.argv[1:]
for name, value in (("version", version), ("url", url)):
    if not value.strip() or value != value.strip() or any(ord(c) < 0x20 or ord(c) == 0x7f for c in value):
        sys.exit("sign-update-manifest: the %s is empty, padded or holds a control character" % name)
text = "qiv-vivuro update manifest v2\nversion=%s\nurl=%s\nsha256=%s\nsize=%s\nexpires=%s\n" % (
    version, url, sha256, size, expires)
open(out, "w", encoding="utf-8", newline="").write(text)
PY
openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/text" -out "$work/sig"
python3 - "$work/sig" "$version" "$url" "$sha256" "$size" "$expires" <<'PY'
import base64, json, sys
sig, version, url, sha256, size, expires = sys.argv[1:]
print(json.dumps({"version": version, "url": url, "sha256": sha256, "size": int(size),
                  "expires": int(expires), "signature": base64.b64encode(open(sig, "rb").read()).decode()},
                 indent=2, ensure_ascii=False))
PY
