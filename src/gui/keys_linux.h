// The push-to-talk keys on Linux: X keysyms (which GDK's key values are)
// and pointer buttons as the portable keys of voice/keys.h. A physical key
// is named by its keysym in the first group at the first level, so that the
// window's key field and the X server's raw events (ptt_linux.cpp) name it
// alike, a layout's second group (Russian letters) by the first group's
// Latin letter, and a keypad key the same whether Num Lock is on or off.
#pragma once

#include "voice/keys.h"

namespace gui::gtk {

// voice::Key::none for a keysym no key that can be chosen has (Escape, the
// Super keys, letters of other scripts).
voice::Key KeyFromKeysym(unsigned long keysym);
// The extra buttons 8 and 9 (back, forward); none for the others.
voice::Key KeyFromButton(unsigned button);

}  // namespace gui::gtk
