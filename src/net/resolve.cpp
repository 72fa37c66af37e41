// host:port to one IPv4 UDP address. Literals never reach the resolver; a
// name does, through the process's lookup worker when the caller's token can
// end the wait, because the system's lookup call itself cannot be
// interrupted.
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "net/internal/lookups.h"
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

Result<internal::LookupResult> LookupWithToken(const std::string& host, const base::Token& token) {
  if (!token.stop_token().stop_possible()) return internal::LookupHost(host);
  return internal::LookupWorker::Process().Lookup(host, token);
}

}  // namespace

namespace internal {

LookupWorker::~LookupWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& job : queue_) {
      job->done = true;
      job->result = base::Error::New("net: lookups have stopped");
    }
    queue_.clear();
  }
  answered_.notify_all();
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  // Every caller has its answer by now; the last ones may still be leaving.
  std::unique_lock lock(mu_);
  answered_.wait(lock, [&] { return callers_ == 0; });
}

LookupWorker& LookupWorker::Process() {
  static LookupWorker worker(LookupHost);
  return worker;
}

Result<LookupResult> LookupWorker::Lookup(const std::string& host, const base::Token& token) {
  if (base::Error err = token.Err()) return err;
  std::unique_lock lock(mu_);
  if (stopping_) return base::Error::New("net: lookups have stopped");
  std::shared_ptr<Job> job;
  auto it = pending_.find(host);
  if (it != pending_.end()) {
    job = it->second;
  } else {
    job = std::make_shared<Job>();
    job->host = host;
    pending_.emplace(host, job);
    queue_.push_back(job);
    if (!worker_.joinable()) worker_ = std::jthread([this](const std::stop_token& st) { work(st); });
  }
  ++job->waiters;
  ++callers_;
  lock.unlock();
  queued_.notify_all();

  Result<LookupResult> out{LookupResult{}};
  {
    const base::CancelCallback wake = token.OnCancel([this] {
      std::lock_guard held(mu_);
      answered_.notify_all();
    });
    lock.lock();
    answered_.wait(lock, [&] { return job->done || token.Cancelled(); });
    --job->waiters;
    out = job->done ? job->result : Result<LookupResult>(token.Err());
    lock.unlock();
  }
  // Only now, with the wake-up gone, may the destructor see this caller out.
  lock.lock();
  if (--callers_ == 0) answered_.notify_all();
  return out;
}

void LookupWorker::work(const std::stop_token& st) {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, st, [&] { return !queue_.empty(); });
    if (st.stop_requested()) return;
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    if (job->waiters > 0) {
      lock.unlock();
      Result<LookupResult> result = lookup_(job->host);
      lock.lock();
      job->result = std::move(result);
    } else {
      job->result = base::Error::New("net: lookup given up");  // nobody reads it
    }
    job->done = true;
    auto it = pending_.find(job->host);
    if (it != pending_.end() && it->second == job) pending_.erase(it);
    answered_.notify_all();
  }
}

}  // namespace internal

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
