#include "gui/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/server.h"
#include "support/temp_dir.h"

namespace gui {
namespace {

TEST(SettingsTextTest, ReadsTheLastLineAndKeepsEveryOtherLine) {
  // A file of the previous release: the reporter's switch, a comment.
  const std::string old = "# mine\ntelemetry=0\n";
  EXPECT_EQ(SettingValue(old, kServerSetting), "");
  const std::string with = WithSetting(old, kServerSetting, "play.example.org");
  EXPECT_EQ(with, "# mine\ntelemetry=0\nserver=play.example.org\n");
  EXPECT_EQ(SettingValue(with, kServerSetting), "play.example.org");
  EXPECT_EQ(SettingValue(with, "telemetry"), "0");

  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case reads[] = {
      {"Server = a.example.org \n", "a.example.org"},
      {"server=a\r\nserver=b\r\n", "b"},  // the last line decides, line ends of any kind
      {"#server=a\n", ""},
      {"server\n", ""},
      {"servers=a\n", ""},
  };
  for (const Case& c : reads) EXPECT_EQ(SettingValue(c.text, kServerSetting), c.want) << c.text;

  // Every line of the key goes, one comes at the end; an empty value only
  // removes.
  EXPECT_EQ(WithSetting("server=a\n\n  x=1  \nSERVER=b", kServerSetting, "c"), "x=1\nserver=c\n");
  EXPECT_EQ(WithSetting("server=a\nx=1\n", kServerSetting, ""), "x=1\n");
}

// Runs in a folder of its own, which is also the working directory, so that
// a "config.toml" is there only when a test puts it there.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_dir_); }
  std::filesystem::path App() const { return dir_.path() / "QivVivuro"; }

  testsupport::TempDir dir_;
  std::filesystem::path old_dir_;
};

TEST_F(SettingsFileTest, RoomStartsUseTheFileThenTheSettingThenTheBuild) {
  // Nothing set: a build whose server is this machine has none to offer.
  auto base = DesktopBaseConfig(App());
  if (config::IsLoopbackHost(config::kDefaultServerHost)) {
    ASSERT_FALSE(base);
    EXPECT_TRUE(base::Is(base.error(), config::ErrNoServer));
    EXPECT_EQ(CurrentServer(App()).inUse, "");
  } else {
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Bootstrap.Address, config::DefaultBootstrapAddress());
  }

  FileSettings settings(App(), nullptr);
  ASSERT_TRUE(settings.SetServer("  play.example.org:9000 ").ok());
  base = DesktopBaseConfig(App());
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_EQ(base->Bootstrap.Address, "play.example.org:27015");
  EXPECT_EQ(base->Relay.Address, "play.example.org:27016");
  ServerStatus status = settings.Server();
  EXPECT_EQ(status.setting, "play.example.org:9000");
  EXPECT_EQ(status.inUse, "play.example.org");
  EXPECT_FALSE(status.fromConfigFile);

  // A "config.toml" lying about still wins.
  dir_.Write("config.toml",
             "[bootstrap]\naddress = \"127.0.0.1:43211\"\n[relay]\naddress = \"127.0.0.1:43212\"\n");
  base = DesktopBaseConfig(App());
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_EQ(base->Bootstrap.Address, "127.0.0.1:43211");
  status = settings.Server();
  EXPECT_TRUE(status.fromConfigFile);
  EXPECT_EQ(status.inUse, "127.0.0.1:43211");
  EXPECT_EQ(status.setting, "play.example.org:9000");
}

TEST_F(SettingsFileTest, SavingKeepsTheOtherLinesAndRefusesWhatIsNoServer) {
  dir_.Write("QivVivuro/settings.txt", "telemetry=0\n");
  FileSettings settings(App(), nullptr);
  ASSERT_TRUE(settings.SetServer("203.0.113.5").ok());
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), "telemetry=0\nserver=203.0.113.5\n");

  // Refused: the file stays as it was.
  EXPECT_TRUE(base::Is(settings.SetServer("a\nserver=b"), ErrServerControl));
  EXPECT_FALSE(settings.SetServer("[").ok());
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), "telemetry=0\nserver=203.0.113.5\n");

  // Blank clears the setting.
  ASSERT_TRUE(settings.SetServer(" ").ok());
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), "telemetry=0\n");

  EXPECT_FALSE(settings.TrayNoticeShown());
  settings.SetTrayNoticeShown();
  EXPECT_TRUE(settings.TrayNoticeShown());
  EXPECT_TRUE(FileSettings(App(), nullptr).TrayNoticeShown());  // remembered in the file
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), "telemetry=0\ntray_notice=1\n");
}

TEST_F(SettingsFileTest, TheCheckAsksTheProbeWithItsTimeout) {
  std::string asked;
  std::chrono::milliseconds waited{0};
  FileSettings settings(App(), [&](std::string_view address, std::chrono::milliseconds timeout) {
    asked = std::string(address);
    waited = timeout;
    return true;
  });
  EXPECT_TRUE(settings.Probe("play.example.org:27015"));
  EXPECT_EQ(asked, "play.example.org:27015");
  EXPECT_EQ(waited, kServerProbeTimeout);
  EXPECT_FALSE(FileSettings(App(), nullptr).Probe("play.example.org:27015"));
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNotReplaced) {
  // Past the size of any settings file: not read, and not overwritten by
  // the one line a save would bring.
  const std::string big = "telemetry=0\n" + std::string(base::kMaxSettingsFileBytes, '#');
  dir_.Write("QivVivuro/settings.txt", big);
  FileSettings settings(App(), nullptr);
  EXPECT_FALSE(settings.SetServer("play.example.org").ok());
  EXPECT_FALSE(settings.SetReconnectLastRoom(true).ok());
  EXPECT_FALSE(settings.SetLastRoom("tq-squad").ok());
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), big);
}

