#!/usr/bin/env python3
"""Analysis of one voice end-to-end run (scripts/voice-e2e.sh).

    voice_analyze.py IN.raw SENDER_DIR RECEIVER_DIR OUT.wav

IN.raw is the 16 kHz mono 16-bit file the sender's microphone played; the
directories hold what tq-voice-member logged. Writes OUT.wav, the
receiver's speaker on the microphone's time line (sample 0 is the moment
the first sample of IN.raw was spoken), and prints one figure per line:
frames sent, played, concealed, lost, the mouth-to-ear delay (the lag of
the best cross-correlation of the two signals' 1 ms envelopes) with its
breakdown, and the SNR of the speaker against the frames the sender sent
(processed, encoded, then decoded). Exit status 1 when a goal is missed:
delay above 120 ms, SNR below 30 dB, or a frame lost.
"""
import math
import statistics
import struct
import sys
import wave
from array import array

RATE = 16000
FRAME = 320
FRAME_NS = 20_000_000


def load_raw(path):
    a = array("h")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    if sys.byteorder != "little":
        a.byteswap()
    return a


def records(path, head_fmt):
    size = struct.calcsize(head_fmt)
    out = []
    with open(path, "rb") as f:
        data = f.read()
    rec = size + (FRAME * 2 if head_fmt != "<Hq" else 0)
    for off in range(0, len(data) - rec + 1, rec):
        head = struct.unpack_from(head_fmt, data, off)
        pcm = data[off + size:off + rec]
        out.append((head, pcm))
    return out


def counts(path):
    c = {}
    with open(path) as f:
        for line in f:
            k, v = line.split()
            c[k] = int(v)
    return c


def envelope(samples, block=16):
    return [sum(abs(x) for x in samples[i:i + block]) / block for i in range(0, len(samples) - block + 1, block)]


def best_lag(a, b, max_lag):
    """The lag (in envelope blocks) at which b best matches a, b later."""
    best, best_lag_ = -1.0, 0
    n = len(a)
    for lag in range(0, max_lag + 1):
        m = min(n, len(b) - lag)
        if m <= 0:
            break
        s = 0.0
        for i in range(m):
            s += a[i] * b[i + lag]
        if s > best:
            best, best_lag_ = s, lag
    return best_lag_


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    in_path, sdir, rdir, out_path = sys.argv[1:]
    mic = load_raw(in_path)
    scount = counts(f"{sdir}/counts.txt")
    rcount = counts(f"{rdir}/counts.txt")
    t0 = scount["mic_start_ns"]
    sent = records(f"{sdir}/sent.bin", "<Hqq")          # seq, file frame, send time
    arrivals = records(f"{rdir}/arrivals.bin", "<Hq")   # seq, arrival time
    played = records(f"{rdir}/played.bin", "<qq")       # write time, start of sound

    # The receiver's speaker on the microphone's time line.
    out = array("h", [0]) * (len(mic) + RATE * 2)
    for (write_ns, start_ns), pcm in played:
        pos = round((start_ns - t0) * RATE / 1e9)
        frame = array("h")
        frame.frombytes(pcm)
        for i, x in enumerate(frame):
            if 0 <= pos + i < len(out):
                out[pos + i] = max(-32768, min(32767, out[pos + i] + x))
    with wave.open(out_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(out.tobytes())

    # Each sent frame and the played frame that carried it. Played frames
    # keep the sent order, with concealed and silent frames in between; the
    # mix may soften a peak above the limiter's knee, so the match is the
    # closest of the next few played frames, not only an identical one.
    def pcm_of(b):
        a = array("h")
        a.frombytes(b)
        return a

    played_pcm = [pcm_of(pcm) for _, pcm in played]
    matched = {}  # sent index -> played index
    j = 0
    for i, (_, pcm) in enumerate(sent):
        ref = pcm_of(pcm)
        energy = sum(float(x) * x for x in ref)
        best, best_err = None, None
        for c in range(j, min(j + 8, len(played))):
            if played[c][1] == pcm:
                best, best_err = c, 0.0
                break
            e = sum((float(x) - y) ** 2 for x, y in zip(ref, played_pcm[c]))
            if best_err is None or e < best_err:
                best, best_err = c, e
        if best is not None and (best_err == 0 or (energy > 0 and best_err < energy / 10)):
            matched[i] = best
            j = best + 1
    arrived = {}
    for (seq, ns), _ in arrivals:
        arrived.setdefault(seq, ns)
    lost = sum(1 for (seq, _, _), _ in sent if seq not in arrived)

    # SNR of what was heard against what was sent; a sent frame never heard
    # counts with all its energy as error.
    sig = err = 0.0
    for i, ((seq, k, send_ns), pcm) in enumerate(sent):
        ref = array("h")
        ref.frombytes(pcm)
        sig += sum(float(x) * x for x in ref)
        if i in matched:
            got = array("h")
            got.frombytes(played[matched[i]][1])
            err += sum((float(x) - y) ** 2 for x, y in zip(ref, got))
        else:
            err += sum(float(x) * x for x in ref)
    snr = math.inf if err == 0 else 10 * math.log10(sig / err) if sig > 0 else 0.0

    # Breakdown per frame heard.
    capture, network, jitter, playback, total = [], [], [], [], []
    for i, j in matched.items():
        (seq, k, send_ns), _ = sent[i]
        (write_ns, start_ns), _ = played[j]
        spoken = t0 + k * FRAME_NS
        capture.append((send_ns - spoken) / 1e6)
        if seq in arrived:
            network.append((arrived[seq] - send_ns) / 1e6)
            jitter.append((write_ns - arrived[seq]) / 1e6)
        playback.append((start_ns - write_ns) / 1e6)
        total.append((start_ns - spoken) / 1e6)

    env_in = envelope(mic)
    env_out = envelope(out)
    delay = best_lag(env_in, env_out, 400) * 16 / RATE * 1000

    med = lambda v: statistics.median(v) if v else float("nan")
    print(f"frames sent: {len(sent)}")
    print(f"frames played: {len(matched)}")
    print(f"frames concealed: {rcount['concealed']}")
    print(f"mouth-to-ear delay ms: {delay:.0f}")
    print(f"SNR dB: {snr:.1f}" if snr != math.inf else "SNR dB: inf (bit-exact)")
    print(f"frames lost: {lost}")
    print(f"breakdown ms (median per frame): capture {med(capture):.1f}, network {med(network):.1f}, "
          f"jitter buffer {med(jitter):.1f}, playback queue {med(playback):.1f}; "
          f"per-frame total {med(total):.1f} (min {min(total, default=0):.1f}, max {max(total, default=0):.1f})")
    print(f"receiver engine: received {rcount['received']}, played {rcount['played']}, "
          f"dropped {rcount['dropped']}, device dropped {rcount['device_dropped']}")

    missed = []
    if not sent:
        missed.append("nothing was sent")
    if delay > 120:
        missed.append(f"delay {delay:.0f} ms > 120 ms")
    if snr < 30:
        missed.append(f"SNR {snr:.1f} dB < 30 dB")
    if lost or len(matched) < len(sent):
        missed.append(f"{len(sent) - len(matched)} frames not heard ({lost} lost on the way)")
    if missed:
        print("goals missed: " + "; ".join(missed))
        return 1
    print("goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
