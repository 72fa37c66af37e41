// host:port to one IPv4 UDP address. Literals never reach the resolver; a
// name does, on a thread of its own when the caller's token can end the
// wait, because the system's lookup call itself cannot be interrupted.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "net/internal/socket.h"
#include "net/udp.h"

namespace net {

namespace {

base::Error LookupError(std::string_view host, const base::Error& cause) {
  return base::Error::Wrap(base::Format(kFormatLookup, host, internal::BareText(cause.Text())), cause);
}

// Refuses what no resolver should be handed: an embedded NUL would cut the
// name short at the system call, and blanks or control characters are never
// part of a host name.
bool PlausibleHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The lookup's outcome, shared with the thread that performs it so that a
// caller who stopped waiting leaves nothing dangling.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<internal::LookupResult> result{internal::LookupResult{}};
};

Result<internal::LookupResult> LookupWithToken(const std::string& host, const base::Token& token) {
  if (!token.stop_token().stop_possible()) return internal::LookupHost(host);
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host] {
      auto result = internal::LookupHost(host);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: look up here, without cancellation.
    return internal::LookupHost(host);
  }
  base::CancelCallback wake = token.OnCancel([pending] {
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->done || token.Cancelled(); });
  if (!pending->done) return token.Err();
  return std::move(pending->result);
}

}  // namespace

Result<UDPAddr> ResolveUDP4(std::string_view hostport, const base::Token& token) {
  std::string host, port_text;
  if (base::Error err = SplitHostPort(hostport, &host, &port_text))
    return base::Errorf(kFormatWrapAddress, err);
  auto port = ParsePort(port_text);
  if (!port) return base::Errorf(kFormatInvalidPort, hostport);

  if (host.empty()) return UDPAddr{IP::V4(0, 0, 0, 0), *port};
  if (auto ip = ParseIP(host)) {
    const IP v4 = ip->Unmap();
    if (!v4.is_v4()) {
      return base::Error::Wrap(base::Format(kFormatAddress, hostport, internal::BareText(ErrNotIPv4.text)),
                               ErrNotIPv4);
    }
    return UDPAddr{v4, *port};
  }
  if (!PlausibleHostName(host)) {
    return base::Error::Wrap(
        base::Format(kFormatLookup, base::Quote(host), internal::BareText(ErrInvalidHost.text)),
        ErrInvalidHost);
  }
  if (base::Error err = token.Err()) return LookupError(host, err);

  auto found = LookupWithToken(host, token);
  if (!found) return LookupError(host, found.error());
  if (found->v4.empty()) return LookupError(host, found->has_v6 ? ErrNoIPv4Address : ErrNoSuchHost);
  return UDPAddr{found->v4.front(), *port};
}

}  // namespace net
