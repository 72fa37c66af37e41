// A small HTTPS client: the body streamed to a callback, each call bounded by
// an overall timeout and a cancellation token. A client runs its requests one
// after another on one worker thread of its own, which it joins when it goes;
// a call that is given up (its token, its timeout, a sink that stops it)
// returns at once, and the library is told to end the transfer. libcurl
// serves it on Linux, WinHTTP on Windows; both give the same error texts, so
// callers never see which one ran. Only https URLs are accepted, redirects
// included: everything this program fetches or posts goes to its maker's
// servers, and nothing of it may travel in the clear or be swapped on the way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"

namespace http {

inline constexpr base::ErrorCode ErrNotHTTPS{"http: only https URLs are allowed"};
inline constexpr base::ErrorCode ErrTimeout{"http: request timed out"};
// A body callback returns this to end the transfer early without an error
// (the rest of the body is not wanted).
inline constexpr base::ErrorCode ErrStopReading{"http: stop reading"};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
};

// Receives the response body piece by piece, in order. Any error other than
// ErrStopReading ends the transfer and is what Do returns.
using BodySink = std::function<base::Error(std::string_view chunk)>;

struct ClientOptions {
  // Whole request, connection to last body byte; zero for none (the token
  // still bounds it).
  base::Duration timeout{0};
  // A PEM certificate that this client alone trusts instead of the system's
  // store. Only tests set it, for a server they started on loopback with a
  // certificate they made; the programs always use the system's store.
  std::string trusted_cert_file;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and streams the body of the answer to `sink` (none:
  // the body is read and dropped). Returns the status of the answer of any
  // code; fails with the token's error when it is cancelled, ErrTimeout when
  // the client's timeout passes, ErrNotHTTPS for another scheme, or an
  // "http: ..." error of the transport. The sink runs on the calling thread
  // and never after Do has returned. Calls from several threads wait for the
  // worker in turn; the time a call waits counts towards its timeout.
  virtual base::Result<Response> Do(const base::Token& token, const Request& request,
                                    const BodySink& sink) = 0;
};

std::shared_ptr<Client> NewClient(const ClientOptions& options = {});

// Convenience forms of Do.
base::Result<Response> Get(Client& client, const base::Token& token, std::string_view url,
                           const BodySink& sink);
base::Result<Response> Post(Client& client, const base::Token& token, std::string_view url,
                            std::vector<Header> headers, std::string body, const BodySink& sink);

// True when the URL's scheme is https (in any case) and a host follows.
bool IsHTTPS(std::string_view url);

}  // namespace http
