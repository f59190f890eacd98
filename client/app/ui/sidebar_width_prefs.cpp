#include "ui/sidebar_width_prefs.h"

#include "util/app_paths.h"

#include <algorithm>

namespace vq {

SidebarWidthPrefs::SidebarWidthPrefs(const QString& directory, QObject* parent)
    : VqPrefs(directory, QStringLiteral("sidebar_width_prefs.json"), parent) {}

SidebarWidthPrefs& SidebarWidthPrefs::instance() {
    // Built on first use and destroyed after main() returns, once every window that
    // listens to it is gone (it holds no timer, thread or child).
    static SidebarWidthPrefs prefs(app::appDir());
    return prefs;
}

void SidebarWidthPrefs::load() {
    const auto stored = loadOnce("width");
    if (stored && stored->is_number()) setWidth(stored->get<double>());
}

void SidebarWidthPrefs::setWidth(double width) {
    const double clamped = std::clamp(width, kMin, kMax);
    if (clamped == value_) return;
    value_ = clamped;
    emit changed();
}

bool SidebarWidthPrefs::save() {
    return store("width", value_);
}

}  // namespace vq
