// Reader of the known-answer files in tests/vectors: a first line naming the
// source, then records of "name = value" lines separated by blank lines;
// other lines starting with '#' are comments. Values are hex unless the name
// ends in "_text". Tests find the files through TQ_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace support {

struct Vector {
  std::string name;
  std::map<std::string, std::string> fields;

  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  const std::string& Text(const std::string& key) const { return fields.at(key); }
  // The bytes of `key`: hex-decoded, or the UTF-8 text of `key`_text.
  base::Bytes Bytes(const std::string& key) const {
    if (auto it = fields.find(key + "_text"); it != fields.end()) return base::ToBytes(it->second);
    auto it = fields.find(key);
    if (it == fields.end()) {
      ADD_FAILURE() << name << ": no field " << key;
      return {};
    }
    auto b = base::HexDecode(it->second);
    if (!b) {
      ADD_FAILURE() << name << ": field " << key << " is not hex";
      return {};
    }
    return *b;
  }
};

inline std::string VectorPath(const std::string& relative) {
  const char* root = std::getenv("TQ_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/vectors/" + relative;
}

// Loads the records of tests/vectors/<relative>; an unreadable or empty
// file fails the calling test rather than passing with no cases.
inline std::vector<Vector> LoadVectors(const std::string& relative) {
  std::vector<Vector> out;
  std::ifstream in(VectorPath(relative));
  if (!in) {
    ADD_FAILURE() << "cannot read " << VectorPath(relative) << " (is TQ_SOURCE_DIR set?)";
    return out;
  }
  std::string line;
  bool first = true;
  Vector cur;
  auto flush = [&] {
    if (!cur.fields.empty()) out.push_back(std::move(cur));
    cur = Vector();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      EXPECT_TRUE(line.rfind("# ", 0) == 0) << relative << ": the first line must name the source";
      first = false;
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      ADD_FAILURE() << relative << ": malformed line: " << line;
      continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 3);
    if (key == "name") cur.name = value;
    cur.fields[key] = value;
  }
  flush();
  EXPECT_FALSE(out.empty()) << relative << ": no records";
  return out;
}

}  // namespace support
