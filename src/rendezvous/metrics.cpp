// The metrics text and the HTTP listener that serves it. The listener is a
// few plain socket calls, the same on POSIX and Winsock but for names.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "rendezvous/metrics.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "rendezvous/constants.h"

namespace rendezvous {
namespace {

#ifdef _WIN32
using SocketHandle = SOCKET;
// Cast to std::intptr_t this is -1, as on POSIX, so fd_ can use -1 for "no socket" on either
// platform.
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
void CloseSocket(SocketHandle s) { closesocket(s); }
int Poll(pollfd* p, int timeout_ms) { return WSAPoll(reinterpret_cast<WSAPOLLFD*>(p), 1, timeout_ms); }
int LastError() { return WSAGetLastError(); }
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
void CloseSocket(SocketHandle s) { close(s); }
int Poll(pollfd* p, int timeout_ms) { return poll(p, 1, timeout_ms); }
int LastError() { return errno; }
#endif
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a scraper that hung up must not stop the service
#else
constexpr int kSendFlags = 0;
#endif

// Turns a code from LastError, or the result of WSAStartup, into text for an error message.
// Winsock codes are not errno values, so the generic category has no text for them and the bare
// number is given.
std::string SystemError(int code) {
#ifdef _WIN32
  return "Winsock error " + std::to_string(code);
#else
  return std::error_code(code, std::generic_category()).message();
#endif
}

class Writer {
 public:
  // Starts a metric family. It has to come once, before the samples of the same name, because the
  // text format keeps a family's lines together under its HELP and TYPE.
  void Metric(std::string_view name, std::string_view type, std::string_view help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // Labels are written as given, so the caller supplies the quotes: a value of 3 with the label
  // kind="join" on a metric x becomes x{kind="join"} 3.
  void Value(std::string_view name, std::uint64_t v, std::string_view labels = {}) {
    out_ << name;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << v << '\n';
  }
  void Real(std::string_view name, double v) {
    char text[64];
    // Fixed notation keeps large values exact to the millisecond: 1700000000.25 becomes
    // 1700000000.250, where a stream's default six digits would give 1.7e+09.
    std::snprintf(text, sizeof text, "%.3f", v);
    out_ << name << ' ' << text << '\n';
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Waits for `events` on `s`; false on time-out or error.
bool Ready(SocketHandle s, short events, std::chrono::milliseconds wait) {
  pollfd p{};
  p.fd = s;
  p.events = events;
  // A hang-up or a socket error also makes the poll return a positive count, so true only means
  // that the next call on the socket has something to report. That call's own result still has to
  // be checked.
  return Poll(&p, static_cast<int>(wait.count())) > 0;
}

}  // namespace

// Each early return comes before process_known is set, so the sample then keeps it false and
// RenderMetrics leaves the process's figures out instead of showing zeros.
void ReadProcessUse(MetricsSample* sample) {
#ifdef __linux__
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return;
  // The command name may hold spaces and parentheses; the fields after its
  // last parenthesis are fixed: state is the first, utime the 12th.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // The highest index used below is 21, the resident page count.
  if (f.size() < 22) return;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // User and system time are counted in clock ticks: 250 and 50 ticks at 100 per second make 3.0
  // seconds.
  sample->cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  // Resident memory is counted in pages: 1000 pages of 4096 bytes are 4096000 bytes.
  sample->resident_bytes = static_cast<std::uint64_t>(std::stod(f[21]) * page);
  std::error_code ec;
  std::uint64_t fds = 0;
  // The error_code forms do not throw. A directory that cannot be opened, or an error on the way,
  // just ends the count.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  sample->open_fds = fds;
  sample->process_known = true;
#else
  (void)sample;
#endif
}

// Works only from the sample it is given and takes no locks. Each family is one Metric call
// followed directly by its Value or Real calls under the same name; a new counter must keep to
// that order.
std::string RenderMetrics(const MetricsSample& s) {
  Writer w;
  w.Metric("tq_rendezvous_rooms", "gauge", "Rooms registered now.");
  w.Value("tq_rendezvous_rooms", s.rooms);
  w.Metric("tq_rendezvous_members", "gauge", "Members registered now, over all rooms.");
  w.Value("tq_rendezvous_members", s.members);
  w.Metric("tq_rendezvous_max_rooms", "gauge", "The max_rooms setting: creates beyond it are refused.");
  w.Value("tq_rendezvous_max_rooms", s.max_rooms);
  w.Metric("tq_rendezvous_bootstrap_threads", "gauge", "Bootstrap threads, one per shard of the rooms.");
  w.Value("tq_rendezvous_bootstrap_threads", s.bootstrap_threads);
  w.Metric("tq_rendezvous_relay_threads", "gauge", "Relay threads.");
  w.Value("tq_rendezvous_relay_threads", s.relay_threads);

  const BootstrapSums& b = s.bootstrap;
  w.Metric("tq_rendezvous_bootstrap_requests_total", "counter", "Bootstrap datagrams handled.");
  w.Value("tq_rendezvous_bootstrap_requests_total", b.requests);
  w.Metric("tq_rendezvous_rooms_created_total", "counter", "Rooms created.");
  w.Value("tq_rendezvous_rooms_created_total", b.rooms_created);
  w.Metric("tq_rendezvous_rooms_removed_total", "counter", "Rooms removed when their last member went.");
  w.Value("tq_rendezvous_rooms_removed_total", b.rooms_removed);
  w.Metric("tq_rendezvous_registrations_total", "counter",
           "Registrations accepted: a create, a join, or a registered key registering again.");
  // A create is also a registration, so rooms_created appears here as well as in its own family.
  // With 2 creates, 5 joins and 1 repeat, the three lines add up to 8 registrations.
  w.Value("tq_rendezvous_registrations_total", b.rooms_created, "kind=\"create\"");
  w.Value("tq_rendezvous_registrations_total", b.joined, "kind=\"join\"");
  w.Value("tq_rendezvous_registrations_total", b.registered_again, "kind=\"again\"");
  w.Metric("tq_rendezvous_leaves_total", "counter", "Members that left.");
  w.Value("tq_rendezvous_leaves_total", b.left);
  w.Metric("tq_rendezvous_expired_members_total", "counter",
           "Members forgotten after member_timeout of silence.");
  w.Value("tq_rendezvous_expired_members_total", b.expired);
  w.Metric("tq_rendezvous_refusals_total", "counter", "Requests refused with a reason code.");
  w.Value("tq_rendezvous_refusals_total", b.refused_room_exists, "reason=\"room_exists\"");
  w.Value("tq_rendezvous_refusals_total", b.refused_room_full, "reason=\"room_full\"");
  w.Value("tq_rendezvous_refusals_total", b.refused_too_many_rooms, "reason=\"too_many_rooms\"");
  w.Value("tq_rendezvous_refusals_total", b.refused_unknown_member, "reason=\"unknown_member\"");
  w.Metric("tq_rendezvous_bootstrap_limited_total", "counter",
           "Bootstrap requests dropped by a limit: a source in its room, a room, a source address's "
           "unverified work or new rooms, reply bytes to one address, a full shard queue.");
  w.Value("tq_rendezvous_bootstrap_limited_total", b.limited_source, "by=\"source\"");
  w.Value("tq_rendezvous_bootstrap_limited_total", b.limited_room, "by=\"room\"");
  w.Value("tq_rendezvous_bootstrap_limited_total", b.limited_unverified, "by=\"unverified\"");
  w.Value("tq_rendezvous_bootstrap_limited_total", b.limited_reply_bytes, "by=\"reply_bytes\"");
  w.Value("tq_rendezvous_bootstrap_limited_total", b.queue_dropped, "by=\"queue\"");
  w.Metric("tq_rendezvous_bootstrap_bad_mac_total", "counter",
           "Bootstrap requests for a known room that failed its MAC.");
  w.Value("tq_rendezvous_bootstrap_bad_mac_total", b.bad_mac);

  w.Metric("tq_rendezvous_relay_datagrams_total", "counter", "Datagrams the relay received.");
  w.Value("tq_rendezvous_relay_datagrams_total", s.relay.received);
  w.Metric("tq_rendezvous_relay_deliveries_total", "counter", "Datagrams the relay delivered.");
  w.Value("tq_rendezvous_relay_deliveries_total", s.relay.datagrams);
  w.Metric("tq_rendezvous_relay_delivered_bytes_total", "counter", "Bytes of the deliveries on the wire.");
  w.Value("tq_rendezvous_relay_delivered_bytes_total", s.relay.bytes);
  w.Metric("tq_rendezvous_relay_binds_total", "counter", "Relay binds and pings answered.");
  w.Value("tq_rendezvous_relay_binds_total", s.relay.binds);
  w.Metric("tq_rendezvous_relay_dropped_total", "counter",
           "Relay datagrams dropped, by reason: malformed, over the source's rate, a bad or expired token, "
           "an unknown room or member, a failed MAC, over the room's budget, no bound destination.");
  // Every reason gets a line even at zero, so its series exists from the first scrape. The lines
  // add up to s.relay.dropped, which therefore has no sample of its own. The names must stand in
  // the order of RelayDrop, whose values index the counts.
  for (std::size_t i = 0; i < kRelayDropReasons; ++i) {
    w.Value("tq_rendezvous_relay_dropped_total", s.relay.dropped_by[i],
            "reason=\"" + std::string(kRelayDropNames[i]) + "\"");
  }

  w.Metric("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
  w.Real("process_start_time_seconds", s.start_time_seconds);
  if (s.process_known) {
    w.Metric("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    w.Real("process_cpu_seconds_total", s.cpu_seconds);
    w.Metric("process_resident_memory_bytes", "gauge", "Resident memory size.");
    w.Value("process_resident_memory_bytes", s.resident_bytes);
    w.Metric("process_open_fds", "gauge", "Open file descriptors.");
    w.Value("process_open_fds", s.open_fds);
  }
  return w.Text();
}

base::Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const net::UDPAddr& addr,
                                                                      Render render) {
#ifdef _WIN32
  WSADATA data;
  // Winsock must be started before any other socket call. It returns its error code directly, so
  // LastError is not asked here.
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    return base::Errorf(kFormatMetricsListen, addr.ToString(), SystemError(rc));
  }
#endif
  // The socket and sockaddr_in below are IPv4 only, and the copy of the address takes exactly four
  // bytes.
  if (!addr.ip.is_v4()) return base::Errorf(kFormatMetricsListen, addr.ToString(), "not an IPv4 address");
  const SocketHandle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return base::Errorf(kFormatMetricsListen, addr.ToString(), SystemError(LastError()));
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is converted to network order; the address bytes below are copied as they stand.
  sa.sin_port = htons(addr.port);
  std::memcpy(&sa.sin_addr, addr.ip.bytes().data(), 4);
  // Connections are answered one at a time, so others wait in the backlog of 16 meanwhile.
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0) {
    // The code is read before the socket is closed, since closing may overwrite it. No
    // MetricsListener owns the socket yet, so it is closed by hand.
    const int err = LastError();
    CloseSocket(s);
    return base::Errorf(kFormatMetricsListen, addr.ToString(), SystemError(err));
  }
  // Asks for the address really bound: with port 0 the system has picked one, and Addr must report
  // that one.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  (void)getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  std::unique_ptr<MetricsListener> l(new MetricsListener());
  l->fd_ = static_cast<std::intptr_t>(s);
  l->addr_ = net::UDPAddr{net::IP::V4(reinterpret_cast<const std::uint8_t*>(&bound.sin_addr)),
                          ntohs(bound.sin_port)};
  l->render_ = std::move(render);
  // The thread starts last, because Serve and Answer read fd_ and render_ without a lock. The raw
  // pointer stays valid when the unique_ptr is moved to the caller, and the destructor joins the
  // thread before the object goes. A scrape may call render_ even before Start has returned.
  l->thread_ = std::thread([raw = l.get()] { raw->Serve(); });
  return l;
}

MetricsListener::~MetricsListener() { Stop(); }

// The order matters: cancel, join, then close. Closing first would leave Serve polling a
// descriptor number that the system may already have given to something else. A second call finds
// nothing to join or close, so the destructor may follow an explicit Stop. It must not be called
// from render_, which runs on the thread being joined.
void MetricsListener::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (fd_ != -1) {
    CloseSocket(static_cast<SocketHandle>(fd_));
    fd_ = -1;
  }
}

void MetricsListener::Serve() {
  const auto listener = static_cast<SocketHandle>(fd_);
  while (!stop_.token().Cancelled()) {
    // The time-out bounds how long an idle listener takes to notice Stop. An answer in progress is
    // finished or timed out first.
    if (!Ready(listener, POLLIN, kMetricsPollWait)) continue;
    const SocketHandle conn = accept(listener, nullptr, nullptr);
    if (conn == kNoSocket) continue;
    Answer(static_cast<std::intptr_t>(conn));
    CloseSocket(conn);
  }
}

// Reads one request, answers it and returns; Serve closes the connection on every path. The handle
// is an integer so that the header needs no socket types.
void MetricsListener::Answer(std::intptr_t handle) {
  const auto conn = static_cast<SocketHandle>(handle);
  // The request line and headers, up to their blank line; a client that
  // sends nothing useful in time gets nothing.
  std::string request;
  // One deadline covers the whole request, so a client sending a byte at a time cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kMetricsRequestWait;
  char buf[1024];
  // The whole text is searched each time because the blank line may be split between two reads.
  // Bare line feeds are accepted too.
  while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time left is checked before polling, since a negative time-out would make the poll wait for
    // ever. Size is checked before each read, so the text can pass kMetricsMaxRequest by at most
    // one buffer.
    if (left.count() <= 0 || request.size() > kMetricsMaxRequest || !Ready(conn, POLLIN, left)) return;
    const auto n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // The loop ended on a blank line, so a line end is certain to be found.
  const std::string_view line = std::string_view(request).substr(0, request.find_first_of("\r\n"));
  std::string status = "200 OK", body;
  if (line.rfind("GET ", 0) != 0 && line.rfind("HEAD ", 0) != 0) {
    status = "405 Method Not Allowed";
    body = "only GET\n";
  } else {
    const std::size_t start = line.find(' ') + 1;
    // For "GET /metrics HTTP/1.1" start is 4 and the next space is at 12, giving the 8 characters
    // "/metrics". Without a second space the count is larger than the line and substr stops at its
    // end.
    const std::string_view path = line.substr(start, line.find(' ', start) - start);
    // A query is accepted and ignored: "/metrics?x=1" matches, "/metricsx" does not.
    if (path == "/metrics" || path.rfind("/metrics?", 0) == 0) {
      // Runs on the listener's thread, so whatever the callback reads must tolerate being read
      // from there.
      body = render_();
    } else {
      status = "404 Not Found";
      body = "metrics are at /metrics\n";
    }
  }
  std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + std::string(kMetricsContentType) +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
  // HEAD gets the same headers as GET, including the length of the body it is not sent.
  if (line.rfind("HEAD ", 0) != 0) response += body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    // send may take only part of the response. Each round waits afresh, so the limit is on a
    // stalled client, not on the whole transfer.
    if (!Ready(conn, POLLOUT, kMetricsRequestWait)) return;
    const auto n = send(conn, response.data() + sent, static_cast<int>(response.size() - sent), kSendFlags);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace rendezvous
