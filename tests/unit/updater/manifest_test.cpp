// The manifest: its decoding, its validity rules, the https rule, its size,
// its expiry time and the signature over them, and a build without a key.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "signing.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace {

using testsupport::FakeHttpClient;
using updater_test::kUnsigned;

constexpr const char* kManifestURL = "https://updates.test/downloads/qiv-vivuro/version.json";
// 64 digits that are valid as a digest but belong to no real file: the tests using it never get as
// far as comparing a download.
const std::string kDigest(64, 'a');
// Worked out once at program start, so manifests built with it share the same expiry time.
const std::string kTomorrow = std::to_string(updater_test::Tomorrow());

// `rest` is appended straight after the notes and must begin with its own comma. Rows that test
// the size or the expiry time replace the whole of it, so they have to spell out the other field
// too.
std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& digest,
                         const std::string& rest = R"(,"size":5000,"expires":)" + kTomorrow) {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + digest +
         R"(","notes":"x")" + rest + "}";
}

TEST(UpdaterManifest, CheckTable) {
  // The rows take 2.4.1 as the running version: 2.4.2 and "v2.5" are newer, 2.4.1 and 2.4.0 are
  // not. A "v" in front and a missing third number are accepted. The size limit is inclusive: 512
  // * 1024 * 1024 = 536870912 passes and one byte more is refused.
  struct Case {
    const char* name;
    int status;
    // In the row with the line break, "\\n" reaches the JSON as the escape \n, and only decoding
    // turns it into a real line break. The check therefore has to look at the decoded value.
    std::string body;
    bool newer;
    // Only the start of the error's text is compared, so "updater: invalid manifest" also matches
    // a text with a reason after it.
    std::string err;  // the error's text, empty for none
  } cases[] = {
      {"same version", 200, ManifestJSON("2.4.1", "https://h/i.exe", kDigest), false, ""},
      {"patch newer", 200, ManifestJSON("2.4.2", "https://h/i.exe", kDigest), true, ""},
      {"v prefix newer", 200, ManifestJSON("v2.5", "https://h/i.exe", kDigest), true, ""},
      {"older", 200, ManifestJSON("2.4.0", "https://h/i.exe", kDigest), false, ""},
      {"padded and upper-case", 200,
       ManifestJSON("  2.5.0 ", " https://h/i.exe ", " " + std::string(64, 'A') + " "), true, ""},
      {"keys in another case", 200,
       R"({"Version":"2.5","URL":"https://h/i.exe","SHA256":")" + kDigest + R"(","Size":1,"EXPIRES":)" +
           kTomorrow + "}",
       true, ""},
      {"empty url", 200, ManifestJSON("2.5", "", kDigest), false, "updater: invalid manifest"},
      {"63 hex digits", 200, ManifestJSON("2.5", "https://h/i.exe", std::string(63, 'a')), false,
       "updater: invalid manifest"},
      {"a digest that is not hex", 200, ManifestJSON("2.5", "https://h/i.exe", std::string(64, 'g')), false,
       "updater: invalid manifest: the digest is not hex"},
      {"empty version", 200, ManifestJSON("", "https://h/i.exe", kDigest), false,
       "updater: invalid manifest"},
      {"a line break in the version", 200, ManifestJSON("2.5\\nurl=https://x/y", "https://h/i.exe", kDigest),
       false, "updater: invalid manifest: a control character in the version or the URL"},
      {"plain http installer", 200, ManifestJSON("2.5", "http://h/i.exe", kDigest), false,
       "updater: invalid manifest: the installer URL is not https"},
      {"file installer", 200, ManifestJSON("2.5", "file:///C:/i.exe", kDigest), false,
       "updater: invalid manifest: the installer URL is not https"},
      {"no size", 200, ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"expires":)" + kTomorrow), false,
       "updater: invalid manifest: no installer size"},
      {"size 0", 200, ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"size":0,"expires":)" + kTomorrow),
       false, "updater: invalid manifest: no installer size"},
      {"size over 512 MiB", 200,
       ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"size":536870913,"expires":)" + kTomorrow), false,
       "updater: invalid manifest: an installer of 536870913 bytes is over the limit of 536870912"},
      {"size of 512 MiB", 200,
       ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"size":536870912,"expires":)" + kTomorrow), true,
       ""},
      {"size as text", 200,
       ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"size":"5000","expires":)" + kTomorrow), false,
       "updater: decode manifest: a value has the wrong type"},
      {"no expiry time", 200, ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"size":5000)"), false,
       "updater: invalid manifest: no expiry time"},
      {"expired", 200, ManifestJSON("2.5", "https://h/i.exe", kDigest, R"(,"size":5000,"expires":1000)"),
       false, "updater: the manifest has expired: it expired at 1000, it is now "},
      {"not found", 404, "nope", false, "updater: manifest HTTP 404"},
      {"not JSON", 200, "<html>", false, "updater: decode manifest: not valid JSON"},
      {"wrong type", 200, R"({"version":2.5,"url":"https://h/i.exe","sha256":")" + kDigest + R"("})", false,
       "updater: decode manifest: a value has the wrong type"},
      {"null reads as empty", 200,
       R"({"version":null,"url":"https://h/i.exe","sha256":")" + kDigest + R"("})", false,
       "updater: invalid manifest"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeHttpClient>();
    client->SetAnswer({c.status, c.body, {}});
    auto r = updater::Check(base::Token(), client, kManifestURL, "", kUnsigned);
    // The URL and digest are compared with their plain forms, which shows for the padded row that
    // both were trimmed and the digest was put in lower case.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->newer, c.newer) << c.name;
      EXPECT_EQ(r->manifest.URL, "https://h/i.exe") << c.name;
      EXPECT_EQ(r->manifest.SHA256, kDigest) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The text for an expired manifest ends with the current time, which no fixed string could
      // match.
      EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.name << ": " << r.error().Text();
      // The texts are for people; callers tell the cases apart by the error code, so that is
      // checked as well.
      if (c.err.starts_with("updater: invalid manifest")) {
        EXPECT_TRUE(base::Is(r.error(), updater::ErrInvalidManifest)) << c.name;
      }
      if (c.err.starts_with("updater: the manifest has expired")) {
        EXPECT_TRUE(base::Is(r.error(), updater::ErrManifestExpired)) << c.name;
      }
    }
  }
}

