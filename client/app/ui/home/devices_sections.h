#pragma once
// Puts the devices view (section 0), the settings view (section 3), the connect landing
// and the drawer's connect button into the home shell, over one backend:
//
//   addDevicesSections(sections, backend, locales);   // before the shell is built over them
//
// `locales` outlives the sections' builders (the program root's).

#include <memory>

namespace vq {
class LocaleController;
}

namespace vq::home {

class DevicesBackend;
class HomeSections;

void addDevicesSections(HomeSections& sections, std::shared_ptr<DevicesBackend> backend,
                        LocaleController& locales);

}  // namespace vq::home
