// The push-to-talk keys as Windows names them: virtual keys, which the
// poll hands to GetAsyncKeyState, and the key and mouse messages the window
// sees while the player chooses one. Windows only.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

#include "voice/keys.h"

namespace voice {

struct VirtualKeyOfKey {
  Key key;
  std::uint8_t vk;
};

// One entry per key of voice/keys.h. The modifiers by side: GetAsyncKeyState
// tells the sides apart, the key messages report only VK_SHIFT, VK_CONTROL
// and VK_MENU (KeyFromKeyMessage sorts them out).
inline constexpr std::array kVirtualKeys = std::to_array<VirtualKeyOfKey>({
    {Key::MouseX1, VK_XBUTTON1},
    {Key::MouseX2, VK_XBUTTON2},
    {Key::KeyA, 'A'},
    {Key::KeyB, 'B'},
    {Key::KeyC, 'C'},
    {Key::KeyD, 'D'},
    {Key::KeyE, 'E'},
    {Key::KeyF, 'F'},
    {Key::KeyG, 'G'},
    {Key::KeyH, 'H'},
    {Key::KeyI, 'I'},
    {Key::KeyJ, 'J'},
    {Key::KeyK, 'K'},
    {Key::KeyL, 'L'},
    {Key::KeyM, 'M'},
    {Key::KeyN, 'N'},
    {Key::KeyO, 'O'},
    {Key::KeyP, 'P'},
    {Key::KeyQ, 'Q'},
    {Key::KeyR, 'R'},
    {Key::KeyS, 'S'},
    {Key::KeyT, 'T'},
    {Key::KeyU, 'U'},
    {Key::KeyV, 'V'},
    {Key::KeyW, 'W'},
    {Key::KeyX, 'X'},
    {Key::KeyY, 'Y'},
    {Key::KeyZ, 'Z'},
    {Key::Digit0, '0'},
    {Key::Digit1, '1'},
    {Key::Digit2, '2'},
    {Key::Digit3, '3'},
    {Key::Digit4, '4'},
    {Key::Digit5, '5'},
    {Key::Digit6, '6'},
    {Key::Digit7, '7'},
    {Key::Digit8, '8'},
    {Key::Digit9, '9'},
    {Key::F1, VK_F1},
    {Key::F2, VK_F2},
    {Key::F3, VK_F3},
    {Key::F4, VK_F4},
    {Key::F5, VK_F5},
    {Key::F6, VK_F6},
    {Key::F7, VK_F7},
    {Key::F8, VK_F8},
    {Key::F9, VK_F9},
    {Key::F10, VK_F10},
    {Key::F11, VK_F11},
    {Key::F12, VK_F12},
    {Key::F13, VK_F13},
    {Key::F14, VK_F14},
    {Key::F15, VK_F15},
    {Key::F16, VK_F16},
    {Key::F17, VK_F17},
    {Key::F18, VK_F18},
    {Key::F19, VK_F19},
    {Key::F20, VK_F20},
    {Key::F21, VK_F21},
    {Key::F22, VK_F22},
    {Key::F23, VK_F23},
    {Key::F24, VK_F24},
    {Key::Numpad0, VK_NUMPAD0},
    {Key::Numpad1, VK_NUMPAD1},
    {Key::Numpad2, VK_NUMPAD2},
    {Key::Numpad3, VK_NUMPAD3},
    {Key::Numpad4, VK_NUMPAD4},
    {Key::Numpad5, VK_NUMPAD5},
    {Key::Numpad6, VK_NUMPAD6},
    {Key::Numpad7, VK_NUMPAD7},
    {Key::Numpad8, VK_NUMPAD8},
    {Key::Numpad9, VK_NUMPAD9},
    {Key::NumpadMultiply, VK_MULTIPLY},
    {Key::NumpadAdd, VK_ADD},
    {Key::NumpadSubtract, VK_SUBTRACT},
    {Key::NumpadDecimal, VK_DECIMAL},
    {Key::NumpadDivide, VK_DIVIDE},
    // Windows has one virtual key for both Enter keys; the messages tell
    // the keypad's by the extended bit.
    {Key::NumpadEnter, VK_RETURN},
    {Key::Space, VK_SPACE},
    {Key::Tab, VK_TAB},
    {Key::Enter, VK_RETURN},
    {Key::Backspace, VK_BACK},
    {Key::CapsLock, VK_CAPITAL},
    {Key::ShiftLeft, VK_LSHIFT},
    {Key::ShiftRight, VK_RSHIFT},
    {Key::ControlLeft, VK_LCONTROL},
    {Key::ControlRight, VK_RCONTROL},
    {Key::AltLeft, VK_LMENU},
    {Key::AltRight, VK_RMENU},
    {Key::ContextMenu, VK_APPS},
    {Key::Insert, VK_INSERT},
    {Key::Delete, VK_DELETE},
    {Key::Home, VK_HOME},
    {Key::End, VK_END},
    {Key::PageUp, VK_PRIOR},
    {Key::PageDown, VK_NEXT},
    {Key::ArrowUp, VK_UP},
    {Key::ArrowDown, VK_DOWN},
    {Key::ArrowLeft, VK_LEFT},
    {Key::ArrowRight, VK_RIGHT},
    {Key::PrintScreen, VK_SNAPSHOT},
    {Key::ScrollLock, VK_SCROLL},
    {Key::Pause, VK_PAUSE},
    {Key::NumLock, VK_NUMLOCK},
    {Key::Backquote, VK_OEM_3},
    {Key::Minus, VK_OEM_MINUS},
    {Key::Equal, VK_OEM_PLUS},
    {Key::BracketLeft, VK_OEM_4},
    {Key::BracketRight, VK_OEM_6},
    {Key::Backslash, VK_OEM_5},
    {Key::Semicolon, VK_OEM_1},
    {Key::Quote, VK_OEM_7},
    {Key::Comma, VK_OEM_COMMA},
    {Key::Period, VK_OEM_PERIOD},
    {Key::Slash, VK_OEM_2},
    {Key::IntlBackslash, VK_OEM_102},
});

// The virtual key to poll for a key; 0 for none.
constexpr int VirtualKeyOf(Key key) {
  for (const VirtualKeyOfKey& k : kVirtualKeys) {
    if (k.key == key) return k.vk;
  }
  return 0;
}

// The key of a WM_KEYDOWN or WM_SYSKEYDOWN message (its wParam and lParam);
// none for a key that cannot be chosen (Escape, the Windows keys, media
// keys, ...).
constexpr Key KeyFromKeyMessage(WPARAM wparam, LPARAM lparam) {
  const auto vk = static_cast<unsigned>(wparam);
  const bool extended = ((static_cast<std::uint64_t>(lparam) >> 24) & 1U) != 0;
  const unsigned scan = (static_cast<std::uint64_t>(lparam) >> 16) & 0xFFU;
  constexpr unsigned kRightShiftScan = 0x36;
  switch (vk) {
    case VK_SHIFT:
      return scan == kRightShiftScan ? Key::ShiftRight : Key::ShiftLeft;
    case VK_CONTROL:
      return extended ? Key::ControlRight : Key::ControlLeft;
    case VK_MENU:
      return extended ? Key::AltRight : Key::AltLeft;
    case VK_RETURN:
      return extended ? Key::NumpadEnter : Key::Enter;
    default:
      break;
  }
  for (const VirtualKeyOfKey& k : kVirtualKeys) {
    if (k.vk == vk && k.key != Key::MouseX1 && k.key != Key::MouseX2) return k.key;
  }
  return Key::none;
}

// The key of a WM_XBUTTONDOWN message's wParam.
constexpr Key KeyFromXButton(WPARAM wparam) {
  switch (HIWORD(wparam)) {
    case XBUTTON1:
      return Key::MouseX1;
    case XBUTTON2:
      return Key::MouseX2;
    default:
      return Key::none;
  }
}

}  // namespace voice
