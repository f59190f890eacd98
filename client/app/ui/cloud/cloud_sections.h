#pragma once
// Puts the My Cloud page and the backup screen into the home shell's sections 2 and 5,
// both on one backend over the application state for the whole run.
//
//   addCloudSections(sections, root.services(), nav.section());   // before the shell is built

namespace vq::home {
class HomeSections;
}

namespace vq::app {
class AppServices;
class ShellSection;
}  // namespace vq::app

namespace vq::app::cloud {

// `shown`: the section the home page shows.
void addCloudSections(home::HomeSections& sections, AppServices& services,
                      const ShellSection& shown);

}  // namespace vq::app::cloud
