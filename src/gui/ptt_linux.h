// The push-to-talk key of the Linux desktop program: on X11 the key or side
// button the player chose, read from XInput2 raw events so that it works
// whatever window has the focus, as the Windows program reads it; in a Wayland
// session a global shortcut of the desktop portal where it offers them;
// elsewhere the key is unavailable and the audio panel says so.
#pragma once

#include <memory>

#include "voice/ptt.h"

namespace gui::gtk {

std::shared_ptr<voice::PushToTalkKey> NewDesktopPushToTalk();

}  // namespace gui::gtk
