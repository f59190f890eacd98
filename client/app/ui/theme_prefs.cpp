#include "ui/theme_prefs.h"

#include "util/app_paths.h"

#include "ui/kit_texts.h"

namespace vq {
namespace {

constexpr VqThemeChoice kChoices[] = {VqThemeChoice::dark, VqThemeChoice::light,
                                      VqThemeChoice::midnight};

}  // namespace

QString vqThemeChoiceName(VqThemeChoice choice) {
    switch (choice) {
        case VqThemeChoice::dark:
            return QStringLiteral("dark");
        case VqThemeChoice::light:
            return QStringLiteral("light");
        case VqThemeChoice::midnight:
            return QStringLiteral("midnight");
    }
    return QStringLiteral("light");
}

QString vqThemeLabel(VqThemeChoice choice) {
    switch (choice) {
        case VqThemeChoice::dark:
            return tr(kit_texts::kThemeDark);
        case VqThemeChoice::light:
            return tr(kit_texts::kThemeLight);
        case VqThemeChoice::midnight:
            return tr(kit_texts::kThemeMidnight);
    }
    return QString();
}

QString vqThemeDescription(VqThemeChoice choice) {
    switch (choice) {
        case VqThemeChoice::dark:
            return tr(kit_texts::kThemeDarkDescription);
        case VqThemeChoice::light:
            return tr(kit_texts::kThemeLightDescription);
        case VqThemeChoice::midnight:
            return tr(kit_texts::kThemeMidnightDescription);
    }
    return QString();
}

ThemePrefs::ThemePrefs(const QString& directory, QObject* parent)
    : VqPrefs(directory, QStringLiteral("ui_theme_prefs.json"), parent) {}

ThemePrefs& ThemePrefs::instance() {
    // Built on first use and destroyed after main() returns, once every window that
    // listens to it is gone (it holds no timer, thread or child).
    static ThemePrefs prefs(app::appDir());
    return prefs;
}

void ThemePrefs::load() {
    const auto stored = loadOnce("theme");
    if (!stored || !stored->is_string()) return;
    const QString name = QString::fromStdString(stored->get<std::string>());
    for (VqThemeChoice choice : kChoices) {
        if (vqThemeChoiceName(choice) == name) {
            if (choice != value_) {
                value_ = choice;
                emit changed();
            }
            return;
        }
    }
}

void ThemePrefs::set(VqThemeChoice choice) {
    if (choice == value_) return;
    value_ = choice;
    emit changed();
    save();
}

bool ThemePrefs::save() {
    return store("theme", vqThemeChoiceName(value_).toStdString());
}

VqBrightness ThemePrefs::themeMode() const {
    return value_ == VqThemeChoice::light ? VqBrightness::light : VqBrightness::dark;
}

const VqPalette& ThemePrefs::darkPalette() const {
    return value_ == VqThemeChoice::midnight ? VqPalette::midnight() : VqPalette::dark();
}

const VqPalette& ThemePrefs::palette() const {
    return themeMode() == VqBrightness::light ? VqPalette::light() : darkPalette();
}

void loadSavedTheme() {
    ThemePrefs& prefs = ThemePrefs::instance();
    prefs.load();
    applyVqTheme(prefs.palette());
}

}  // namespace vq
