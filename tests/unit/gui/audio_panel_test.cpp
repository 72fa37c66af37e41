/*
 * Checks the audio settings panel at two levels. Plain functions for geometry, labels, meter
 * smoothing and the device menu are run against tables of numbers. The fixture then drives a real
 * View over fake rooms, voice and shell with mouse, key and timer calls, and reads the outcome
 * from the view's state, the fakes, the hit zones and the text on a recording canvas. Because the
 * canvas holds only the last frame, a test that changes a fake directly has to paint again before
 * it looks for new text.
 */
#include "gui/audio_panel.h"

#include <gtest/gtest.h>

#include <map>

#include "fake_shell.h"
#include "gui/layout.h"
#include "gui/view.h"
#include "recording_canvas.h"
#include "support/gui/fake_backend.h"

namespace gui {
namespace {

using testing::RecordingCanvas;

// The card is 540 by 470 at 96 dpi and centred: (940 - 540) / 2 = 200 and (620 - 470) / 2 = 75. In
// a small window it shrinks to keep margins of 16 at the sides and 12 above and below, so 560 by
// 400 leaves 528 by 376. At 192 dpi the sizes double.
TEST(AudioPanelModel, CardRectangle) {
  struct Case {
    int w, h, dpi;
    Rect want;
  };
  const Case cases[] = {
      {940, 620, 96, {200, 75, 740, 545}},
      {560, 400, 96, {16, 12, 544, 388}},  // narrower and lower than the card
      {1880, 1240, 192, {400, 150, 1480, 1090}},
  };
  for (const auto& c : cases) EXPECT_EQ(audioPanelRect(c.w, c.h, c.dpi), c.want) << c.w << "x" << c.h;
}

// An empty name stands for the first entry, and a stored device that is not in the list keeps its
// name with a note added. Volumes are clamped to 0..100, and the flag replaces the number whatever
// the volume is.
TEST(AudioPanelModel, Labels) {
  const std::vector<voice::DeviceInfo> devices{{-1, "По умолчанию (Windows)"}, {0, "USB Mic"}};
  EXPECT_EQ(deviceLabel("", devices), "По умолчанию (Windows)");
  EXPECT_EQ(deviceLabel("USB Mic", devices), "USB Mic");
  EXPECT_EQ(deviceLabel("Гарнитура", devices), "Гарнитура (недоступно — по умолчанию)");
  EXPECT_EQ(masterVolumeLabel(73, false), "73%");
  EXPECT_EQ(masterVolumeLabel(140, false), "100%");
  EXPECT_EQ(masterVolumeLabel(-3, false), "0%");
  EXPECT_EQ(masterVolumeLabel(73, true), "Выкл.");
}

TEST(AudioPanelModel, MeterScaleFollowsTheInnerBar) {
  const Rect bar{100, 0, 406, 26};  // inner 103..403, 300 wide
  struct Case {
    int dpi;
    Rect rc;
    int x, want;
  };
  // The result is rounded to the nearest percent and clamped: x = 104 is 1/300, which gives 0,
  // while 105 is 2/300 = 0.67, which gives 1. A bar 5 wide has no room inside its two 3-pixel
  // edges and must give 0 rather than divide. At 192 dpi the edges are 6, so 106 lies 100 into
  // 200, or 50.
  const Case cases[] = {
      {96, bar, 50, 0},
      {96, bar, 103, 0},
      {96, bar, 104, 0},
      {96, bar, 105, 1},
      {96, bar, 253, 50},
      {96, bar, 402, 100},
      {96, bar, 403, 100},
      {96, bar, 900, 100},
      {96, {10, 0, 15, 5}, 12, 0},  // no inner width
      {192, {0, 0, 212, 10}, 106, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(meterPctFromX(c.rc, c.x, c.dpi), c.want) << c.x << " @" << c.dpi;
}

TEST(AudioPanelModel, SmoothingAttacksAtOnceAndReleasesByThirtyPercent) {
  EXPECT_DOUBLE_EQ(smoothMeterLevel(0.1, 0.8), 0.8);
  // A falling level moves 30% of the way to the new one: 0.8 becomes 0.8 * 0.7 = 0.56, and 0.5
  // towards 0.4 loses 0.03.
  EXPECT_NEAR(smoothMeterLevel(0.8, 0.0), 0.56, 1e-12);
  EXPECT_NEAR(smoothMeterLevel(0.5, 0.4), 0.47, 1e-12);
  EXPECT_EQ(smoothMeterLevel(0.005, 0.0), 0.0);  // 0.0035 is below the floor
  double shown = 1.0;
  int ticks = 0;
  // The tick limit ends the loop even if the level never reached zero. From 1.0 the sixteenth tick
  // would give 0.7^16 = 0.0033, already below the floor.
  while (shown > 0 && ticks < 100) {
    shown = smoothMeterLevel(shown, 0);
    ++ticks;
  }
  EXPECT_EQ(shown, 0.0);
  EXPECT_LT(ticks, 20);  // silent within a second at 40 ms a tick
}

// The level sits in the low ten bits in half percents, so 0.5 gives 100. The threshold is 100
// minus the sensitivity, also in half percents, from bit 10: sensitivity 50 gives 100 << 10. The
// two flags are bits 22 and 23, and a sensitivity of 250 counts as 100.
TEST(AudioPanelModel, SignaturePacksEveryPart) {
  EXPECT_EQ(meterSignature(0, 100, false, false), 0);
  EXPECT_EQ(meterSignature(0.5, 100, false, false), 100);
  EXPECT_EQ(meterSignature(0, 50, false, false), 100 << 10);
  EXPECT_EQ(meterSignature(0, 100, true, false), 0x400000);
  EXPECT_EQ(meterSignature(0, 100, false, true), 0x800000);
  EXPECT_EQ(meterSignature(0.2, 250, false, false), meterSignature(0.2, 100, false, false));
  // A level far above full scale does not spill into the threshold's bits.
  EXPECT_EQ(meterSignature(40, 100, false, false) >> 10, 0);
}

TEST(AudioPanelModel, DeviceMenuChecksTheCurrentOrTheFirst) {
  const std::vector<voice::DeviceInfo> devices{{-1, "По умолчанию (Windows)"}, {0, "A"}, {1, "B"}};
  // Collects every checked command, so comparing with a one-element vector also proves that no
  // second entry is checked.
  auto checked = [](const std::vector<MenuItem>& items) {
    std::vector<int> out;
    for (const auto& i : items)
      if (i.checked) out.push_back(i.command);
    return out;
  };
  // Commands count up from 5000 in list order, so "B" at index 2 is 5002. An empty or unknown name
  // falls back to the first entry.
  EXPECT_EQ(checked(deviceMenuItems(devices, "B")), std::vector<int>{5002});
  EXPECT_EQ(checked(deviceMenuItems(devices, "")), std::vector<int>{5000});
  EXPECT_EQ(checked(deviceMenuItems(devices, "gone")), std::vector<int>{5000});
  EXPECT_EQ(deviceMenuItems(devices, "A")[1].text, "A");
}

TEST(AudioPanelModel, DeviceListOpensBelowUnlessAboveShowsMore) {
  // Rows of 32 and padding of 6 at 96 dpi: n entries take 32n + 12.
  const Rect field{20, 100, 420, 138};
  struct Case {
    const char* name;
    Rect field;
    std::size_t count;
    std::int32_t height;
    Rect want;
    std::size_t rows;
  };
  // The list starts 4 from the field and stays 8 away from the window's edge: three entries need
  // 108, so 142 + 108 + 8 = 258 is the lowest height that fits. With eight entries in a height of
  // 300, below has 150 free, and (150 - 12) / 32 gives 4 whole rows; above has only 88. With no
  // room for a row on either side, just the padding of 12 remains.
  const Case cases[] = {
      {"room below", field, 3, 600, {20, 142, 420, 250}, 3},
      {"exactly fits below", field, 3, 258, {20, 142, 420, 250}, 3},
      {"too low: above", {20, 300, 420, 338}, 3, 400, {20, 188, 420, 296}, 3},
      {"neither whole: the larger side", {20, 100, 420, 138}, 8, 300, {20, 142, 420, 282}, 4},
      {"nowhere", {20, 10, 420, 40}, 2, 60, {20, 44, 420, 56}, 0},
  };
  for (const auto& c : cases) {
    const DeviceListPlace place = deviceListRect(c.field, c.count, c.height, 96);
    EXPECT_EQ(place.rc, c.want) << c.name;
    EXPECT_EQ(place.rows, c.rows) << c.name;
  }
  // At 192 dpi the same list is twice as tall.
  EXPECT_EQ(deviceListRect({40, 200, 840, 276}, 3, 1200, 192).rc, (Rect{40, 284, 840, 500}));
}

// --- the panel in the view -----------------------------------------------

class AudioPanelTest : public ::testing::Test {
 protected:
  // The first paint belongs to the set-up because the tests start by clicking, and a click needs a
  // hit zone to aim at.
  void SetUp() override {
    ASSERT_TRUE(rooms.LoadScene("room"));
    view.layoutNativeControls(W, H);
    view.applyView();
    Paint();
  }
  void Paint() {
    // Without clearing, text from earlier frames would still be found, and the checks that
    // something is no longer drawn would fail.
    canvas.Clear();
    view.Paint(canvas, W, H);
  }
  // The id must match exactly, so the default finds only a zone with an empty id: hitPanelClose
  // alone is the cross, and with "done" it is the button. The pointer leads into the view's own
  // list, so copy what you need before anything that may rebuild the zones.
  const HitZone* Zone(HitKind kind, std::string_view id = {}) {
    for (const auto& z : view.hitZones())
      if (z.kind == kind && z.id == id) return &z;
    return nullptr;
  }
  void Click(HitKind kind, std::string_view id = {}) {
    const HitZone* z = Zone(kind, id);
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after a
    // missed click still run.
    ASSERT_NE(z, nullptr) << static_cast<int>(kind);
    // Copied because handling the press may change the zone list and leave z dangling.
    const Rect rc = z->rc;
    view.OnLButtonDown((rc.Left + rc.Right) / 2, (rc.Top + rc.Bottom) / 2);
    view.OnLButtonUp();
    Paint();
  }
  void Open() {
    Click(HitKind::hitAudioSettings);
    ASSERT_TRUE(view.state().audioPanelOpen);
  }

  int W = 940;
  int H = 620;
  FakeRooms rooms;
  FakeVoice voice;
  testing::FakeShell shell;
  // Declared after the fakes it is built on: members are constructed in this order and destroyed
  // in reverse, so the view never outlives them.
  View view{rooms, voice, shell, 96};
  RecordingCanvas canvas;
};

// Every way out runs against the same freshly opened panel and must end in the same state: panel
// closed, preview stopped, no card zone left.
TEST_F(AudioPanelTest, OpeningRunsThePreviewAndEveryWayOutStopsIt) {
  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const Way ways[] = {
      {"settings button",
       [&] {
         // The backdrop covers the sidebar: its click is the backdrop's.
         HitZone settings;
         settings.kind = HitKind::hitAudioSettings;
         view.handleClick(settings);
       }},
      {"cross", [&] { Click(HitKind::hitPanelClose); }},
      {"done", [&] { Click(HitKind::hitPanelClose, "done"); }},
      {"backdrop",
       [&] {
         // The card starts at (200, 75) in this window, so (3, 3) is on the backdrop.
         view.OnLButtonDown(3, 3);
         view.OnLButtonUp();
       }},
      {"escape", [&] { EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None)); }},
      {"nickname dialog", [&] { view.openNickModal(); }},
      {"tray", [&] { view.CloseOverlays(); }},
  };
  for (const auto& way : ways) {
    // The nickname case leaves its dialog open, and the next case needs the settings button again.
    view.closeNickModal();
    Paint();
    Open();
    EXPECT_TRUE(voice.PreviewActive()) << way.name;
    EXPECT_FALSE(voice.PreviewLoopback()) << way.name;
    // While the panel is open these edit fields must be hidden. The loop starts at 1, so entry 0
    // is not checked.
    for (int i = 1; i < kEditCount; ++i) EXPECT_FALSE(shell.placement.shown[i]) << way.name;
    way.close();
    Paint();
    EXPECT_FALSE(view.state().audioPanelOpen) << way.name;
    EXPECT_FALSE(voice.PreviewActive()) << way.name;
    EXPECT_EQ(Zone(HitKind::hitPanelBody), nullptr) << way.name;
  }
}

TEST_F(AudioPanelTest, ClicksInsideTheCardOnNothingKeepItOpen) {
  Open();
  const Rect card = audioPanelRect(W, H, 96);
  view.OnLButtonDown(card.Left + 5, card.Top + 5);
  EXPECT_TRUE(view.state().audioPanelOpen);
  // The meter tick restarts a preview that stopped while the panel is open.
  voice.StopPreview();
  view.OnTimer(kTimerVoiceMeter);
  EXPECT_TRUE(voice.PreviewActive());
}

TEST_F(AudioPanelTest, DeviceListsChooseByName) {
  // The stored input name is in none of the fake's lists, which gives the "unavailable" label and
  // later the check on the first entry.
  voice.SetSettings({"Старый микрофон", "", 50, false, voice::kDefaultTalkKey});
  Open();
  ASSERT_NE(canvas.Find("Старый микрофон (недоступно — по умолчанию)"), nullptr);
  const Rect input = Zone(HitKind::hitInputDevice)->rc;
  Click(HitKind::hitInputDevice);
  EXPECT_EQ(view.state().deviceListFor, HitKind::hitInputDevice);
  ASSERT_NE(Zone(HitKind::hitDeviceList), nullptr);
  EXPECT_EQ(Zone(HitKind::hitDeviceList)->rc.Top, input.Bottom + 4);
  EXPECT_EQ(Zone(HitKind::hitDeviceList)->rc.Left, input.Left);
  // The stored device is gone: the first entry carries the check.
  const auto* check = canvas.Find("✓");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->colour, colGreen);
  EXPECT_EQ(check->rect.Top, Zone(HitKind::hitDeviceItem, "0")->rc.Top);
  // Entry ids are indexes as text. Finding "2" but not "3" shows that the list has exactly three
  // entries.
  ASSERT_NE(Zone(HitKind::hitDeviceItem, "2"), nullptr);
  EXPECT_EQ(Zone(HitKind::hitDeviceItem, "3"), nullptr);
  // Hovering an entry lights it.
  const Rect second = Zone(HitKind::hitDeviceItem, "1")->rc;
  view.OnMouseMove(second.Left + 5, second.Top + 5);
  Paint();
  EXPECT_EQ(canvas.Find("Микрофон (USB Audio Device)")->colour, colText);
  Click(HitKind::hitDeviceItem, "1");
  EXPECT_EQ(voice.Settings().InputDevice, "Микрофон (USB Audio Device)");
  EXPECT_EQ(view.state().deviceListFor, HitKind::none);
  EXPECT_EQ(Zone(HitKind::hitDeviceItem, "0"), nullptr);
  EXPECT_TRUE(view.state().audioPanelOpen);

