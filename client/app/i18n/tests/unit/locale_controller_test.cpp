#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "i18n/locale_controller.h"

using namespace vq;

namespace {

AppLocale loc(const char* name) {
    return parseLocaleName(QString::fromLatin1(name));
}

QString key(const AppLocale& l) {
    return LocaleController::encode(l);
}

class LocaleControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void put(const QByteArray& content) {
        QFile file(dir.filePath("locale_prefs.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QByteArray read() {
        QFile file(dir.filePath("locale_prefs.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QTemporaryDir dir;
};

}  // namespace

TEST(LocaleResolve, PreferredLanguagesMapOntoTheFiveLocales) {
    const struct {
        std::vector<const char*> preferred;
        const char* resolved;
    } cases[] = {
        {{"zh-TW"}, "zh"},            // no script: the first pass matches plain zh
        {{"zh-Hant-TW"}, "zh_Hant"},  // script given
        {{"zh-Hans-CN"}, "zh"},      {{"en-GB"}, "en"},       {{"fr-FR", "ja-JP"}, "ja"},
        {{"fr-FR"}, "en"},           {{"ko_KR.UTF-8"}, "ko"}, {{}, "en"},
    };
    for (const auto& c : cases) {
        QList<AppLocale> preferred;
        for (const char* p : c.preferred) preferred << loc(p);
        EXPECT_EQ(key(LocaleController::resolve(preferred)), QLatin1String(c.resolved))
            << (c.preferred.empty() ? "(empty)" : c.preferred[0]);
    }
    EXPECT_EQ(key(LocaleController::resolve(std::nullopt)), "en");
}

TEST(LocaleResolve, AvailableListsKoEnZhZhHantJa) {
    QStringList keys;
    for (const AppLocale& l : LocaleController::available()) keys << key(l);
    EXPECT_EQ(keys, QStringList({"ko", "en", "zh", "zh_Hant", "ja"}));
    EXPECT_FALSE(LocaleController::parse(""));
    EXPECT_FALSE(LocaleController::parse("fr"));
    EXPECT_FALSE(LocaleController::parse("zh_TW"));
    EXPECT_EQ(key(*LocaleController::parse("zh_Hant")), "zh_Hant");
}

TEST_F(LocaleControllerTest, TheSavedFileDecidesOrTheSystemDoes) {
    const struct {
        const char* content;  // nullptr: no file
        const char* chosen;   // "" : follows the system
    } cases[] = {
        {nullptr, ""},
        {R"({"locale":"zh_Hant"})", "zh_Hant"},
        {R"({"locale":"ja"})", "ja"},
        {R"({"locale":"fr"})", ""},
        {R"({"locale":""})", ""},
        {R"({"locale":null})", ""},
        {R"({"other":"ko"})", ""},
        {R"({"locale":7})", ""},
        {R"(["ko"])", ""},
        {R"({"locale":"ko")", ""},  // damaged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        QFile::remove(dir.filePath("locale_prefs.json"));
        if (c.content) put(c.content);
        LocaleController controller(dir.path());
        controller.load();
        EXPECT_EQ(controller.value() ? key(*controller.value()) : QString(),
                  QLatin1String(c.chosen));
    }
}

TEST_F(LocaleControllerTest, ChoosingWritesTheKeyOrNull) {
    put(R"({"locale":"ko"})");
    LocaleController controller(dir.path());
    controller.load();
    QSignalSpy changed(&controller, &LocaleController::changed);
    controller.set(LocaleController::parse("zh_Hant"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(read(), R"({"locale":"zh_Hant"})");
    EXPECT_EQ(key(controller.current()), "zh_Hant");
    controller.set(std::nullopt);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(read(), R"({"locale":null})");
    controller.set(std::nullopt);  // the same choice again: nobody is told
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(controller.value());
}
