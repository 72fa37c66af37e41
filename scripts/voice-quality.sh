#!/usr/bin/env bash
# Measures how faithfully the voice codec carries speech: synthesises a few
# sentences (English and Russian) with espeak-ng, converts them to the voice
# format (16 kHz, mono, 16-bit) with sox, sends them frame by frame through
# Encode / MarshalPacketV2 / DecodePacket (bench/voice/voice_roundtrip), and
# prints the signal-to-noise ratio of the round trip, overall and per 20 ms
# frame (segmental), at a normal and at a quiet input level.
#
#   scripts/voice-quality.sh [OUTDIR]
#
# OUTDIR (default build/voice-quality/out) keeps the input and decoded WAV
# files for listening. Installs what it needs with scripts/setup.sh --bench.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/voice-quality"
out=${1:-$build/out}

scripts/setup.sh --bench
cmake --preset dev -B "$build" >/dev/null
cmake --build "$build" --target voice_roundtrip >/dev/null
tool="$build/bench/voice/voice_roundtrip"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

text_en="The quick brown fox jumps over the lazy dog. Meet me at the north gate in five minutes, \
and bring the spare radio. Can you hear me clearly now, or is the line breaking up?"
text_ru="Съешь же ещё этих мягких французских булок, да выпей чаю. Встречаемся у северных ворот \
через пять минут. Ты меня хорошо слышишь?"

snr() { # reference.raw decoded.raw
  python3 - "$1" "$2" <<'PY'
import math, sys
from array import array

def load(path):
    a = array("h")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    if sys.byteorder != "little":
        a.byteswap()
    return a

ref, got = load(sys.argv[1]), load(sys.argv[2])
if len(ref) != len(got):
    sys.exit(f"voice-quality: length mismatch {len(ref)} vs {len(got)}")
sig = sum(float(x) * x for x in ref)
err = sum((float(x) - y) ** 2 for x, y in zip(ref, got))
overall = 10 * math.log10(sig / max(err, 1.0))

# Segmental SNR over 20 ms frames that carry speech (RMS above -50 dBFS),
# each clamped to -10..35 dB as is usual for this measure.
n, segs = 320, []
for i in range(0, len(ref) - n + 1, n):
    s = sum(float(x) * x for x in ref[i:i + n])
    if math.sqrt(s / n) < 32768 * 10 ** (-50 / 20):
        continue
    e = sum((float(x) - y) ** 2 for x, y in zip(ref[i:i + n], got[i:i + n]))
    segs.append(min(35.0, max(-10.0, 10 * math.log10(s / max(e, 1.0)))))
seg = sum(segs) / len(segs)
rms_db = 20 * math.log10(math.sqrt(sig / len(ref)) / 32768)
print(f"rms {rms_db:6.1f} dBFS  snr {overall:5.1f} dB  segmental {seg:5.1f} dB over {len(segs)} frames")
PY
}

for lang in en ru; do
  var="text_$lang"
  espeak-ng -v "$lang" -s 150 -w "$work/$lang.wav" "${!var}"
  for level in -3 -23; do
    name="$lang$level"
    # Peak-normalised to the level, resampled to the voice format.
    sox "$work/$lang.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/$name.raw" gain -n "$level"
    "$tool" "$work/$name.raw" "$work/$name.out.raw" 2>/dev/null
    sox -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/$name.raw" "$out/$name.in.wav"
    sox -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/$name.out.raw" "$out/$name.decoded.wav"
    printf '%-3s peak %3s dBFS: ' "$lang" "$level"
    snr "$work/$name.raw" "$work/$name.out.raw"
  done
done
echo "WAV files: $out"
