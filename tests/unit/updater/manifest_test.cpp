// The manifest: its decoding, its validity rules, the https rule and the
// signature.
#include <gtest/gtest.h>

#include "signing.h"
#include "support/fake_http.h"
#include "updater/updater.h"

namespace {

using testsupport::FakeHttpClient;

constexpr const char* kManifestURL = "https://updates.test/downloads/qiv-vivuro/version.json";
// Has the right length and is already lower-case. No installer is fetched with it, so it need not
// match any real content.
const std::string kDigest(64, 'a');

// The values are pasted in unescaped, so a quote or backslash in them would break the JSON. The
// extra "notes" key shows that further keys do not disturb the decoding.
std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& digest) {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + digest +
         R"(","notes":"x"})";
}

TEST(UpdaterManifest, CheckTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Compared only in rows that expect no error; in the others it is a filler.
    bool newer;
    std::string err;  // the error's text, empty for none
  } cases[] = {
      {"same version", 200, ManifestJSON("2.4.1", "https://h/i.exe", kDigest), false, ""},
      {"patch newer", 200, ManifestJSON("2.4.2", "https://h/i.exe", kDigest), true, ""},
      {"v prefix newer", 200, ManifestJSON("v2.5", "https://h/i.exe", kDigest), true, ""},
      {"older", 200, ManifestJSON("2.4.0", "https://h/i.exe", kDigest), false, ""},
      {"padded and upper-case", 200,
       ManifestJSON("  2.5.0 ", " https://h/i.exe ", " " + std::string(64, 'A') + " "), true, ""},
      {"keys in another case", 200,
       R"({"Version":"2.5","URL":"https://h/i.exe","SHA256":")" + kDigest + R"("})", true, ""},
      {"empty url", 200, ManifestJSON("2.5", "", kDigest), false, "updater: invalid manifest"},
      {"63 hex digits", 200, ManifestJSON("2.5", "https://h/i.exe", std::string(63, 'a')), false,
       "updater: invalid manifest"},
      {"empty version", 200, ManifestJSON("", "https://h/i.exe", kDigest), false,
       "updater: invalid manifest"},
      {"plain http installer", 200, ManifestJSON("2.5", "http://h/i.exe", kDigest), false,
       "updater: invalid manifest: the installer URL is not https"},
      {"file installer", 200, ManifestJSON("2.5", "file:///C:/i.exe", kDigest), false,
       "updater: invalid manifest: the installer URL is not https"},
      {"not found", 404, "nope", false, "updater: manifest HTTP 404"},
      {"not JSON", 200, "<html>", false, "updater: decode manifest: not valid JSON"},
      {"wrong type", 200, R"({"version":2.5,"url":"https://h/i.exe","sha256":")" + kDigest + R"("})", false,
       "updater: decode manifest: a value has the wrong type"},
      {"null reads as empty", 200,
       R"({"version":null,"url":"https://h/i.exe","sha256":")" + kDigest + R"("})", false,
       "updater: invalid manifest"},
  };
  for (const Case& c : cases) {
    // A fresh client for each row keeps answers and requests from carrying over.
    auto client = std::make_shared<FakeHttpClient>();
    client->SetAnswer({c.status, c.body, {}});
    auto r = updater::Check(base::Token(), client, kManifestURL, "", std::string());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->newer, c.newer) << c.name;
      // Every successful row expects the same URL and digest. The padded row therefore proves that
      // spaces are trimmed and that 64 capital A's come back in lower case.
      EXPECT_EQ(r->manifest.URL, "https://h/i.exe") << c.name;
      EXPECT_EQ(r->manifest.SHA256, kDigest) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
      // Two texts share this beginning, one of them with a detail about https added. Both must
      // still be recognised as the same error code, so callers can test the code without reading
      // the text.
      if (c.err.starts_with("updater: invalid manifest")) {
        EXPECT_TRUE(base::Is(r.error(), updater::ErrInvalidManifest)) << c.name;
      }
    }
  }
}

