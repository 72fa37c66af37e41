// A fresh directory per test, removed afterwards; the name carries random
// bytes so that concurrent runs never share one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "rooms/constants.h"
#include "rooms/protect.h"
#include "rooms/saved.h"

namespace roomstest {

class TempDir {
 public:
  TempDir() {
    std::uint8_t id[8] = {};
    (void)base::CryptoRandom(id);
    path_ = std::filesystem::temp_directory_path() / ("tq-rooms-test-" + base::HexEncode(id));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path Write(const std::filesystem::path& name, std::string_view contents) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << contents;
    return p;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

// Protection that is plainly reversible, so that tests of the file format
// see what was stored: "t:" followed by the reversed password.
class FakeProtector final : public rooms::PasswordProtector {
 public:
  base::Result<std::string> Protect(std::string_view password) override {
    return "t:" + std::string(password.rbegin(), password.rend());
  }
  base::Result<std::string> Unprotect(std::string_view stored) override {
    if (stored.starts_with("t:!")) return base::Error(rooms::ErrPasswordUnreadable);
    if (!stored.starts_with("t:")) return base::Error(rooms::ErrNotProtected);
    stored.remove_prefix(2);
    return std::string(stored.rbegin(), stored.rend());
  }
};

inline rooms::SavedRoom Saved(std::string name, std::string password, bool creator) {
  rooms::SavedRoom r;
  r.Name = std::move(name);
  r.Password = std::move(password);
  r.IsCreator = creator;
  return r;
}

}  // namespace roomstest
