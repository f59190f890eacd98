#include "ui/home/devices_sections.h"

#include "i18n/locale_controller.h"
#include "ui/chat_font_prefs.h"
#include "ui/home/connect_landing.h"
#include "ui/home/devices_section.h"
#include "ui/home/home_sections.h"
#include "ui/home/settings_section.h"
#include "ui/theme_prefs.h"

namespace vq::home {

void addDevicesSections(HomeSections& sections, std::shared_ptr<DevicesBackend> backend,
                        LocaleController& locales) {
    sections.set(HomeSlot::devices,
                 [backend](SectionHost&) -> QWidget* { return new DevicesSection(backend); });
    sections.set(HomeSlot::settings, [backend, &locales](SectionHost&) -> QWidget* {
        return new SettingsSection(backend, ThemePrefs::instance(), ChatFontPrefs::instance(),
                                   locales);
    });
    sections.set(HomeSlot::connectLanding, [backend](SectionHost& host) -> QWidget* {
        return new ConnectLanding(backend, host.time(), &host);
    });
    sections.set(HomeSlot::connectButton,
                 [backend](SectionHost&) -> QWidget* { return new DrawerConnectButton(backend); });
}

}  // namespace vq::home
