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

// `lookup()` through the process's lookup worker when the token can end the
// wait; callers with the same `key` share one lookup.
template <class T, class F>
Result<T> WithToken(const std::string& key, F lookup, const base::Token& token) {
  if (!token.stop_token().stop_possible()) return lookup();
  return internal::LookupWorker::Process().Run<T>(key, std::function<Result<T>()>(std::move(lookup)), token);
}

Result<internal::LookupResult> LookupWithToken(const std::string& host, const base::Token& token) {
  return WithToken<internal::LookupResult>(
      "host " + host, [host] { return internal::LookupHost(host); }, token);
}

// The addresses of "host:port": one for a literal, the resolver's for a name.
Result<std::vector<UDPAddr>> Resolve(std::string_view hostport, const base::Token& token, bool all) {
  std::string host, port_text;
  if (base::Error err = SplitHostPort(hostport, &host, &port_text))
    return base::Errorf(kFormatWrapAddress, err);
  auto port = ParsePort(port_text);
  if (!port) return base::Errorf(kFormatInvalidPort, hostport);

  if (host.empty()) return std::vector<UDPAddr>{UDPAddr{IP::V4(0, 0, 0, 0), *port}};
  if (auto ip = ParseIP(host)) {
    const IP v4 = ip->Unmap();
    if (!v4.is_v4()) {
      return base::Error::Wrap(base::Format(kFormatAddress, hostport, internal::BareText(ErrNotIPv4.text)),
                               ErrNotIPv4);
    }
    return std::vector<UDPAddr>{UDPAddr{v4, *port}};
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
  std::vector<UDPAddr> out;
  for (const IP& ip : found->v4) {
    out.push_back(UDPAddr{ip, *port});
    if (!all) break;
  }
  return out;
}

}  // namespace

Result<UDPAddr> ResolveUDP4(std::string_view hostport, const base::Token& token) {
  TRY_ASSIGN(std::vector<UDPAddr> found, Resolve(hostport, token, false));
  return found.front();
}

Result<std::vector<UDPAddr>> ResolveAllUDP4(std::string_view hostport, const base::Token& token) {
  return Resolve(hostport, token, true);
}

Result<std::vector<SRVTarget>> LookupSRV(std::string_view name, const base::Token& token) {
  const std::string n(name);
  if (!PlausibleHostName(n)) {
    return base::Error::Wrap(
        base::Format(kFormatLookup, base::Quote(n), internal::BareText(ErrInvalidHost.text)), ErrInvalidHost);
  }
  if (base::Error err = token.Err()) return LookupError(n, err);
  auto found = WithToken<std::vector<SRVTarget>>(
      "srv " + n, [n] { return internal::QuerySRV(n); }, token);
  if (!found) return LookupError(n, found.error());
  return found;
}

namespace internal {

LookupWorker::~LookupWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& job : queue_) {
      job->done = true;
      job->fail(base::Error::New("net: lookups have stopped"));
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
  static LookupWorker worker;
  return worker;
}

std::shared_ptr<void> LookupWorker::wait(const std::string& key, std::shared_ptr<void> answer,
                                         std::function<void()> run, std::function<void(base::Error)> fail,
                                         const base::Token& token, base::Error* err) {
  if ((*err = token.Err())) return nullptr;
  std::unique_lock lock(mu_);
  if (stopping_) {
    *err = base::Error::New("net: lookups have stopped");
    return nullptr;
  }
  std::shared_ptr<Job> job;
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    job = it->second;
  } else {
    job = std::make_shared<Job>();
    job->key = key;
    job->answer = std::move(answer);
    job->run = std::move(run);
    job->fail = std::move(fail);
    pending_.emplace(key, job);
    queue_.push_back(job);
    if (!worker_.joinable()) worker_ = std::jthread([this](const std::stop_token& st) { work(st); });
  }
  ++job->waiters;
  ++callers_;
  lock.unlock();
  queued_.notify_all();

  std::shared_ptr<void> out;
  {
    const base::CancelCallback wake = token.OnCancel([this] {
      std::lock_guard held(mu_);
      answered_.notify_all();
    });
    lock.lock();
    answered_.wait(lock, [&] { return job->done || token.Cancelled(); });
    --job->waiters;
    if (job->done) {
      out = job->answer;
    } else {
      *err = token.Err();
    }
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
      job->run();
      lock.lock();
    }
    // A job nobody waits for is dropped unanswered: no caller reads it.
    job->done = true;
    auto found = pending_.find(job->key);
    if (found != pending_.end() && found->second == job) pending_.erase(found);
    answered_.notify_all();
  }
}

namespace {

// A domain name at `pos` of `m` (following compression pointers, at most a
// few dozen of them, so that a loop of pointers ends); the position after it.
bool ReadName(base::ByteView m, std::size_t pos, std::string* out, std::size_t* after) {
  out->clear();
  bool jumped = false;
  for (int hops = 0; hops < 64; ++hops) {
    if (pos >= m.size()) return false;
    const std::uint8_t len = m[pos];
    if (len == 0) {
      if (!jumped) *after = pos + 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return false;
      if (!jumped) *after = pos + 2;
      jumped = true;
      pos = (static_cast<std::size_t>(len & 0x3F) << 8) | m[pos + 1];
      continue;
    }
    if ((len & 0xC0) != 0 || pos + 1 + len > m.size()) return false;
    if (!out->empty()) out->push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      const char c = static_cast<char>(m[pos + 1 + i]);
      out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (out->size() > kMaxHostName) return false;
    pos += 1 + len;
  }
  return false;
}

}  // namespace

Result<std::vector<SRVTarget>> ParseSRVResponse(base::ByteView m) {
  constexpr std::size_t kHeader = 12;
  constexpr std::uint16_t kTypeSRV = 33;
  if (m.size() < kHeader) return ErrLookupFailed;
  const std::size_t questions = base::U16BE(m.data() + 4), answers = base::U16BE(m.data() + 6);
  std::size_t pos = kHeader;
  std::string name;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!ReadName(m, pos, &name, &pos) || pos + 4 > m.size()) return ErrLookupFailed;
    pos += 4;  // type, class
  }
  std::vector<SRVTarget> out;
  for (std::size_t i = 0; i < answers; ++i) {
    if (!ReadName(m, pos, &name, &pos) || pos + 10 > m.size()) return ErrLookupFailed;
    const std::uint16_t type = base::U16BE(m.data() + pos);
    const std::size_t length = base::U16BE(m.data() + pos + 8);
    pos += 10;
    if (pos + length > m.size()) return ErrLookupFailed;
    if (type == kTypeSRV) {
      if (length < 7) return ErrLookupFailed;
      SRVTarget t;
      t.Priority = base::U16BE(m.data() + pos);
      t.Weight = base::U16BE(m.data() + pos + 2);
      t.Port = base::U16BE(m.data() + pos + 4);
      std::size_t end = 0;
      if (!ReadName(m, pos + 6, &t.Host, &end)) return ErrLookupFailed;
      // "." as the target: the service is decidedly not offered.
      if (!t.Host.empty()) out.push_back(std::move(t));
    }
    pos += length;
  }
  return out;
}

}  // namespace internal

}  // namespace net
