// The system's resolver on POSIX: getaddrinfo asked for IPv4 only, and asked
// again for any family when that finds nothing, so that a name with only
// IPv6 addresses can be told from one that does not exist.
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "net/internal/socket.h"

namespace net::internal {

namespace {

bool NotFound(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return true;
    default:
      return false;
  }
}

base::Error MapLookupError(int rc) {
  if (NotFound(rc)) return ErrNoSuchHost;
  if (rc == EAI_AGAIN) return ErrLookupTemporary;
  if (rc == EAI_MEMORY) return ErrNoBufferSpace;
  if (rc == EAI_SYSTEM) return MapSystemError(errno);
  return ErrLookupFailed;
}

int Query(const std::string& host, int family, addrinfo** out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // No AI_ADDRCONFIG: inside a network namespace with only loopback it would
  // make even "localhost" fail.
  return getaddrinfo(host.c_str(), nullptr, &hints, out);
}

}  // namespace

Result<LookupResult> LookupHost(const std::string& host) {
  addrinfo* list = nullptr;
  const int rc = Query(host, AF_INET, &list);
  if (rc != 0 && !NotFound(rc)) return MapLookupError(rc);
  LookupResult out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const IP ip = IP::V4(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr));
    bool seen = false;
    for (const IP& have : out.v4) seen = seen || have == ip;
    if (!seen) out.v4.push_back(ip);
  }
  if (list != nullptr) freeaddrinfo(list);
  if (!out.v4.empty()) return out;

  list = nullptr;
  if (Query(host, AF_UNSPEC, &list) == 0) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
      out.has_v6 = out.has_v6 || ai->ai_family == AF_INET6;
  }
  if (list != nullptr) freeaddrinfo(list);
  return out;
}

}  // namespace net::internal

namespace net::internal {

// SRV records through the system's stub resolver (res_nquery reads
// /etc/resolv.conf), asked once with a one-second wait so that a machine
// without a reachable name server loses little before falling back.
Result<std::vector<SRVTarget>> QuerySRV(const std::string& name) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return ErrLookupFailed;
  state.retrans = 1;
  state.retry = 1;
  std::vector<unsigned char> answer(4096);
  const int n =
      res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return std::vector<SRVTarget>{};
    if (herr == TRY_AGAIN) return ErrLookupTemporary;
    return ErrLookupFailed;
  }
  return ParseSRVResponse(
      base::ByteView(answer.data(), std::min(static_cast<std::size_t>(n), answer.size())));
}

}  // namespace net::internal