  // Ways to close a list without choosing; the panel stays open each time.
  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const Way ways[] = {
      {"its field again", [&] { Click(HitKind::hitOutputDevice); }},
      {"escape", [&] { EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None)); }},
      {"backdrop",
       [&] {
         view.OnLButtonDown(3, 3);
         view.OnLButtonUp();
       }},
      {"the other field", [&] { Click(HitKind::hitInputDevice); }},
      // A slider below the list: no drag starts.
      {"a slider", [&] { Click(HitKind::hitMasterVolume); }},
      {"the list's padding",
       [&] {
         const Rect list = Zone(HitKind::hitDeviceList)->rc;
         // The padding is 6 deep, so 2 pixels in hits no entry and the list stays. Escape then
         // closes it, so that the shared checks below hold for this case too.
         view.OnLButtonDown(list.Left + 2, list.Top + 2);
         EXPECT_EQ(view.state().deviceListFor, HitKind::hitOutputDevice);  // still open
         EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None));
       }},
  };
  // Read before the loop, so that a change made by any of the ways shows up at the end.
  const int volume = voice.MasterVolume();
  for (const auto& way : ways) {
    Click(HitKind::hitOutputDevice);
    ASSERT_EQ(view.state().deviceListFor, HitKind::hitOutputDevice) << way.name;
    way.close();
    Paint();
    EXPECT_EQ(view.state().deviceListFor, HitKind::none) << way.name;
    EXPECT_EQ(Zone(HitKind::hitDeviceList), nullptr) << way.name;
    EXPECT_TRUE(view.state().audioPanelOpen) << way.name;
  }
  EXPECT_EQ(voice.Settings().OutputDevice, "");
  EXPECT_EQ(voice.MasterVolume(), volume);
  EXPECT_FALSE(shell.captured);

  Click(HitKind::hitOutputDevice);
  Click(HitKind::hitDeviceItem, "2");
  EXPECT_EQ(voice.Settings().OutputDevice, "Наушники (USB Audio Device)");

  // Closing the panel closes its list; no devices at all: no list.
  Click(HitKind::hitInputDevice);
  view.closeAudioPanel();
  EXPECT_EQ(view.state().deviceListFor, HitKind::none);
  Paint();
  Open();
  // Both lists are emptied while the panel is open; the next click on the field must then open
  // nothing.
  voice.SetDevices({}, {});
  Click(HitKind::hitInputDevice);
  EXPECT_EQ(view.state().deviceListFor, HitKind::none);
  EXPECT_EQ(Zone(HitKind::hitDeviceList), nullptr);
  EXPECT_EQ(shell.popups, 0);  // drawn by the view, never a system menu
}

