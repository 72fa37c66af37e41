// Cost of sealing and opening envelopes at typical sizes (an empty control
// message, a voice-sized and an MTU-sized relayed frame), and of the ways the
// 16-byte MAC could be computed: a fresh HMAC per datagram, as Seal and Open
// do, against a context keyed once per room label and reused.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>

#include "crypto/hash.h"
#include "wire/envelope.h"

namespace {

const std::string kLabel = "qiv-0123456789abcdef0123456789abcdef";
const base::ByteView kKey = base::AsBytes(kLabel);

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(200)->Arg(1400); }

void BM_Seal(benchmark::State& state) {
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0xab);
  for (auto _ : state) {
    auto env = wire::Seal(wire::kServiceRelay, wire::kMsgUnicast, payload, kKey);
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Apply(Sizes);

void BM_Open(benchmark::State& state) {
  const base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0xab);
  const base::Bytes env = *wire::Seal(wire::kServiceRelay, wire::kMsgDelivery, payload, kKey);
  for (auto _ : state) {
    auto msg = wire::Open(wire::kServiceRelay, env, kKey);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Apply(Sizes);

// A forged datagram of the right shape costs a whole MAC before it is dropped.
void BM_OpenForged(benchmark::State& state) {
  base::Bytes env = *wire::Seal(wire::kServiceRelay, wire::kMsgDelivery, base::Bytes(200, 0xab), kKey);
  env.back() ^= 1;
  for (auto _ : state) {
    auto msg = wire::Open(wire::kServiceRelay, env, kKey);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_OpenForged);

// --- MAC alternatives over header and payload of the same sizes ---

void BM_MacFresh(benchmark::State& state) {
  const base::Bytes data(static_cast<std::size_t>(state.range(0)) + wire::kHeaderSize, 0xab);
  for (auto _ : state) {
    auto mac = crypto::HmacSha256(kKey, data);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_MacFresh)->Apply(Sizes);

// HMAC_CTX keyed once; HMAC_Init_ex with no key restarts from the keyed
// inner and outer states without hashing the key again.
void BM_MacKeyedReset(benchmark::State& state) {
  const base::Bytes data(static_cast<std::size_t>(state.range(0)) + wire::kHeaderSize, 0xab);
  HMAC_CTX* ctx = HMAC_CTX_new();
  if (ctx == nullptr ||
      HMAC_Init_ex(ctx, kKey.data(), static_cast<int>(kKey.size()), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  std::uint8_t mac[32];
  unsigned int n = 0;
  for (auto _ : state) {
    HMAC_Init_ex(ctx, nullptr, 0, nullptr, nullptr);
    HMAC_Update(ctx, data.data(), data.size());
    HMAC_Final(ctx, mac, &n);
    benchmark::DoNotOptimize(mac);
  }
  HMAC_CTX_free(ctx);
}
BENCHMARK(BM_MacKeyedReset)->Apply(Sizes);

// A keyed template shared read-only (for example per room), copied into a
// per-thread working context for each datagram: safe from several threads.
void BM_MacKeyedCopy(benchmark::State& state) {
  const base::Bytes data(static_cast<std::size_t>(state.range(0)) + wire::kHeaderSize, 0xab);
  HMAC_CTX* keyed = HMAC_CTX_new();
  HMAC_CTX* work = HMAC_CTX_new();
  if (keyed == nullptr || work == nullptr ||
      HMAC_Init_ex(keyed, kKey.data(), static_cast<int>(kKey.size()), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  std::uint8_t mac[32];
  unsigned int n = 0;
  for (auto _ : state) {
    HMAC_CTX_copy(work, keyed);
    HMAC_Update(work, data.data(), data.size());
    HMAC_Final(work, mac, &n);
    benchmark::DoNotOptimize(mac);
  }
  HMAC_CTX_free(work);
  HMAC_CTX_free(keyed);
}
BENCHMARK(BM_MacKeyedCopy)->Apply(Sizes);

// The OpenSSL 3 interface: a keyed EVP_MAC_CTX duplicated per datagram.
void BM_MacEvpDup(benchmark::State& state) {
  const base::Bytes data(static_cast<std::size_t>(state.range(0)) + wire::kHeaderSize, 0xab);
  EVP_MAC* mac_alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* keyed = mac_alg != nullptr ? EVP_MAC_CTX_new(mac_alg) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  if (keyed == nullptr || EVP_MAC_init(keyed, kKey.data(), kKey.size(), params) != 1) std::abort();
  std::uint8_t mac[32];
  std::size_t n = 0;
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, mac, &n, sizeof mac);
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(mac);
  }
  EVP_MAC_CTX_free(keyed);
  EVP_MAC_free(mac_alg);
}
BENCHMARK(BM_MacEvpDup)->Apply(Sizes);

}  // namespace