// The last room and its switch, over a file of the release before them:
// off and none until set, its lines kept, each of ours one line.
TEST_F(SettingsFileTest, TheLastRoomOverAFileOfThePreviousRelease) {
  const std::string old = "server=play.example.org\ntray_notice=1\ntelemetry=0\n";
  dir_.Write("QivVivuro/settings.txt", old);
  FileSettings settings(App(), nullptr);
  EXPECT_FALSE(settings.ReconnectLastRoom());
  EXPECT_EQ(settings.LastRoom(), "");

  ASSERT_TRUE(settings.SetReconnectLastRoom(true).ok());
  ASSERT_TRUE(settings.SetLastRoom(" tq-squad ").ok());
  FileSettings again(App(), nullptr);
  EXPECT_TRUE(again.ReconnectLastRoom());
  EXPECT_EQ(again.LastRoom(), "tq-squad");
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), old + "reconnect_last_room=1\nlast_room=tq-squad\n");

  // A name that would end its line is refused; the file stays.
  EXPECT_TRUE(base::Is(settings.SetLastRoom("x\nserver=evil.example"), ErrSettingControl));
  EXPECT_EQ(again.LastRoom(), "tq-squad");

  // Off and forgotten: the lines go, the file is the old one again.
  ASSERT_TRUE(settings.SetReconnectLastRoom(false).ok());
  ASSERT_TRUE(settings.SetLastRoom("").ok());
  EXPECT_EQ(dir_.Read("QivVivuro/settings.txt"), old);
}

class FlagAutostart : public Autostart {
 public:
  base::Result<bool> Enabled() override {
    if (fail) return base::Error::New("autostart: the scheduler is away");
    return on;
  }
  base::Error SetEnabled(bool value) override {
    if (fail) return base::Error::New("autostart: the scheduler is away");
    on = value;
    return {};
  }
  bool on = false;
  bool fail = false;
};

// The start at logon is the system's and the reports' switch the
// reporter's: the settings only pass them on, and offer neither without
// them.
TEST_F(SettingsFileTest, StartAtLogonAndTheReportsSwitchAreThePartsWiredIn) {
  FileSettings settings(App(), nullptr);
  EXPECT_FALSE(settings.StartAtLogon().available);
  EXPECT_FALSE(settings.SetStartAtLogon(true).ok());
  EXPECT_FALSE(settings.Telemetry().built);
  EXPECT_FALSE(settings.SetTelemetry(false).ok());

  auto autostart = std::make_shared<FlagAutostart>();
  settings.SetAutostart(autostart);
  ASSERT_TRUE(settings.SetStartAtLogon(true).ok());
  EXPECT_TRUE(autostart->on);
  AutostartChoice choice = settings.StartAtLogon();
  EXPECT_TRUE(choice.available && choice.on && choice.error.empty());
  autostart->fail = true;
  choice = settings.StartAtLogon();
  EXPECT_TRUE(choice.available);
  EXPECT_FALSE(choice.error.empty());

  std::vector<bool> written;
  settings.SetTelemetrySwitch({[] {
                                 return TelemetryChoice{true, false, true, "play.example.org"};
                               },
                               [&](bool on) {
                                 written.push_back(on);
                                 return base::Error();
                               }});
  EXPECT_EQ(settings.Telemetry().host, "play.example.org");
  ASSERT_TRUE(settings.SetTelemetry(false).ok());
  EXPECT_EQ(written, std::vector<bool>{false});
  // Nothing of either went into the settings file.
  EXPECT_FALSE(std::filesystem::exists(App() / "settings.txt"));
}

TEST(AutostartTest, TheLogonTaskRunsTheProgramInTheTray) {
  const std::string xml =
      LogonTaskXml("S-1-5-21-1-2-3-1001", R"(C:\Games & Tools\Qiv <Roveru>\tq-tunnel-gui.exe)",
                   "Qiv Roveru: запуск \"в трее\"");
  for (std::string_view want : {
           "<UserId>S-1-5-21-1-2-3-1001</UserId>",
           "<LogonTrigger><Enabled>true</Enabled>",
           "<RunLevel>HighestAvailable</RunLevel>",
           "<LogonType>InteractiveToken</LogonType>",
           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
           "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
           "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           R"(<Command>C:\Games &amp; Tools\Qiv &lt;Roveru&gt;\tq-tunnel-gui.exe</Command>)",
           "<Arguments>--tray</Arguments>",
           "<Description>Qiv Roveru: запуск &quot;в трее&quot;</Description>",
       }) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  }

  struct Case {
    std::vector<const char*> argv;
    bool tray;
  };
  const Case cases[] = {
      {{"tq-tunnel-gui.exe"}, false},
      {{"tq-tunnel-gui.exe", "--tray"}, true},
      {{"tq-tunnel-gui.exe", "--TRAY"}, true},
      {{"tq-tunnel-gui.exe", "--trays"}, false},
      // The program's own name is no flag.
      {{"--tray"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartsInTray(static_cast<int>(c.argv.size()), c.argv.data()), c.tray) << c.argv.back();
  }
}

}  // namespace
}  // namespace gui
