#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

#include "i18n/tr.h"
#include "ui/chat_font_prefs.h"
#include "ui/sidebar_width_prefs.h"
#include "ui/theme_prefs.h"
#include "ui/vq_resize_handle.h"

using namespace vq;

namespace {

class PrefsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void put(const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QByteArray read(const QString& name) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool exists(const QString& name) { return QFile::exists(dir.filePath(name)); }
    // Only the preference file itself: no temporary file is ever left beside it.
    QStringList files() { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir dir;
};

// Makes every write of more than `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

const QString kTheme = QStringLiteral("ui_theme_prefs.json");
const QString kFont = QStringLiteral("chat_font_prefs.json");
const QString kWidth = QStringLiteral("sidebar_width_prefs.json");

}  // namespace

TEST_F(PrefsTest, ThemeChoiceLoadsOnlyWhatItRecognises) {
    const struct {
        std::optional<QByteArray> file;
        VqThemeChoice expected;
    } cases[] = {
        {std::nullopt, VqThemeChoice::light},
        {QByteArray(R"({"theme":"midnight"})"), VqThemeChoice::midnight},
        {QByteArray(R"({"theme":"dark"})"), VqThemeChoice::dark},
        {QByteArray(R"({"theme":"sepia"})"), VqThemeChoice::light},
        {QByteArray(R"({})"), VqThemeChoice::light},
        {QByteArray(R"({"theme":3})"), VqThemeChoice::light},
        {QByteArray(R"(["dark"])"), VqThemeChoice::light},
        {QByteArray(R"({"theme":"dar)"), VqThemeChoice::light},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file->toStdString() : "no file");
        QFile::remove(dir.filePath(kTheme));
        if (c.file) put(kTheme, *c.file);
        ThemePrefs prefs(dir.path());
        prefs.load();
        EXPECT_EQ(prefs.value(), c.expected);
        EXPECT_TRUE(prefs.loaded());
    }
}

TEST_F(PrefsTest, ThemeChoiceModesAndPalettes) {
    ThemePrefs prefs(dir.path());
    EXPECT_EQ(prefs.themeMode(), VqBrightness::light);  // the system appearance is never asked
    EXPECT_EQ(&prefs.palette(), &VqPalette::light());
    prefs.set(VqThemeChoice::dark);
    EXPECT_EQ(prefs.themeMode(), VqBrightness::dark);
    EXPECT_EQ(&prefs.darkPalette(), &VqPalette::dark());
    EXPECT_EQ(&prefs.palette(), &VqPalette::dark());
    prefs.set(VqThemeChoice::midnight);
    EXPECT_EQ(prefs.themeMode(), VqBrightness::dark);
    EXPECT_EQ(&prefs.palette(), &VqPalette::midnight());
}

TEST_F(PrefsTest, ThemeChoiceIsSavedOnChangeAndTheSameChoiceWritesNothing) {
    ThemePrefs prefs(dir.path());
    QSignalSpy changed(&prefs, &ThemePrefs::changed);
    prefs.set(VqThemeChoice::light);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(exists(kTheme));

    prefs.set(VqThemeChoice::midnight);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(read(kTheme), QByteArray(R"({"theme":"midnight"})"));
    EXPECT_EQ(files(), QStringList{kTheme});

    // load() reads once per run: a later change of the file is not picked up.
    ThemePrefs again(dir.path());
    again.load();
    EXPECT_EQ(again.value(), VqThemeChoice::midnight);
    put(kTheme, R"({"theme":"dark"})");
    again.load();
    EXPECT_EQ(again.value(), VqThemeChoice::midnight);
}

TEST_F(PrefsTest, ThemeLabelsInFiveLanguages) {
    const AppLang before = currentLang();
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(vqThemeLabel(VqThemeChoice::midnight), QStringLiteral("미드나잇"));
    setCurrentLang(AppLang::zhHant);
    EXPECT_EQ(vqThemeLabel(VqThemeChoice::light), QStringLiteral("淺色"));
    setCurrentLang(AppLang::ja);
    EXPECT_EQ(vqThemeDescription(VqThemeChoice::dark),
              QStringLiteral("ディープバイオレット。夜間の長時間利用に。"));
    setCurrentLang(before);
}

TEST_F(PrefsTest, ChatFontScaleAcceptsAnyStoredValueInRange) {
    const struct {
        std::optional<QByteArray> file;
        double expected;
    } cases[] = {
        {std::nullopt, 1.0},
        {QByteArray(R"({"scale":1.07})"), 1.07},
        {QByteArray(R"({"scale":0.85})"), 0.85},
        {QByteArray(R"({"scale":1.5})"), 1.5},
        {QByteArray(R"({"scale":2})"), 1.0},
        {QByteArray(R"({"scale":0.5})"), 1.0},
        {QByteArray(R"({"scale":"1.3"})"), 1.0},
        {QByteArray(R"({"scale":null})"), 1.0},
        {QByteArray("{\"scale\":1.3"), 1.0},
        {QByteArray(""), 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file->toStdString() : "no file");
        QFile::remove(dir.filePath(kFont));
        if (c.file) put(kFont, *c.file);
        ChatFontPrefs prefs(dir.path());
        prefs.load();
        EXPECT_DOUBLE_EQ(prefs.value(), c.expected);
    }
}

TEST_F(PrefsTest, ChatFontStepsRoundToTheNearestWithTiesDown) {
    const AppLang before = currentLang();
    setCurrentLang(AppLang::en);
    put(kFont, R"({"scale":1.07})");
    ChatFontPrefs prefs(dir.path());
    prefs.load();
    EXPECT_EQ(prefs.stepIndex(), 2);
    EXPECT_EQ(prefs.summary(), QStringLiteral("107% · Normal"));
    EXPECT_TRUE(prefs.canIncrease());
    prefs.increase();
    EXPECT_DOUBLE_EQ(prefs.value(), 1.15);
    EXPECT_EQ(read(kFont), QByteArray(R"({"scale":1.15})"));
    EXPECT_EQ(prefs.summary(), QStringLiteral("115% · Large"));

    // Halfway between 0.92 and 1.0 the smaller step wins.
    put(kFont, R"({"scale":0.96})");
    ChatFontPrefs tie(dir.path());
    tie.load();
    EXPECT_EQ(tie.stepIndex(), 1);

    setCurrentLang(AppLang::ko);
    EXPECT_EQ(tie.label(), QStringLiteral("작게"));
    setCurrentLang(before);
}

TEST_F(PrefsTest, ChatFontEndsAndRepeatsWriteNothing) {
    ChatFontPrefs prefs(dir.path());
    QSignalSpy changed(&prefs, &ChatFontPrefs::changed);
    prefs.setStep(2);  // already 1.0
    prefs.setStep(-1);
    prefs.setStep(6);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(exists(kFont));

    prefs.setStep(0);
    EXPECT_FALSE(prefs.canDecrease());
    QFile::remove(dir.filePath(kFont));
    prefs.decrease();
    EXPECT_DOUBLE_EQ(prefs.value(), 0.85);
    EXPECT_FALSE(exists(kFont));

    prefs.setStep(5);
    EXPECT_FALSE(prefs.canIncrease());
    prefs.increase();
    EXPECT_DOUBLE_EQ(prefs.value(), 1.5);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(PrefsTest, SidebarWidthIsClampedWhenLoaded) {
    const struct {
        std::optional<QByteArray> file;
        double expected;
    } cases[] = {
        {std::nullopt, 240.0},
        {QByteArray(R"({"width":100})"), 180.0},
        {QByteArray(R"({"width":900})"), 480.0},
        {QByteArray(R"({"width":300.0})"), 300.0},
        {QByteArray(R"({"width":"300"})"), 240.0},
        {QByteArray(R"({"width":)"), 240.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file->toStdString() : "no file");
        QFile::remove(dir.filePath(kWidth));
        if (c.file) put(kWidth, *c.file);
        SidebarWidthPrefs prefs(dir.path());
        prefs.load();
        EXPECT_DOUBLE_EQ(prefs.value(), c.expected);
    }
}

TEST_F(PrefsTest, SidebarDragWritesOnlyOnReleaseAndDoubleClickResets) {
    SidebarWidthPrefs prefs(dir.path());
    VqResizeHandle handle(&prefs);
    handle.resize(VqResizeHandle::kWidth, 200);
    handle.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&handle));

    QTest::mousePress(&handle, Qt::LeftButton, {}, QPoint(3, 100));
    QTest::mouseMove(&handle, QPoint(63, 100));
    EXPECT_DOUBLE_EQ(prefs.value(), 300.0);
    QTest::mouseMove(&handle, QPoint(303, 100));  // would be 540
    EXPECT_DOUBLE_EQ(prefs.value(), 480.0);
    EXPECT_TRUE(handle.isDragging());
    EXPECT_FALSE(exists(kWidth));
    QTest::mouseRelease(&handle, Qt::LeftButton, {}, QPoint(303, 100));
    EXPECT_EQ(read(kWidth), QByteArray(R"({"width":480.0})"));

    QTest::mouseDClick(&handle, Qt::LeftButton, {}, QPoint(3, 100));
    EXPECT_DOUBLE_EQ(prefs.value(), 240.0);
    EXPECT_EQ(read(kWidth), QByteArray(R"({"width":240.0})"));
}

TEST_F(PrefsTest, AFailedSaveKeepsTheOldFileWhole) {
    put(kFont, R"({"scale":1.3})");
    ChatFontPrefs prefs(dir.path());
    prefs.load();
    {
        FileSizeLimit limit(4);
        prefs.decrease();  // the write of {"scale":1.15} cannot complete
        EXPECT_FALSE(prefs.save());
    }
    EXPECT_DOUBLE_EQ(prefs.value(), 1.15);  // in effect for this run
    EXPECT_EQ(read(kFont), QByteArray(R"({"scale":1.3})"));
    EXPECT_EQ(files(), QStringList{kFont});
    EXPECT_TRUE(prefs.save());
    EXPECT_EQ(read(kFont), QByteArray(R"({"scale":1.15})"));
}
