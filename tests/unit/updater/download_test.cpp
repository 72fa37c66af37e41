// Downloading and verifying the installer (its size and digest), the folder
// it lands in, and RunOnce's order: check, the game-room rule, download,
// start, quit.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <thread>

#include "base/bytes.h"
#include "signing.h"
#include "support/fake_http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpClient;
using updater_test::kUnsigned;
namespace fs = std::filesystem;

constexpr const char* kInstallerURL = "https://updates.test/QivVivuro-Setup.exe";
constexpr const char* kManifestURL = "https://updates.test/version.json";

// The digest is taken over the whole string by its size, so zero bytes in the payload are
// included.
std::string Sha256Hex(const std::string& data) {
  std::uint8_t d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(base::ByteView(d, sizeof(d)));
}
std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string ReadAll(const fs::path& p) {
  // Binary mode keeps line-break bytes as they are on Windows; otherwise a payload read back could
  // differ from the one that was sent.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A folder that cannot be opened gives an empty list instead of an exception, so "nothing left
// behind" also holds when the folder was never made.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// 200 KiB, that is 204800 bytes, the size named in the error texts below. The shift changes the
// pattern every 512 bytes, so neighbouring blocks differ and a swapped or repeated one would show.
// The first byte is zero, which would expose code that treats the body as a C string.
const std::string kPayload = [] {
  std::string s(200 * 1024, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}();

// A manifest for `installer` at `url`, valid for a day.
std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& installer,
                         bool upper_case_digest = false) {
  // The values go into the JSON without escaping, so callers must pass text that is already valid
  // inside a JSON string.
  const std::string digest = upper_case_digest ? Upper(Sha256Hex(installer)) : Sha256Hex(installer);
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + digest + R"(","size":)" +
         std::to_string(installer.size()) + R"(,"expires":)" + std::to_string(updater_test::Tomorrow()) + "}";
}

class DownloadTest : public ::testing::Test {
 protected:
  // The version holds a space and a slash on purpose. Both must become "_" in the file name, since
  // a slash left in place would point into a subfolder. Pass a size whenever the body served is
  // not kPayload, or the size check fails before the digest is looked at.
  static updater::Manifest ManifestFor(const std::string& digest, std::size_t size = kPayload.size()) {
    return updater::Manifest{"2.5.0 beta/1",
                             kInstallerURL,
                             digest,
                             "",
                             static_cast<std::int64_t>(size),
                             updater_test::Tomorrow(),
                             ""};
  }
  // The folder is not created in advance; that is left to the download.
  fs::path Dest() const { return tmp_.path() / "updates"; }
  testsupport::TempDir tmp_;
  std::shared_ptr<FakeHttpClient> client_ = std::make_shared<FakeHttpClient>();
};

TEST_F(DownloadTest, VerifiedInstallerIsKeptUnderItsName) {
  client_->SetAnswer({200, kPayload, {}});
  // The digest is compared ignoring case.
  for (const std::string& digest : {Sha256Hex(kPayload), Upper(Sha256Hex(kPayload))}) {
    const updater::Manifest m = ManifestFor(digest);
    // The result lives for one pass of the loop, so the first installer is no longer held when the
    // second download writes to the same name.
    auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->path(), Dest() / "QivVivuro-Update-2.5.0_beta_1.exe");
    EXPECT_EQ(ReadAll(r->path()), kPayload);
  }
  EXPECT_EQ(client_->Requests().back().url, kInstallerURL);
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  static constexpr base::ErrorCode kCut{"http: connection reset"};
  std::string kChanged = kPayload;
  // One flipped bit keeps the length at 204800, so the size check passes and the digest comparison
  // has to catch it.
  kChanged[1000] ^= 1;
  struct Case {
    const char* name;
    FakeHttpClient::Answer answer;
    std::string want;
  } cases[] = {
      {"digest mismatch",
       {200, kChanged, {}},
       "updater: downloaded installer SHA-256 mismatch: got " + Sha256Hex(kChanged) + ", want " +
           Sha256Hex(kPayload)},
      {"a cut-short body",
       {200, kPayload.substr(0, 1000), {}},
       "updater: the installer is not of the size the manifest gives: 1000 bytes, not 204800"},
      {"a body past the stated size",
       {200, kPayload + "x", {}},
       "updater: the installer is not of the size the manifest gives: more than 204800 bytes"},
      {"transport error mid-way", {200, "", base::Error(kCut)}, "http: connection reset"},
      {"server error", {500, "oops", {}}, "updater: download HTTP 500"},
  };
  // The cases share one folder, so a file left by one of them would also show up in the next.
  for (const Case& c : cases) {
    client_->SetAnswer(c.answer);
    const updater::Manifest m = ManifestFor(Sha256Hex(kPayload));
    auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // A partly written file has to be gone too, not only one under the final name.
    EXPECT_TRUE(Names(Dest()).empty()) << c.name;
  }
}

