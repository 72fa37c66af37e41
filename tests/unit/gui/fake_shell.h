// The platform shell as the view's tests see it: it records what the view
// asks of the window (edits, focus, timers, menus, clipboard, notices) and
// runs background tasks at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/view.h"

namespace gui::testing {

// Calls from the view land in public fields, which tests read afterwards or set beforehand to
// script the answers. Plain values keep only the latest call, while counters and the notice list
// accumulate. No timer fires and no edit event is raised here, so a test must call the view's
// handler itself.
class FakeShell : public Shell {
 public:
  // An id not set yet reads as empty, and the lookup adds an entry for it.
  std::string EditText(EditId id) override { return edits[id]; }
  void SetEditText(EditId id, std::string_view text) override { edits[id] = std::string(text); }
  void Focus(EditId id) override {
    focus = id;
    ++focus_calls;
  }
  EditId FocusedEdit() override { return focus; }
  void PlaceEdits(const EditPlacement& p) override { placement = p; }
  void SetChatInput(bool enabled, std::string_view cue) override {
    chat_enabled = enabled;
    chat_cue = std::string(cue);
  }
  void SetPasswordMasked(bool masked) override { password_masked = masked; }
  void Repaint() override { ++repaints; }
  // An entry means the timer is running; starting the same id again replaces its interval.
  void StartTimer(int id, int ms) override { timers[id] = ms; }
  void StopTimer(int id) override { timers.erase(id); }
  void CopyToClipboard(std::string_view text) override { clipboard = std::string(text); }
  bool Confirm(std::string_view text) override {
    confirmed_text = std::string(text);
    return confirm_answer;
  }
  // The answer is returned at once, so a test sets menu_answer before the click that opens the
  // menu.
  int PopupMenu(const std::vector<MenuItem>& items, std::int32_t, std::int32_t) override {
    menu = items;
    ++popups;
    return menu_answer;
  }
  void RunInBackground(std::function<void()> task) override {
    if (hold_tasks) {
      held.push_back(std::move(task));
    } else {
      // The task has finished before this call returns, so its results can be checked straight
      // away.
      task();
    }
  }
  void CaptureMouse(bool on) override { captured = on; }
  void TrackMouseLeave() override { ++tracks; }
  void ShowTrayNotice(std::string_view title, std::string_view text) override {
    notices.push_back(std::string(title) + "|" + std::string(text));
  }

  std::map<EditId, std::string> edits;
  EditId focus = EditId::None;
  // Refocusing the same field counts too; assigning focus directly does not.
  int focus_calls = 0;
  EditPlacement placement;
  bool chat_enabled = false;
  std::string chat_cue;
  bool password_masked = true;
  int repaints = 0;
  std::map<int, int> timers;
  std::string clipboard;
  std::string confirmed_text;
  bool confirm_answer = true;
  std::vector<MenuItem> menu;
  int popups = 0;
  int menu_answer = 0;
  bool captured = false;
  int tracks = 0;
  // Each entry is "title|text", oldest first.
  std::vector<std::string> notices;
  // Background tasks wait here until a test runs them.
  bool hold_tasks = false;
  std::vector<std::function<void()>> held;
};

}  // namespace gui::testing
