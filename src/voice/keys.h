// The keys a player may hold to talk, named the same on every platform: the
// mouse's two extra buttons and the keyboard's keys as the keyboard layout
// reports them (letters by their Latin letter, modifiers by side). Each has
// the code "voice.json" stores and the name the window shows. Which native
// key or button a key is, each platform's shell and poll say
// (keys_windows.h; the Linux shell its own).
//
// Not for: Escape, which cancels choosing a key, the left and right mouse
// buttons, which click, and the Windows keys, which open the system's menu:
// none of them can be chosen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace voice {

// clang-format off
enum class Key : std::uint8_t {
  none = 0,
  MouseX1, MouseX2,
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadMultiply, NumpadAdd, NumpadSubtract, NumpadDecimal, NumpadDivide, NumpadEnter,
  Space, Tab, Enter, Backspace, CapsLock,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, ContextMenu,
  Insert, Delete, Home, End, PageUp, PageDown,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  PrintScreen, ScrollLock, Pause, NumLock,
  Backquote, Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote,
  Comma, Period, Slash, IntlBackslash,  // the last: tests walk the values up to it
};
// clang-format on

// The key of files without one, and of files whose key is not understood:
// the first extra mouse button (usually "back"), the only key there was
// before the player could choose one.
inline constexpr Key kDefaultTalkKey = Key::MouseX1;

struct KeyInfo {
  Key key;
  std::string_view code;  // in "voice.json"
  std::string_view name;  // in the window: Russian where a key has a Russian name
};