TEST_F(DownloadTest, NoManifestNoRequest) {
  // 63 digits are one short of a SHA-256. Like a null manifest, it has to be refused before the
  // client is asked for anything.
  const updater::Manifest bad = ManifestFor(std::string(63, 'a'));
  for (const updater::Manifest* m : {static_cast<const updater::Manifest*>(nullptr), &bad}) {
    auto r = updater::DownloadAndVerify(base::Token(), client_, m, Dest(), kUnsigned);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), updater::ErrInvalidManifest));
  }
  EXPECT_TRUE(client_->Requests().empty());
}

TEST_F(DownloadTest, AFolderOthersCouldWriteIsReplaced) {
  fs::create_directories(Dest());
  // A file already lying in the folder must not end up beside the installer, where a program
  // started from there could load it.
  std::ofstream(Dest() / "planted.dll") << "x";
#ifdef _WIN32
  // Everyone may write: a folder an ordinary user made.
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The P keeps entries of the parent folder from being inherited, so the one entry granting full
  // access to everyone is all that applies.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", 1, &sd, nullptr));
  ASSERT_TRUE(SetFileSecurityW(Dest().c_str(), DACL_SECURITY_INFORMATION, sd));
  // The conversion allocates the descriptor, and the caller has to release it with LocalFree.
  LocalFree(sd);
#else
  // The mode is set explicitly because the umask would have taken write bits away when the folder
  // was created.
  ASSERT_EQ(chmod(Dest().c_str(), 0777), 0);
#endif
  client_->SetAnswer({200, kPayload, {}});
  const updater::Manifest m = ManifestFor(Sha256Hex(kPayload));
  auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
  ASSERT_TRUE(r) << r.error().Text();
  // The new folder holds the installer alone. The planted file is not carried over.
  EXPECT_EQ(Names(Dest()), std::vector<std::string>{"QivVivuro-Update-2.5.0_beta_1.exe"});
  bool moved_aside = false;
  // The old folder is renamed beside the new one. Only the start of its name is compared, as the
  // rest is not fixed here.
  for (const std::string& n : Names(tmp_.path())) moved_aside |= n.starts_with("updates.untrusted-");
  EXPECT_TRUE(moved_aside);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(Dest().c_str(), &st), 0);
  // The new folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

#ifndef _WIN32
TEST_F(DownloadTest, ALinkInPlaceOfTheFolderIsNotFollowed) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link points to a real folder that can be written to, so a download that followed it would
  // succeed and leave its file in `elsewhere`.
  fs::create_directory_symlink(elsewhere, Dest());
  client_->SetAnswer({200, kPayload, {}});
  const updater::Manifest m = ManifestFor(Sha256Hex(kPayload));
  auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
  ASSERT_TRUE(r) << r.error().Text();
  // is_symlink looks at the entry itself and not at its target, so this shows that the link was
  // replaced by a real folder.
  EXPECT_FALSE(fs::is_symlink(Dest()));
  EXPECT_TRUE(Names(elsewhere).empty());
}
#endif

#ifndef _WIN32
TEST_F(DownloadTest, DefaultLauncherStartsTheHeldInstallerSilently) {
  // The script writes its arguments to a temporary name and then renames it. The test waits for
  // "started" to appear, and the rename ensures that it never reads a file that exists but is
  // still empty.
  const std::string script =
      "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started.tmp\"\n" +
      std::string("mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started\"\n");
  client_->SetAnswer({200, script, {}});
  // The script is served in place of kPayload, so its own size has to be passed.
  const updater::Manifest m = ManifestFor(Sha256Hex(script), script.size());
  auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(updater::DefaultLauncher(r->path()));
  // The launcher does not wait for the script to finish, so the test polls for up to 200 times 10
  // ms, about two seconds.
  for (int i = 0; i < 200 && !fs::exists(Dest() / "started"); ++i) std::this_thread::sleep_for(10ms);
  // "/S" is the only argument, and echo adds the line break.
  EXPECT_EQ(ReadAll(Dest() / "started"), "/S\n");
}
#endif