// The address of the manifest itself follows the same https rule as the installer's, and it is
// refused before a request goes out.
TEST(UpdaterManifest, ManifestUrlMustBeHttps) {
  auto client = std::make_shared<FakeHttpClient>();
  auto r = updater::Check(base::Token(), client, "http://updates.test/version.json", "2.4.1", kUnsigned);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), updater::ErrInvalidManifest));
  EXPECT_TRUE(client->Requests().empty());
}

// Without a key, and without the development setting, nothing is taken and
// nothing is even asked.
TEST(UpdaterManifest, ABuildWithoutAKeyDoesNotUpdate) {
  const updater::Trust off{"", false};
  EXPECT_FALSE(updater::UpdatesOn(off));
  auto client = std::make_shared<FakeHttpClient>();
  // The manifest is valid and far newer, so the missing key is the one reason left for refusing
  // it.
  client->SetAnswer({200, ManifestJSON("9.0", "https://h/i.exe", kDigest), {}});
  auto r = updater::Check(base::Token(), client, kManifestURL, "2.4.1", off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), updater::ErrUpdatesOff));
  EXPECT_TRUE(client->Requests().empty());
  updater::Manifest m{"9.0", "https://h/i.exe", kDigest, "", 5000, updater_test::Tomorrow(), ""};
  // The validation refuses by itself too, so a manifest that did not come through Check gets no
  // further.
  EXPECT_TRUE(base::Is(updater::ValidateManifest(m, off), updater::ErrUpdatesOff));
  // This test build was configured without a key and without the
  // development setting, as every build is by default.
  EXPECT_FALSE(updater::UpdatesOn(updater::BuildTrust()));
}

TEST(UpdaterManifest, SignatureRules) {
  updater_test::SigningKey key;
  updater_test::SigningKey other;
  // One moment is taken for the whole test and passed to the validation, so the results at the
  // edge of the expiry time do not depend on how long the test runs.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  updater::Manifest good{"2.5.0", "https://h/QivVivuro-2.5.0.exe", kDigest, "", 123456, now_s + 3600, ""};
  good.Signature = key.SignManifest(good);

  // Copies the signed manifest and changes one thing without signing again, so the old signature
  // no longer fits the fields.
  auto with = [&](auto change) {
    updater::Manifest m = good;
    change(m);
    return m;
  };
  // What an earlier release signed: version, URL and digest alone.
  const std::string old_form = key.Sign(good.Version + "\n" + good.URL + "\n" + good.SHA256);
  const updater::Trust pinned{key.PublicHex(), false};
  struct Case {
    const char* name;
    updater::Manifest manifest;
    updater::Trust trust;
    // A missing signature is an invalid manifest, while one that is there but does not verify is a
    // bad signature. The short one is cut to 40 characters, which is still well-formed Base64 but
    // decodes to 30 bytes instead of the 64 of an Ed25519 signature.
    const base::ErrorCode* want;  // null: valid
  } cases[] = {
      {"signed and pinned", good, pinned, nullptr},
      {"development build: signature not needed", with([](auto& m) { m.Signature.clear(); }), kUnsigned,
       nullptr},
      {"pinned but unsigned", with([](auto& m) { m.Signature.clear(); }), pinned,
       &updater::ErrInvalidManifest},
      {"another version", with([](auto& m) { m.Version = "2.5.1"; }), pinned, &updater::ErrBadSignature},
      {"another installer", with([](auto& m) { m.URL = "https://evil/x.exe"; }), pinned,
       &updater::ErrBadSignature},
      {"another digest", with([](auto& m) { m.SHA256 = std::string(64, 'b'); }), pinned,
       &updater::ErrBadSignature},
      {"another size", with([](auto& m) { m.Size = 123457; }), pinned, &updater::ErrBadSignature},
      {"a later expiry time", with([](auto& m) { m.Expires += 86400; }), pinned, &updater::ErrBadSignature},
      {"signed in the earlier form", with([&](auto& m) { m.Signature = old_form; }), pinned,
       &updater::ErrBadSignature},
      {"another key", good, updater::Trust{other.PublicHex(), false}, &updater::ErrBadSignature},
      {"not Base64", with([](auto& m) { m.Signature = "!!!"; }), pinned, &updater::ErrBadSignature},
      {"short signature", with([](auto& m) { m.Signature = m.Signature.substr(0, 40); }), pinned,
       &updater::ErrBadSignature},
  };
  for (const Case& c : cases) {
    base::Error err = updater::ValidateManifest(c.manifest, c.trust, now);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err.Text();
    }
  }

  // Signed and intact, but replayed once its time is up.
  for (auto at : {now + std::chrono::seconds(3600), now + std::chrono::hours(24 * 365)}) {
    EXPECT_TRUE(base::Is(updater::ValidateManifest(good, pinned, at), updater::ErrManifestExpired));
  }
  EXPECT_FALSE(updater::ValidateManifest(good, pinned, now + std::chrono::seconds(3599)));
}

