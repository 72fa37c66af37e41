// libcurl part of the HTTPS client. Each transfer runs on a multi handle of
// its own on the client's worker; a call given up wakes the worker's wait
// (curl_multi_wakeup) and curl's progress callback then ends the transfer.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "http/internal/transport.h"

namespace http::internal {
namespace {

// A sixth redirect makes curl fail the transfer, which Perform reports as an error.
constexpr long kMaxRedirects = 5;
// Upper bound of one wait; socket activity or a wakeup ends it sooner.
constexpr int kPollMs = 200;

// Clients may be created on several threads, while curl's global set-up should run once per
// process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What curl hands back to both callbacks; it lives on Perform's stack for the length of the
// transfer.
struct Transfer {
  Exchange* ex = nullptr;
  CURL* easy = nullptr;
};

// The status is stored before the piece, so a sink that stops reading at the first piece still
// gets it in its Response. Deliver may block here, which pauses the whole transfer. Once the call
// is given up, the error value makes curl end it.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->ex->SetStatus(static_cast<int>(status));
  return t->ex->Deliver(std::string_view(data, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
}

// Nonzero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ex->Abandoned() ? 1 : 0;
}

// Every option of one transfer; `transfer` and `errbuf` outlive it.
void Configure(CURL* easy, const Request& request, const ClientOptions& options, curl_slist* headers,
               Transfer* transfer, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to plain http ends with CURLE_UNSUPPORTED_PROTOCOL, which Perform turns into
  // ErrNotHTTPS.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer);
  // Without this curl never calls OnProgress.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.trusted_cert_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.trusted_cert_file.c_str());
    // CAINFO replaces only the certificate bundle; the default directory has to be dropped too, or
    // its certificates would still be accepted.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (options.timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
    // At least 1, because curl reads 0 as no limit and the cast cuts a timeout below a millisecond
    // to 0. This clock starts with the transfer, Await's with the call: of 10 s with 4 s spent
    // queued, Await gives up 6 s into the transfer.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms, 1)));
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      // Replaces only the verb; the POSTFIELDS below still make curl send the request as a post
      // with a body.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
    // ends; it belongs to the exchange's request. The explicit size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
}

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

  base::Error Perform(Exchange& ex) override {
    const Request& request = ex.request();
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
      return base::Error::New("http: cannot start a request");
    }
    curl_slist* headers = nullptr;
    for (const Header& h : request.headers) {
      headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    }
    // curl would add "Expect: 100-continue" to larger posts and wait for it.
    headers = curl_slist_append(headers, "Expect:");

    Transfer transfer{&ex, easy};
    char errbuf[CURL_ERROR_SIZE] = {0};
    Configure(easy, request, options_, headers, &transfer, errbuf);
    curl_multi_add_handle(multi, easy);

    // curl_multi_wakeup may be called from another thread. A wakeup that comes before the poll is
    // not lost: the next poll returns at once.
    ex.SetAbort([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      // Leaves done false, which becomes "transfer failed" below.
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          // Copied now, since the message does not survive the removal of the handle.
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) {
        done = true;
        break;
      }
      // The progress callback has ended the transfer by now; should curl
      // not have asked it yet, removing the handle below ends it.
      if (ex.Abandoned()) break;
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    // Must precede the cleanup: afterwards no other thread can reach multi through the abort.
    ex.SetAbort(nullptr);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The status had to be read first. The easy handle leaves the multi before either is freed,
    // and the header list goes last because curl only borrows it.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    // The caller has its own result by now, so the write or callback error that giving up caused
    // is not reported.
    if (ex.Abandoned()) return {};
    if (!done) return base::Error::New("http: transfer failed");
    // Covers answers without a body, such as a 204, for which OnBody never ran.
    ex.SetStatus(static_cast<int>(status));
    if (result != CURLE_OK) {
      if (result == CURLE_OPERATION_TIMEDOUT) return ErrTimeout;
      if (result == CURLE_UNSUPPORTED_PROTOCOL) return ErrNotHTTPS;
      // curl does not fill errbuf for every failure; the general text of the code stands in.
      const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
      return base::Errorf("http: %s %s: %s", request.method, request.url, why);
    }
    return {};
  }

 private:
  ClientOptions options_;
};

}  // namespace

std::unique_ptr<Transport> NewTransport(const ClientOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace http::internal
