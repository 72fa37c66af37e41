// Versions, the manifest's rules and its signature.
#include <openssl/evp.h>

#include <algorithm>

#include <memory>

#include "base/bytes.h"
#include "base/format.h"
#include "base/text.h"
#include "updater/build_settings.h"
#include "updater/constants.h"
#include "updater/updater.h"

namespace updater {
namespace {

// Decides whether an update manifest may be acted on, and supplies the version order and installer
// file name that go with it. ValidateManifest checks the plain fields first, then verifies the
// Ed25519 signature over a text rebuilt from those fields, and looks at the expiry last. No state
// is kept: the trust settings and the current time are passed in. Versions compare as lists of
// numbers without a leading "v" or anything from the first "-" or "+", so "v2.4.1-rc1" reads as 2,
// 4, 1 and ranks equal to "2.4.1".
std::vector<std::int64_t> parseVersion(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<std::int64_t> out;
  if (v.empty()) return out;
  for (const std::string& part : base::Split(v, '.')) {
    std::int64_t n = 0;
    // A part that is not a plain decimal counts as 0.
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !base::ParseInt64(part, &n)) n = 0;
    out.push_back(n);
  }
  return out;
}

// Works on bytes: those of a multi-byte UTF-8 character are 0x80 or above and pass. Without the
// cast they would be negative where char is signed, and so count as below 0x20.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Also true for an empty string; ValidateManifest has fixed the length at 64 before it asks.
bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

base::Error VerifySignature(const Manifest& m, std::string_view public_key_hex) {
  auto key = base::HexDecode(base::TrimSpace(public_key_hex));
  if (!key || key->size() != kPublicKeyBytes) {
    return base::Errorf("%w: the pinned public key is not 32 bytes of hex", ErrBadSignature);
  }
  auto sig = base::Base64Decode(m.Signature);
  if (!sig || sig->size() != kSignatureBytes) return ErrBadSignature;
  const std::string message = SignedText(m);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
  // into a single EVP_DigestVerify call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return ErrBadSignature;
  }
  if (EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return ErrBadSignature;
  }
  return {};
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::int64_t> x = parseVersion(a);
  const std::vector<std::int64_t> y = parseVersion(b);
  // Missing parts count as 0, so "2.4" equals "2.4.0"; "2.10" is above "2.9" because 10 and 9
  // compare as numbers.
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::int64_t p = i < x.size() ? x[i] : 0;
    const std::int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// The signer must produce exactly these bytes, field order and last newline included. The lines
// stay unambiguous because ValidateManifest refuses control characters first: a newline inside
// Version could otherwise pass for the start of a url line.
std::string SignedText(const Manifest& m) {
  return base::Format("%s\nversion=%s\nurl=%s\nsha256=%s\nsize=%d\nexpires=%d\n", kSignedTextHeader,
                      m.Version, m.URL, m.SHA256, m.Size, m.Expires);
}

Trust BuildTrust() { return Trust{std::string(kBuildPublicKey), kBuildAllowsUnsigned}; }

bool UpdatesOn(const Trust& trust) { return !trust.PublicKey.empty() || trust.AllowUnsigned; }

base::Error ValidateManifest(const Manifest& m, const Trust& trust,
                             std::chrono::system_clock::time_point now) {
  if (m.Version.empty() || m.URL.empty() || m.SHA256.size() != kDigestHexLength) return ErrInvalidManifest;
  if (HasControl(m.Version) || HasControl(m.URL)) {
    return base::Errorf("%w: a control character in the version or the URL", ErrInvalidManifest);
  }
  if (!IsLowerHex(m.SHA256)) return base::Errorf("%w: the digest is not hex", ErrInvalidManifest);
  if (!http::IsHTTPS(m.URL)) return base::Errorf("%w: the installer URL is not https", ErrInvalidManifest);
  if (m.Size <= 0) return base::Errorf("%w: no installer size", ErrInvalidManifest);
  if (m.Size > kMaxInstallerBytes) {
    return base::Errorf("%w: an installer of %d bytes is over the limit of %d", ErrInvalidManifest, m.Size,
                        kMaxInstallerBytes);
  }
  if (m.Expires <= 0) return base::Errorf("%w: no expiry time", ErrInvalidManifest);
  // With a key set, AllowUnsigned has no effect and a missing signature is refused.
  if (!trust.PublicKey.empty()) {
    if (m.Signature.empty()) return base::Errorf("%w: no signature", ErrInvalidManifest);
    TRY(VerifySignature(m, trust.PublicKey));
  } else if (!trust.AllowUnsigned) {
    return ErrUpdatesOff;
  }
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The expiry second itself is too late: with Expires 100, a clock at 99.9 s is cut to 99 and
  // passes, while 100 fails.
  if (now_s >= m.Expires) {
    return base::Errorf("%w: it expired at %d, it is now %d (Unix time)", ErrManifestExpired, m.Expires,
                        now_s);
  }
  return {};
}

std::string InstallerFileName(std::string_view version) {
  std::string name;
  for (std::size_t i = 0; i < version.size();) {
    std::size_t n = 1;
    const char32_t c = base::DecodeRune(version, i, &n);
    // No path separator survives, so the version cannot lead out of the folder. Each other
    // character becomes one "_", whatever its byte length: "2.5/b" gives
    // "QivVivuro-Update-2.5_b.exe".
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    name.push_back(keep ? static_cast<char>(c) : '_');
    i += n;
  }
  return std::string(kInstallerPrefix) + name + std::string(kInstallerSuffix);
}

}  // namespace updater
