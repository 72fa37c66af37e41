#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"

namespace {

namespace fs = std::filesystem;

// The directory name joins the run's seed and the test's name, which keeps tests of one run apart.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tq-file-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name, since its TearDown never
    // ran.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  const fs::path p = dir_ / "rooms.json";
  ASSERT_FALSE(base::WriteFileAtomic(p, "first"));
  ASSERT_FALSE(base::WriteFileAtomic(p, "second"));
  EXPECT_EQ(*base::ReadFile(p), "second");
  EXPECT_FALSE(fs::exists(dir_ / "rooms.json.tmp"));
}

TEST_F(FileTest, CustomSuffixAndParents) {
  const fs::path p = dir_ / "a" / "b" / "Options.ini";
  base::WriteOptions opts;
  opts.temp_suffix = ".qiv.tmp";
  // Neither "a" nor "b" exists after SetUp, so the write can succeed only by creating both.
  opts.create_parents = true;
  ASSERT_FALSE(base::WriteFileAtomic(p, "x", opts));
  EXPECT_EQ(*base::ReadFile(p), "x");
}

TEST_F(FileTest, MissingFileIsDistinguished) {
  auto r = base::ReadFile(dir_ / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist));
  EXPECT_NE(r.error().Text().find("no such file"), std::string_view::npos);
}

TEST_F(FileTest, FailedWriteKeepsTheOldContent) {
  const fs::path p = dir_ / "keep";
  ASSERT_FALSE(base::WriteFileAtomic(p, "old"));
  // The temporary name is taken by a directory, so the write must fail.
  fs::create_directories(dir_ / "keep.tmp" / "x");
  EXPECT_TRUE(base::WriteFileAtomic(p, "new"));
  // The old text survives because the new content goes to the temporary name first and replaces
  // the target only at the end.
  EXPECT_EQ(*base::ReadFile(p), "old");
}

TEST_F(FileTest, SettingsFilesAreReadUpToOneMebibyte) {
  base::log::ScopedCapture logs;
  const fs::path at_limit = dir_ / "at-limit";
  ASSERT_FALSE(base::WriteFileAtomic(at_limit, std::string(base::kMaxSettingsFileBytes, 'a')));
  auto fits = base::ReadSettingsFile(at_limit);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size(), base::kMaxSettingsFileBytes);

  const fs::path over = dir_ / "rooms.json";
  const std::string content(base::kMaxSettingsFileBytes + 1, 'b');
  ASSERT_FALSE(base::WriteFileAtomic(over, content));
  auto refused = base::ReadSettingsFile(over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrFileTooLarge)) << refused.error().Text();
  const auto records = logs->Find(base::kLogSettingsFileTooLarge);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::kWarn);
  EXPECT_EQ(records[0].Get("path"), base::PathText(over));
  EXPECT_EQ(records[0].Get("bytes"), std::to_string(content.size()));
  EXPECT_EQ(*base::ReadFile(over), content);

  // A missing file is the common case and says nothing.
  EXPECT_TRUE(base::Is(base::ReadSettingsFile(dir_ / "none").error(), base::ErrNotExist));
  EXPECT_EQ(logs->Records().size(), 1u);
}

TEST(File, ExecutableDirExists) {
  auto d = base::ExecutableDir();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(fs::is_directory(*d));
}

}  // namespace
