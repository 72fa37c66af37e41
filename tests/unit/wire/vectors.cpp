/*
 * Finds a vector file under the root named by TQ_SOURCE_DIR, or under the working directory when
 * that is unset, and splits its text into lines and then fields.
 */
#include "vectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"

namespace wiretest {

std::vector<std::vector<std::string>> ReadVectors(std::string_view file_name) {
  // Nothing in the tests changes the environment.
  const char* root = std::getenv("TQ_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe)
  std::filesystem::path path =
      root != nullptr ? std::filesystem::path(root) : std::filesystem::current_path();
  path = path / "tests" / "vectors" / "wire" / std::string(file_name);
  auto text = base::ReadFile(path);
  if (!text) {
    ADD_FAILURE() << "cannot read " << base::PathText(path) << ": " << text.error().Text();
    // ADD_FAILURE does not end the test, so the caller carries on with zero rows.
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : base::Split(*text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(base::Split(line, '\t'));
  }
  // A file of comments alone would otherwise let a loop over the rows pass unchecked.
  if (rows.empty()) ADD_FAILURE() << base::PathText(path) << " holds no vectors";
  return rows;
}

}  // namespace wiretest
