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
