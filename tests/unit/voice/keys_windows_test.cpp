// The push-to-talk keys as Windows names them: the virtual keys the poll
// asks GetAsyncKeyState about, and the keys of the messages the window sees
// while the player chooses one.
#include "voice/keys_windows.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "voice/ptt_windows.h"

namespace voice {
namespace {

LPARAM KeyParam(unsigned scan, bool extended) {
  return static_cast<LPARAM>(1U | (scan << 16) | (extended ? 1U << 24 : 0U));
}

TEST(KeysWindows, EveryKeyHasItsVirtualKey) {
  std::set<int> seen;
  for (const KeyInfo& k : kKeys) {
    const int vk = VirtualKeyOf(k.key);
    ASSERT_NE(vk, 0) << k.code;
    // Both Enter keys are VK_RETURN to Windows; every other key is its own.
    if (k.key != Key::NumpadEnter) {
      EXPECT_TRUE(seen.insert(vk).second) << k.code;
    }
  }
  EXPECT_EQ(VirtualKeyOf(Key::none), 0);
  EXPECT_EQ(VirtualKeyOf(Key::MouseX1), VK_XBUTTON1);
  EXPECT_EQ(VirtualKeyOf(Key::ShiftRight), VK_RSHIFT);
  EXPECT_EQ(VirtualKeyOf(Key::Backquote), VK_OEM_3);
}

TEST(KeysWindows, KeyMessagesNameTheKey) {
  const struct {
    WPARAM vk;
    unsigned scan;
    bool extended;
    Key want;
  } cases[] = {
      {'V', 0x2F, false, Key::KeyV},
      {'7', 0x08, false, Key::Digit7},
      {VK_F8, 0x42, false, Key::F8},
      {VK_F13, 0x64, false, Key::F13},
      {VK_SPACE, 0x39, false, Key::Space},
      {VK_SHIFT, 0x2A, false, Key::ShiftLeft},
      {VK_SHIFT, 0x36, false, Key::ShiftRight},
      {VK_CONTROL, 0x1D, false, Key::ControlLeft},
      {VK_CONTROL, 0x1D, true, Key::ControlRight},
      {VK_MENU, 0x38, false, Key::AltLeft},
      {VK_MENU, 0x38, true, Key::AltRight},
      {VK_RETURN, 0x1C, false, Key::Enter},
      {VK_RETURN, 0x1C, true, Key::NumpadEnter},
      {VK_NUMPAD5, 0x4C, false, Key::Numpad5},
      {VK_CAPITAL, 0x3A, false, Key::CapsLock},
      {VK_OEM_3, 0x29, false, Key::Backquote},
      {VK_OEM_102, 0x56, false, Key::IntlBackslash},
      // Not to be chosen: Escape cancels, the Windows keys open the start
      // menu, media keys act on their own; the mouse comes as its own
      // messages.
      {VK_ESCAPE, 0x01, false, Key::none},
      {VK_LWIN, 0x5B, true, Key::none},
      {VK_VOLUME_UP, 0x30, true, Key::none},
      {VK_XBUTTON1, 0, false, Key::none},
      {VK_LBUTTON, 0, false, Key::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyFromKeyMessage(c.vk, KeyParam(c.scan, c.extended)), c.want) << c.vk;
  }
  // Every key that a plain key message can carry maps back to itself.
  for (const KeyInfo& k : kKeys) {
    switch (k.key) {
      case Key::MouseX1:
      case Key::MouseX2:
      case Key::ShiftLeft:
      case Key::ShiftRight:
      case Key::ControlLeft:
      case Key::ControlRight:
      case Key::AltLeft:
      case Key::AltRight:
      case Key::NumpadEnter:
        continue;
      default:
        EXPECT_EQ(KeyFromKeyMessage(static_cast<WPARAM>(VirtualKeyOf(k.key)), KeyParam(0, false)), k.key)
            << k.code;
    }
  }
  EXPECT_EQ(KeyFromXButton(MAKEWPARAM(0, XBUTTON1)), Key::MouseX1);
  EXPECT_EQ(KeyFromXButton(MAKEWPARAM(MK_XBUTTON2, XBUTTON2)), Key::MouseX2);
  EXPECT_EQ(KeyFromXButton(MAKEWPARAM(0, 0)), Key::none);
}

// The poll asks about the chosen key's virtual key and takes its high bit
// (held now), not the low one (pressed since the last call).
TEST(KeysWindows, PollAsksForTheChosenKey) {
  std::vector<int> asked;
  SHORT state = 0;
  auto key = PollingPushToTalkKey([&](int vk) {
    asked.push_back(vk);
    return state;
  });
  const struct {
    Key key;
    SHORT state;
    int vk;
    bool down;
  } cases[] = {
      {Key::MouseX1, static_cast<SHORT>(0x8000), VK_XBUTTON1, true},
      {Key::MouseX1, 0, VK_XBUTTON1, false},
      {Key::F8, static_cast<SHORT>(0x8001), VK_F8, true},
      {Key::F8, 0x0001, VK_F8, false},
      {Key::ShiftRight, static_cast<SHORT>(0x8000), VK_RSHIFT, true},
      {Key::KeyT, static_cast<SHORT>(0x8000), 'T', true},
  };
  for (const auto& c : cases) {
    asked.clear();
    state = c.state;
    EXPECT_EQ(key->Down(c.key), c.down) << KeyCode(c.key);
    EXPECT_EQ(asked, std::vector<int>{c.vk}) << KeyCode(c.key);
  }
  asked.clear();
  state = static_cast<SHORT>(0x8000);
  EXPECT_FALSE(key->Down(Key::none));
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace voice