TEST_F(AudioPanelTest, ThresholdDragFollowsTheMouse) {
  Open();
  const Rect zone = Zone(HitKind::hitThreshold)->rc;
  const int y = (zone.Top + zone.Bottom) / 2;
  // The scale lies 3 pixels inside the zone. A quarter of the way along is a threshold of 25%, and
  // sensitivity runs the other way, so 75 is expected.
  view.OnLButtonDown(zone.Left + 3 + (zone.Width() - 6) / 4, y);
  EXPECT_TRUE(shell.captured);
  EXPECT_EQ(voice.Sensitivity(), 75);
  // With the mouse captured, moves outside the zone still count and are clamped to the ends: far
  // left is threshold 0 and sensitivity 100, far right the reverse.
  view.OnMouseMove(zone.Left - 50, y);
  EXPECT_EQ(voice.Sensitivity(), 100);
  Paint();
  EXPECT_NE(canvas.Find("Порог: 0%"), nullptr);
  view.OnMouseMove(zone.Right + 50, y);
  EXPECT_EQ(voice.Sensitivity(), 0);
  Paint();
  EXPECT_NE(canvas.Find("Порог: 100%"), nullptr);
  // Closing mid-drag lets the mouse go.
  EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None));
  EXPECT_FALSE(shell.captured);
  EXPECT_EQ(view.state().dragKind, HitKind::none);
}

