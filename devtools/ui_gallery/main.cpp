// corvane_ui_gallery --palette light|dark|midnight --out DIR [--cloud|--devices --lang en|ko|...]
//
// Renders the widget kit offscreen: DIR/kit-<palette>.png and one sheet per dialog
// tone, DIR/dialog-<tone>-<palette>.png; the home shell's pages, DIR/home-*.png; and the
// chat pane's, DIR/chat-*.png.
// With --cloud, the My Cloud page and the backup screen in their states instead:
// DIR/cloud-<page>-<palette>-<lang>.png. With --devices, the devices, connect and
// settings pages: DIR/{devices,connect,settings}-<page>-<palette>-<lang>.png.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>

#include "around_gallery.h"
#include "chat_gallery.h"
#include "cloud_pages.h"
#include "composer_gallery.h"
#include "devices_pages.h"
#include "gallery.h"
#include "home_gallery.h"
#include "i18n/tr.h"
#include "ui/shot.h"
#include "ui/vq_dialog.h"
#include "ui/vq_theme.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The scenes' services keep member folders and caches under the home folder: a home
    // of the run's own, gone with it, keeps them out of the user's.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/corvane-gallery-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot create a temporary home folder\n");
        return 1;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) qunsetenv(name);
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Renders the Corvane widget kit to PNG sheets."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("palette"), QStringLiteral("light, dark or midnight"),
                      QStringLiteral("name"), QStringLiteral("light")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("Directory for the sheets"),
                      QStringLiteral("dir"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("cloud"), QStringLiteral("The My Cloud and backup pages")});
    parser.addOption(
        {QStringLiteral("devices"), QStringLiteral("The devices, connect and settings pages")});
    parser.addOption(
        {QStringLiteral("composer"), QStringLiteral("The chat composer's pages only")});
    parser.addOption({QStringLiteral("lang"), QStringLiteral("ko, en, ja, zh or zh_Hant"),
                      QStringLiteral("code"), QStringLiteral("en")});
    parser.process(app);

    const QString name = parser.value(QStringLiteral("palette"));
    const vq::VqPalette* palette = nullptr;
    if (name == u"light") palette = &vq::VqPalette::light();
    if (name == u"dark") palette = &vq::VqPalette::dark();
    if (name == u"midnight") palette = &vq::VqPalette::midnight();
    if (!palette) {
        std::fprintf(stderr, "unknown palette '%s' (light, dark or midnight)\n", qPrintable(name));
        return 2;
    }
    const QString out = parser.value(QStringLiteral("out"));
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
        return 1;
    }
    qputenv("VQ_SHOT_DIR", QFile::encodeName(out));
    vq::installVqFontSubstitutions();
    vq::applyVqTheme(*palette);

    if (parser.isSet(QStringLiteral("composer")))
        return gallery::renderComposerPages(out, name) ? 0 : 1;
    if (parser.isSet(QStringLiteral("cloud"))) {
        const QString lang = parser.value(QStringLiteral("lang"));
        vq::setCurrentLang(vq::langFromLocaleName(lang));
        const QStringList files = gallery::renderCloudPages(out, name, lang);
        if (files.isEmpty()) return 1;
        std::printf("wrote %d cloud pages (%s, %s) to %s\n", int(files.size()), qPrintable(name),
                    qPrintable(lang), qPrintable(out));
        return 0;
    }
    if (parser.isSet(QStringLiteral("devices"))) {
        const QString lang = parser.value(QStringLiteral("lang"));
        vq::setCurrentLang(vq::langFromLocaleName(lang));
        const QStringList files = gallery::renderDevicesPages(out, name, lang);
        if (files.isEmpty()) return 1;
        std::printf("wrote %d devices pages (%s, %s) to %s\n", int(files.size()), qPrintable(name),
                    qPrintable(lang), qPrintable(out));
        return 0;
    }

    QWidget* page = gallery::buildKitPage();
    const QImage kit = vq::shot(page, QStringLiteral("kit-") + name);
    delete page;
    if (kit.isNull()) return 1;

    const struct {
        vq::VqDialogTone tone;
        const char* label;
    } tones[] = {{vq::VqDialogTone::normal, "normal"},
                 {vq::VqDialogTone::danger, "danger"},
                 {vq::VqDialogTone::ai, "ai"}};
    for (const auto& t : tones) {
        const QImage sheet = gallery::renderDialogSheet(t.tone);
        const QString file = QDir(out).filePath(
            QStringLiteral("dialog-%1-%2.png").arg(QLatin1String(t.label), name));
        if (!sheet.save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    if (!gallery::renderHomePages(out, name)) return 1;
    if (!gallery::renderChatPages(out, name)) return 1;
    if (!gallery::renderAroundPages(out, name)) return 1;
    if (!gallery::renderComposerPages(out, name)) return 1;
    std::printf("wrote the %s sheets to %s\n", qPrintable(name), qPrintable(out));
    return 0;
}
