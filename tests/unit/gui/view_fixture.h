// The view over the scripted backends at a client size and DPI, with the
// helpers the view's tests share: load a scene, paint, find, click and hover
// zones.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "fake_shell.h"
#include "gui/view.h"
#include "recording_canvas.h"
#include "support/gui/fake_backend.h"

namespace gui::testing {

class ViewTest : public ::testing::Test {
 protected:
  void Load(std::string_view scene, bool room_view) {
    ASSERT_TRUE(rooms.LoadScene(scene));
    view.SetSettings(&settings);
    view.state().addRoomMode = !room_view;
    view.layoutNativeControls(W, H);  // as the first WM_SIZE does
    view.applyView();
    Paint();
  }
  void Paint() {
    canvas.Clear();
    view.Paint(canvas, W, H);
  }
  const HitZone* Zone(HitKind kind, std::string_view id = {}) {
    for (const auto& z : view.hitZones()) {
      if (z.kind == kind && z.id == id) return &z;
    }
    return nullptr;
  }
  void Click(HitKind kind, std::string_view id = {}) {
    const HitZone* z = Zone(kind, id);
    ASSERT_NE(z, nullptr) << static_cast<int>(kind);
    const Rect rc = z->rc;
    view.OnLButtonDown((rc.Left + rc.Right) / 2, (rc.Top + rc.Bottom) / 2);
    view.OnLButtonUp();
    Paint();
  }
  void Hover(HitKind kind, std::string_view id = {}) {
    const HitZone* z = Zone(kind, id);
    ASSERT_NE(z, nullptr);
    view.OnMouseMove(z->rc.Left + 1, z->rc.Top + 1);
    Paint();
  }

  // The text drawn that starts with `prefix`, or null.
  const RecordingCanvas::DrawnText* FindPrefix(std::string_view prefix) const {
    for (const auto& t : canvas.texts) {
      if (t.text.starts_with(prefix)) return &t;
    }
    return nullptr;
  }

  int W = 940;
  int H = 620;
  FakeRooms rooms;
  FakeVoice voice;
  FakeShell shell;
  FakeSettings settings;
  View view{rooms, voice, shell, 96};
  RecordingCanvas canvas;
};

}  // namespace gui::testing