#ifdef _WIN32
// `r` has to stay in scope until the end, because it is what keeps the file held.
TEST_F(DownloadTest, TheHeldInstallerCannotBeChangedOrDeleted) {
  client_->SetAnswer({200, kPayload, {}});
  const updater::Manifest m = ManifestFor(Sha256Hex(kPayload));
  auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
  ASSERT_TRUE(r) << r.error().Text();
  // This call allows every kind of sharing, so a refusal does not come from its own share mode.
  HANDLE w =
      CreateFileW(r->path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "opened the held installer for writing";
  // Reached only when the expectation above has failed; the handle must not leak then.
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  EXPECT_FALSE(DeleteFileW(r->path().c_str())) << "deleted the held installer";
}

TEST_F(DownloadTest, TheHeldInstallerStartsByItsPath) {
  // Any small program of the system stands in for an installer; what matters
  // is that it starts while this process holds it locked.
  wchar_t system[MAX_PATH] = {0};
  // The function returns 0 on failure and the length of the path otherwise.
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::string program = ReadAll(fs::path(system) / L"hostname.exe");
  ASSERT_FALSE(program.empty());
  client_->SetAnswer({200, program, {}});
  const updater::Manifest m = ManifestFor(Sha256Hex(program), program.size());
  auto r = updater::DownloadAndVerify(base::Token(), client_, &m, Dest(), kUnsigned);
  ASSERT_TRUE(r) << r.error().Text();
  // `r` is still alive here, so the start happens while the file is held. A lock that also shut
  // out reading would make it fail.
  const base::Error err = updater::DefaultLauncher(r->path());
  EXPECT_FALSE(err) << err.Text();
}
#endif

// The fixture answers by URL, so one run can fetch the manifest and then the installer. The
// launcher only records what it was given, and a test controls its result through launch_err_.
class RunOnceTest : public DownloadTest {
 protected:
  RunOnceTest() {
    client_->SetAnswerFor(kInstallerURL, {200, kPayload, {}});
    SetManifest("2.5.0");
  }
  void SetManifest(const std::string& version) {
    client_->SetAnswerFor(kManifestURL, {200, ManifestJSON(version, kInstallerURL, kPayload), {}});
  }
  updater::Options Options() {
    updater::Options o;
    o.ManifestURL = kManifestURL;
    // Fixed here, so the outcome does not depend on the version this program is built with.
    o.CurrentVersion = "2.4.1";
    o.HTTPClient = client_;
    o.DestDir = Dest();
    o.Trust = kUnsigned;
    o.Launcher = [this](const fs::path& p) {
      launched_.push_back(p);
      // The content is read inside the callback, while the installer is certain to exist; it may
      // be gone once RunOnce returns.
      contents_.push_back(ReadAll(p));
      // The value is read at the time of the call, so a test may set it at any point before
      // RunOnce.
      return launch_err_;
    };
    o.OnExit = [this] { ++exits_; };
    return o;
  }
  std::vector<fs::path> launched_;
  std::vector<std::string> contents_;
  base::Error launch_err_;
  int exits_ = 0;
};

TEST_F(RunOnceTest, NewerVersionIsStartedThenTheProgramQuits) {
  auto r = updater::RunOnce(base::Token(), Options());
  ASSERT_TRUE(r) << r.error().Text();
  // True means that an installer was started, not merely that the check went well.
  EXPECT_TRUE(*r);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], Dest() / "QivVivuro-Update-2.5.0.exe");
  EXPECT_EQ(contents_[0], kPayload);
  EXPECT_EQ(exits_, 1);
}

TEST_F(RunOnceTest, SameVersionStartsNothing) {
  SetManifest("2.4.1");
  auto r = updater::RunOnce(base::Token(), Options());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  // The one request is for the manifest; an equal version stops before the download.
  EXPECT_EQ(client_->Requests().size(), 1u);
  EXPECT_TRUE(launched_.empty());
  EXPECT_EQ(exits_, 0);
}

TEST_F(RunOnceTest, AFailingLauncherKeepsTheProgram) {
  static constexpr base::ErrorCode kDenied{"updater: start: access denied"};
  launch_err_ = kDenied;
  auto r = updater::RunOnce(base::Token(), Options());
  // A failed start is returned as an error, and OnExit is not called: the program must go on
  // running when nothing will replace it.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kDenied));
  EXPECT_EQ(exits_, 0);
}

