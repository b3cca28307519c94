#include "shell/src/tray.h"

#include "base/log.h"

namespace corvane_lib {

fw::Icon tray_icon() {
  constexpr unsigned kSide = 36;
  fw::Icon icon{kSide, kSide, {}};
  icon.rgba.reserve(kSide * kSide * 4);
  // A filled circle: a template image keeps only the alpha channel.
  for (unsigned y = 0; y < kSide; ++y) {
    for (unsigned x = 0; x < kSide; ++x) {
      const int dx = static_cast<int>(x) - 18, dy = static_cast<int>(y) - 18;
      const bool inside = dx * dx + dy * dy <= 14 * 14;
      icon.rgba.insert(icon.rgba.end(), {0, 0, 0, static_cast<std::uint8_t>(inside ? 255 : 0)});
    }
  }
  return icon;
}

fw::SetupResult setup_tray(fw::App& app) {
  static const base::log::Logger logger("corvane_lib::tray");
  try {
    const fw::AppHandle handle = app.handle();
    fw::StatusItemSpec spec;
    spec.id = kTrayId;
    spec.icon = tray_icon();
    spec.icon_as_template = true;
    spec.tooltip = "corvane";
    spec.menu = handle.build_menu({});
    const fw::StatusItem item = handle.create_status_item(std::move(spec));
    item.set_visible(true);
    logger.info("System tray initialized");
    return std::nullopt;
  } catch (const fw::Error& e) {
    return std::string(e.what());
  }
}

void update_tray(const fw::AppHandle&) {}

}  // namespace corvane_lib
