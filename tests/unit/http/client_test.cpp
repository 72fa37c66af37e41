// The HTTPS client against a local server with a certificate that only the
// client under test trusts.
#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "support/https_server.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;

// One server serves the whole suite, so what one test stores or makes the server capture can still
// be there in the next.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testsupport::LocalHttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { TQ_REQUIRE_HTTPS_SERVER(*server_); }

  // Each call builds a new client. The test certificate is added through the options, so the trust
  // belongs to this client and not to the system's store.
  std::shared_ptr<http::Client> Trusting(base::Duration timeout = 10s) const {
    http::ClientOptions o;
    o.timeout = timeout;
    o.trusted_cert_file = server_->CertFile();
    return http::NewClient(o);
  }

  static testsupport::LocalHttpsServer* server_;
};
testsupport::LocalHttpsServer* HttpClientTest::server_ = nullptr;

// The sink keeps only the pointer, so the string must outlive the request. It appends and never
// clears, and the empty error it returns tells the client to go on.
http::BodySink Collect(std::string* out) {
  return [out](std::string_view chunk) {
    out->append(chunk);
    return base::Error();
  };
}

// First of the suite: under Wine, WinHTTP reuses a connection to the same
// server across sessions, so one that a trusting client opened would carry
// a later request past the check.
TEST_F(HttpClientTest, UnknownCertificateIsRefused) {
  // The system's store does not know the test's certificate.
  http::ClientOptions system_store;
  // The certificate file stays unset here, which is the one difference from Trusting() that
  // matters.
  system_store.timeout = 10s;
  auto strict = http::NewClient(system_store);
  auto r = http::Get(*strict, base::Token(), server_->Url("/status/200"), nullptr);
  ASSERT_FALSE(r) << "accepted an unknown certificate";
}

TEST_F(HttpClientTest, GetStreamsTheWholeBodyAndReportsAnyStatus) {
  std::string big(300 * 1024, '\0');
  // The second term breaks the 256-byte period of i * 7: byte 0 is 0, while byte 256 is 1792 + 1,
  // which is 1 in the low eight bits. A chunk lost, repeated or moved therefore shows in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  server_->PutFile("big.bin", big);
  auto client = Trusting();

  std::string body;
  auto r = http::Get(*client, base::Token(), server_->Url("/files/big.bin"), Collect(&body));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, big);

  // Collect() appends, so the first body must go before the string is used again.
  body.clear();
  r = http::Get(*client, base::Token(), server_->Url("/status/404"), Collect(&body));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(body, "status 404");
}

TEST_F(HttpClientTest, PostCarriesBodyAndHeaders) {
  // The count of exactly one request below holds only if earlier captures are gone.
  server_->ClearCaptured();
  auto client = Trusting();
  auto r = http::Post(*client, base::Token(), server_->Url("/capture"),
                      {{"Content-Type", "application/json"}, {"User-Agent", "QivVivuro/9.9"}},
                      R"({"k":"значение"})", nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  const auto captured = server_->Captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find(R"("Content-Type": "application/json")"), std::string::npos) << captured[0];
  EXPECT_NE(captured[0].find(R"("User-Agent": "QivVivuro/9.9")"), std::string::npos) << captured[0];
  // The capture quotes the body as a string, so its own quotes come back escaped, while the
  // Cyrillic text stays as it was.
  EXPECT_NE(captured[0].find(R"("body": "{\"k\":\"значение\"}")"), std::string::npos) << captured[0];
}

TEST_F(HttpClientTest, RefusesWhatIsNotHttpsOrNotTrusted) {
  auto client = Trusting();
  std::string plain = server_->Url("/files/x");
  // Only the scheme changes, from five characters to four; host, port and path stay the same, so
  // the refusal rests on the scheme alone.
  plain.replace(0, 5, "http");
  auto r = http::Get(*client, base::Token(), plain, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), http::ErrNotHTTPS)) << r.error().Text();

  // A redirect to plain http is never followed.
  server_->PutFile("target", "secret");
  std::string body;
  r = http::Get(*client, base::Token(), server_->Url("/redirect/files/target"), Collect(&body));
  // Either outcome will do, an error or the redirect's own status, as long as the target's content
  // never reaches the sink.
  EXPECT_TRUE(!r || r->status != 200) << "followed a redirect to http";
  EXPECT_EQ(body.find("secret"), std::string::npos);
}

TEST_F(HttpClientTest, TruncatedBodyIsAnError) {
  server_->PutFile("half.bin", std::string(64 * 1024, 'x'));
  auto client = Trusting();
  std::string body;
  auto r = http::Get(*client, base::Token(), server_->Url("/truncate/half.bin"), Collect(&body));
  EXPECT_FALSE(r) << "a body cut short was taken as complete (" << body.size() << " bytes)";
}

