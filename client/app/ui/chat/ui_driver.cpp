#include "ui/chat/ui_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextDocumentFragment>
#include <QWidget>

#include <cstdio>
#include <optional>

#include "ui/chat/rich_text.h"
#include "ui/theme_prefs.h"

namespace vq::chat {

namespace {

QString shownText(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        // Styled runs are escaped pieces: the plain text is what the user reads.
        if (label->textFormat() == Qt::RichText ||
            (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
            return QTextDocumentFragment::fromHtml(label->text()).toPlainText();
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        if (!button->text().isEmpty()) return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text();
    // What a text box holds (the composer's), read back by a test that typed it.
    if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w)) return edit->toPlainText();
    return w->accessibleName();
}

QList<QWidget*> shownWindows() {
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) out.append(w);
    return out;
}

std::optional<VqThemeChoice> themeNamed(const QString& name) {
    for (VqThemeChoice c : {VqThemeChoice::light, VqThemeChoice::dark, VqThemeChoice::midnight})
        if (vqThemeChoiceName(c) == name) return c;
    return std::nullopt;
}

bool g_started = false;

}  // namespace

UiDriver::UiDriver(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

UiDriver::~UiDriver() = default;

void UiDriver::startIfAsked(Hooks hooks) {
    if (g_started || qEnvironmentVariable("CORVANE_UI_DRIVER") != u"1") return;
    g_started = true;
    auto* driver = new UiDriver(std::move(hooks), qApp);
    driver->in_ = new QFile(driver);
    if (!driver->in_->open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "corvane: the UI driver cannot read standard input\n");
        return;
    }
    driver->notifier_ = new QSocketNotifier(0, QSocketNotifier::Read, driver);
    connect(driver->notifier_, &QSocketNotifier::activated, driver, &UiDriver::readLines);
}

void UiDriver::readLines() {
    // One line per wake-up: the notifier fires again while more is waiting.
    const QByteArray raw = in_->readLine();
    if (raw.isEmpty()) {
        // Standard input closed: nothing more will come.
        notifier_->setEnabled(false);
        return;
    }
    const QString answer = handle(QString::fromUtf8(raw).trimmed());
    std::fputs(answer.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString UiDriver::handle(const QString& line) {
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? line : line.left(space);
    const QString arg = space < 0 ? QString() : line.mid(space + 1).trimmed();
    if (verb == u"texts") return QString::fromUtf8(textsJson());
    if (verb == u"rect") {
        const QWidget* w = findVisible(arg);
        if (!w) return QStringLiteral("error: no visible widget named ") + arg;
        const QPoint at = w->mapToGlobal(QPoint(0, 0));
        return QStringLiteral("%1 %2 %3 %4")
            .arg(at.x())
            .arg(at.y())
            .arg(w->width())
            .arg(w->height());
    }
    if (verb == u"textrect") {
        for (QWidget* window : shownWindows())
            for (const RichText* text : window->findChildren<RichText*>()) {
                if (!text->isVisible() || arg.isEmpty()) continue;
                const int at = static_cast<int>(text->plainText().indexOf(arg));
                if (at < 0) continue;
                const QRectF first = text->rangeRect(at);
                const QRectF last = text->rangeRect(at + static_cast<int>(arg.size()) - 1);
                // Words broken over two lines: their first line.
                const QRectF r = last.top() == first.top() ? first.united(last) : first;
                const QPoint topLeft = text->mapToGlobal(r.topLeft().toPoint());
                return QStringLiteral("%1 %2 %3 %4")
                    .arg(topLeft.x())
                    .arg(topLeft.y())
                    .arg(static_cast<int>(r.width()))
                    .arg(static_cast<int>(r.height()));
            }
        return QStringLiteral("error: no visible message text holds ") + arg;
    }
    if (verb == u"theme") {
        const std::optional<VqThemeChoice> choice = themeNamed(arg);
        if (!choice) return QStringLiteral("error: themes are light, dark and midnight");
        ThemePrefs::instance().set(*choice);
        return QStringLiteral("ok");
    }
    return QStringLiteral("error: unknown command ") + verb;
}

QByteArray UiDriver::textsJson() {
    QJsonArray out;
    const auto add = [&out](const QWidget* w) {
        const QString text = shownText(w);
        if (w->objectName().isEmpty() && text.isEmpty()) return;
        out.append(
            QJsonObject{{QStringLiteral("name"), w->objectName()}, {QStringLiteral("text"), text}});
    };
    for (QWidget* window : shownWindows()) {
        add(window);
        for (const QWidget* w : window->findChildren<QWidget*>())
            if (w->isVisible()) add(w);
        // A popup menu's items are actions, not widgets: listed by their names too.
        if (const auto* menu = qobject_cast<const QMenu*>(window))
            for (const QAction* a : menu->actions())
                if (a->isVisible() && !a->isSeparator())
                    out.append(QJsonObject{{QStringLiteral("name"), a->objectName()},
                                           {QStringLiteral("text"), a->text()}});
    }
    return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

QWidget* UiDriver::findVisible(const QString& name) {
    if (name.isEmpty()) return nullptr;
    for (QWidget* window : shownWindows()) {
        if (window->objectName() == name) return window;
        for (QWidget* w : window->findChildren<QWidget*>(name))
            if (w->isVisible()) return w;
    }
    return nullptr;
}

}  // namespace vq::chat
