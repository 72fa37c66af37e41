// WinHTTP part of the HTTPS client. WinHTTP's synchronous calls do not take
// a cancellation, so each request runs on a worker thread of its own and
// hands the body over in a short queue; the caller's thread calls the sink,
// watches the token and the timeout, and on either closes the handles (which
// makes the worker's pending call fail) and returns at once. The worker then
// ends by itself within WinHTTP's own time-outs.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "http/client.h"

namespace http {
namespace {

constexpr DWORD kChunk = 16 * 1024;
// With chunks of 16 KiB, at most 64 KiB wait in the queue, whatever the size of the body.
constexpr std::size_t kQueuedChunks = 4;
// Limit for each WinHTTP phase when the client has no timeout, so that an abandoned or stuck
// worker still ends.
constexpr int kNoTimeoutMs = 60'000;
// The token does not signal the condition variable, so this bounds how long a cancellation or a
// passed deadline can go unseen while no chunk arrives.
constexpr auto kPoll = std::chrono::milliseconds(50);

// The first call measures and the second converts. The length is passed explicitly, so n counts no
// terminator: the two UTF-8 bytes of "é" give n = 1. Empty input returns early because
// MultiByteToWideChar treats a zero length as an error.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// What the worker and the caller share. The handles are closed exactly once,
// by whichever side gets there first; WinHTTP allows closing a handle while
// another thread waits in a call on it, which then fails.
struct Shared {
  // Guards the fields below; cv is notified when a chunk is added or taken, and when either side
  // ends.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool finished = false;
  // Set by the caller's thread when it leaves early; the worker then stops queueing, since nobody
  // will take the chunks.
  bool abandoned = false;
  bool closed = false;
  int status = 0;
  base::Error err;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