TEST(UpdaterManifest, ManifestUrlMustBeHttps) {
  auto client = std::make_shared<FakeHttpClient>();
  auto r = updater::Check(base::Token(), client, "http://updates.test/version.json", "2.4.1", std::string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), updater::ErrInvalidManifest));
  // The address is refused before any request leaves, so nothing travels over plain http.
  EXPECT_TRUE(client->Requests().empty());
}

TEST(UpdaterManifest, SignatureRules) {
  updater_test::SigningKey key;
  updater_test::SigningKey other;
  updater::Manifest good{"2.5.0", "https://h/QivVivuro-2.5.0.exe", kDigest, "", ""};
  // Signed last, because the signature covers the version, URL and digest already set above. The
  // changed copies below keep this signature, which is what makes them wrong.
  good.Signature = key.SignManifest(good);

  // Applies the change to a copy, so good stays intact for the other rows.
  auto with = [&](auto change) {
    updater::Manifest m = good;
    change(m);
    return m;
  };
  // With a key pinned, a missing signature makes the manifest invalid, while one that is present
  // but does not fit is a bad signature. The short case keeps 40 of the 88 Base64 characters,
  // which decode to 30 bytes instead of 64.
  struct Case {
    const char* name;
    updater::Manifest manifest;
    std::string key;
    const base::ErrorCode* want;  // null: valid
  } cases[] = {
      {"signed and pinned", good, key.PublicHex(), nullptr},
      {"no key pinned: signature not needed", with([](auto& m) { m.Signature.clear(); }), "", nullptr},
      {"pinned but unsigned", with([](auto& m) { m.Signature.clear(); }), key.PublicHex(),
       &updater::ErrInvalidManifest},
      {"another version", with([](auto& m) { m.Version = "2.5.1"; }), key.PublicHex(),
       &updater::ErrBadSignature},
      {"another installer", with([](auto& m) { m.URL = "https://evil/x.exe"; }), key.PublicHex(),
       &updater::ErrBadSignature},
      {"another digest", with([](auto& m) { m.SHA256 = std::string(64, 'b'); }), key.PublicHex(),
       &updater::ErrBadSignature},
      {"another key", good, other.PublicHex(), &updater::ErrBadSignature},
      {"not Base64", with([](auto& m) { m.Signature = "!!!"; }), key.PublicHex(), &updater::ErrBadSignature},
      {"short signature", with([](auto& m) { m.Signature = m.Signature.substr(0, 40); }), key.PublicHex(),
       &updater::ErrBadSignature},
  };
  for (const Case& c : cases) {
    base::Error err = updater::ValidateManifest(c.manifest, c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.Text();
    }
  }
}

TEST(UpdaterManifest, BadSignatureFetchesNoInstaller) {
  updater_test::SigningKey key;
  updater::Manifest m{"2.5.0", "https://h/i.exe", kDigest, "", ""};
  m.Signature = key.SignManifest(m);
  // Changed after signing, so the signature no longer fits the URL.
  m.URL = "https://evil/i.exe";
  auto client = std::make_shared<FakeHttpClient>();
  // The signature is checked before the folder or the network is touched, so this relative path
  // should not come into being.
  auto r = updater::DownloadAndVerify(base::Token(), client, &m, "unused-folder", key.PublicHex());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), updater::ErrBadSignature));
  EXPECT_TRUE(client->Requests().empty());

  // Through Check: the signature travels in the manifest's "signature" key.
  updater::Manifest signed_m{"2.5.0", "https://h/i.exe", kDigest, "", ""};
  const std::string sig = key.SignManifest(signed_m);
  // The same client can be reused, as the check above has already shown that it received no
  // request. Base64 text needs no escaping inside JSON.
  client->SetAnswer({200,
                     R"({"version":"2.5.0","url":"https://h/i.exe","sha256":")" + kDigest +
                         R"(","signature":")" + sig + R"("})",
                     {}});
  auto c = updater::Check(base::Token(), client, kManifestURL, "2.4.1", key.PublicHex());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->newer);
}

}  // namespace
