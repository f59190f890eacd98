#include "tr.h"

#include <QByteArray>

#include <optional>

namespace vq {
namespace {

std::optional<AppLang>& langSlot() {
    static std::optional<AppLang> lang;
    return lang;
}

QString systemLocaleName() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        QByteArray value = qgetenv(var);
        if (!value.isEmpty()) return QString::fromLocal8Bit(value);
    }
    return QString();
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
    if (!slot) slot = langFromLocaleName(systemLocaleName());
    return *slot;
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

}  // namespace vq
