/*
 * Saves changed room histories from a background thread, so that a burst of changes costs one
 * write per room. Changed queues a room; run waits out the delay, takes the whole queue and hands
 * it to writePending. mu_ guards the queue, the due time and the stop flag, io_ the file work, and
 * the two are never held together.
 */
#include "rooms/internal/history_writer.h"

#include <algorithm>

#include "base/log.h"
#include "rooms/constants.h"
#include "rooms/history.h"

namespace rooms::internal {

HistoryWriter::HistoryWriter(std::filesystem::path dir, base::Duration delay)
    : dir_(std::move(dir)), delay_(delay) {
  if (!dir_.empty()) thread_ = std::thread([this] { run(); });
}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HistoryWriter::Changed(const std::shared_ptr<RoomHistory>& room) {
  if (dir_.empty() || !room) return;
  {
    std::lock_guard lock(mu_);
    if (std::find(pending_.begin(), pending_.end(), room) != pending_.end()) return;
    // Only the first room of a batch sets the time, so later changes cannot put the write off:
    // with a delay of 2000 ms, changes at 0 and 1900 ms are both written at 2000.
    if (pending_.empty()) due_ = base::Now() + delay_;
    pending_.push_back(room);
  }
  cv_.notify_all();
}

void HistoryWriter::Forget(const std::shared_ptr<RoomHistory>& room) {
  if (!room) return;
  // Cleared before waiting for io_, so that writePending skips the room even in a batch already
  // taken from the queue. A save in progress finishes first, and its file is then removed.
  room->kept = false;
  {
    std::lock_guard lock(mu_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), room), pending_.end());
  }
  std::lock_guard io(io_);
  if (base::Error err = RemoveHistory(dir_, room->id)) {
    base::log::Warn(kLogHistoryNotRemoved, {{"room", room->id}, {"err", err}});
  }
}

void HistoryWriter::Clear(const std::shared_ptr<RoomHistory>& room) {
  if (!room) return;
  // Held over both steps, so that no save of the old lines can put the file back.
  std::lock_guard io(io_);
  if (auto log = room->log.lock()) log->Clear();
  if (base::Error err = RemoveHistory(dir_, room->id)) {
    base::log::Warn(kLogHistoryNotRemoved, {{"room", room->id}, {"err", err}});
  }
}

void HistoryWriter::Flush() {
  std::vector<std::shared_ptr<RoomHistory>> rooms;
  {
    std::lock_guard lock(mu_);
    rooms.swap(pending_);
  }
  writePending(rooms);
}

void HistoryWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    // Whatever else changes until the delay is over goes into this write.
    cv_.wait_until(lock, due_, [&] { return stop_; });
    std::vector<std::shared_ptr<RoomHistory>> rooms;
    rooms.swap(pending_);
    lock.unlock();
    writePending(rooms);
    lock.lock();
  }
  // Rooms queued while the last batch was being written are still saved before the thread ends.
  std::vector<std::shared_ptr<RoomHistory>> rooms;
  rooms.swap(pending_);
  lock.unlock();
  writePending(rooms);
}

void HistoryWriter::writePending(const std::vector<std::shared_ptr<RoomHistory>>& rooms) {
  for (const auto& room : rooms) {
    std::lock_guard io(io_);
    if (!room->kept) continue;
    auto log = room->log.lock();
    if (!log) continue;
    // The lines are read at write time, so they include those added after Changed. A failed save
    // is not queued again; the room's next Changed retries it.
    if (base::Error err = SaveHistory(dir_, room->id, log->Entries())) {
      base::log::Warn(kLogHistoryNotSaved, {{"room", room->id}, {"err", err}});
      continue;
    }
    ++writes_;
  }
}

}  // namespace rooms::internal
