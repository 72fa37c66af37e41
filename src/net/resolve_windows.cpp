// The system's resolver on Windows: GetAddrInfoW (so that a UTF-8 name is
// not read in the ANSI code page) asked for IPv4 only, and asked again for
// any family when that finds nothing, to tell an IPv6-only name from an
// unknown one.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windns.h>

#include <string>
#include <vector>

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

namespace net::internal {

// SRV records through the system's DNS client.
Result<std::vector<SRVTarget>> QuerySRV(const std::string& name) {
  DNS_RECORDA* records = nullptr;
  const DNS_STATUS status = DnsQuery_A(name.c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr,
                                       reinterpret_cast<PDNS_RECORD*>(&records), nullptr);
  if (status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS) return std::vector<SRVTarget>{};
  if (status != 0) return status == DNS_ERROR_RCODE_SERVER_FAILURE ? ErrLookupTemporary : ErrLookupFailed;
  std::vector<SRVTarget> out;
  for (const DNS_RECORDA* r = records; r != nullptr; r = r->pNext) {
    if (r->wType != DNS_TYPE_SRV || r->Flags.S.Section != DnsSectionAnswer ||
        r->Data.SRV.pNameTarget == nullptr) {
      continue;
    }
    SRVTarget t;
    for (const char* c = r->Data.SRV.pNameTarget; *c != '\0'; ++c) {
      t.Host.push_back(*c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
    }
    if (!t.Host.empty() && t.Host.back() == '.') t.Host.pop_back();
    t.Port = r->Data.SRV.wPort;
    t.Priority = r->Data.SRV.wPriority;
    t.Weight = r->Data.SRV.wWeight;
    if (!t.Host.empty()) out.push_back(std::move(t));
  }
  DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(records), DnsFreeRecordList);
  return out;
}

}  // namespace net::internal
