#pragma once
// The language the user chose for the app, kept in "locale_prefs.json"
// ({"locale":"zh_Hant"}, or {"locale":null} to follow the system), and the rule that
// maps the system's preferred languages onto the five the app speaks.
//
//   LocaleController& locales = root.locales();          // one per program root
//   locales.load();                                      // once, early at start-up
//   connect(&locales, &LocaleController::changed, root, &Root::rebuild);
//   AppLocale shown = locales.current();                 // chosen, else resolved
//   syncLangFromLocale(shown);                           // tr() follows it
//   locales.set(LocaleController::parse("ja"));          // settings; nullopt = system

#include <QList>
#include <QString>

#include <optional>

#include "i18n/tr.h"
#include "util/prefs_file.h"

class QTranslator;

namespace vq {

class LocaleController : public VqPrefs {
    Q_OBJECT
  public:
    explicit LocaleController(const QString& directory, QObject* parent = nullptr);

    // The chosen locale; none while the app follows the system.
    std::optional<AppLocale> value() const { return value_; }
    // What the app shows: the chosen locale, else the resolution of the system's
    // preferred languages.
    AppLocale current() const;

    // Reads the file the first time it is called. A missing or damaged file, a
    // top level that is not an object, and a "locale" that is not the key of a
    // supported locale all leave the app following the system.
    void load();
    // Takes the new choice at once (changed() when it differs) and writes the file
    // whole; a failed write keeps the choice for this run only.
    void set(const std::optional<AppLocale>& locale);

    // "ko", "en", "zh", "zh_Hant", "ja": the language, and "_" + script when there is one.
    static QString encode(const AppLocale& locale);
    // The supported locale with that key; none for "", "fr" or anything else.
    static std::optional<AppLocale> parse(const QString& key);
    // en, ja, ko, zh, zh_Hant: the order in which resolve() looks at them.
    static QList<AppLocale> supportedLocales();
    // The supported locales in the order the settings list them: ko, en, zh, zh_Hant, ja.
    static QList<AppLocale> available();
    // The supported locale for the preferred ones, best first: the first preferred
    // locale with a supported locale of the same language and script, else of the same
    // language without a script, decides; none matching (or no list) gives English.
    static AppLocale resolve(const std::optional<QList<AppLocale>>& preferred,
                             const QList<AppLocale>& supported = supportedLocales());

  private:
    std::optional<AppLocale> value_;
};

// The system's preferred languages (systemLanguageNames()) as locales.
QList<AppLocale> systemPreferredLocales();

// Loads Qt's own texts (qtbase_<lang>.qm: dialogs' standard buttons, text-field menus)
// for the locale into the application, replacing the ones loaded before. English
// needs none. Returns whether a catalogue is in effect.
bool installQtTranslations(const AppLocale& locale);

}  // namespace vq
