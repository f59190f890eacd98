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

// The language every lookup uses. Until set, it is guessed once from the process's
// locale environment (LC_ALL, LC_MESSAGES, LANG).
AppLang currentLang();
void setCurrentLang(AppLang lang);
bool useKorean();

// The language for a system locale name such as "ko-KR", "zh-Hant-TW" or "en_US".
AppLang langFromLocaleName(const QString& name);

QString tr(const Texts& texts);
QString tr(const QString& ko, const QString& en, const QString& ja = QString(),
           const QString& zh = QString(), const QString& zhHant = QString());

}  // namespace vq
