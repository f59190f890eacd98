#include "ui/cloud/cloud_sections.h"

#include <memory>

#include "ui/cloud/app_cloud_backend.h"
#include "ui/cloud/backup_section.h"
#include "ui/cloud/share_section.h"
#include "ui/home/home_sections.h"

namespace vq::app::cloud {

void addCloudSections(home::HomeSections& sections, MacosAppState& state, const ChatService& chat,
                      service_client::ServiceClient& daemon, const ShellSection& shown,
                      AppTime& time) {
    AppCloudBackend::Parts parts;
    parts.time = &time;
    auto backend = std::make_shared<AppCloudBackend>(state, chat, daemon, shown, std::move(parts));
    sections.set(home::HomeSlot::cloud,
                 [backend](home::SectionHost&) -> QWidget* { return new ShareSection(backend); });
    sections.set(home::HomeSlot::backup, [backend](home::SectionHost&) -> QWidget* {
        return new BackupDesktopSection(std::shared_ptr<BackupBackend>(backend, backend.get()));
    });
}

}  // namespace vq::app::cloud
