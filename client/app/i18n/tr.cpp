#include "tr.h"

#include <QByteArray>
#include <QRegularExpression>

#include <optional>

namespace vq {
namespace {

std::optional<AppLang>& langSlot() {
    static std::optional<AppLang> lang;
    return lang;
}

// Language codes that were replaced; a locale written with the old one means the new.
QString currentLanguageCode(const QString& code) {
    static const struct {
        const char16_t* old;
        const char16_t* now;
    } kReplaced[] = {
        {u"iw", u"he"}, {u"in", u"id"}, {u"ji", u"yi"}, {u"jw", u"jv"}, {u"mo", u"ro"}};
    for (const auto& r : kReplaced)
        if (code == QStringView(r.old)) return QString::fromUtf16(r.now);
    return code;
}

bool allLetters(QStringView s) {
    for (QChar c : s)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    return !s.isEmpty();
}

bool allDigits(QStringView s) {
    for (QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return !s.isEmpty();
}

QString pick(AppLang lang, const QString& ko, const QString& en, const QString& ja,
             const QString& zh, const QString& zhHant) {
    switch (lang) {
        case AppLang::ko:
            return ko;
        case AppLang::en:
            return en;
        case AppLang::zhHans:
            return zh.isNull() ? en : zh;
        case AppLang::zhHant:
            if (!zhHant.isNull()) return zhHant;
            return zh.isNull() ? en : zh;
        case AppLang::ja:
            return ja.isNull() ? en : ja;
    }
    return en;
}

QString fromUtf8OrNull(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

}  // namespace

AppLocale parseLocaleName(const QString& name) {
    QString n = name.trimmed();
    // POSIX names carry a code set and a modifier: "zh_TW.UTF-8@stroke".
    const qsizetype cut = n.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0) n.truncate(cut);
    if (n.isEmpty() || n == u"C" || n == u"POSIX") return {};
    const QStringList parts = n.split(QRegularExpression(QStringLiteral("[-_]")));
    AppLocale locale;
    if (!allLetters(parts[0]) || parts[0].size() < 2 || parts[0].size() > 8) return {};
    locale.language = currentLanguageCode(parts[0].toLower());
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (locale.script.isEmpty() && locale.country.isEmpty() && part.size() == 4 &&
            allLetters(part)) {
            locale.script = part.left(1).toUpper() + part.mid(1).toLower();
        } else if (locale.country.isEmpty() && ((part.size() == 2 && allLetters(part)) ||
                                                (part.size() == 3 && allDigits(part)))) {
            locale.country = part.toUpper();
        }
    }
    return locale;
}

QStringList systemLanguageNames() {
    QStringList names;
    const QString language = qEnvironmentVariable("LANGUAGE");
    for (const QString& entry : language.split(u':', Qt::SkipEmptyParts)) names << entry;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(var);
        if (!value.isEmpty()) {
            names << value;
            break;
        }
    }
    return names;
}

AppLang langFromLocaleName(const QString& name) {
    const QString n = name.toLower();
    if (n.startsWith(u"ko")) return AppLang::ko;
    if (n.startsWith(u"ja")) return AppLang::ja;
    if (n.startsWith(u"zh")) {
        for (const char16_t* mark : {u"hant", u"tw", u"hk", u"mo"})
            if (n.contains(QStringView(mark))) return AppLang::zhHant;
        return AppLang::zhHans;
    }
    return AppLang::en;
}

AppLang currentLang() {
    auto& slot = langSlot();
    if (!slot) {
        const QStringList names = systemLanguageNames();
        slot = langFromLocaleName(names.isEmpty() ? QString() : names.first());
    }
    return *slot;
}

AppLang langFromLocale(const AppLocale& locale) {
    if (locale.language == u"ko") return AppLang::ko;
    if (locale.language == u"ja") return AppLang::ja;
    if (locale.language == u"zh")
        return locale.script == u"Hant" ? AppLang::zhHant : AppLang::zhHans;
    return AppLang::en;
}

void syncLangFromLocale(const AppLocale& locale) {
    setCurrentLang(langFromLocale(locale));
}

void setCurrentLang(AppLang lang) {
    langSlot() = lang;
}

bool useKorean() {
    return currentLang() == AppLang::ko;
}

QString tr(const Texts& texts) {
    return pick(currentLang(), fromUtf8OrNull(texts.ko), fromUtf8OrNull(texts.en),
                fromUtf8OrNull(texts.ja), fromUtf8OrNull(texts.zh), fromUtf8OrNull(texts.zhHant));
}

QString tr(const QString& ko, const QString& en, const QString& ja, const QString& zh,
           const QString& zhHant) {
    return pick(currentLang(), ko, en, ja, zh, zhHant);
}

QString tr(const TextSet& texts) {
    return pick(currentLang(), texts.ko, texts.en, texts.ja, texts.zh, texts.zhHant);
}

}  // namespace vq
