// The settings panel's server page: the setting shown and saved, the check
// that asks the service off the UI thread, and what a room start says
// without a server.
#include <gtest/gtest.h>

#include "base/format.h"
#include "config/server.h"
#include "gui/texts.h"
#include "view_fixture.h"

namespace gui {
namespace {

using testing::ViewTest;

class ServerPageTest : public ViewTest {
 protected:
  void OpenServerPage() {
    Click(HitKind::hitAudioSettings);
    Click(HitKind::hitSettingsTab, kTabServer);
  }
  void Check(std::string_view text) {
    shell.edits[EditId::Server] = std::string(text);
    Click(HitKind::hitServerCheck);
  }
};

TEST_F(ServerPageTest, ShowsTheSettingInItsFieldWithTheKeyboard) {
  settings.SetStored("play.example.org:27015");
  Load("empty", false);
  OpenServerPage();
  EXPECT_EQ(view.state().settingsTab, SettingsTab::server);
  EXPECT_TRUE(shell.placement.Shown(EditId::Server));
  EXPECT_EQ(shell.focus, EditId::Server);
  EXPECT_EQ(shell.edits[EditId::Server], "play.example.org:27015");
  EXPECT_NE(canvas.Find(base::Format(kFormatServerInUse, "play.example.org")), nullptr);
  // The sound page hides the field again.
  Click(HitKind::hitSettingsTab, kTabAudio);
  EXPECT_FALSE(shell.placement.Shown(EditId::Server));
  EXPECT_NE(Zone(HitKind::hitMicTest), nullptr);
}

TEST_F(ServerPageTest, CheckSaysWhetherTheServiceAnswered) {
  Load("empty", false);
  OpenServerPage();
  // The check asks the bootstrap endpoint that room starts would use.
  Check(" 203.0.113.5:9000 ");
  EXPECT_EQ(settings.Probes(), std::vector<std::string>{"203.0.113.5:27015"});
  const auto* answered = canvas.Find(base::Format(kFormatServerAnswered, "203.0.113.5"));
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->colour, colGreen);

  settings.SetAnswer(false);
  Check("play.example.org");
  const auto* silent = canvas.Find(base::Format(kFormatServerSilent, "play.example.org"));
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(silent->colour, colRed);

  // No server in the text: nothing is asked.
  Check("[");
  EXPECT_EQ(settings.Probes().size(), 2u);
  ASSERT_NE(canvas.Find(kTextServerInvalid), nullptr);
  EXPECT_EQ(canvas.Find(kTextServerInvalid)->colour, colRed);
}

TEST_F(ServerPageTest, TheCheckRunsOffTheUIThreadAndItsAnswerComesWithTheRefresh) {
  Load("empty", false);
  OpenServerPage();
  shell.hold_tasks = true;
  Check("play.example.org");
  EXPECT_EQ(view.state().serverCheck, ServerCheck::checking);
  EXPECT_NE(canvas.Find(base::Format(kFormatServerChecking, "play.example.org")), nullptr);
  EXPECT_TRUE(settings.Probes().empty());
  // A second check replaces the first: the first one's answer is dropped.
  settings.SetAnswer(false);
  Check("other.example.org");
  ASSERT_EQ(shell.held.size(), 2u);
  shell.held[1]();   // the second answers "no"
  view.applyView();  // the refresh that the task's end asks for
  Paint();
  EXPECT_EQ(view.state().serverCheck, ServerCheck::silent);
  settings.SetAnswer(true);
  shell.held[0]();
  view.applyView();
  Paint();
  EXPECT_EQ(view.state().serverCheck, ServerCheck::silent);
  EXPECT_NE(canvas.Find(base::Format(kFormatServerSilent, "other.example.org")), nullptr);
}

TEST_F(ServerPageTest, DoneSavesWhatIsAServerAndKeepsThePanelForWhatIsNot) {
  settings.SetStored("old.example.org");
  Load("empty", false);
  OpenServerPage();
  shell.edits[EditId::Server] = "[";
  Click(HitKind::hitPanelClose, "done");
  EXPECT_TRUE(view.state().audioPanelOpen);
  EXPECT_EQ(settings.Server().setting, "old.example.org");
  ASSERT_NE(canvas.Find(kTextServerInvalid), nullptr);

  // The cross leaves the setting as it was.
  shell.edits[EditId::Server] = "cross.example.org";
  Click(HitKind::hitPanelClose);
  EXPECT_FALSE(view.state().audioPanelOpen);
  EXPECT_EQ(settings.Server().setting, "old.example.org");

  // Enter in the field is "Готово".
  Click(HitKind::hitAudioSettings);  // the panel opens on the page it showed
  EXPECT_EQ(shell.edits[EditId::Server], "old.example.org");
  shell.edits[EditId::Server] = "new.example.org";
  EXPECT_TRUE(view.OnKeyDown(kKeyReturn, EditId::Server));
  EXPECT_FALSE(view.state().audioPanelOpen);
  EXPECT_EQ(settings.Server().setting, "new.example.org");
}

TEST_F(ServerPageTest, SaysWhereTheServerComesFrom) {
  Load("empty", false);
  OpenServerPage();
  const auto* none = canvas.Find(kTextServerNone);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->colour, colAmber);
  settings.SetConfigFileServer("127.0.0.1:43211");
  view.applyView();  // the refresh after a change reads the settings again
  Paint();
  EXPECT_NE(canvas.Find(base::Format(kFormatServerFromFile, "127.0.0.1:43211")), nullptr);
}

TEST_F(ServerPageTest, ARoomStartWithoutAServerSaysWhereToEnterOne) {
  Load("empty", false);
  rooms.SetError(base::Error::Wrap("config: no server set", config::ErrNoServer));
  shell.edits[EditId::RoomName] = "12345678";
  Click(HitKind::hitCreateRoom);
  EXPECT_EQ(view.state().formError, kTextNoServer);
  EXPECT_NE(canvas.Find(kTextNoServer), nullptr);
}

TEST_F(ServerPageTest, TheUnreachableSentenceNamesTheServerInUse) {
  settings.SetStored("203.0.113.5");
  Load("room", true);
  rooms.SetError(base::Error::New("read udp 203.0.113.5:27015: i/o timeout"));
  view.onPowerToggle();  // the room is active: it leaves; connect again
  view.onPowerToggle();
  EXPECT_EQ(view.state().roomNotice, serverUnreachableText("203.0.113.5"));
}

}  // namespace
}  // namespace gui
