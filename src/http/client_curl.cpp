// libcurl part of the HTTPS client. Each request runs on a multi handle of
// its own so that a cancellation wakes the wait at once (curl_multi_wakeup)
// instead of at curl's next progress call.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "http/client.h"

namespace http {
namespace {

constexpr long kMaxRedirects = 5;

// curl_global_init must run before other curl use, and call_once keeps clients built on several
// threads at the same time from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Carries the sink's verdict out of OnBody, because curl itself reports a stopped body only as a
// write error.
struct Transfer {
  const BodySink* sink = nullptr;
  base::Error sink_err;
  bool stopped = false;
};

// Runs inside curl_multi_perform, so the sink is called on the thread that called Do. Returning
// len tells curl the piece was taken; any other value ends the transfer with CURLE_WRITE_ERROR,
// and Do then reads from the Transfer why that happened.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // An empty std::function would throw when called, so without a sink the body is counted as taken
  // and dropped.
  if (t->sink == nullptr || !*t->sink) return len;
  base::Error err = (*t->sink)(std::string_view(data, len));
  if (!err) return len;
  if (base::Is(err, ErrStopReading)) {
    t->stopped = true;
  } else {
    t->sink_err = std::move(err);
  }
  return CURL_WRITEFUNC_ERROR;
}

class CurlClient : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

  base::Result<Response> Do(const base::Token& token, const Request& request, const BodySink& sink) override {
    if (!IsHTTPS(request.url)) return ErrNotHTTPS;
    if (token.Cancelled()) return token.Err();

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

    Transfer transfer;
    transfer.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps curl from using signals for its timeouts, which does not go together with a program of
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.trusted_cert_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.trusted_cert_file.c_str());
      // Clearing the directory as well leaves the given file as the only source of trusted
      // certificates.
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (options_.timeout.count() > 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
      // Half a millisecond truncates to 0, which curl reads as no limit at all, so the smallest
      // value passed is 1.
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms, 1)));
    }
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      // The explicit size lets the body hold zero bytes. curl does not copy the data of
      // CURLOPT_POSTFIELDS, so request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_multi_add_handle(multi, easy);

    // A wakeup that comes between the loop's token check and curl_multi_poll is not lost: it makes
    // the next poll return at once.
    base::CancelCallback wake = token.OnCancel([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !token.Cancelled()) {
      int running = 0;
      // A failure here leaves done false, which is reported below as a failed transfer unless the
      // token was cancelled.
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) {
        done = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    // The callback holds the multi handle, so it is dropped before that handle is freed.
    wake = base::CancelCallback();

    // The status belongs to the easy handle and has to be read before the cleanup.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    if (!done) return token.Cancelled() ? token.Err() : base::Error::New("http: transfer failed");
    // The sink's own error goes before curl's result, which would only say that writing failed.
    if (transfer.sink_err) return transfer.sink_err;
    // A write error after ErrStopReading is the wanted early end, so it falls through to the
    // normal answer with its status.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.stopped)) {
      if (result == CURLE_OPERATION_TIMEDOUT) return ErrTimeout;
      // A redirect to an http address ends here too, since only https is allowed for redirects.
      if (result == CURLE_UNSUPPORTED_PROTOCOL) return ErrNotHTTPS;
      const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
      return base::Errorf("http: %s %s: %s", request.method, request.url, why);
    }
    return Response{static_cast<int>(status)};
  }

 private:
  ClientOptions options_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOptions& options) {
  return std::make_shared<CurlClient>(options);
}

}  // namespace http
