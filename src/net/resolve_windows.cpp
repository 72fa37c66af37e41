// The system's resolver on Windows: GetAddrInfoW (so that a UTF-8 name is
// not read in the ANSI code page) asked for IPv4 only, and asked again for
// any family when that finds nothing, to tell an IPv6-only name from an
// unknown one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "net/internal/socket.h"
#include "net/internal/winsock.h"

namespace net::internal {

namespace {

bool NotFound(int rc) { return rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSAEAFNOSUPPORT; }

base::Error MapLookupError(int rc) {
  if (NotFound(rc)) return ErrNoSuchHost;
  if (rc == WSATRY_AGAIN) return ErrLookupTemporary;
  if (rc == WSA_NOT_ENOUGH_MEMORY) return ErrNoBufferSpace;
  return ErrLookupFailed;
}

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

int Query(const std::wstring& host, int family, ADDRINFOW** out) {
  ADDRINFOW hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  return GetAddrInfoW(host.c_str(), nullptr, &hints, out);
}

}  // namespace

Result<LookupResult> LookupHost(const std::string& host) {
  TRY(EnsureWinsock());
  const std::wstring wide = Widen(host);
  if (wide.empty()) return ErrInvalidHost;
  ADDRINFOW* list = nullptr;
  const int rc = Query(wide, AF_INET, &list);
  if (rc != 0 && !NotFound(rc)) return MapLookupError(rc);
  LookupResult out;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const IP ip = IP::V4(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr));
    bool seen = false;
    for (const IP& have : out.v4) seen = seen || have == ip;
    if (!seen) out.v4.push_back(ip);
  }
  if (list != nullptr) FreeAddrInfoW(list);
  if (!out.v4.empty()) return out;

  list = nullptr;
  if (Query(wide, AF_UNSPEC, &list) == 0) {
    for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
      out.has_v6 = out.has_v6 || ai->ai_family == AF_INET6;
    }
  }
  if (list != nullptr) FreeAddrInfoW(list);
  return out;
}

}  // namespace net::internal