TEST_F(AudioPanelTest, MasterVolumeWhileDeafenedUndeafens) {
  voice.SetDeafened(true);
  Open();
  EXPECT_NE(canvas.Find("Выкл."), nullptr);
  const Rect slider = Zone(HitKind::hitMasterVolume)->rc;
  // The slider's track is 7 pixels in from each side, so the middle of what is left means 50. The
  // same press must also end the deafened state.
  view.OnLButtonDown(slider.Left + 7 + (slider.Width() - 14) / 2, (slider.Top + slider.Bottom) / 2);
  view.OnLButtonUp();
  Paint();
  EXPECT_FALSE(voice.Deafened());
  EXPECT_EQ(voice.MasterVolume(), 50);
  EXPECT_NE(canvas.Find("50%"), nullptr);
}

TEST_F(AudioPanelTest, PushToTalkAndMicrophoneTest) {
  Open();
  Click(HitKind::hitPushToTalk);
  EXPECT_TRUE(voice.PushToTalk());
  EXPECT_NE(canvas.Find("✓"), nullptr);
  Click(HitKind::hitPushToTalk);
  EXPECT_FALSE(voice.PushToTalk());

  Click(HitKind::hitMicTest);
  EXPECT_TRUE(voice.PreviewLoopback());
  EXPECT_NE(canvas.Find("Остановить проверку"), nullptr);
  EXPECT_NE(canvas.Find("Проверка микрофона: говорите — вы услышите себя, когда уровень правее порога."),
            nullptr);
  // The second click turns off only the loopback. The preview itself must go on, since the open
  // panel's meter needs it.
  Click(HitKind::hitMicTest);
  EXPECT_FALSE(voice.PreviewLoopback());
  EXPECT_TRUE(voice.PreviewActive());
  EXPECT_NE(canvas.Find("Проверить микрофон"), nullptr);

  // With the preview stopped under it, the test starts it with loopback.
  voice.StopPreview();
  Click(HitKind::hitMicTest);
  EXPECT_TRUE(voice.PreviewLoopback());
}