// Every key that can be chosen, once.
inline constexpr std::array kKeys = std::to_array<KeyInfo>({
    {Key::MouseX1, "MouseX1", "Боковая кнопка мыши 1"},
    {Key::MouseX2, "MouseX2", "Боковая кнопка мыши 2"},
    {Key::KeyA, "KeyA", "A"},
    {Key::KeyB, "KeyB", "B"},
    {Key::KeyC, "KeyC", "C"},
    {Key::KeyD, "KeyD", "D"},
    {Key::KeyE, "KeyE", "E"},
    {Key::KeyF, "KeyF", "F"},
    {Key::KeyG, "KeyG", "G"},
    {Key::KeyH, "KeyH", "H"},
    {Key::KeyI, "KeyI", "I"},
    {Key::KeyJ, "KeyJ", "J"},
    {Key::KeyK, "KeyK", "K"},
    {Key::KeyL, "KeyL", "L"},
    {Key::KeyM, "KeyM", "M"},
    {Key::KeyN, "KeyN", "N"},
    {Key::KeyO, "KeyO", "O"},
    {Key::KeyP, "KeyP", "P"},
    {Key::KeyQ, "KeyQ", "Q"},
    {Key::KeyR, "KeyR", "R"},
    {Key::KeyS, "KeyS", "S"},
    {Key::KeyT, "KeyT", "T"},
    {Key::KeyU, "KeyU", "U"},
    {Key::KeyV, "KeyV", "V"},
    {Key::KeyW, "KeyW", "W"},
    {Key::KeyX, "KeyX", "X"},
    {Key::KeyY, "KeyY", "Y"},
    {Key::KeyZ, "KeyZ", "Z"},
    {Key::Digit0, "Digit0", "0"},
    {Key::Digit1, "Digit1", "1"},
    {Key::Digit2, "Digit2", "2"},
    {Key::Digit3, "Digit3", "3"},
    {Key::Digit4, "Digit4", "4"},
    {Key::Digit5, "Digit5", "5"},
    {Key::Digit6, "Digit6", "6"},
    {Key::Digit7, "Digit7", "7"},
    {Key::Digit8, "Digit8", "8"},
    {Key::Digit9, "Digit9", "9"},
    {Key::F1, "F1", "F1"},
    {Key::F2, "F2", "F2"},
    {Key::F3, "F3", "F3"},
    {Key::F4, "F4", "F4"},
    {Key::F5, "F5", "F5"},
    {Key::F6, "F6", "F6"},
    {Key::F7, "F7", "F7"},
    {Key::F8, "F8", "F8"},
    {Key::F9, "F9", "F9"},
    {Key::F10, "F10", "F10"},
    {Key::F11, "F11", "F11"},
    {Key::F12, "F12", "F12"},
    {Key::F13, "F13", "F13"},
    {Key::F14, "F14", "F14"},
    {Key::F15, "F15", "F15"},
    {Key::F16, "F16", "F16"},
    {Key::F17, "F17", "F17"},
    {Key::F18, "F18", "F18"},
    {Key::F19, "F19", "F19"},
    {Key::F20, "F20", "F20"},
    {Key::F21, "F21", "F21"},
    {Key::F22, "F22", "F22"},
    {Key::F23, "F23", "F23"},
    {Key::F24, "F24", "F24"},
    {Key::Numpad0, "Numpad0", "Num 0"},
    {Key::Numpad1, "Numpad1", "Num 1"},
    {Key::Numpad2, "Numpad2", "Num 2"},
    {Key::Numpad3, "Numpad3", "Num 3"},
    {Key::Numpad4, "Numpad4", "Num 4"},
    {Key::Numpad5, "Numpad5", "Num 5"},
    {Key::Numpad6, "Numpad6", "Num 6"},
    {Key::Numpad7, "Numpad7", "Num 7"},
    {Key::Numpad8, "Numpad8", "Num 8"},
    {Key::Numpad9, "Numpad9", "Num 9"},
    {Key::NumpadMultiply, "NumpadMultiply", "Num *"},
    {Key::NumpadAdd, "NumpadAdd", "Num +"},
    {Key::NumpadSubtract, "NumpadSubtract", "Num -"},
    {Key::NumpadDecimal, "NumpadDecimal", "Num ."},
    {Key::NumpadDivide, "NumpadDivide", "Num /"},
    {Key::NumpadEnter, "NumpadEnter", "Num Enter"},
    {Key::Space, "Space", "Пробел"},
    {Key::Tab, "Tab", "Tab"},
    {Key::Enter, "Enter", "Enter"},
    {Key::Backspace, "Backspace", "Backspace"},
    {Key::CapsLock, "CapsLock", "Caps Lock"},
    {Key::ShiftLeft, "ShiftLeft", "Левый Shift"},
    {Key::ShiftRight, "ShiftRight", "Правый Shift"},
    {Key::ControlLeft, "ControlLeft", "Левый Ctrl"},
    {Key::ControlRight, "ControlRight", "Правый Ctrl"},
    {Key::AltLeft, "AltLeft", "Левый Alt"},
    {Key::AltRight, "AltRight", "Правый Alt"},
    {Key::ContextMenu, "ContextMenu", "Клавиша меню"},
    {Key::Insert, "Insert", "Insert"},
    {Key::Delete, "Delete", "Delete"},
    {Key::Home, "Home", "Home"},
    {Key::End, "End", "End"},
    {Key::PageUp, "PageUp", "Page Up"},
    {Key::PageDown, "PageDown", "Page Down"},
    {Key::ArrowUp, "ArrowUp", "Стрелка вверх"},
    {Key::ArrowDown, "ArrowDown", "Стрелка вниз"},
    {Key::ArrowLeft, "ArrowLeft", "Стрелка влево"},
    {Key::ArrowRight, "ArrowRight", "Стрелка вправо"},
    {Key::PrintScreen, "PrintScreen", "Print Screen"},
    {Key::ScrollLock, "ScrollLock", "Scroll Lock"},
    {Key::Pause, "Pause", "Pause"},
    {Key::NumLock, "NumLock", "Num Lock"},
    // The punctuation keys by their US label; the Russian layout's letter
    // on the same key beside it, as Russian keyboards print both.
    {Key::Backquote, "Backquote", "` (Ё)"},
    {Key::Minus, "Minus", "-"},
    {Key::Equal, "Equal", "="},
    {Key::BracketLeft, "BracketLeft", "[ (Х)"},
    {Key::BracketRight, "BracketRight", "] (Ъ)"},
    {Key::Backslash, "Backslash", "\\"},
    {Key::Semicolon, "Semicolon", "; (Ж)"},
    {Key::Quote, "Quote", "' (Э)"},
    {Key::Comma, "Comma", ", (Б)"},
    {Key::Period, "Period", ". (Ю)"},
    {Key::Slash, "Slash", "/"},
    {Key::IntlBackslash, "IntlBackslash", "\\ (у левого Shift)"},
});

// The entry of a key that can be chosen; null for none or a value outside
// the enumeration.
constexpr const KeyInfo* FindKey(Key key) {
  for (const KeyInfo& k : kKeys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

constexpr bool IsTalkKey(Key key) { return FindKey(key) != nullptr; }

// "voice.json"'s code of a key; empty for one that cannot be chosen.
constexpr std::string_view KeyCode(Key key) {
  const KeyInfo* k = FindKey(key);
  return k != nullptr ? k->code : std::string_view();
}

// The name the window shows; empty for one that cannot be chosen.
constexpr std::string_view KeyName(Key key) {
  const KeyInfo* k = FindKey(key);
  return k != nullptr ? k->name : std::string_view();
}

// The key of a code, ignoring ASCII case (a hand edit may write "mousex2").
inline std::optional<Key> KeyFromCode(std::string_view code) {
  for (const KeyInfo& k : kKeys) {
    if (base::EqualFoldAscii(k.code, code)) return k.key;
  }
  return std::nullopt;
}

}  // namespace voice
