// The profile file that keeps the chat nickname between runs, and the
// program's log file. Paths come from the caller, so both work (and are
// tested) anywhere; the shells pass the user's configuration folder
// (base::UserConfigDir) for the profile and the state folder
// (base::UserStateDir) for the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace gui {

inline constexpr std::string_view kProfileFile = "profile.txt";
inline constexpr std::string_view kLogFile = "qiv-vivuro.log";

// <config dir>/QivVivuro/profile.txt; empty when the directory is unknown.
std::filesystem::path defaultProfilePath(const std::filesystem::path& config_dir);
// <state dir>/QivVivuro/qiv-vivuro.log; empty when the directory is unknown.
std::filesystem::path defaultLogPath(const std::filesystem::path& state_dir);
// The cleaned nickname of the file; empty when it cannot be read.
std::string loadProfileNickname(const std::filesystem::path& path);
// Writes the cleaned nickname (replacing the file, creating its folder).
base::Error saveProfileNickname(const std::filesystem::path& path, std::string_view nickname);

// Appends key=value records of level info and above to a file. Other room
// members can make the program log, so the file is bounded: a record that
// would take it past `max_bytes` first moves it to "<name>.1" (replacing
// the previous one) and starts a new file.
class RotatingFileSink : public base::log::Sink {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 5u * 1024 * 1024;

  // Null when the file cannot be opened.
  static std::shared_ptr<RotatingFileSink> Open(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = kDefaultMaxBytes);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  bool Enabled(base::log::Level level) const override { return level >= base::log::Level::kInfo; }
  void Write(const base::log::Record& record) override;

  // "time=... level=INFO msg=... key=value ..." without the line end.
  static std::string FormatLine(const base::log::Record& record);

 private:
  RotatingFileSink(std::filesystem::path path, std::uint64_t max_bytes)
      : path_(std::move(path)), max_(max_bytes) {}
  bool OpenLocked();

  std::mutex mu_;  // guards everything below
  std::filesystem::path path_;
  std::uint64_t max_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace gui
