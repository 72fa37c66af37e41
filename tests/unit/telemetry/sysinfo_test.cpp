// The pure parts of the machine description, the client identifier file and
// the switches.
#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace {

namespace ti = telemetry::internal;

// The offset is in seconds east of UTC. -(3 * 3600 + 1800) is -12600, which gives "UTC-3:30", and
// minutes appear only when they are not zero. An abbreviation of up to 16 bytes stands before the
// offset in brackets. An empty one, one of 17 bytes, or "UTC" itself leaves the offset text alone.
TEST(TelemetrySysInfo, TimezoneText) {
  struct Case {
    const char* abbr;
    int offset;
    const char* want;
  } cases[] = {
      {"MSK", 3 * 3600, "MSK (UTC+3)"},
      {"", -(3 * 3600 + 1800), "UTC-3:30"},
      {"UTC", 0, "UTC+0"},
      {"+05", 5 * 3600, "+05 (UTC+5)"},
      {"IST", 5 * 3600 + 1800, "IST (UTC+5:30)"},
      {"ABCDEFGHIJKLMNOPQ", 3600, "UTC+1"},  // 17 bytes: too long to be an abbreviation
      {"ABCDEFGHIJKLMNOP", 3600, "ABCDEFGHIJKLMNOP (UTC+1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ti::FormatLocalTimezone(c.abbr, c.offset), c.want) << c.abbr;
}

// The build number decides between Windows 10 and 11, because the product name passed in says 10
// for both: 22631 is renamed, 19045 is not. A server name stays as it is even at build 22000, and
// a build that is not a number changes nothing.
TEST(TelemetrySysInfo, WindowsNamesAndBuilds) {
  EXPECT_EQ(ti::WindowsProductName("Windows 10 Pro", "22631"), "Windows 11 Pro");
  EXPECT_EQ(ti::WindowsProductName("Windows 10 Pro", "19045"), "Windows 10 Pro");
  EXPECT_EQ(ti::WindowsProductName("Windows Server 2022", "22000"), "Windows Server 2022");
  EXPECT_EQ(ti::WindowsProductName("Windows 10 Home", "x"), "Windows 10 Home");
  // The last argument is appended after a dot only when the flag is true and the number is not
  // zero.
  EXPECT_EQ(ti::FormatOSBuild("22631", true, 3007), "22631.3007");
  EXPECT_EQ(ti::FormatOSBuild("22631", true, 0), "22631");
  EXPECT_EQ(ti::FormatOSBuild(" 19045 ", false, 5), "19045");
  // A blank build gives an empty text even with a revision at hand, so no bare ".5" comes out.
  EXPECT_EQ(ti::FormatOSBuild("  ", true, 5), "");
  // Tabs count as spaces here: a run of either becomes one space, and both ends are trimmed.
  EXPECT_EQ(ti::CollapseSpaces("  Intel(R)  Core(TM)\ti7-8700   CPU @ 3.20GHz  "),
            "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
}

// The number beside a name is the device's state: the rows take 1 as attached, 0 as detached and 9
// as a mirroring driver. Names left after the skipping are joined with " + " in the order of their
// first appearance. The basic driver is named only when there is nothing better, and detached
// devices only when none is attached.
TEST(TelemetrySysInfo, GpuNameChoice) {
  using D = ti::DisplayDevice;
  struct Case {
    const char* name;
    std::vector<D> devices;
    const char* want;
  } cases[] = {
      {"basic driver beside a real one",
       {{"Microsoft Basic Display Adapter", 1}, {"AMD Radeon RX 6600", 1}},
       "AMD Radeon RX 6600"},
      {"only the basic driver", {{"Microsoft Basic Render Driver", 1}}, "Microsoft Basic Render Driver"},
      {"two real ones, duplicates once",
       {{"Intel UHD 630", 5}, {"NVIDIA RTX 3060", 1}, {"Intel UHD 630", 1}},
       "Intel UHD 630 + NVIDIA RTX 3060"},
      {"mirroring drivers and blanks skipped",
       {{"Mirror", 9}, {"  ", 1}, {"NVIDIA RTX 3060", 1}},
       "NVIDIA RTX 3060"},
      {"detached ones when none is attached", {{"GPU A", 0}, {"GPU B", 0}}, "GPU A + GPU B"},
      {"attached ones win", {{"GPU A", 0}, {"GPU B", 1}}, "GPU B"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ti::SelectGPUName(c.devices), c.want) << c.name;
}

// The values differ from machine to machine, so only their presence is checked.
TEST(TelemetrySysInfo, CollectsWhatThisMachineHas) {
  const telemetry::SysInfo s = telemetry::CollectSysInfo();
  EXPECT_FALSE(s.OSName.empty());
  EXPECT_FALSE(s.Arch.empty());
  EXPECT_GT(s.CPUCores, 0);
  EXPECT_GT(s.RAMMB, 0);
  EXPECT_FALSE(s.Timezone.empty());
}

// Lower-case hex only. The third group starts with the version digit 4, and the fourth with 8, 9,
// a or b, the variant bits of a random UUID.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(TelemetryClientID, MadeOnceAndKept) {
  testsupport::TempDir dir;
  // The folder does not exist yet, so the first call has to create it before it can store the
  // identifier.
  const std::filesystem::path folder = dir.path() / "QivVivuro";
  const std::string first = telemetry::LoadOrCreateClientID(folder);
  EXPECT_TRUE(std::regex_match(first, kUUIDv4)) << first;
  EXPECT_EQ(dir.Read("QivVivuro/telemetry_id"), first + "\n");
  EXPECT_EQ(telemetry::LoadOrCreateClientID(folder), first);
  // No temporary file may stay beside the stored identifier.
  EXPECT_FALSE(std::filesystem::exists(folder / "telemetry_id.tmp"));

  // A stored identifier need not be a UUID: 64 characters are accepted as they stand, once the
  // spaces and the CRLF around them are trimmed.
  const std::string id64(64, 'z');
  dir.Write("QivVivuro/telemetry_id", "  " + id64 + "\r\n");
  EXPECT_EQ(telemetry::LoadOrCreateClientID(folder), id64);

  // One character more is too long, so a new identifier is made and written over the old text.
  dir.Write("QivVivuro/telemetry_id", std::string(65, 'z'));
  const std::string fresh = telemetry::LoadOrCreateClientID(folder);
  EXPECT_TRUE(std::regex_match(fresh, kUUIDv4)) << fresh;
  EXPECT_EQ(dir.Read("QivVivuro/telemetry_id"), fresh + "\n");

  // A file with nothing but white space counts as having no identifier.
  dir.Write("QivVivuro/telemetry_id", " \n");
  EXPECT_TRUE(std::regex_match(telemetry::LoadOrCreateClientID(folder), kUUIDv4));
}

// With an empty path there is nowhere to keep the identifier, so two calls give two different
// ones.
TEST(TelemetryClientID, NoFolderMeansUnstored) {
  const std::string a = telemetry::LoadOrCreateClientID({});
  const std::string b = telemetry::LoadOrCreateClientID({});
  EXPECT_TRUE(std::regex_match(a, kUUIDv4));
  EXPECT_NE(a, b);
}

// The value is trimmed and compared ignoring case. An empty value does not switch reporting off.
TEST(TelemetrySwitch, EnvironmentAndSettingsValues) {
  for (const char* off : {"0", "off", "OFF", "false", "no", " 0 "})
    EXPECT_TRUE(telemetry::EnvDisablesTelemetry(off)) << off;
  for (const char* on : {"", "1", "on", "yes", "true"})
    EXPECT_FALSE(telemetry::EnvDisablesTelemetry(on)) << on;

  // The last telemetry line wins: 0 followed by 1 leaves reporting on. A commented line, another
  // key, or the key without "=" does not count.
  struct Case {
    const char* text;
    bool off;
  } cases[] = {
      {"telemetry=0\n", true},
      {"  Telemetry = off \r\n", true},
      {"# telemetry=0\n", false},
      {"telemetry=1\n", false},
      {"telemetry=0\ntelemetry=1\n", false},
      {"other=0\n", false},
      {"", false},
      {"telemetry\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(telemetry::SettingsDisableTelemetry(c.text), c.off) << c.text;
}

TEST(TelemetrySwitch, SettingsFileRoundTrip) {
  testsupport::TempDir dir;
  EXPECT_FALSE(telemetry::TelemetryDisabledInSettings(dir.path()));
  dir.Write("settings.txt", "theme=dark\ntelemetry=1\n");
  // The write returns an error object that tests true on failure, so ASSERT_FALSE means it
  // succeeded.
  ASSERT_FALSE(telemetry::WriteTelemetrySetting(dir.path(), false));
  EXPECT_TRUE(telemetry::TelemetryDisabledInSettings(dir.path()));
  // The line is changed where it stands; a second one is not appended.
  EXPECT_EQ(dir.Read("settings.txt"), "theme=dark\ntelemetry=0\n");
  ASSERT_FALSE(telemetry::WriteTelemetrySetting(dir.path(), true));
  EXPECT_FALSE(telemetry::TelemetryDisabledInSettings(dir.path()));

  // A file of a release before the switch: reporting stays on until the
  // switch is written, and its other lines stay as they were.
  dir.Write("settings.txt", "server=play.example.org\ntray_notice=1");
  EXPECT_FALSE(telemetry::TelemetryDisabledInSettings(dir.path()));
  ASSERT_FALSE(telemetry::WriteTelemetrySetting(dir.path(), false));
  // The old text had no line break at its end, so one is added first. Without it the switch would
  // run into "tray_notice=1".
  EXPECT_EQ(dir.Read("settings.txt"), "server=play.example.org\ntray_notice=1\ntelemetry=0\n");
}

// A settings file past the limit is not one: reporting keeps its default,
// and a change of the switch does not replace the file's other lines by
// its own one.
TEST(TelemetrySwitch, ASettingsFileOverTheLimitIsNeitherReadNorRewritten) {
  testsupport::TempDir dir;
  // The first line is 12 bytes long, so the text is 12 bytes over the limit. It says reporting is
  // off, so a reader that took the file, or just its start, would fail the next check.
  const std::string text = "telemetry=0\n" + std::string(base::kMaxSettingsFileBytes, '#');
  dir.Write("settings.txt", text);
  EXPECT_FALSE(telemetry::TelemetryDisabledInSettings(dir.path()));
  const base::Error err = telemetry::WriteTelemetrySetting(dir.path(), false);
  EXPECT_TRUE(base::Is(err, base::ErrFileTooLarge)) << err.Text();
  EXPECT_EQ(dir.Read("settings.txt"), text);
}

}  // namespace
