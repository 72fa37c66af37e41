// The Windows start at logon: one task of the Task Scheduler per user, in
// the scheduler's folder "\QivVivuro", named "Autostart " and the user's
// SID, that starts this program (the running executable's path) with
// kStartInTrayFlag at the user's logon (autostart.h says why a task).
// An uninstall removes the folder's tasks.
#pragma once

#include <memory>
#include <string>

#include "gui/autostart.h"

namespace gui::win {

inline constexpr wchar_t kTaskFolder[] = L"QivVivuro";
inline constexpr wchar_t kTaskPrefix[] = L"Autostart ";

// `folder`: the scheduler folder under the root (tests use their own).
std::unique_ptr<Autostart> NewLogonTask(std::wstring folder = kTaskFolder);

// The name of the current user's task in the folder.
std::wstring LogonTaskName();

}  // namespace gui::win
