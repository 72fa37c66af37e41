/*
 * Checks the two files the program keeps for a user, the nickname and the log, on a real disk.
 * Nicknames are written and read back through their own functions, or written raw to see what
 * loading alone does with them; log records go through a sink with a small size limit so that it
 * rotates. Every test works in a temporary folder which the fixture removes but does not create,
 * so the code under test or the write options must make the parents.
 */
#include "gui/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"

namespace gui {
namespace {

// The folder is named after the test without its suite, so tests of the two suites below need
// different names. It is removed before the test as well, since a run that was cut short leaves
// its files behind.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("gui-profile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

using ProfileTest = TempDir;
using LogFileTest = TempDir;

TEST_F(ProfileTest, RoundTripCleansAndCreatesTheFolder) {
  const auto path = defaultProfilePath(dir_);
  EXPECT_EQ(path, dir_ / "QivVivuro" / "profile.txt");
  EXPECT_EQ(loadProfileNickname(path), "");  // missing file
  ASSERT_TRUE(saveProfileNickname(path, " Вася\tПупкин ").ok());
  EXPECT_EQ(*base::ReadFile(path), "ВасяПупкин");  // no line end
  EXPECT_EQ(loadProfileNickname(path), "ВасяПупкин");
  ASSERT_TRUE(saveProfileNickname(path, "").ok());
  EXPECT_EQ(loadProfileNickname(path), "");
  EXPECT_EQ(defaultProfilePath({}), std::filesystem::path());
  // With no path there is nowhere to save, and that counts as success; loading then gives no
  // nickname.
  EXPECT_TRUE(saveProfileNickname({}, "x").ok());
  EXPECT_EQ(loadProfileNickname({}), "");
}

TEST_F(ProfileTest, HandEditedFileIsCleanedOnLoad) {
  const auto path = defaultProfilePath(dir_);
  base::WriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(base::WriteFileAtomic(path, "  abcdefghijklmnopqrstuvwxyz\r\n", options).ok());
  // The leading spaces go before the cut to 24 characters; cutting first would leave only 22
  // letters.
  EXPECT_EQ(loadProfileNickname(path), "abcdefghijklmnopqrstuvwx");
}

TEST_F(ProfileTest, AFileOverTheLimitGivesNoNickname) {
  const auto path = defaultProfilePath(dir_);
  base::WriteOptions options;
  options.create_parents = true;
  // The padding is spaces, which cleaning would strip: reading just the start of the file would
  // give "Anna", so an empty result shows that the whole file was refused.
  const std::string text = "Anna" + std::string(base::kMaxSettingsFileBytes, ' ');
  ASSERT_TRUE(base::WriteFileAtomic(path, text, options).ok());
  EXPECT_EQ(loadProfileNickname(path), "");
  EXPECT_EQ(*base::ReadFile(path), text);
}

TEST_F(LogFileTest, WritesKeyValueRecordsAndRotatesKeepingOne) {
  const auto path = dir_ / "QivVivuro" / "qiv-vivuro.log";
  auto sink = RotatingFileSink::Open(path, 300);
  ASSERT_NE(sink, nullptr);
  base::log::Record record;
  record.time = std::chrono::system_clock::now();
  record.message = "room started";
  record.attrs = {{"room", "tq-squad"}, {"note", "два слова"}};
  sink->Write(record);
  const std::string first = *base::ReadFile(path);
  EXPECT_NE(first.find(" level=INFO msg=\"room started\" room=tq-squad note=\"два слова\"\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.rfind("time=", 0), 0u);
  record.level = base::log::Level::kDebug;
  sink->Write(record);
  EXPECT_EQ(*base::ReadFile(path), first);  // below info: not written

  record.level = base::log::Level::kInfo;
  // A record takes over 70 bytes, so 21 of them pass the 300 byte limit several times. The file
  // ending in ".1" must be replaced on the way, with no ".2" left.
  for (int i = 0; i < 20; ++i) sink->Write(record);
  const auto size = std::filesystem::file_size(path);
  EXPECT_LE(size, 300u);
  EXPECT_GT(size, 0u);
  auto previous = path;
  previous += ".1";
  ASSERT_TRUE(std::filesystem::exists(previous));
  EXPECT_LE(std::filesystem::file_size(previous), 300u);
  auto older = path;
  older += ".2";
  EXPECT_FALSE(std::filesystem::exists(older));

  // A reopened sink continues the file's size and appends.
  sink.reset();
  sink = RotatingFileSink::Open(path, 300);
  sink->Write(record);
  EXPECT_LE(std::filesystem::file_size(path), 300u);
}

}  // namespace
}  // namespace gui