TEST_F(HttpClientTest, SinkEndsTheTransfer) {
  server_->PutFile("stop.bin", std::string(200 * 1024, 'y'));
  auto client = Trusting();
  std::size_t seen = 0;
  auto r = http::Get(*client, base::Token(), server_->Url("/files/stop.bin"), [&](std::string_view c) {
    seen += c.size();
    // This code is a request to stop, not a failure: the call still succeeds and keeps the status.
    // Any other error from the sink, as below, comes back as the call's own error.
    return base::Error(http::ErrStopReading);
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(seen, 200u * 1024u);

  static constexpr base::ErrorCode kDiskFull{"test: disk full"};
  r = http::Get(*client, base::Token(), server_->Url("/files/stop.bin"),
                [](std::string_view) { return base::Error(kDiskFull); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kDiskFull)) << r.error().Text();
}

TEST_F(HttpClientTest, CancellationAndTimeoutEndAHangingRequestPromptly) {
  auto client = Trusting(30s);
  base::Token token = base::Token::Root();
  // The thread holds a copy of the token, and cancelling the copy must end the request. The
  // client's 30 s timeout is far beyond the 2 s limit, so it can't be what ends the call.
  std::thread canceller([token] {
    std::this_thread::sleep_for(300ms);
    token.Cancel();
  });
  auto start = base::Now();
  auto r = http::Get(*client, token, server_->Url("/hang"), nullptr);
  // The join comes before the assertions because a fatal one returns from the test, and destroying
  // a thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  EXPECT_LT(base::Now() - start, 2s);

  auto quick = Trusting(400ms);
  start = base::Now();
  r = http::Get(*quick, base::Token(), server_->Url("/hang"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), http::ErrTimeout)) << r.error().Text();
  EXPECT_LT(base::Now() - start, 2s);
}

// A client runs its requests one after another on one worker thread. A
// call given up (cancelled, past its token's deadline, or waiting behind a
// hanging one) returns at once, the worker ends the transfer through the
// library and serves the next request, and the client's destructor joins
// the worker: no thread is left behind for a server that never answers.
TEST_F(HttpClientTest, GivenUpRequestsLeaveNoThreadBehind) {
  (void)base::Token().WithTimeout(1h);  // the process's deadline timer, started once and kept
  const int threads_before = testsupport::ThreadCount();
  auto client = Trusting(30s);
  {
    base::Token hanging = base::Token::Root();
    auto first = std::async(std::launch::async,
                            [&] { return http::Get(*client, hanging, server_->Url("/hang"), nullptr); });
    // Queued behind the hanging request, and given up there.
    std::this_thread::sleep_for(200ms);
    auto start = base::Now();
    auto queued = http::Get(*client, base::Token().WithTimeout(300ms), server_->Url("/status/200"), nullptr);
    ASSERT_FALSE(queued);
    EXPECT_TRUE(base::Is(queued.error(), base::ErrDeadlineExceeded)) << queued.error().Text();
    EXPECT_LT(base::Now() - start, 2s);

    start = base::Now();
    hanging.Cancel();
    auto r = first.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
    EXPECT_LT(base::Now() - start, 2s);
  }
  // The worker has let the hanging transfer go and takes the next one.
  std::string body;
  auto r = http::Get(*client, base::Token(), server_->Url("/status/201"), Collect(&body));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(body, "status 201");

  // Given up by its deadline while the server hangs, then the client goes.
  r = http::Get(*client, base::Token().WithTimeout(300ms), server_->Url("/hang"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  testsupport::MustReturnWithin(10s, "the HTTP client's destructor", [&] { client.reset(); });
#ifndef _WIN32
  // (Under Wine the emulator keeps threads of its own for a hanging
  // connection, so only the native count is exact.)
  EXPECT_EQ(testsupport::ThreadCountSettledAt(threads_before), threads_before);
#else
  (void)threads_before;
#endif
}

TEST(HttpsUrl, OnlyHttpsWithAHost) {
  EXPECT_TRUE(http::IsHTTPS("https://example.org/x"));
  EXPECT_TRUE(http::IsHTTPS("HTTPS://example.org"));
  EXPECT_FALSE(http::IsHTTPS("http://example.org/x"));
  EXPECT_FALSE(http::IsHTTPS("https://"));
  EXPECT_FALSE(http::IsHTTPS("https:///path"));
  EXPECT_FALSE(http::IsHTTPS("file:///etc/passwd"));
  EXPECT_FALSE(http::IsHTTPS(" https://example.org"));
}

}  // namespace
