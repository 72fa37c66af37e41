#include "gui/autostart_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Paths as a desktop session must read them back: quoted where a reserved
// character asks for it, with the format's two layers of backslashes, and
// percent signs that are no field codes.
TEST(XdgAutostart, ExecLineQuotesThePathAsTheEntryFormatWants) {
  struct Case {
    const char* exe;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/tq-tunnel-gui", "/usr/bin/tq-tunnel-gui --tray"},
      {"/home/ann/My Games/tq-tunnel-gui", "\"/home/ann/My Games/tq-tunnel-gui\" --tray"},
      {"/opt/$HOME/a\"b`c", "\"/opt/\\\\$HOME/a\\\\\"b\\\\`c\" --tray"},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\" --tray"},
      {"/opt/100%/gui", "/opt/100%%/gui --tray"},
      {"/opt/ann's/gui", "\"/opt/ann's/gui\" --tray"},
  };
  for (const Case& c : cases) {
    auto exec = gui::AutostartExecLine(c.exe);
    ASSERT_TRUE(exec.has_value()) << c.exe;
    EXPECT_EQ(*exec, c.exec) << c.exe;
  }
  // No entry line can hold a line break.
  EXPECT_TRUE(base::Is(gui::AutostartExecLine("/opt/a\nb").error(), gui::ErrAutostartPath));
}

TEST(XdgAutostart, TheEntryComesAndGoesWithTheSwitch) {
  testsupport::TempDir home;
  const fs::path dir = home.path() / "config/autostart";  // not there yet
  auto autostart = gui::NewXdgAutostart(dir, "/usr/bin/tq-tunnel-gui");
  const fs::path entry = dir / "org.qivvivuro.QivVivuro.desktop";

  EXPECT_EQ(autostart->Enabled().value_or(true), false);
  ASSERT_FALSE(autostart->SetEnabled(true));
  EXPECT_EQ(autostart->Enabled().value_or(false), true);
  const std::string text = base::ReadFile(entry).value_or("");
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0U) << text;
  EXPECT_NE(text.find("\nExec=/usr/bin/tq-tunnel-gui --tray\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;

  ASSERT_FALSE(autostart->SetEnabled(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart->Enabled().value_or(true), false);
  // Off twice is still off, not an error.
  EXPECT_FALSE(autostart->SetEnabled(false));
}

// The desktop's own settings switch an entry off without removing it.
TEST(XdgAutostart, AnEntryTheDesktopSwitchedOffIsOff) {
  testsupport::TempDir home;
  auto autostart = gui::NewXdgAutostart(home.path(), "/usr/bin/tq-tunnel-gui");
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    home.Write(
        "org.qivvivuro.QivVivuro.desktop",
        std::string("[Desktop Entry]\nType=Application\nExec=/usr/bin/tq-tunnel-gui --tray\n") + line + "\n");
    EXPECT_EQ(autostart->Enabled().value_or(true), false) << line;
  }
  // Switched on again by the program, the entry is its own again.
  ASSERT_FALSE(autostart->SetEnabled(true));
  EXPECT_EQ(autostart->Enabled().value_or(false), true);
}

TEST(XdgAutostart, AFolderThatCannotBeMadeIsAnError) {
  testsupport::TempDir home;
  home.Write("autostart", "a file where the folder goes");
  auto autostart = gui::NewXdgAutostart(home.path() / "autostart", "/usr/bin/tq-tunnel-gui");
  EXPECT_TRUE(autostart->SetEnabled(true));
  // No entry can be there: off, as the page shows it.
  EXPECT_EQ(autostart->Enabled().value_or(true), false);
}

}  // namespace
