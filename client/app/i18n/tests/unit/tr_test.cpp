#include <gtest/gtest.h>

#include "i18n/tr.h"

using namespace vq;

namespace {

class TrTest : public ::testing::Test {
  protected:
    void SetUp() override { before = currentLang(); }
    void TearDown() override { setCurrentLang(before); }
    AppLang before = AppLang::en;
};

}  // namespace

TEST_F(TrTest, EachLanguageFallsBackAsFarAsItMust) {
    const Texts all{"ko", "en", "ja", "zh", "zhHant"};
    const Texts noHant{"ko", "en", "ja", "zh"};
    const Texts koEn{"ko", "en"};
    const struct {
        AppLang lang;
        const char* all;
        const char* noHant;
        const char* koEn;
    } cases[] = {
        {AppLang::ko, "ko", "ko", "ko"},     {AppLang::en, "en", "en", "en"},
        {AppLang::zhHans, "zh", "zh", "en"}, {AppLang::zhHant, "zhHant", "zh", "en"},
        {AppLang::ja, "ja", "ja", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lang));
        setCurrentLang(c.lang);
        EXPECT_EQ(tr(all), QString::fromLatin1(c.all));
        EXPECT_EQ(tr(noHant), QString::fromLatin1(c.noHant));
        EXPECT_EQ(tr(koEn), QString::fromLatin1(c.koEn));
        EXPECT_EQ(tr(QStringLiteral("ko"), QStringLiteral("en")), QString::fromLatin1(c.koEn));
        EXPECT_EQ(useKorean(), c.lang == AppLang::ko);
    }
}

TEST_F(TrTest, LanguageFromTheSystemLocaleName) {
    const struct {
        const char* name;
        AppLang lang;
    } cases[] = {
        {"ko_KR.UTF-8", AppLang::ko},    {"ja-JP", AppLang::ja},     {"zh_TW", AppLang::zhHant},
        {"zh-Hans-HK", AppLang::zhHant}, {"zh-CN", AppLang::zhHans}, {"zh_Hant", AppLang::zhHant},
        {"pt-BR", AppLang::en},          {"C", AppLang::en},         {"", AppLang::en},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(langFromLocaleName(QString::fromLatin1(c.name)), c.lang);
    }
}

TEST_F(TrTest, LocaleNamesAreKeptAsWritten) {
    const struct {
        const char* name;
        const char* language;
        const char* script;
        const char* country;
    } cases[] = {
        {"zh_TW.UTF-8", "zh", "", "TW"},
        {"zh-Hant-TW", "zh", "Hant", "TW"},
        {"ko_KR.UTF-8@euro", "ko", "", "KR"},
        {"EN", "en", "", ""},
        {"sr_Latn_RS", "sr", "Latn", "RS"},
        {"es-419", "es", "", "419"},
        {"iw_IL", "he", "", "IL"},
        {"C.UTF-8", "", "", ""},
        {"POSIX", "", "", ""},
        {"", "", "", ""},
        {"1x", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AppLocale l = parseLocaleName(QString::fromLatin1(c.name));
        EXPECT_EQ(l.language, QLatin1String(c.language));
        EXPECT_EQ(l.script, QLatin1String(c.script));
        EXPECT_EQ(l.country, QLatin1String(c.country));
    }
}

TEST_F(TrTest, LanguageFromAResolvedLocaleIgnoresTheCountry) {
    const struct {
        AppLocale locale;
        AppLang lang;
    } cases[] = {
        {{"ko", "", ""}, AppLang::ko},           {{"ja", "", "JP"}, AppLang::ja},
        {{"zh", "Hant", ""}, AppLang::zhHant},   {{"zh", "", "TW"}, AppLang::zhHans},
        {{"zh", "Hans", "HK"}, AppLang::zhHans}, {{"fr", "", ""}, AppLang::en},
    };
    for (const auto& c : cases) {
        syncLangFromLocale(c.locale);
        EXPECT_EQ(currentLang(), c.lang) << c.locale.language.toStdString();
    }
}

TEST_F(TrTest, SystemLanguagesComeFromLanguageThenTheLocaleVariables) {
    const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    QByteArray saved[4];
    for (int i = 0; i < 4; ++i) saved[i] = qgetenv(vars[i]);
    const struct {
        const char* values[4];
        QStringList names;
    } cases[] = {
        {{"zh_TW:ja", "", "fr_FR.UTF-8", "ko_KR.UTF-8"}, {"zh_TW", "ja", "fr_FR.UTF-8"}},
        {{"", "", "", "ko_KR.UTF-8"}, {"ko_KR.UTF-8"}},
        {{"::de", "pt_BR", "", ""}, {"de", "pt_BR"}},
        {{"", "", "", ""}, {}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 4; ++i) qputenv(vars[i], c.values[i]);
        EXPECT_EQ(systemLanguageNames(), c.names);
    }
    for (int i = 0; i < 4; ++i) qputenv(vars[i], saved[i]);
}