TEST_F(RunOnceTest, AnActiveGameRoomHoldsTheInstallerBack) {
  updater::Options o = Options();
  o.GameRoomActive = [] { return true; };
  auto r = updater::RunOnce(base::Token(), o);
  ASSERT_TRUE(r) << r.error().Text();
  // Holding back is no error: the result is a plain false.
  EXPECT_FALSE(*r);
  EXPECT_EQ(client_->Requests().size(), 1u) << "downloaded while a game room was active";
  EXPECT_TRUE(launched_.empty());

  // A game room that starts during the download: the installer is dropped.
  int asked = 0;
  // The first question is answered no, so the download goes ahead. The second, asked after it, is
  // answered yes and stops the start. A single question before the download would let the
  // installer run.
  o.GameRoomActive = [&asked] { return ++asked > 1; };
  r = updater::RunOnce(base::Token(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(launched_.empty());
  EXPECT_TRUE(Names(Dest()).empty());

  // Chat-only rooms do not count: the callback says no.
  o.GameRoomActive = [] { return false; };
  // The earlier runs left nothing that stands in the way, so the same options now go through to
  // the start.
  r = updater::RunOnce(base::Token(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(launched_.size(), 1u);
}

// The whole road against a local HTTPS server.
class UpdaterOverHttpsTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, and files put on it stay there for later tests. The tests
  // therefore use different file names, such as setup.exe, setup2.exe and setup3.exe.
  static void SetUpTestSuite() { server_ = new testsupport::LocalHttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { TQ_REQUIRE_HTTPS_SERVER(*server_); }
  updater::Options Options(const std::string& manifest) {
    http::ClientOptions co;
    co.timeout = 10s;
    // The client checks the server against this certificate file, which belongs to the local
    // server.
    co.trusted_cert_file = server_->CertFile();
    updater::Options o;
    o.ManifestURL = server_->Url("/files/" + manifest);
    o.CurrentVersion = "2.4.1";
    o.HTTPClient = http::NewClient(co);
    o.DestDir = tmp_.path() / "updates";
    o.Trust = kUnsigned;
    o.Launcher = [this](const fs::path& p) {
      started_ = ReadAll(p);
      return base::Error();
    };
    return o;
  }
  static testsupport::LocalHttpsServer* server_;
  testsupport::TempDir tmp_;
  std::string started_;
};
testsupport::LocalHttpsServer* UpdaterOverHttpsTest::server_ = nullptr;

TEST_F(UpdaterOverHttpsTest, DownloadsVerifiesAndStarts) {
  server_->PutFile("setup.exe", kPayload);
  // The digest is sent in upper case, so the comparison ignoring case is covered over a real
  // connection as well.
  server_->PutFile("version.json", ManifestJSON("2.6.0", server_->Url("/files/setup.exe"), kPayload, true));
  auto r = updater::RunOnce(base::Token(), Options("version.json"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(started_, kPayload);
}

TEST_F(UpdaterOverHttpsTest, TruncatedDownloadLeavesNothing) {
  server_->PutFile("setup2.exe", kPayload);
  // The manifest describes the full payload, while the address under /truncate/ delivers less than
  // that.
  server_->PutFile("cut.json", ManifestJSON("2.6.0", server_->Url("/truncate/setup2.exe"), kPayload));
  updater::Options o = Options("cut.json");
  auto r = updater::RunOnce(base::Token(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(started_.empty());
  // front() is evaluated only when the expectation fails, which means that the list is not empty.
  EXPECT_TRUE(Names(o.DestDir).empty()) << Names(o.DestDir).front();
}

// A server that sends more than the manifest says: the transfer ends there.
TEST_F(UpdaterOverHttpsTest, TheDownloadStopsAtTheStatedSize) {
  server_->PutFile("setup3.exe", kPayload);
  // Size and digest both match the first 1000 bytes of the file being served. An updater that cut
  // the body there and kept it would find the digest right, so going past the stated size has to
  // be an error in itself.
  const std::string small = kPayload.substr(0, 1000);
  std::string manifest = ManifestJSON("2.6.0", server_->Url("/files/setup3.exe"), small);
  server_->PutFile("small.json", manifest);
  updater::Options o = Options("small.json");
  auto r = updater::RunOnce(base::Token(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), updater::ErrInstallerSize)) << r.error().Text();
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(Names(o.DestDir).empty());
}

}  // namespace
