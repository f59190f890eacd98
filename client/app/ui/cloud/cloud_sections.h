#pragma once
// Puts the My Cloud page and the backup screen into the home shell's sections 2 and 5,
// both on one backend over the application state for the whole run.
//
//   registerCloudSections(root.services());   // before the home page is built

namespace vq::app {
class AppServices;
}

namespace vq::app::cloud {

void registerCloudSections(AppServices& services);

}  // namespace vq::app::cloud
