/*
 * Translates X keysyms and X pointer button numbers into the portable voice::Key values. Letters,
 * digits, function keys and keypad digits form contiguous runs on both sides and go through offset
 * arithmetic; the other supported keysyms are matched one by one. Input that matches nothing
 * becomes Key::none, which the raw event reader in ptt_linux.cpp ignores. The functions keep no
 * state, so the reader thread and the window code can call them at the same time.
 */
#include "gui/keys_linux.h"

#include <X11/keysym.h>

#include <cstdint>

namespace gui::gtk {
namespace {

using voice::Key;

// `first` plus `offset` along the enumeration, for the runs of letters,
// digits and function keys that both number alike.
Key Nth(Key first, unsigned long offset) {
  // No check that the sum is still inside the run: the range tests in KeyFromKeysym bound the
  // offset, to 25 for letters. XK_c gives offset 2 and so KeyA + 2. Reordering voice::Key inside
  // one of these runs would silently map to wrong keys.
  return static_cast<Key>(static_cast<std::uint8_t>(first) + static_cast<std::uint8_t>(offset));
}

}  // namespace

// Upper and lower case letters give the same key, so Shift or Caps Lock does not change the
// result. The ranges are tested first, and the switch handles what has no common numbering.
Key KeyFromKeysym(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return Nth(Key::KeyA, keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return Nth(Key::KeyA, keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return Nth(Key::Digit0, keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return Nth(Key::F1, keysym - XK_F1);
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return Nth(Key::Numpad0, keysym - XK_KP_0);
  switch (keysym) {
    // The keypad at its first level, Num Lock off.
    case XK_KP_Insert:
      return Key::Numpad0;
    case XK_KP_End:
      return Key::Numpad1;
    case XK_KP_Down:
      return Key::Numpad2;
    case XK_KP_Next:
      return Key::Numpad3;
    case XK_KP_Left:
      return Key::Numpad4;
    case XK_KP_Begin:
      return Key::Numpad5;
    case XK_KP_Right:
      return Key::Numpad6;
    case XK_KP_Home:
      return Key::Numpad7;
    case XK_KP_Up:
      return Key::Numpad8;
    case XK_KP_Prior:
      return Key::Numpad9;
    // One physical key: Delete with Num Lock off, and a decimal point or a separator with it on,
    // depending on the layout.
    case XK_KP_Delete:
    case XK_KP_Decimal:
    case XK_KP_Separator:
      return Key::NumpadDecimal;
    case XK_KP_Multiply:
      return Key::NumpadMultiply;
    case XK_KP_Add:
      return Key::NumpadAdd;
    case XK_KP_Subtract:
      return Key::NumpadSubtract;
    case XK_KP_Divide:
      return Key::NumpadDivide;
    case XK_KP_Enter:
      return Key::NumpadEnter;
    case XK_space:
      return Key::Space;
    case XK_Tab:
    // X reports Shift+Tab under this separate keysym.
    case XK_ISO_Left_Tab:
      return Key::Tab;
    case XK_Return:
      return Key::Enter;
    case XK_BackSpace:
      return Key::Backspace;
    case XK_Caps_Lock:
      return Key::CapsLock;
    case XK_Shift_L:
      return Key::ShiftLeft;
    case XK_Shift_R:
      return Key::ShiftRight;
    case XK_Control_L:
      return Key::ControlLeft;
    case XK_Control_R:
      return Key::ControlRight;
    case XK_Alt_L:
    case XK_Meta_L:
      return Key::AltLeft;
    // AltGr, where the layout makes the right Alt a third-level shift.
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return Key::AltRight;
    case XK_Menu:
      return Key::ContextMenu;
    case XK_Insert:
      return Key::Insert;
    case XK_Delete:
      return Key::Delete;
    case XK_Home:
      return Key::Home;
    case XK_End:
      return Key::End;
    case XK_Prior:
      return Key::PageUp;
    case XK_Next:
      return Key::PageDown;
    case XK_Up:
      return Key::ArrowUp;
    case XK_Down:
      return Key::ArrowDown;
    case XK_Left:
      return Key::ArrowLeft;
    case XK_Right:
      return Key::ArrowRight;
    case XK_Print:
      return Key::PrintScreen;
    case XK_Scroll_Lock:
      return Key::ScrollLock;
    case XK_Pause:
      return Key::Pause;
    case XK_Num_Lock:
      return Key::NumLock;
    // Punctuation is matched by its unshifted US-layout symbol alone. XK_colon, for example, falls
    // through to none, so callers must pass the first-level keysym.
    case XK_grave:
      return Key::Backquote;
    case XK_minus:
      return Key::Minus;
    case XK_equal:
      return Key::Equal;
    case XK_bracketleft:
      return Key::BracketLeft;
    case XK_bracketright:
      return Key::BracketRight;
    case XK_backslash:
      return Key::Backslash;
    case XK_semicolon:
      return Key::Semicolon;
    case XK_apostrophe:
      return Key::Quote;
    case XK_comma:
      return Key::Comma;
    case XK_period:
      return Key::Period;
    case XK_slash:
      return Key::Slash;
    // The key beside the left Shift of 102-key keyboards.
    case XK_less:
      return Key::IntlBackslash;
    default:
      return Key::none;
  }
}

// By X convention buttons 1 to 3 are the main ones and 4 to 7 the scroll directions, so those give
// none.
Key KeyFromButton(unsigned button) {
  switch (button) {
    case 8:
      return Key::MouseX1;
    case 9:
      return Key::MouseX2;
    default:
      return Key::none;
  }
}

}  // namespace gui::gtk
