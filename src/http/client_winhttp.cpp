// WinHTTP part of the HTTPS client. Requests run in WinHTTP's asynchronous
// mode, driven step by step from the client's worker: each step is started
// and then awaited until WinHTTP's status callback reports it done. A call
// given up wakes that wait, and the worker closes the request handle, which
// is how WinHTTP is told to end a transfer; the worker is never stuck inside
// a WinHTTP call, whatever the server does. What WinHTTP may still touch
// after the close (the read buffer, the body, the headers) belongs to a
// state that the handle keeps until WinHTTP reports the handle closing.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "http/internal/transport.h"

namespace http::internal {
namespace {

constexpr DWORD kChunk = 16 * 1024;
constexpr DWORD kMaxWrite = 1u << 20;
constexpr int kNoTimeoutMs = 60'000;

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

// One request as WinHTTP's callbacks see it. The callbacks only record a
// step's end and wake the worker; every WinHTTP call is the worker's.
struct Call {
  std::mutex mu;  // guards the four fields below
  std::condition_variable cv;
  bool aborted = false;    // the call was given up
  bool completed = false;  // the awaited step has ended
  DWORD error = 0;         // its failure; 0 when it succeeded
  DWORD bytes = 0;         // what a read or a write moved

  // Written by WinHTTP while a step runs; unchanged otherwise.
  std::string buffer = std::string(kChunk, '\0');
  std::wstring headers;
  std::string body;
};

// The reference that the request handle holds, given back when WinHTTP says
// that the handle is closing (its last callback).
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* held = reinterpret_cast<std::shared_ptr<Call>*>(context);
  if (held == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete held;
    return;
  }
  Call& c = **held;
  {
    std::lock_guard lock(c.mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        c.bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c.bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c.error = info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError
                                  : ERROR_WINHTTP_INTERNAL_ERROR;
        if (c.error == 0) c.error = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      default:
        return;
    }
    c.completed = true;
  }
  c.cv.notify_all();
}

base::Error StepError(const Request& req, const char* what, DWORD code) {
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

// The three handles of one request, closed in reverse on every path.
struct Handles {
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (request != nullptr) WinHttpCloseHandle(request);
    if (connect != nullptr) WinHttpCloseHandle(connect);
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(ClientOptions options) : options_(std::move(options)) {
    if (!options_.trusted_cert_file.empty()) {
      // An unreadable file pins nothing that could match: every request fails.
      if (auto pem = base::ReadFile(options_.trusted_cert_file)) pinned_der_ = PemToDer(*pem);
    }
  }

  base::Error Perform(Exchange& ex) override {
    const Request& req = ex.request();
    std::wstring wurl = Widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts) ||
        parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return ErrNotHTTPS;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    auto call = std::make_shared<Call>();
    std::wstring agent;
    for (const Header& h : req.headers) {
      if (base::EqualFoldAscii(h.name, "User-Agent")) {
        agent = Widen(h.value);
      } else {
        call->headers += Widen(h.name) + L": " + Widen(h.value) + L"\r\n";
      }
    }
    call->body = req.body;

    Handles h;
    h.session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (h.session != nullptr) {
      const int ms =
          options_.timeout.count() > 0
              ? static_cast<int>(std::max<std::int64_t>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count()))
              : kNoTimeoutMs;
      WinHttpSetTimeouts(h.session, ms, ms, ms, ms);
      h.connect = WinHttpConnect(h.session, host.c_str(), parts.nPort, 0);
    }
    if (h.connect != nullptr) {
      h.request = WinHttpOpenRequest(h.connect, Widen(req.method).c_str(), path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    }
    if (h.request == nullptr) return StepError(req, "open", GetLastError());
    // From here the handle holds the call until it closes.
    auto* held = new std::shared_ptr<Call>(call);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(held);
    if (!WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      delete held;
      return StepError(req, "open", GetLastError());
    }
    if (WinHttpSetStatusCallback(h.request, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return StepError(req, "open", GetLastError());
    }
    const bool pinned = !options_.trusted_cert_file.empty();
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (pinned) {
      // The pinned certificate is checked on this host only: no redirects.
      policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    WinHttpSetOption(h.request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

    ex.SetAbort([call] {
      {
        std::lock_guard lock(call->mu);
        call->aborted = true;
      }
      call->cv.notify_all();
    });
    base::Error err = run(ex, *call, h.request);
    ex.SetAbort(nullptr);
    return err;
  }

 private:
  // Starts one step and waits for its end; ERROR_CANCELLED when the call
  // was given up meanwhile. `bytes`: what a read or a write moved.
  static DWORD step(Call& c, const std::function<BOOL()>& start, DWORD* bytes = nullptr) {
    {
      std::lock_guard lock(c.mu);
      if (c.aborted) return ERROR_CANCELLED;
      c.completed = false;
      c.error = 0;
      c.bytes = 0;
    }
    if (!start()) return GetLastError();
    std::unique_lock lock(c.mu);
    c.cv.wait(lock, [&] { return c.completed || c.aborted; });
    if (!c.completed) return ERROR_CANCELLED;
    if (bytes != nullptr) *bytes = c.bytes;
    return c.error;
  }

  base::Error run(Exchange& ex, Call& c, HINTERNET request) {
    const Request& req = ex.request();
    // The headers go first and the body only once the server is known to be
    // the right one.
    DWORD code = step(c, [&] {
      return WinHttpSendRequest(request,
                                c.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : c.headers.c_str(),
                                c.headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                                static_cast<DWORD>(c.body.size()), 0);
    });
    if (code != 0) return StepError(req, "send", code);
    if (!options_.trusted_cert_file.empty()) TRY(CheckPinnedCert(request, pinned_der_, req));
    std::size_t sent = 0;
    while (sent < c.body.size()) {
      const DWORD len = static_cast<DWORD>(std::min<std::size_t>(c.body.size() - sent, kMaxWrite));
      DWORD written = 0;
      code = step(
          c, [&] { return WinHttpWriteData(request, c.body.data() + sent, len, nullptr); }, &written);
      if (code == 0 && written == 0) code = ERROR_WINHTTP_INTERNAL_ERROR;
      if (code != 0) return StepError(req, "write", code);
      sent += written;
    }
    code = step(c, [&] { return WinHttpReceiveResponse(request, nullptr); });
    if (code != 0) return StepError(req, "receive", code);

    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    DWORD length = 0;
    size = sizeof(length);
    const bool has_length =
        WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX) != FALSE;
    ex.SetStatus(static_cast<int>(status));

    std::uint64_t received = 0;
    for (;;) {
      DWORD read = 0;
      code = step(
          c, [&] { return WinHttpReadData(request, c.buffer.data(), kChunk, nullptr); }, &read);
      if (code != 0) return StepError(req, "read", code);
      if (read == 0) break;
      received += read;
      if (!ex.Deliver(std::string_view(c.buffer.data(), read))) return {};
    }
    // A connection that ends before the announced length is a failed
    // transfer, not a short body.
    if (has_length && received < length) {
      return base::Errorf("http: %s %s: the body ended after %d of %d bytes", req.method, req.url,
                          static_cast<std::int64_t>(received), static_cast<std::int64_t>(length));
    }
    return {};
  }

  ClientOptions options_;
  std::string pinned_der_;
};

}  // namespace

std::unique_ptr<Transport> NewTransport(const ClientOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

}  // namespace http::internal
