/*
 * Two tables fix how version strings are compared and how a version becomes part of an installer's
 * file name.
 */
#include <gtest/gtest.h>

#include "updater/updater.h"

namespace {

TEST(UpdaterVersions, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.4.1", "2.4.1", 0},
      {"2.4.1", "2.4.2", -1},
      {"2.4.1", "v2.5", -1},
      {"2.4.1", "2.4.0", 1},
      {"2.4", "2.4.0", 0},
      {"v2.10", "2.9", 1},
      {"2.5.0-beta", "2.5.0", 0},
      {"2.5.0+build7", "2.5", 0},
      {" 2.4.1 ", "2.4.1", 0},
      {"2.x.1", "2.0.1", 0},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"10", "9.99", 1},
      {"2.4.1.1", "2.4.1", 1},
      {"V2.5", "2.5", -1},
      {"2..5", "2.0.5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign. Parts compare as numbers, so v2.10 is above 2.9.
    // Only a lower-case v is dropped: V2 counts as 0, which puts V2.5 below 2.5.
    EXPECT_EQ(updater::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdaterVersions, InstallerFileName) {
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {
      {"2.5.0", "QivVivuro-Update-2.5.0.exe"},
      {"2.5.0 beta/1", "QivVivuro-Update-2.5.0_beta_1.exe"},
      {"2.5.0-rc.1", "QivVivuro-Update-2.5.0-rc.1.exe"},
      {"..\\..\\evil", "QivVivuro-Update-.._.._evil.exe"},
      {"2.5 бета", "QivVivuro-Update-2.5_____.exe"},
  };
  // Replacement goes by character, not by byte: a space and four Cyrillic letters give five
  // underscores.
  for (const Case& c : cases) EXPECT_EQ(updater::InstallerFileName(c.version), c.want) << c.version;
}

}  // namespace