// Without a microphone the check cannot play anything back: its button says
// so and starts nothing, a check left on ends, and the hint says why (no
// sound devices at all, or no microphone among them).
TEST_F(AudioPanelTest, MicrophoneTestSaysWhyItCannotRun) {
  voice.SetMicAvailable(false);
  Open();
  EXPECT_NE(canvas.Find("Проверка недоступна"), nullptr);
  EXPECT_EQ(canvas.Find("Проверить микрофон"), nullptr);
  Click(HitKind::hitMicTest);
  EXPECT_FALSE(voice.PreviewLoopback());
  EXPECT_NE(canvas.Find("Микрофон не найден — проверять нечего. Подключите его и выберите выше."), nullptr);
  voice.SetPreviewLoopback(true);  // left on when the microphone went
  Paint();
  EXPECT_EQ(canvas.Find("Остановить проверку"), nullptr);
  // The button starts nothing in this state, yet a click must still end a loopback that is
  // running.
  Click(HitKind::hitMicTest);
  EXPECT_FALSE(voice.PreviewLoopback());

  view.closeAudioPanel();
  Paint();
  // A list holding only the default entry with index -1 counts as having no sound devices, which
  // changes the hint.
  voice.SetDevices({{-1, "По умолчанию (Windows)"}}, {{-1, "По умолчанию (Windows)"}});
  Open();
  const auto* hint = canvas.Find("Нет звуковых устройств — проверять нечего. Подключите микрофон.");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->colour, colAmber);

  // A microphone that comes back makes the check work again.
  voice.SetMicAvailable(true);
  Paint();
  Click(HitKind::hitMicTest);
  EXPECT_TRUE(voice.PreviewLoopback());
  EXPECT_NE(canvas.Find("Остановить проверку"), nullptr);
}

