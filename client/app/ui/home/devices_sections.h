#pragma once
// Puts the devices view (section 0), the settings view (section 3), the connect landing
// and the drawer's connect button into the home shell, over one backend:
//
//   addDevicesSections(sections, backend);   // before the shell is built over `sections`

#include <memory>

namespace vq::home {

class DevicesBackend;
class HomeSections;

void addDevicesSections(HomeSections& sections, std::shared_ptr<DevicesBackend> backend);

}  // namespace vq::home