  // Call with mu held. The flag makes a second call do nothing, so both the worker's end and an
  // abandoning caller may call it. Handles are closed from the request up to the session that it
  // hangs on.
  void CloseLocked() {
    if (closed) return;
    closed = true;
    if (request != nullptr) WinHttpCloseHandle(request);
    if (connect != nullptr) WinHttpCloseHandle(connect);
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

base::Error CallError(const Request& req, const char* what) {
  // Read first, before another call can overwrite the thread's last error.
  const DWORD code = GetLastError();
  // Also reached without a client timeout, when a single phase exceeds kNoTimeoutMs.
  if (code == ERROR_WINHTTP_TIMEOUT) return ErrTimeout;
  if (code == ERROR_WINHTTP_SECURE_FAILURE) {
    return base::Errorf("http: %s %s: the server's certificate is not trusted", req.method, req.url);
  }
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
    return base::Errorf("http: %s %s: cannot connect", req.method, req.url);
  }
  return base::Errorf("http: %s %s: %s failed (WinHTTP error %d)", req.method, req.url, what,
                      static_cast<int>(code));
}

// The DER bytes of the first certificate in a PEM file.
std::string PemToDer(const std::string& pem) {
  DWORD n = 0;
  // This call only asks for the decoded size; the second one fills the buffer. Text that is not
  // PEM gives an empty string, which CheckPinnedCert never accepts.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &n, nullptr, nullptr)) {
    return {};
  }
  std::string der(n, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr)) {
    return {};
  }
  der.resize(n);
  return der;
}

// Compares the whole encoded certificate byte for byte, so another certificate for the same host
// or key does not match.
base::Error CheckPinnedCert(HINTERNET request, const std::string& want_der, const Request& req) {
  const CERT_CONTEXT* cert = nullptr;
  DWORD size = sizeof(cert);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
    return base::Errorf("http: %s %s: the server's certificate is not available", req.method, req.url);
  }
  const std::string got(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  // The query hands over a reference that must be freed here; the bytes were copied into got
  // before that.
  CertFreeCertificateContext(cert);
  if (want_der.empty() || got != want_der) {
    return base::Errorf("http: %s %s: the server's certificate is not trusted", req.method, req.url);
  }
  return {};
}

// Runs on the worker thread; every failure lands in s->err.
void Perform(const std::shared_ptr<Shared>& s, const Request& req, const ClientOptions& options,
             const std::string& pinned_der) {
  auto fail = [&](base::Error err) {
    std::lock_guard lock(s->mu);
    // The first error stays, as later ones may only follow from it.
    if (!s->err) s->err = std::move(err);
  };
  // Decided by the option and not by pinned_der, so a file that could not be read still leads to
  // the check and fails there.
  const bool pinned = !options.trusted_cert_file.empty();
  auto abandoned = [&] {
    std::lock_guard lock(s->mu);
    return s->abandoned;
  };

  std::wstring wurl = Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 makes WinHttpCrackUrl return pointers into wurl instead of copying. Those parts
  // have no terminator, so they are copied below with their lengths.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTPS) {
    fail(ErrNotHTTPS);
    return;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::wstring agent;
  std::wstring extra_headers;
  for (const Header& h : req.headers) {
    // WinHTTP takes the agent when the session is opened, so this header is kept out of the list
    // sent with the request.
    if (base::EqualFoldAscii(h.name, "User-Agent")) {
      agent = Widen(h.value);
    } else {
      extra_headers += Widen(h.name) + L": " + Widen(h.value) + L"\r\n";
    }
  }

  {
    // The handles are opened under the lock: an abandoning caller either got here first, and
    // nothing is opened, or finds all of them in place to close.
    std::lock_guard lock(s->mu);
    if (s->abandoned) return;
    s->session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    if (s->session != nullptr) {
      const int ms =
          options.timeout.count() > 0
              ? static_cast<int>(std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count()))
              : kNoTimeoutMs;
      // The four limits cover resolving, connecting, sending and receiving separately, so together
      // they may last longer than the timeout; Do keeps the overall deadline. Zero would mean no
      // limit to WinHTTP, hence the minimum of 1.
      WinHttpSetTimeouts(s->session, ms, ms, ms, ms);
      s->connect = WinHttpConnect(s->session, host.c_str(), parts.nPort, 0);
    }
    if (s->connect != nullptr) {
      s->request = WinHttpOpenRequest(s->connect, Widen(req.method).c_str(), path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    }
    // A failure of any of the three opens ends here, since each later one is skipped or fails.
    if (s->request == nullptr) {
      if (!s->err) s->err = CallError(req, "open");
      return;
    }
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (pinned) {
      // The pinned certificate is checked on this host only: no redirects.
      policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      // A certificate made for a test has no known issuer; this waives that one check, and
      // CheckPinnedCert takes its place.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(s->request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    WinHttpSetOption(s->request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  }
  HINTERNET request = s->request;

  // The headers go first and the body only once the server is known to be
  // the right one.
  if (!WinHttpSendRequest(request,
                          extra_headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra_headers.c_str(),
                          extra_headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                          static_cast<DWORD>(req.body.size()), 0)) {
    fail(CallError(req, "send"));
    return;
  }
  if (pinned) {
    if (base::Error err = CheckPinnedCert(request, pinned_der, req)) {
      fail(std::move(err));
      return;
    }
  }
  std::size_t sent = 0;
  while (sent < req.body.size()) {
    DWORD n = 0;
    // Pieces are at most 1 MiB, so a body of 2.5 MiB takes at least three writes. The position
    // moves by n, what WinHTTP took, and not by len.
    const DWORD len = static_cast<DWORD>(std::min<std::size_t>(req.body.size() - sent, 1u << 20));
    if (!WinHttpWriteData(request, req.body.data() + sent, len, &n) || n == 0) {
      fail(CallError(req, "write"));
      return;
    }
    sent += n;
  }
  if (!WinHttpReceiveResponse(request, nullptr)) {
    fail(CallError(req, "receive"));
    return;
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  DWORD length = 0;
  size = sizeof(length);
  // False when the answer announces no length, as with a chunked body; the check for a short body
  // is then left out.
  const bool has_length =
      WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX) != FALSE;
  {
    std::lock_guard lock(s->mu);
    // Stored before the first chunk is queued, so a sink that stops at once still gets the real
    // status from Do.
    s->status = static_cast<int>(status);
  }

  std::uint64_t received = 0;
  std::string buf(kChunk, '\0');
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(request, buf.data(), kChunk, &n)) {
      fail(CallError(req, "read"));
      return;
    }
    if (n == 0) break;
    received += n;
    std::unique_lock lock(s->mu);
    // Holds the worker back while four chunks wait, so a slow sink slows the download instead of
    // growing the queue. Abandoning also ends the wait.
    s->cv.wait(lock, [&] { return s->abandoned || s->chunks.size() < kQueuedChunks; });
    if (s->abandoned) return;
    s->chunks.emplace_back(buf.data(), n);
    s->cv.notify_all();
  }
  // A connection that ends before the announced length is a failed transfer,
  // not a short body.
  if (has_length && received < length && !abandoned()) {
    // With 1000 bytes announced and 600 received this is an error, although the chunks already
    // queued still reach the sink first.
    fail(base::Errorf("http: %s %s: the body ended after %d of %d bytes", req.method, req.url,
                      static_cast<std::int64_t>(received), static_cast<std::int64_t>(length)));
  }
}

class WinHttpClient : public Client {
 public:
  explicit WinHttpClient(ClientOptions options) : options_(std::move(options)) {
    if (!options_.trusted_cert_file.empty()) {
      // An unreadable file pins nothing that could match: every request fails.
      if (auto pem = base::ReadFile(options_.trusted_cert_file)) pinned_der_ = PemToDer(*pem);
    }
  }

