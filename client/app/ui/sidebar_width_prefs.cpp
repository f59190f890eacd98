#include "ui/sidebar_width_prefs.h"

#include <algorithm>

namespace vq {

SidebarWidthPrefs::SidebarWidthPrefs(const QString& directory, QObject* parent)
    : QObject(parent), file_(directory, QStringLiteral("sidebar_width_prefs.json")) {}

SidebarWidthPrefs& SidebarWidthPrefs::instance() {
    static auto* prefs = new SidebarWidthPrefs(appSupportDir());
    return *prefs;
}

void SidebarWidthPrefs::load() {
    if (!file_.beginLoad()) return;
    const auto object = file_.readObject();
    if (!object) return;
    auto it = object->find("width");
    if (it == object->end() || !it->is_number()) return;
    const double width = it->get<double>();
    setWidth(width);
}

void SidebarWidthPrefs::setWidth(double width) {
    const double clamped = std::clamp(width, kMin, kMax);
    if (clamped == value_) return;
    value_ = clamped;
    emit changed();
}

bool SidebarWidthPrefs::save() {
    return file_.write({{"width", value_}});
}

}  // namespace vq
