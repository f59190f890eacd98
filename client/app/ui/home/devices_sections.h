#pragma once
// Puts the devices view (section 0), the settings view (section 3), the connect landing
// and the drawer's connect button into the home shell, over one backend:
//
//   registerDevicesSections(backend);   // before the window builds its home page

#include <memory>

namespace vq::home {

class DevicesBackend;

void registerDevicesSections(std::shared_ptr<DevicesBackend> backend);

}  // namespace vq::home
