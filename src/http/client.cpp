// Portable parts of the HTTPS client.
#include "http/client.h"

#include "base/text.h"

namespace http {

bool IsHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  if (!base::EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) return false;
  const char first = url[kScheme.size()];
  return first != '/' && first != '?' && first != '#';
}

base::Result<Response> Get(Client& client, const base::Token& token, std::string_view url,
                           const BodySink& sink) {
  Request req;
  req.url = std::string(url);
  return client.Do(token, req, sink);
}

base::Result<Response> Post(Client& client, const base::Token& token, std::string_view url,
                            std::vector<Header> headers, std::string body, const BodySink& sink) {
  Request req;
  req.method = "POST";
  // The copy lets the caller's view be a temporary.
  req.url = std::string(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return client.Do(token, req, sink);
}

}  // namespace http