// Choosing the push-to-talk key: a click on its field waits for the next
// key or extra mouse button; Escape and clicks end the wait without a key.
TEST_F(AudioPanelTest, TalkKeyCaptureTakesTheNextKeyOrSideButton) {
  using voice::Key;
  struct Case {
    const char* name;
    std::function<void()> input;
    bool waiting;  // still waiting afterwards
    Key key;       // the key afterwards
    bool open = true;
  };
  // MouseX1 is the key set before each case, so seeing it as the result means nothing was chosen.
  // Key::none is the odd one: the press is taken, so it returns true, but the wait goes on. A
  // right click does not end the wait either.
  const Case cases[] = {
      {"a key", [&] { EXPECT_TRUE(view.OnTalkKeyPressed(Key::F8)); }, false, Key::F8},
      {"the second side button", [&] { EXPECT_TRUE(view.OnTalkKeyPressed(Key::MouseX2)); }, false,
       Key::MouseX2},
      {"a modifier", [&] { EXPECT_TRUE(view.OnTalkKeyPressed(Key::ControlRight)); }, false,
       Key::ControlRight},
      {"a key that cannot be chosen", [&] { EXPECT_TRUE(view.OnTalkKeyPressed(Key::none)); }, true,
       Key::MouseX1},
      {"escape", [&] { EXPECT_TRUE(view.OnKeyDown(kKeyEscape, EditId::None)); }, false, Key::MouseX1},
      {"a left click on the field", [&] { Click(HitKind::hitPushToTalkKey); }, false, Key::MouseX1},
      {"a left click in the card",
       [&] {
         const Rect card = audioPanelRect(W, H, 96);
         view.OnLButtonDown(card.Left + 5, card.Top + 5);
         view.OnLButtonUp();
       },
       false, Key::MouseX1},
      {"a threshold drag", [&] { Click(HitKind::hitThreshold); }, false, Key::MouseX1},
      {"a right click",
       [&] {
         const Rect field = Zone(HitKind::hitPushToTalkKey)->rc;
         view.OnRButtonUp(field.Left + 5, field.Top + 5);
       },
       true, Key::MouseX1},
      {"done", [&] { Click(HitKind::hitPanelClose, "done"); }, false, Key::MouseX1, false},
  };
  for (const auto& c : cases) {
    // Earlier cases change the key, and two of them leave the field waiting, so each pass resets
    // the key and closes and reopens the panel.
    voice.SetTalkKey(Key::MouseX1);
    view.closeAudioPanel();
    Paint();
    Open();
    ASSERT_NE(canvas.Find("Боковая кнопка мыши 1"), nullptr) << c.name;
    // False means the press was not taken; outside a wait the view must leave keys alone.
    EXPECT_FALSE(view.OnTalkKeyPressed(Key::F9)) << "not waiting yet: " << c.name;
    Click(HitKind::hitPushToTalkKey);
    ASSERT_TRUE(view.state().talkKeyCapture) << c.name;
    ASSERT_NE(canvas.Find("Нажмите клавишу…"), nullptr) << c.name;
    EXPECT_NE(canvas.Find("Нажмите клавишу или боковую кнопку мыши для режима рации. Esc — отмена."), nullptr)
        << c.name;
    EXPECT_EQ(canvas.Find("Боковая кнопка мыши 1"), nullptr) << c.name;

    c.input();
    Paint();
    EXPECT_EQ(view.state().talkKeyCapture, c.waiting) << c.name;
    EXPECT_EQ(voice.TalkKey(), c.key) << c.name;
    EXPECT_EQ(view.state().audioPanelOpen, c.open) << c.name;
    // With the panel closed there is no field to read, so the text is checked only while it is
    // open. The comparison works both ways: the prompt is there exactly when the field is still
    // waiting.
    if (c.open) {
      EXPECT_EQ(canvas.Find("Нажмите клавишу…") != nullptr, c.waiting) << c.name;
      if (!c.waiting) {
        EXPECT_NE(canvas.Find(voice::KeyName(c.key)), nullptr) << c.name;
      }
    }
  }
  // The panel closed mid-wait opens again without it.
  Open();
  Click(HitKind::hitPushToTalkKey);
  view.CloseOverlays();
  EXPECT_FALSE(view.state().talkKeyCapture);
  Paint();
  Open();
  EXPECT_EQ(canvas.Find("Нажмите клавишу…"), nullptr);
  // The check box beside the field still switches the mode.
  Click(HitKind::hitPushToTalk);
  EXPECT_TRUE(voice.PushToTalk());
}

