// Cost of the data path (sealing and opening datagrams of typical sizes:
// a voice packet, a game broadcast, a full frame) and of whole handshakes,
// with the raw primitives beside them for comparison.
//
//   build/<dir>/bench/crypto/bench_crypto --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "crypto/internal/primitives.h"
#include "crypto/noise.h"

namespace {

struct Pair {
  std::shared_ptr<crypto::Session> a, b;
};

crypto::KeyPair MustKey() {
  auto k = crypto::GenerateKey();
  if (!k) std::abort();
  return *k;
}

crypto::HandshakeConfig Config(bool initiator, const crypto::KeyPair& self, const base::Bytes& remote) {
  crypto::HandshakeConfig c;
  c.Initiator = initiator;
  c.Prologue = base::ToBytes("tq-tunnel-v1");
  c.PSK = base::SecretBytes(base::Bytes(32, 0x42));
  c.Static = self;
  if (initiator) c.RemoteStatic = remote;
  return c;
}

// One whole exchange as the mesh engine runs it: fresh ephemeral pairs,
// both handshakes, both messages written and read.
Pair Exchange(const crypto::KeyPair& si, const crypto::KeyPair& sr) {
  crypto::HandshakeConfig ci = Config(true, si, sr.Public);
  crypto::HandshakeConfig cr = Config(false, sr, {});
  ci.Ephemeral = MustKey();
  cr.Ephemeral = MustKey();
  auto hi = crypto::NewHandshake(std::move(ci));
  auto hr = crypto::NewHandshake(std::move(cr));
  if (!hi || !hr) std::abort();
  auto w0 = hi->WriteMessage({});
  if (!w0) std::abort();
  auto r0 = hr->ReadMessage(w0->message);
  if (!r0) std::abort();
  auto w1 = hr->WriteMessage({});
  if (!w1) std::abort();
  auto r1 = hi->ReadMessage(w1->message);
  if (!r1 || !r1->session || !w1->session) std::abort();
  return {r1->session, w1->session};
}

Pair NewPair() { return Exchange(MustKey(), MustKey()); }

void BM_SealDatagram(benchmark::State& state) {
  Pair p = NewPair();
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    auto sealed = p.a->SealDatagram(payload);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealDatagram)->Arg(64)->Arg(200)->Arg(1400);

// Opens a batch sealed beforehand (every datagram once, as the window
// demands); a new pair and batch are made outside the timing when it runs out.
void BM_OpenDatagram(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0xA5);
  Pair p;
  std::vector<base::Bytes> batch;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      p = NewPair();
      batch.clear();
      for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(p.a->SealDatagram(payload).value());
      next = 0;
      state.ResumeTiming();
    }
    auto opened = p.b->OpenDatagram(batch[next++]);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenDatagram)->Arg(64)->Arg(200)->Arg(1400);

// Seal on one side, open on the other. Bytes counted per AEAD pass (two per
// iteration), so the figure compares with a single-pass cipher throughput.
void BM_SealOpenDatagram(benchmark::State& state) {
  Pair p = NewPair();
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) {
    auto sealed = p.a->SealDatagram(payload);
    auto opened = p.b->OpenDatagram(*sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}
BENCHMARK(BM_SealOpenDatagram)->Arg(64)->Arg(200)->Arg(1400);

// The form the data path uses: a 13-byte payload header and a frame sealed
// together into the buffer they are sent from, nothing allocated. The size
// is the frame's; the bytes counted are the whole payload's.
void BM_SealDatagramInto(benchmark::State& state) {
  Pair p = NewPair();
  const base::Bytes header(13, 0x01);
  const base::Bytes frame(static_cast<std::size_t>(state.range(0)) - header.size(), 0xA5);
  base::Bytes out(crypto::Session::SealedSize(header.size() + frame.size()));
  for (auto _ : state) {
    auto sealed = p.a->SealDatagramInto(out, {header, frame});
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealDatagramInto)->Arg(64)->Arg(200)->Arg(1400);

// The AEAD alone on a caller's buffer: the floor under SealDatagram.
void BM_RawAeadSeal(benchmark::State& state) {
  crypto::internal::aeadBox box;
  if (box.SetKey(base::Bytes(32, 7))) std::abort();
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0xA5);
  base::Bytes out(payload.size() + crypto::kTagSize);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto nonce = crypto::internal::CounterNonce(n++);
    if (box.Seal(nonce.data(), {}, payload, out.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAeadSeal)->Arg(64)->Arg(200)->Arg(1400);

// Static pairs from GenerateKey (or completed once) carry their checked key
// object, so a handshake does not derive them again.
void BM_Handshake(benchmark::State& state) {
  const crypto::KeyPair si = MustKey();
  const crypto::KeyPair sr = MustKey();
  for (auto _ : state) benchmark::DoNotOptimize(Exchange(si, sr));
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// Static pairs rebuilt from raw bytes for every handshake: each side then
// derives its public key once more to check it.
void BM_HandshakeRawStaticKeys(benchmark::State& state) {
  const crypto::KeyPair si = MustKey();
  const crypto::KeyPair sr = MustKey();
  for (auto _ : state) {
    crypto::KeyPair ri(base::SecretBytes(si.Private.view()), si.Public);
    crypto::KeyPair rr(base::SecretBytes(sr.Private.view()), sr.Public);
    benchmark::DoNotOptimize(Exchange(ri, rr));
  }
}
BENCHMARK(BM_HandshakeRawStaticKeys)->Unit(benchmark::kMicrosecond);

// The scalar multiplications a handshake is made of: eight DH operations and
// two key generations at the least.
void BM_X25519DH(benchmark::State& state) {
  auto key = crypto::internal::X25519Key::FromPrivate(base::Bytes(32, 3));
  const crypto::KeyPair peer = MustKey();
  base::Secret<crypto::kKeySize> shared;
  for (auto _ : state) {
    if ((*key)->DH(peer.Public, shared)) state.SkipWithError("dh failed");
    benchmark::DoNotOptimize(shared.data());
  }
}
BENCHMARK(BM_X25519DH)->Unit(benchmark::kMicrosecond);

void BM_X25519GenerateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MustKey());
}
BENCHMARK(BM_X25519GenerateKey)->Unit(benchmark::kMicrosecond);

}  // namespace
