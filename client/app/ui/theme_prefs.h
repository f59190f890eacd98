#pragma once
// The user's choice of palette, kept in "ui_theme_prefs.json" ({"theme":"midnight"}).
// The default is light: the system appearance is never followed.
//
//   auto& prefs = ThemePrefs::instance();
//   prefs.load();                                   // once per run; later calls return
//   QObject::connect(&prefs, &ThemePrefs::changed, [&] { applyVqTheme(prefs.palette()); });
//   prefs.set(VqThemeChoice::midnight);             // saves; the same choice writes nothing
//
//   loadSavedTheme();   // a root, before its first window: no page is built in light first

#include <QString>

#include "ui/vq_theme.h"
#include "util/prefs_file.h"

namespace vq {

// Stored by name; the order is the settings' order.
enum class VqThemeChoice { dark, light, midnight };

QString vqThemeChoiceName(VqThemeChoice choice);
QString vqThemeLabel(VqThemeChoice choice);
QString vqThemeDescription(VqThemeChoice choice);

class ThemePrefs : public VqPrefs {
    Q_OBJECT
  public:
    explicit ThemePrefs(const QString& directory, QObject* parent = nullptr);
    // The app's instance, on the app directory; created on first use.
    static ThemePrefs& instance();

    VqThemeChoice value() const { return value_; }

    // Reads the stored choice the first time it is called; a missing file, damaged
    // JSON or an unknown name keeps the current choice.
    void load();
    // A different choice is taken at once (changed()) and saved.
    void set(VqThemeChoice choice);
    // Writes {"theme": name}; false when the file could not be written (the choice
    // stays in effect for this run).
    bool save();

    // Dark for the dark and midnight choices.
    VqBrightness themeMode() const;
    // The palette of the dark theme: midnight for the midnight choice, else dark.
    const VqPalette& darkPalette() const;
    // The palette the root applies: light in light mode, else darkPalette().
    const VqPalette& palette() const;

  private:
    VqThemeChoice value_ = VqThemeChoice::light;
};

// Reads the app's saved choice (the first call of the run) and makes its palette the
// active one. A root calls it before it builds its first window: a page built earlier
// would be drawn in light, and the load's change notice would rebuild it.
void loadSavedTheme();

}  // namespace vq