TEST(AudioPanelModel, TalkKeyLabels) {
  using voice::Key;
  EXPECT_EQ(talkKeyLabel(Key::MouseX1), "Боковая кнопка мыши 1");
  EXPECT_EQ(talkKeyLabel(Key::Space), "Пробел");
  EXPECT_EQ(talkKeyLabel(Key::ShiftLeft), "Левый Shift");
  EXPECT_EQ(talkKeyLabel(Key::KeyV), "V");
  EXPECT_EQ(talkKeyLabel(Key::Numpad5), "Num 5");
  EXPECT_EQ(talkKeyLabel(Key::F13), "F13");
  // Values without a key of their own, both none and the unknown 250, get the same label as
  // MouseX1 instead of an empty one.
  EXPECT_EQ(talkKeyLabel(Key::none), "Боковая кнопка мыши 1") << "what the engine uses then";
  EXPECT_EQ(talkKeyLabel(static_cast<Key>(250)), "Боковая кнопка мыши 1");
}

// A session whose push-to-talk key cannot be read says so where the
// option is, with no key field to wait in; the option keeps its setting.
TEST_F(AudioPanelTest, PushToTalkUnavailableSaysSo) {
  Open();
  ASSERT_NE(canvas.Find(kTalkKeyRowLabel), nullptr);
  voice.SetPushToTalkAvailable(false);
  Paint();
  const auto* text = canvas.Find(kTalkKeyUnavailableLabel);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->colour, colAmber);
  EXPECT_EQ(canvas.Find(kTalkKeyRowLabel), nullptr);
  EXPECT_EQ(Zone(HitKind::hitPushToTalkKey), nullptr);
  // Only the key field disappears. The check box must stay clickable and still change the stored
  // mode.
  Click(HitKind::hitPushToTalk);
  EXPECT_TRUE(voice.PushToTalk());
}

