#pragma once
// Text lookup. Every user-visible text of the app is written in up to five languages
// at the place that shows it (or in that module's text table); `tr` picks the one of
// the current language:
//
//   zhHant falls back to zhHans, then English; zhHans and ja fall back to English;
//   nothing ever falls back to Korean, and Korean never falls back.
//
// A text table entry is a `Texts` of UTF-8 literals (nullptr = not given):
//
//   inline constexpr vq::Texts kClose{"닫기", "Close", "閉じる", "关闭", "關閉"};
//   label->setText(vq::tr(kClose));
//
// Texts with values inside are built per language by the caller and passed as QStrings.

#include <QString>
#include <QStringList>

namespace vq {

// The index order is relied on by stored data and by the tables' field order.
enum class AppLang { ko = 0, en = 1, zhHans = 2, zhHant = 3, ja = 4 };

struct Texts {
    const char* ko;
    const char* en;
    const char* ja = nullptr;
    const char* zh = nullptr;  // Simplified Chinese
    const char* zhHant = nullptr;
};

// Texts with a value inside: built per language by a small function, picked by tr().
struct TextSet {
    QString ko, en, ja, zh, zhHant;
};

// A locale as the app keeps it: exactly as written, never completed with a guessed
// script (QLocale turns zh-TW into zh-Hant-TW, which would change what it resolves to).
struct AppLocale {
    QString language;  // lower case: "zh"
    QString script;    // title case or empty: "Hant"
    QString country;   // upper case or empty: "TW"
    bool isEmpty() const { return language.isEmpty(); }
    bool operator==(const AppLocale&) const = default;
};

// "zh_TW.UTF-8", "zh-Hant-TW", "ko", "sr@latin": language, script and country as
// written, the language in its current code (iw → he). "C", "POSIX" and "" give an
// empty locale.
AppLocale parseLocaleName(const QString& name);

// The user's preferred languages as the environment writes them, best first: each
// entry of LANGUAGE (colon-separated), then the first set of LC_ALL, LC_MESSAGES, LANG.
QStringList systemLanguageNames();

// The language every lookup uses. Until set, it is guessed once from the first of
// systemLanguageNames().
AppLang currentLang();
void setCurrentLang(AppLang lang);
bool useKorean();

// The language for a system locale name such as "ko-KR", "zh-Hant-TW" or "en_US":
// Chinese names that mention Hant, TW, HK or MO anywhere are Traditional.
AppLang langFromLocaleName(const QString& name);
// The language for a resolved locale: only Chinese with the script Hant is
// Traditional; the country is not looked at.
AppLang langFromLocale(const AppLocale& locale);
// Sets the current language from the locale the app shows.
void syncLangFromLocale(const AppLocale& locale);

QString tr(const Texts& texts);
QString tr(const QString& ko, const QString& en, const QString& ja = QString(),
           const QString& zh = QString(), const QString& zhHant = QString());
QString tr(const TextSet& texts);

// A text table: a module's texts under their keys, listed so that one test can check
// that every key carries all five languages. Texts with values list a function that
// builds them with a sample value.
struct TextEntry {
    const char* key;
    Texts texts;
};
struct ValueTextEntry {
    const char* key;
    TextSet (*sample)();
};

}  // namespace vq
