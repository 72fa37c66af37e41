// Structured logging: a record is a fixed message plus ordered key=value
// attributes, written to one process-wide sink. The default sink writes the
// console line format to standard error:
//   2026/12/20 11:13:05 INFO room session open via=1.2.3.4:27015 peers=2
// Records below INFO are not written by the console sink. Tests install a
// CaptureSink (ScopedCapture) and assert on records, not on text.
//
// Keys never reach a log: callers pass fingerprints, not secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// One attribute; the value is rendered to text when the attribute is made.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const ::base::Error& v) : key(k), value(v.Text()) {}
  Attr(std::string_view k, const ::base::ErrorCode& v) : key(k), value(v.text) {}
  Attr(std::string_view k, double v);
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;

  // The value of the first attribute with this key.
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(const Record& record) = 0;
};

// The attributes as " key=value" pairs, values quoted where needed.
std::string FormatAttrs(const std::vector<Attr>& attrs);
// "YYYY/MM/DD HH:MM:SS LEVEL message key=value ..." in local time, no newline.
std::string FormatConsoleLine(const Record& record);

// Writes console lines to a stdio stream (standard error by default).
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(std::FILE* out = stderr, Level min = Level::kInfo) : out_(out), min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Write(const Record& record) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
  Level min_;
};

// Keeps every record, for tests.
class CaptureSink : public Sink {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const Record& record) override;

  std::vector<Record> Records() const;
  std::vector<Record> Find(std::string_view message) const;
  std::size_t Count(std::string_view message) const { return Find(message).size(); }
  // Waits until a record with `message` has arrived, or `timeout` passes.
  bool WaitFor(std::string_view message, Duration timeout, std::size_t count = 1) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// The process-wide sink; never null (the console sink by default).
std::shared_ptr<Sink> GetSink();
void SetSink(std::shared_ptr<Sink> sink);

// Installs a CaptureSink for its lifetime and restores the previous sink.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void Log(Level level, std::string_view message, std::vector<Attr> attrs);
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kError, m, a); }

// Lets a repeated record through at most once per interval per key, and
// counts what it held back, so that a flood of bad datagrams cannot flood
// the log. Thread-safe; bounded (forgets keys beyond kMaxKeys).
class RateLimiter {
 public:
  explicit RateLimiter(Duration interval) : interval_(interval) {}
  // True when a record for `key` may be written now; `suppressed` receives
  // how many were held back since the last one that passed.
  bool Allow(std::string_view key, std::uint64_t* suppressed = nullptr);

 private:
  static constexpr std::size_t kMaxKeys = 1024;
  struct Entry {
    TimePoint last;
    std::uint64_t held = 0;
  };
  std::mutex mu_;
  Duration interval_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace base::log
