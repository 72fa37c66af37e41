// Update manifests as an update host (or whoever holds its certificate) may
// serve them. The first byte picks the build: a development build that
// takes unsigned manifests, or one that pins this target's own key. Check
// must never crash; what it takes must hold no control character, name a
// size within the limit and an expiry time still ahead, and give a signed
// text of exactly its six lines; a manifest taken unsigned, once signed with
// the key, is taken by the pinning build, and with one signature byte
// changed it is not.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "updater/updater.h"

namespace {

// Hands out the input as the manifest's body.
class Body final : public http::Client {
 public:
  explicit Body(std::string_view body) : body_(body) {}
  base::Result<http::Response> Do(const base::Token&, const http::Request&,
                                  const http::BodySink& sink) override {
    if (base::Error err = sink(body_); err && !base::Is(err, http::ErrStopReading)) return err;
    return http::Response{200};
  }

 private:
  std::string_view body_;
};

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const Key& SigningKey() {
  static const Key key = [] {
    const std::uint8_t seed[32] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                   3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), EVP_PKEY_free);
  }();
  return key;
}

std::string PublicHex() {
  std::uint8_t raw[32];
  std::size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(SigningKey().get(), raw, &n);
  return base::HexEncode(base::ByteView(raw, n));
}

std::string Sign(const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::uint8_t sig[64];
  std::size_t n = sizeof sig;
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, SigningKey().get());
  EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base::Base64Encode(base::ByteView(sig, n));
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::string public_key = PublicHex();
  const updater::Trust pinned{public_key, false};
  const updater::Trust unsigned_ok{"", true};
  const bool pin = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto client = std::make_shared<Body>(body);
  auto r = updater::Check(base::Token(), client, "https://updates.test/version.json", "2.4.1",
                          pin ? pinned : unsigned_ok);
  if (!r) return 0;
  const updater::Manifest& m = r->manifest;
  if (m.Version.empty() || m.URL.empty() || HasControl(m.Version) || HasControl(m.URL)) __builtin_trap();
  if (m.Size <= 0 || m.Size > std::int64_t{512} * 1024 * 1024 || m.Expires <= 0) __builtin_trap();
  const std::string text = updater::SignedText(m);
  if (std::count(text.begin(), text.end(), '\n') != 6 || text.back() != '\n') __builtin_trap();
  if (pin) return 0;

  updater::Manifest s = m;
  s.Signature = Sign(text);
  if (updater::ValidateManifest(s, pinned)) __builtin_trap();
  auto raw = base::Base64Decode(s.Signature);
  if (!raw) __builtin_trap();
  (*raw)[data[0] % raw->size()] ^= 0x40;
  s.Signature = base::Base64Encode(*raw);
  if (!base::Is(updater::ValidateManifest(s, pinned), updater::ErrBadSignature)) __builtin_trap();
  return 0;
}
