// Reads the tab-separated known-answer files of the wire tests from
// tests/vectors/wire in the source tree (found through TQ_SOURCE_DIR).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wiretest {

// The rows of a vector file, each split at tabs; comment lines ("#") and
// blank lines are skipped. Fails the calling test when the file is missing.
std::vector<std::vector<std::string>> ReadVectors(std::string_view file_name);

}  // namespace wiretest
