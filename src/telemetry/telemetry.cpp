// The reporting task and its state-change queue.
#include <condition_variable>
#include <deque>
#include <utility>

#include "base/app_dirs.h"
#include "base/text.h"
#include "telemetry/build_settings.h"
#include "telemetry/constants.h"
#include "telemetry/telemetry.h"

namespace telemetry {

// Pending state-change records, bounded; the task sleeps on `cv` until a
// record, a tick or the cancellation arrives.
struct Reporter::Queue {
  struct Event {
    std::string name;
    StateSnapshot snapshot;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  bool wake = false;
  // The settings switch is to be read again.
  bool recheck = false;

  bool Offer(Event e) {
    std::lock_guard lock(mu);
    if (events.size() >= kQueueCapacity) return false;
    events.push_back(std::move(e));
    cv.notify_all();
    return true;
  }
  void Wake() {
    std::lock_guard lock(mu);
    wake = true;
    cv.notify_all();
  }
  void Recheck() {
    std::lock_guard lock(mu);
    wake = true;
    recheck = true;
    cv.notify_all();
  }
};

Reporter::Reporter() : eventCh_(std::make_shared<Queue>()) {}

// The task uses this object, so it must be joined before the members go. The token is copied under
// the lock and cancelled outside it, as cancelling may run the callback registered in loop. Unlike
// Stop, this sends no exit record.
Reporter::~Reporter() {
  base::Token cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  cancel.Cancel();
  eventCh_->Wake();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<Reporter> NewReporter(std::string_view app_version, std::string_view endpoint,
                                      const std::filesystem::path& config_dir, base::Duration interval,
                                      StateProvider provider, std::shared_ptr<http::Client> client) {
  std::unique_ptr<Reporter> r(new Reporter());
  r->appVersion_ = std::string(app_version);
  r->startedAt_ = base::Now();
  const std::filesystem::path dir = config_dir.empty() ? base::AppConfigDir() : config_dir;
  r->dir_ = dir;
  // The settings file's switch is the user's to flip while the program
  // runs: read before every record, not here.
  if (kBuildEndpoint.empty() || EnvDisablesTelemetry(EnvSwitchValue())) return r;
  r->enabled_ = true;
  const std::string_view trimmed = base::TrimSpace(endpoint);
  r->endpoint_ = std::string(trimmed.empty() ? DefaultEndpoint() : trimmed);
  r->interval_ = interval.count() > 0 ? interval : base::Duration(kDefaultInterval);
  r->provider_ = std::move(provider);
  if (!client) {
    http::ClientOptions options;
    options.timeout = kClientTimeout;
    client = http::NewClient(options);
  }
  r->httpClient_ = std::move(client);
  return r;
}

std::string Reporter::ClientID() const {
  std::lock_guard lock(prepMu_);
  return clientID_;
}

bool Reporter::switchOn() const { return !TelemetryDisabledInSettings(dir_); }

void Reporter::prepare() {
  std::lock_guard lock(prepMu_);
  if (prepared_) return;
  clientID_ = LoadOrCreateClientID(dir_);
  sysInfo_ = CollectSysInfo();
  prepared_ = true;
}

void Reporter::SwitchChanged() {
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || stopped_) return;
  }
  eventCh_->Recheck();
}

void Reporter::Start(const base::Token& token) {
  std::lock_guard lock(mu_);
  if (!enabled_ || stopped_ || started_) return;
  started_ = true;
  cancel_ = token.Child();
  task_ = std::jthread([this, t = cancel_] { loop(t); });
}

// Queues a record when the in-room flag flips; changes in counts, route or round-trip time alone
// queue nothing.
void Reporter::NotifyStateChange(bool in_room, int room_count, int peers_count, std::string_view route_type,
                                 int rtt_ms, bool voice_active) {
  bool previous = false;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || stopped_) return;
    // Reading and replacing the flag under one lock means that two threads reporting the same
    // change queue one record.
    previous = lastInRoom_;
    lastInRoom_ = in_room;
  }
  if (previous == in_room) return;
  StateSnapshot s{in_room, room_count, peers_count, std::string(route_type), rtt_ms, voice_active};
  eventCh_->Offer({std::string(in_room ? kEventRoomJoin : kEventRoomLeave), std::move(s)});
}