TEST(UpdaterManifest, BadSignatureFetchesNoInstaller) {
  updater_test::SigningKey key;
  const updater::Trust pinned{key.PublicHex(), false};
  updater::Manifest m{"2.5.0", "https://h/i.exe", kDigest, "", 5000, updater_test::Tomorrow(), ""};
  m.Signature = key.SignManifest(m);
  // Changed after signing, so the manifest is well formed but its signature covers another URL.
  m.URL = "https://evil/i.exe";
  auto client = std::make_shared<FakeHttpClient>();
  auto r = updater::DownloadAndVerify(base::Token(), client, &m, "unused-folder", pinned);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), updater::ErrBadSignature));
  // The signature is checked again at the download and before any request, whatever the caller did
  // earlier.
  EXPECT_TRUE(client->Requests().empty());

  // Through Check: the signature travels in the manifest's "signature" key.
  updater::Manifest signed_m{"2.5.0", "https://h/i.exe", kDigest, "", 5000, updater_test::Tomorrow(), ""};
  const std::string sig = key.SignManifest(signed_m);
  // The expiry time is taken from the signed manifest. A second call of Tomorrow() could fall into
  // the next second and give a value that the signature does not cover.
  client->SetAnswer({200,
                     R"({"version":"2.5.0","url":"https://h/i.exe","sha256":")" + kDigest +
                         R"(","size":5000,)" + R"("expires":)" + std::to_string(signed_m.Expires) +
                         R"(,"signature":")" + sig + R"("})",
                     {}});
  auto c = updater::Check(base::Token(), client, kManifestURL, "2.4.1", pinned);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->newer);
}

#ifndef _WIN32
// What a command prints, or nothing when it fails.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The output is returned only when the command exits with 0, so text printed before a failure is
  // not mistaken for a result.
  return ::pclose(p) == 0 ? out : std::string();
}

// The release script and the updater agree on the signed text.
TEST(UpdaterManifest, TheReleaseScriptsManifestIsTaken) {
  const char* src = std::getenv("TQ_SOURCE_DIR");
  // Without the variable, the script is looked for below the current folder.
  const std::string script = std::string(src != nullptr ? src : ".") + "/scripts/sign-update-manifest.sh";
  testsupport::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string installer = dir.Write("setup.exe", std::string(3000, 's')).string();
  // The key is made by the openssl tool, so a machine without it skips the test instead of failing
  // it.
  if (std::system(("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no openssl tool";
  }
  // The line break that the command prints has to go, since the key is used as exactly 64 hex
  // digits, that is 32 bytes.
  const std::string public_key(base::TrimSpace(Output("'" + script + "' --public-key '" + key + "'")));
  const std::string manifest =
      Output("'" + script + "' '" + key + "' 2.7.0 https://h.test/setup.exe '" + installer + "' 2");
  ASSERT_EQ(public_key.size(), 64u);
  ASSERT_FALSE(manifest.empty());
  auto client = std::make_shared<FakeHttpClient>();
  client->SetAnswer({200, manifest, {}});
  // The manifest is passed on just as the script printed it, so this fails if the two sides differ
  // in the signed text, the field names or the form of the signature.
  auto r = updater::Check(base::Token(), client, kManifestURL, "2.4.1", updater::Trust{public_key, false});
  ASSERT_TRUE(r) << r.error().Text() << "\n" << manifest;
  EXPECT_TRUE(r->newer);
  // The script has to take the size from the file, which was written with 3000 bytes.
  EXPECT_EQ(r->manifest.Size, 3000);
  // The script was told 2 days. The clock is read again after it ran, so 48 hours from here is no
  // earlier than that expiry time.
  const auto in_two_days = std::chrono::system_clock::now() + std::chrono::hours(48);
  EXPECT_TRUE(base::Is(updater::ValidateManifest(r->manifest, updater::Trust{public_key, false}, in_two_days),
                       updater::ErrManifestExpired));
}
#endif

}  // namespace
