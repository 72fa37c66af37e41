// What the release process does for the tests: an Ed25519 key pair made for
// one test that signs manifests, written independently of the updater's own
// code so that the tests catch a change of the signed text.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "updater/updater.h"

namespace updater_test {

// A development build's trust: no key, unsigned manifests taken.
inline const updater::Trust kUnsigned{"", true};

// An expiry time a day from now, in Unix seconds.
inline std::int64_t Tomorrow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
      .count();
}

class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicHex() const {
    std::uint8_t raw[32];
    std::size_t n = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base::HexEncode(base::ByteView(raw, n));
  }
  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t sig[64];
    std::size_t n = sizeof(sig);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return base::Base64Encode(base::ByteView(sig, n));
  }
  std::string SignManifest(const updater::Manifest& m) const {
    return Sign("qiv-vivuro update manifest v2\nversion=" + m.Version + "\nurl=" + m.URL +
                "\nsha256=" + m.SHA256 + "\nsize=" + std::to_string(m.Size) +
                "\nexpires=" + std::to_string(m.Expires) + "\n");
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace updater_test
