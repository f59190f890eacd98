#include "ui/home/home_sections.h"

#include "ui/home/home_pieces.h"
#include "ui/home/home_sidebar.h"
#include "ui/home/shell_texts.h"

namespace vq::home {

void HomeSections::set(HomeSlot slot, SectionBuilder builder) {
    builders_[slot] = std::move(builder);
}

QWidget* HomeSections::build(HomeSlot slot, SectionHost& host) const {
    if (const auto it = builders_.constFind(slot); it != builders_.constEnd() && *it)
        return (*it)(host);
    const int index = static_cast<int>(slot);
    switch (slot) {
        case HomeSlot::connectLanding:
            return new SectionPlaceholder(vq::tr(shell_texts::kConnect),
                                          vq::tr(shell_texts::kSubtitles[kDevices]));
        case HomeSlot::connectButton:
            return nullptr;
        case HomeSlot::connectionFooter:
            return new ConnectionFooter(host);
        default:
            return new SectionPlaceholder(vq::tr(shell_texts::kSections[index]),
                                          vq::tr(shell_texts::kSubtitles[index]));
    }
}

}  // namespace vq::home