TEST_F(AudioPanelTest, HintsByState) {
  struct Case {
    bool available, muted, loopback;
    const char* hint;
    Colour colour;
  };
  // The rows run from the strongest reason to the weakest: a missing microphone wins over muting,
  // muting over the running check, and the drag hint is what remains. The first row sets all the
  // rest as well to prove that order.
  const Case cases[] = {
      {false, true, true, "Микрофон не найден — проверять нечего. Подключите его и выберите выше.", colAmber},
      {true, true, true, "Микрофон выключен — уровень виден, но голос не передаётся.", colTextMuted},
      {true, false, true, "Проверка микрофона: говорите — вы услышите себя, когда уровень правее порога.",
       colGreen},
      {true, false, false, "Перетащите белый ползунок: голос правее него передаётся, тишина левее — нет.",
       colTextMuted},
  };
  Open();
  for (const auto& c : cases) {
    voice.SetMicAvailable(c.available);
    voice.SetMuted(c.muted);
    voice.SetPreviewLoopback(c.loopback);
    Paint();
    const auto* text = canvas.Find(c.hint);
    ASSERT_NE(text, nullptr) << c.hint;
    EXPECT_EQ(text->colour, c.colour) << c.hint;
  }
}

TEST_F(AudioPanelTest, MeterRepaintsOnlyOnChangeWhileClosed) {
  voice.SetRunning(true, false, 0);
  // One tick before counting lets the view record the current meter state; only ticks after that
  // must be free of repaints.
  view.OnTimer(kTimerVoiceMeter);
  const int before = shell.repaints;
  for (int i = 0; i < 10; ++i) view.OnTimer(kTimerVoiceMeter);
  EXPECT_EQ(shell.repaints, before);  // quiet microphone, panel closed

  voice.SetLevel(0.6);
  view.OnTimer(kTimerVoiceMeter);
  EXPECT_EQ(shell.repaints, before + 1);
  // A rise is taken over at once, so a single tick reaches the full 0.6 with one repaint.
  EXPECT_DOUBLE_EQ(view.state().smoothedMicLevel, 0.6);
  voice.SetLevel(0);
  int ticks = 0;
  // The level falls by 30% a tick and is below the floor by the fifteenth, since 0.6 * 0.7^15 is
  // about 0.003. The limit of 50 keeps a level that never settles from hanging the test.
  while (view.state().smoothedMicLevel > 0 && ticks < 50) {
    view.OnTimer(kTimerVoiceMeter);
    ++ticks;
  }
  const int settled = shell.repaints;
  view.OnTimer(kTimerVoiceMeter);
  EXPECT_EQ(shell.repaints, settled);

  Open();
  // Counted after opening, so that repaints caused by the click itself do not mix with those of
  // the ticks.
  const int open = shell.repaints;
  for (int i = 0; i < 5; ++i) view.OnTimer(kTimerVoiceMeter);
  EXPECT_EQ(shell.repaints, open + 5);  // the open panel every tick

  // An open device list is part of the panel: the meter keeps moving.
  Click(HitKind::hitInputDevice);
  const int listed = shell.repaints;
  for (int i = 0; i < 3; ++i) view.OnTimer(kTimerVoiceMeter);
  EXPECT_EQ(shell.repaints, listed + 3);
}

}  // namespace
}  // namespace gui
