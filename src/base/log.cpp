/*
 * Carries log records to one process-wide sink and turns them into text. Log fetches the current
 * sink, asks whether it wants the level, and only then builds a time-stamped Record for it.
 * ConsoleSink prints the record as a line, while CaptureSink stores it for searching or waiting,
 * and ScopedCapture installs such a sink for its own lifetime. RateLimiter stands apart from this
 * path: its caller asks it, key by key, whether to go ahead.
 */
#include "base/log.h"

#include <condition_variable>
#include <ctime>

#include "base/text.h"
#include "base/time.h"

namespace base::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[32];
  // %g keeps six significant digits, so 0.1234567 becomes 0.123457, and its output fits the
  // buffer.
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

std::optional<std::string> Record::Get(std::string_view key) const {
  for (const Attr& a : attrs) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

// Each attribute brings its own leading space, so the result can follow a message directly and an
// empty list adds nothing. Only values are quoted, not keys.
std::string FormatAttrs(const std::vector<Attr>& attrs) {
  std::string out;
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.key);
    out.push_back('=');
    out.append(NeedsQuoting(a.value) ? Quote(a.value) : a.value);
  }
  return out;
}

std::string FormatConsoleLine(const Record& record) {
  const std::tm tm = LocalTime(record.time);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line.push_back(' ');
  line.append(LevelName(record.level));
  line.push_back(' ');
  line.append(record.message);
  line.append(FormatAttrs(record.attrs));
  return line;
}

void ConsoleSink::Write(const Record& record) {
  std::string line = FormatConsoleLine(record);
  line.push_back('\n');
  // The line is complete, newline included, before the lock is taken, so threads sharing this sink
  // cannot mix their lines.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

namespace {
std::condition_variable_any& CaptureCv() {
  // Shared by all capture sinks. A write to one also wakes waiters on the others, which recheck
  // their own records and sleep on.
  static std::condition_variable_any cv;
  return cv;
}
}  // namespace

void CaptureSink::Write(const Record& record) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  CaptureCv().notify_all();
}

std::vector<Record> CaptureSink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Record> CaptureSink::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const Record& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

// Records already stored count as well, so this can return at once. The wait releases mu_, which
// lets Write add records meanwhile; on timeout the result is a last check of the count.
bool CaptureSink::WaitFor(std::string_view message, Duration timeout, std::size_t count) const {
  std::unique_lock lock(mu_);
  auto enough = [&] {
    std::size_t n = 0;
    for (const Record& r : records_) n += r.message == message ? 1 : 0;
    return n >= count;
  };
  return CaptureCv().wait_for(lock, timeout, enough);
}

void CaptureSink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

namespace {
std::mutex g_sink_mu;
std::shared_ptr<Sink>& SinkSlot() {
  // Built on first use, so logging works even during the start-up of other static objects. Callers
  // hold g_sink_mu while they use the reference.
  static std::shared_ptr<Sink> sink = std::make_shared<ConsoleSink>();
  return sink;
}
}  // namespace

std::shared_ptr<Sink> GetSink() {
  std::lock_guard lock(g_sink_mu);
  // The returned copy shares ownership: a sink replaced during a Write lives until that Write is
  // done.
  return SinkSlot();
}

void SetSink(std::shared_ptr<Sink> sink) {
  // Null brings back the console, so the slot is never empty and Log can use it unchecked.
  if (!sink) sink = std::make_shared<ConsoleSink>();
  std::lock_guard lock(g_sink_mu);
  SinkSlot() = std::move(sink);
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(GetSink()) {
  SetSink(sink_);
}

// Restores whatever was current at construction, so nested captures must end in reverse order.
ScopedCapture::~ScopedCapture() { SetSink(previous_); }

void Log(Level level, std::string_view message, std::vector<Attr> attrs) {
  std::shared_ptr<Sink> sink = GetSink();
  if (!sink->Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(message);
  r.attrs = std::move(attrs);
  sink->Write(r);
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Log(level, message, std::vector<Attr>(attrs));
}

// The interval runs from the last allowed call, not from held ones. With 10 seconds and calls at
// 0, 3, 7 and 12, the first passes, two are held, and the last passes with *suppressed set to 2. A
// refusal leaves *suppressed untouched.
bool RateLimiter::Allow(std::string_view key, std::uint64_t* suppressed) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    // Bounds the memory by forgetting every key along with its held count, so a key still within
    // its interval may pass again early.
    if (entries_.size() >= kMaxKeys) entries_.clear();
    entries_.emplace(std::string(key), Entry{now, 0});
    if (suppressed != nullptr) *suppressed = 0;
    return true;
  }
  if (now - it->second.last < interval_) {
    ++it->second.held;
    return false;
  }
  if (suppressed != nullptr) *suppressed = it->second.held;
  it->second = Entry{now, 0};
  return true;
}

}  // namespace base::log
