// The audio panel's pieces that need no window: the card's place, the
// labels of devices and of the master volume, the meter's scale, its
// smoothing and the signature that decides when the meter repaints, and the
// entries and place of a device list. The View draws and drives the panel with them
// (audio_panel.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend.h"
#include "gui/canvas.h"

namespace gui {

struct MenuItem;

inline constexpr std::string_view kDefaultDeviceLabel = "По умолчанию (Windows)";
inline constexpr std::string_view kUnavailableSuffix = " (недоступно — по умолчанию)";
// Device menus number their entries from here.
inline constexpr int kDeviceMenuFirstCommand = 5000;
// A device list's entry height and inner padding at 96 dpi.
inline constexpr std::int32_t kDeviceRow96 = 32;
inline constexpr std::int32_t kDeviceListPad96 = 6;

Rect audioPanelRect(std::int32_t width, std::int32_t height, int dpi);

// How a stored device setting reads: the default entry for an empty one,
// the name when the list has it, else the name marked unavailable.
std::string deviceLabel(std::string_view setting, const std::vector<voice::DeviceInfo>& devices);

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
