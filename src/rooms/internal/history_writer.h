// Writes the rooms' chat history files (rooms/history.h) off the threads
// that add chat lines: a room's changes are gathered for a short delay and
// written together, so a flood of lines costs one write a room per delay.
// One writer per manager, with one thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "chat/chat.h"

namespace rooms::internal {

// What the writer knows of one room: its identifier, its log, and whether
// its history is kept (a room removed or forgotten has none).
struct RoomHistory {
  RoomHistory(std::string id, std::weak_ptr<chat::Log> log) : id(std::move(id)), log(std::move(log)) {}
  const std::string id;
  const std::weak_ptr<chat::Log> log;
  std::atomic<bool> kept{true};
};

class HistoryWriter {
 public:
  // An empty folder: nothing is ever written (saving is off).
  HistoryWriter(std::filesystem::path dir, base::Duration delay);
  // Writes what is pending, then ends the thread.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The room's log changed; any thread.
  void Changed(const std::shared_ptr<RoomHistory>& room);
  // The room's history is kept no more: its file goes now, and a write
  // still pending for it does not bring it back.
  void Forget(const std::shared_ptr<RoomHistory>& room);
  // Empties the room's log and removes its file, so that no write of what
  // the log held before can land after.
  void Clear(const std::shared_ptr<RoomHistory>& room);
  // Writes every pending room now.
  void Flush();
  // Files written so far.
  int writes() const { return writes_.load(); }

 private:
  void run();
  void writePending(const std::vector<std::shared_ptr<RoomHistory>>& rooms);

  const std::filesystem::path dir_;
  const base::Duration delay_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RoomHistory>> pending_;
  base::TimePoint due_{};
  bool stop_ = false;

  // Held around every file operation, and around reading a log for one.
  std::mutex io_;
  std::atomic<int> writes_{0};
  std::thread thread_;
};

}  // namespace rooms::internal
