#include "i18n/locale_controller.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <algorithm>
#include <memory>

#include "util/app_paths.h"

namespace vq {
namespace {

AppLocale locale(const char* language, const char* script = "") {
    return {QString::fromLatin1(language), QString::fromLatin1(script), QString()};
}

int rank(const AppLocale& l) {
    static const QStringList kOrder = {"ko", "en", "zh", "zh_Hant", "ja"};
    const qsizetype i = kOrder.indexOf(LocaleController::encode(l));
    return i < 0 ? 5 : int(i);
}

}  // namespace

LocaleController::LocaleController(const QString& directory, QObject* parent)
    : VqPrefs(directory, QStringLiteral("locale_prefs.json"), parent) {}

AppLocale LocaleController::current() const {
    return value_ ? *value_ : resolve(systemPreferredLocales());
}

void LocaleController::load() {
    const auto stored = loadOnce("locale");
    if (!stored || !stored->is_string()) return;
    const auto chosen = parse(QString::fromStdString(stored->get<std::string>()));
    if (chosen && chosen != value_) {
        value_ = chosen;
        emit changed();
    }
}

void LocaleController::set(const std::optional<AppLocale>& locale) {
    if (locale != value_) {
        value_ = locale;
        emit changed();
    }
    store("locale", value_ ? nlohmann::json(encode(*value_).toStdString()) : nlohmann::json());
}

QString LocaleController::encode(const AppLocale& locale) {
    return locale.script.isEmpty() ? locale.language : locale.language + u'_' + locale.script;
}

std::optional<AppLocale> LocaleController::parse(const QString& key) {
    for (const AppLocale& l : supportedLocales())
        if (encode(l) == key) return l;
    return std::nullopt;
}

QList<AppLocale> LocaleController::supportedLocales() {
    return {locale("en"), locale("ja"), locale("ko"), locale("zh"), locale("zh", "Hant")};
}

QList<AppLocale> LocaleController::available() {
    QList<AppLocale> list = supportedLocales();
    std::stable_sort(list.begin(), list.end(), [](const AppLocale& a, const AppLocale& b) {
        const int ra = rank(a), rb = rank(b);
        return ra != rb ? ra < rb : encode(a) < encode(b);
    });
    return list;
}

AppLocale LocaleController::resolve(const std::optional<QList<AppLocale>>& preferred,
                                    const QList<AppLocale>& supported) {
    const AppLocale english = locale("en");
    if (!preferred) return english;
    for (const AppLocale& want : *preferred) {
        for (const AppLocale& have : supported)
            if (have.language == want.language && have.script == want.script) return have;
        for (const AppLocale& have : supported)
            if (have.language == want.language && have.script.isEmpty()) return have;
    }
    return english;
}

QList<AppLocale> systemPreferredLocales() {
    QList<AppLocale> list;
    for (const QString& name : systemLanguageNames()) {
        AppLocale l = parseLocaleName(name);
        if (!l.isEmpty()) list << l;
    }
    return list;
}

bool installQtTranslations(const AppLocale& locale) {
    // One catalogue at a time, owned here; replaced on every change of language.
    static std::unique_ptr<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    QString suffix;
    switch (langFromLocale(locale)) {
        case AppLang::ko:
            suffix = QStringLiteral("ko");
            break;
        case AppLang::ja:
            suffix = QStringLiteral("ja");
            break;
        case AppLang::zhHans:
            suffix = QStringLiteral("zh_CN");
            break;
        case AppLang::zhHant:
            suffix = QStringLiteral("zh_TW");
            break;
        case AppLang::en:
            return false;
    }
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_") + suffix,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    if (!QCoreApplication::installTranslator(translator.get())) return false;
    installed = std::move(translator);
    return true;
}

}  // namespace vq
