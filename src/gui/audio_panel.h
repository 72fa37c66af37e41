// The audio panel's pieces that need no window: the card's place, the
// labels of devices and of the master volume, the meter's scale, its
// smoothing and the signature that decides when the meter repaints, and the
// entries and place of a device list. The View draws and drives the panel with them
// (audio_panel.cpp, audio_panel_draw.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend.h"
#include "gui/canvas.h"
#include "gui/layout.h"
#include "voice/keys.h"

namespace gui {

struct MenuItem;

inline constexpr std::string_view kDefaultDeviceLabel = "По умолчанию (Windows)";
inline constexpr std::string_view kUnavailableSuffix = " (недоступно — по умолчанию)";
// The push-to-talk row: its label, the key field's width at 96 dpi, and
// what the field and the hint line say while it waits for a key.
inline constexpr std::string_view kTalkKeyRowLabel = "Режим рации, клавиша:";
// Where the session gives the program no way to read a key (a Linux desktop
// without X11 and without the portal's shortcuts).
inline constexpr std::string_view kTalkKeyUnavailableLabel =
    "Режим рации недоступен: система не даёт программе читать клавиши";
inline constexpr std::int32_t kTalkKeyField96 = 200;
inline constexpr std::string_view kTalkKeyCapturePrompt = "Нажмите клавишу…";
inline constexpr std::string_view kTalkKeyCaptureHint =
    "Нажмите клавишу или боковую кнопку мыши для режима рации. Esc — отмена.";
// Device menus number their entries from here.
inline constexpr int kDeviceMenuFirstCommand = 5000;
// A device list's entry height and inner padding at 96 dpi.
inline constexpr std::int32_t kDeviceRow96 = 32;
inline constexpr std::int32_t kDeviceListPad96 = 6;

// How a stored device setting reads: the default entry for an empty one,
// the name when the list has it, else the name marked unavailable.
std::string deviceLabel(std::string_view setting, const std::vector<voice::DeviceInfo>& devices);

// The push-to-talk key by name; a key that cannot be chosen reads as the
// default one, which is what the engine uses then.
std::string_view talkKeyLabel(voice::Key key);

// "Выкл." when deafened, else the volume clamped to 0..100 with "%".
std::string masterVolumeLabel(int volume, bool deafened);

// 0..100 along the meter drawn in `rect`, inset as the bar's inner part is.
int meterPctFromX(const Rect& rect, std::int32_t x, int dpi);

// One meter tick of smoothing: an instant attack, a release that closes 30 %
// of the distance, and nothing below 0.004.
double smoothMeterLevel(double shown, double level);

// What the meter shows, packed so that a change of any part is a change of
// the number.
std::int32_t meterSignature(double smoothed, int sensitivity, bool muted, bool loopback);

// The device list: one entry per device, the current one checked (the
// first when no name matches); commands from kDeviceMenuFirstCommand.
std::vector<MenuItem> deviceMenuItems(const std::vector<voice::DeviceInfo>& devices,
                                      std::string_view setting);

// Where the list of `count` entries opens for the field `field` in a client
// area `height` high: below the field, or above it when it would pass the
// bottom and there is more room above; `rows` says how many entries fit.
struct DeviceListPlace {
  Rect rc;
  std::size_t rows = 0;
};
DeviceListPlace deviceListRect(const Rect& field, std::size_t count, std::int32_t height, int dpi);

}  // namespace gui