void Reporter::Stop() {
  std::call_once(stopOnce_, [this] {
    bool started = false;
    base::Token cancel;
    {
      std::lock_guard lock(mu_);
      if (!enabled_) return;
      stopped_ = true;
      started = started_;
      cancel = cancel_;
    }
    if (started) {
      cancel.Cancel();
      eventCh_->Wake();
      // The task ends as soon as its post sees the cancellation; past 200 ms
      // it is left to finish and the destructor joins it.
      std::unique_lock lock(eventCh_->mu);
      eventCh_->cv.wait_for(lock, kStopWait, [&] { return taskDone_; });
    }
    // A fresh token: the program's own is usually cancelled by now.
    if (switchOn()) send(base::Token(), kEventExit, false, kExitAllowance, currentSnapshot());
  });
}

StateSnapshot Reporter::currentSnapshot() const {
  if (provider_) return provider_();
  return StateSnapshot{};
}

void Reporter::loop(const base::Token& token) {
  // "launch" goes first, once the switch is on: at the start, or when the
  // user turns reporting on.
  // True when the record at hand is to go: the switch is on and "launch"
  // went out before (else "launch" goes now, in its place).
  bool launched = false;
  const auto launch = [&] {
    if (!switchOn()) return false;
    if (launched) return true;
    send(token, kEventLaunch, true, kSendAllowance, currentSnapshot());
    launched = true;
    return false;
  };
  (void)launch();
  base::TimePoint next = base::Now() + interval_;
  const base::CancelCallback wake = token.OnCancel([q = eventCh_] { q->Wake(); });
  for (;;) {
    std::optional<Queue::Event> event;
    bool tick = false;
    bool recheck = false;
    {
      std::unique_lock lock(eventCh_->mu);
      eventCh_->cv.wait_until(lock, next, [&] { return !eventCh_->events.empty() || eventCh_->wake; });
      if (token.Cancelled()) break;
      eventCh_->wake = false;
      recheck = std::exchange(eventCh_->recheck, false);
      if (!eventCh_->events.empty()) {
        event = std::move(eventCh_->events.front());
        eventCh_->events.pop_front();
      } else if (base::Now() >= next) {
        tick = true;
      }
    }
    if (event) {
      // With the switch off the record is dropped.
      if (launch()) send(token, event->name, false, kSendAllowance, event->snapshot);
    } else if (tick) {
      if (launch()) send(token, kEventHeartbeat, false, kSendAllowance, currentSnapshot());
      // Missed ticks are skipped, not sent in a burst.
      const base::TimePoint now = base::Now();
      while (next <= now) next += interval_;
    } else if (recheck) {
      (void)launch();
    }
  }
  std::lock_guard lock(eventCh_->mu);
  taskDone_ = true;
  eventCh_->cv.notify_all();
}

void Reporter::send(const base::Token& parent, std::string_view event, bool with_sys, base::Duration allowed,
                    const StateSnapshot& snapshot) {
  prepare();
  Payload p;
  {
    std::lock_guard lock(prepMu_);
    p.ClientID = clientID_;
    if (with_sys || event == kEventLaunch) p.System = sysInfo_;
  }
  p.AppVersion = appVersion_;
  p.Event = std::string(event);
  p.State = snapshot;
  p.SessionSec = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - startedAt_).count();
  std::string body = MarshalPayload(p);

  std::size_t read = 0;
  auto r = http::Post(
      *httpClient_, parent.WithTimeout(allowed), endpoint_,
      {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgentPrefix) + appVersion_}},
      std::move(body), [&read](std::string_view chunk) {
        read += chunk.size();
        return read >= kMaxResponseBytes ? base::Error(http::ErrStopReading) : base::Error();
      });
  // Best effort: the answer and any failure are ignored.
  (void)r;
}

}  // namespace telemetry
