#pragma once
// Puts the My Cloud page and the backup screen into the home shell's sections 2 and 5,
// both on one backend over the application state for the whole run.
//
//   addCloudSections(sections, root.services());   // before the shell is built over them

namespace vq::home {
class HomeSections;
}

namespace vq::app {
class AppServices;
}

namespace vq::app::cloud {

void addCloudSections(home::HomeSections& sections, AppServices& services);

}  // namespace vq::app::cloud