  // The calling thread drains the queue, runs the sink and watches token and deadline, while the
  // worker does the blocking calls. Each early return goes through abandon, which lets the worker
  // end by itself.
  base::Result<Response> Do(const base::Token& token, const Request& request, const BodySink& sink) override {
    if (!IsHTTPS(request.url)) return ErrNotHTTPS;
    if (token.Cancelled()) return token.Err();
    auto s = std::make_shared<Shared>();
    // The detached worker may outlive this call and even the client, so it gets its own copies and
    // shares only the Shared object.
    std::thread([s, request, options = options_, pinned = pinned_der_] {
      Perform(s, request, options, pinned);
      std::lock_guard lock(s->mu);
      s->finished = true;
      s->CloseLocked();
      s->cv.notify_all();
    }).detach();

    const bool bounded = options_.timeout.count() > 0;
    const base::TimePoint deadline = base::Now() + options_.timeout;
    std::unique_lock lock(s->mu);
    // Needs the lock held; the notification frees a worker waiting for room in the queue.
    auto abandon = [&] {
      s->abandoned = true;
      s->CloseLocked();
      s->cv.notify_all();
    };
    for (;;) {
      while (!s->chunks.empty()) {
        std::string chunk = std::move(s->chunks.front());
        s->chunks.pop_front();
        s->cv.notify_all();
        if (!sink) continue;
        // The sink runs without the lock, so a slow one does not keep the worker from queueing
        // more.
        lock.unlock();
        base::Error err = sink(chunk);
        lock.lock();
        if (base::Is(err, ErrStopReading)) {
          const int status = s->status;
          abandon();
          return Response{status};
        }
        if (err) {
          abandon();
          return err;
        }
      }
      // The lock has been held since the queue was seen empty, so no chunk can be missed. Testing
      // finished only now delivers what arrived before an error ahead of the error itself.
      if (s->finished) break;
      if (token.Cancelled()) {
        abandon();
        return token.Err();
      }
      if (bounded && base::Now() >= deadline) {
        abandon();
        return ErrTimeout;
      }
      s->cv.wait_for(lock, kPoll);
    }
    if (s->err) return s->err;
    return Response{s->status};
  }

 private:
  ClientOptions options_;
  std::string pinned_der_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOptions& options) {
  return std::make_shared<WinHttpClient>(options);
}

}  // namespace http
