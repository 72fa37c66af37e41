/*
 * Checks how voice settings are read from and written to a JSON file, using real files in a
 * scratch folder that the fixture makes for the running test. The load tests write a text, load it
 * and compare the whole Settings value, so a field that changed by accident shows up too. The save
 * tests go the other way, checking the exact bytes on disk and then loading them back. Tests of
 * the talk key also capture the log or the rejected text, because a bad key is reported while
 * loading still succeeds.
 */
#include "voice/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "base/file.h"
#include "base/log.h"

namespace voice {
namespace {

// SetUp must run before Write, since Write expects dir_ to exist and does not create it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the path, so different tests do not share a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("voice-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left; remove_all accepts a path that does not exist.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path Write(const std::string& text) {
    auto p = dir_ / "voice.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps the byte count exact, which the size limit test depends
    // on.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

// Two levels of leniency meet here. A value out of range is clamped, as 250 becomes 100, while a
// value of the wrong type discards the whole file: "Mic" is lost along with the sensitivity
// "high". A null sensitivity reads as 0, but a missing one stays at 50.
TEST_F(SettingsTest, LoadIsLenient) {
  const Settings d = DefaultSettings();
  const struct {
    const char* name;
    const char* text;
    Settings want;
  } cases[] = {
      {"a file from before the key was chosen keeps the side button",
       R"({"input_device":"Mic","output_device":"Out","sensitivity":70,"push_to_talk":true})",
       {"Mic", "Out", 70, true, Key::MouseX1}},
      {"all five keys",
       R"({"input_device":"Mic","output_device":"Out","sensitivity":70,"push_to_talk":true,)"
       R"("push_to_talk_key":"F8"})",
       {"Mic", "Out", 70, true, Key::F8}},
      {"the key's code ignores case",
       R"({"push_to_talk_key":"mousex2"})",
       {d.InputDevice, d.OutputDevice, 50, false, Key::MouseX2}},
      {"a null or empty key is the default",
       R"({"push_to_talk_key":null,"sensitivity":40})",
       {d.InputDevice, d.OutputDevice, 40, false, Key::MouseX1}},
      {"sensitivity above 100", R"({"sensitivity":250})", {d.InputDevice, d.OutputDevice, 100, false}},
      {"sensitivity below 0", R"({"sensitivity":-3})", {d.InputDevice, d.OutputDevice, 0, false}},
      {"empty device name keeps the default",
       R"({"input_device":"","output_device":"Out"})",
       {d.InputDevice, "Out", 50, false}},
      {"keys ignore case",
       R"({"Input_Device":"Mic","PUSH_TO_TALK":true})",
       {"Mic", d.OutputDevice, 50, true}},
      {"unknown keys are ignored",
       R"({"volume":3,"sensitivity":40})",
       {d.InputDevice, d.OutputDevice, 40, false}},
      {"null reads as empty",
       R"({"input_device":null,"sensitivity":null})",
       {d.InputDevice, d.OutputDevice, 0, false}},
      {"broken file", R"({"sensitivity":)", d},
      {"not an object", R"([1,2])", d},
      {"wrong type", R"({"input_device":"Mic","sensitivity":"high"})", d},
      {"fraction is the wrong type", R"({"sensitivity":50.5})", d},
      {"Cyrillic names",
       R"j({"input_device":"Микрофон (USB)"})j",
       {"Микрофон (USB)", d.OutputDevice, 50, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadSettings(Write(c.text)), c.want) << c.name;
  }
  EXPECT_EQ(LoadSettings(dir_ / "missing.json"), d);
  EXPECT_EQ(LoadSettings(""), d);
}

// A key not understood costs only itself, and says so once in the log; the
// other settings of the file stay.
TEST_F(SettingsTest, AKeyNotUnderstoodIsTheSideButtonAndLogged) {
  const struct {
    const char* text;
    // The rejected value as JSON text, so a string keeps its quotes and an object is logged whole.
    const char* logged;
  } cases[] = {
      {R"({"sensitivity":70,"push_to_talk":true,"push_to_talk_key":"HyperKey"})", R"("HyperKey")"},
      {R"({"sensitivity":70,"push_to_talk":true,"push_to_talk_key":"Escape"})", R"("Escape")"},
      {R"({"sensitivity":70,"push_to_talk":true,"push_to_talk_key":5})", "5"},
      {R"({"sensitivity":70,"push_to_talk":true,"push_to_talk_key":{"vk":5}})", R"({"vk":5})"},
  };
  for (const auto& c : cases) {
    // Made anew for every case, so the count of one record below covers a single load.
    base::log::ScopedCapture logs;
    const Settings s = LoadSettings(Write(c.text));
    EXPECT_EQ(s, (Settings{kDefaultDeviceName.data(), kDefaultDeviceName.data(), 70, true, Key::MouseX1}))
        << c.text;
    const auto records = logs->Find(kLogUnknownTalkKey);
    ASSERT_EQ(records.size(), 1U) << c.text;
    EXPECT_EQ(records[0].level, base::log::Level::kWarn);
    EXPECT_EQ(records[0].Get("key"), c.logged);
    EXPECT_EQ(records[0].Get("default"), "MouseX1");
  }
  // A known key and an empty one must both stay out of the log.
  base::log::ScopedCapture logs;
  EXPECT_EQ(LoadSettings(Write(R"({"push_to_talk_key":"MouseX2"})")).TalkKey, Key::MouseX2);
  EXPECT_EQ(LoadSettings(Write(R"({"push_to_talk_key":""})")).TalkKey, Key::MouseX1);
  EXPECT_EQ(logs->Count(kLogUnknownTalkKey), 0U);
}

// Every key survives a save and a load, under its own code; every value of
// the enumeration has its one entry, with a code and a name of its own.
TEST_F(SettingsTest, EveryKeyRoundTrips) {
  std::set<std::string_view> codes;
  std::set<std::string_view> names;
  // Relies on the enumerators running without gaps from 1 to IntlBackslash as the last; a key
  // added after it needs a new bound here.
  for (int v = 1; v <= static_cast<int>(Key::IntlBackslash); ++v) {
    const Key key = static_cast<Key>(v);
    ASSERT_TRUE(IsTalkKey(key)) << v;
    EXPECT_TRUE(codes.insert(KeyCode(key)).second) << KeyCode(key);
    EXPECT_TRUE(names.insert(KeyName(key)).second) << KeyName(key);
  }
  // With the loop above, equal sizes mean the table has no spare entries.
  EXPECT_EQ(codes.size(), kKeys.size());
  EXPECT_FALSE(IsTalkKey(Key::none));
  EXPECT_FALSE(IsTalkKey(static_cast<Key>(static_cast<int>(Key::IntlBackslash) + 1)));
  for (const KeyInfo& k : kKeys) {
    Settings s;
    s.TalkKey = k.key;
    const std::string text = EncodeSettings(s);
    EXPECT_NE(text.find("\"push_to_talk_key\": \"" + std::string(k.code) + "\""), std::string::npos)
        << k.code;
    // Receives the text of a key that was not understood, so it must stay empty for a key the
    // encoder wrote.
    std::string rejected;
    EXPECT_EQ(DecodeSettings(text, &rejected), s) << k.code;
    EXPECT_EQ(rejected, "") << k.code;
  }
}

TEST_F(SettingsTest, AFileOverTheLimitGivesTheDefaultsAndStays) {
  // Valid settings, padded one byte past the limit.
  std::string text = R"({"sensitivity":7,"push_to_talk":true})";
  // Spaces after the closing brace are still valid JSON, so size alone can be the reason for the
  // defaults.
  text.append(base::kMaxSettingsFileBytes + 1 - text.size(), ' ');
  const auto path = Write(text);
  EXPECT_EQ(LoadSettings(path), DefaultSettings());
  EXPECT_EQ(*base::ReadFile(path), text);
  // One byte less is exactly the limit, which still loads.
  text.pop_back();
  EXPECT_EQ(LoadSettings(Write(text)).Sensitivity, 7);
}

TEST_F(SettingsTest, SaveWritesIndentedJSONAndReplacesInOneRename) {
  // Neither "a" nor "b" exists yet, so saving has to create both.
  const auto path = dir_ / "a" / "b" / "voice.json";
  const Settings s{"Микрофон", kDefaultDeviceName.data(), 65, true, Key::ControlRight};
  ASSERT_TRUE(SaveSettings(path, s).ok());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"input_device\": \"Микрофон\",\n  \"output_device\": \"По умолчанию (Windows)\",\n"
            "  \"sensitivity\": 65,\n  \"push_to_talk\": true,\n  \"push_to_talk_key\": \"ControlRight\"\n}");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(LoadSettings(path), s);
  EXPECT_TRUE(SaveSettings("", s).ok()) << "an empty path persists nothing";
  // A folder that cannot be made: the error comes back.
  std::ofstream(dir_ / "file") << "x";
  // "file" is a regular file, so no folder can be made at that path.
  EXPECT_FALSE(SaveSettings(dir_ / "file" / "voice.json", s).ok());
}

TEST_F(SettingsTest, InvalidUTF8IsWrittenAsReplacement) {
  const auto path = dir_ / "voice.json";
  // The byte 0xFF cannot occur in UTF-8; it is stored as U+FFFD, whose three bytes are EF BF BD.
  ASSERT_TRUE(SaveSettings(path, {"Mic\xff", "Out", 50, false}).ok());
  EXPECT_EQ(LoadSettings(path).InputDevice, "Mic\xEF\xBF\xBD");
}

}  // namespace
}  // namespace voice
