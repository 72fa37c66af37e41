// A fresh directory per test, removed afterwards. The name carries random
// bytes so that concurrent runs of the same test never share one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace config_test {

class TempDir {
 public:
  TempDir() {
    std::uint8_t id[8] = {};
    (void)base::CryptoRandom(id);
    path_ = std::filesystem::temp_directory_path() / ("tq-config-test-" + base::HexEncode(id));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the directory and returns its path.
  std::filesystem::path Write(const std::filesystem::path& name, std::string_view contents) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << contents;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace config_test
