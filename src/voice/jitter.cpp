// Playout order, loss concealment and depth control of one member's voice.
#include "voice/jitter.h"

#include "voice/dsp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace voice {
namespace {

// The raised-cosine ramp from 0 to 1 across one frame used by concealment.
const std::array<double, kFrameSamples>& ConcealRamp() {
  static const std::array<double, kFrameSamples> ramp = [] {
    std::array<double, kFrameSamples> r{};
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      r[i] = (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / kFrameSamples)) / 2.0;
    }
    return r;
  }();
  return ramp;
}

}  // namespace

void jitterBuffer::sampleJitter(std::uint16_t seq, base::TimePoint now) {
  // The sender's sequence only advances while its gate is open, so the first
  // frame after a pause follows the last one by a single step after seconds
  // of silence. That gap is not network jitter: a frame that arrives while
  // the buffer is idle only re-anchors the estimator.
  const bool starts_spurt = !started_ && !primed_;
  if (!haveArrival_ || starts_spurt) {
    lastSeq_ = seq;
    lastArrival_ = now;
    haveArrival_ = true;
    return;
  }
  const auto step = static_cast<std::uint16_t>(seq - lastSeq_);
  if (static_cast<std::uint16_t>(step - 1) < kJitterMaxSeqStep) {
    const double transit_ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - lastArrival_).count()) /
        1000.0;
    const double expected_ms = static_cast<double>(step) * kFrameMs;
    jitterMs_ += (std::fabs(transit_ms - expected_ms) - jitterMs_) / kJitterSmoothing;
  }
  if (!seqLess(seq, lastSeq_)) {
    lastSeq_ = seq;
    lastArrival_ = now;
  }
}

void jitterBuffer::Push(std::uint16_t seq, const Frame& frame, base::TimePoint now) {
  sampleJitter(seq, now);

  const int wanted = static_cast<int>(
      std::min(std::ceil(jitterMs_ / kFrameMs) + kJitterMinTarget, static_cast<double>(kJitterMaxTarget)));
  if (target_ < wanted) {
    target_ = wanted;
  } else if (target_ > wanted) {
    --target_;
  }

  if ((started_ && seqLess(seq, next_)) || find(seq) != nullptr) {  // too late to play, or a repeat
    ++counts_.dropped;
    return;
  }

  // A free slot exists: at most kJitterMaxFrames are queued between pushes.
  Slot& slot = *std::find_if(pkts_.begin(), pkts_.end(), [](const Slot& s) { return !s.used; });
  slot.used = true;
  slot.seq = seq;
  slot.pcm = frame;
  ++count_;

  if (!started_ && !primed_) {
    primed_ = true;
    primeFrom_ = now;
  }
  while (count_ > kJitterMaxFrames) dropOldest();
}

std::optional<Frame> jitterBuffer::Pop(base::TimePoint now) {
  if (!started_) {
    if (!primed_ || count_ == 0) return std::nullopt;
    const auto target = static_cast<std::size_t>(target_);
    if (count_ < target && now - primeFrom_ < (target_ + 1) * kFrameDuration) return std::nullopt;
    next_ = oldest()->seq;
    started_ = true;
    lostRun_ = 0;
  }

  // Holding much more than wanted means the sender's clock runs ahead or a
  // burst arrived: skip ahead rather than let the delay grow.
  const auto target = static_cast<std::size_t>(target_);
  if (count_ > target + 2) {
    const std::uint16_t first = oldest()->seq;
    if (seqLess(next_, first)) next_ = first;
    while (count_ > target + 1 && count_ > 0) {
      if (Slot* s = find(next_)) {
        erase(*s);
        ++counts_.dropped;
      }
      ++next_;
    }
  }

  if (Slot* s = find(next_)) {
    lastFrame_ = s->pcm;
    erase(*s);
    ++next_;
    lostRun_ = 0;
    ++counts_.played;
    return lastFrame_;
  }

  ++lostRun_;
  if (count_ > 0) {
    ++next_;
    ++counts_.concealed;
    return conceal();
  }
  if (lostRun_ > kJitterIdleAfterLosses || !lastFrame_) {
    started_ = false;
    primed_ = false;
    return std::nullopt;
  }
  ++next_;
  ++counts_.concealed;
  return conceal();
}

Frame jitterBuffer::conceal() const {
  Frame out{};
  if (!lastFrame_ || lostRun_ < 1 || lostRun_ > kJitterIdleAfterLosses) return out;
  // The first lost frame fades from full to half level, the second from half
  // to silence: 40 ms in all, without a click at either end.
  const double from = lostRun_ == 1 ? 1.0 : kConcealMidGain;
  const double to = lostRun_ == 1 ? kConcealMidGain : 0.0;
  const auto& ramp = ConcealRamp();
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const double g = from + (to - from) * ramp[i];
    out[i] = toInt16((*lastFrame_)[i] * g);
  }
  return out;
}

jitterBuffer::Slot* jitterBuffer::find(std::uint16_t seq) {
  for (Slot& s : pkts_) {
    if (s.used && s.seq == seq) return &s;
  }
  return nullptr;
}

jitterBuffer::Slot* jitterBuffer::oldest() {
  Slot* best = nullptr;
  for (Slot& s : pkts_) {
    if (s.used && (best == nullptr || seqLess(s.seq, best->seq))) best = &s;
  }
  return best;
}

void jitterBuffer::erase(Slot& s) {
  s.used = false;
  --count_;
}

void jitterBuffer::dropOldest() {
  Slot* o = oldest();
  if (o == nullptr) return;
  const std::uint16_t seq = o->seq;
  erase(*o);
  ++counts_.dropped;
  if (started_ && !seqLess(seq, next_)) next_ = static_cast<std::uint16_t>(seq + 1);
}

}  // namespace voice
