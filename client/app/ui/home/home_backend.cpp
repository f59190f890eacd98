#include "ui/home/home_backend.h"

#include <QFileDialog>
#include <QRegularExpression>

namespace vq::home {

const HomeThread* HomeSnapshot::find(const QString& id) const {
    for (const HomeThread& t : threads)
        if (t.id == id) return &t;
    return nullptr;
}

QList<HomeThread> HomeSnapshot::rooms() const {
    QList<HomeThread> out;
    for (const HomeThread& t : threads)
        if (t.isRoom) out.append(t);
    return out;
}

QList<HomeThread> HomeSnapshot::chats() const {
    QList<HomeThread> out;
    for (const HomeThread& t : threads)
        if (!t.isRoom) out.append(t);
    return out;
}

QString HomeBackend::sanitizeRoomDirName(const QString& name, const QString& lang) const {
    return defaultSanitizeRoomDirName(name, lang);
}

std::optional<QString> HomeBackend::duplicateRoomName(const QString& name,
                                                      const QStringList& siblings) const {
    return defaultDuplicateRoomName(name, siblings);
}

std::optional<qint64> HomeBackend::roomCreatedAtFromId(const QString& id) const {
    return defaultRoomCreatedAtFromId(id);
}

QString HomeBackend::pickFolder(QWidget* parent, const QString& confirmText) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, confirmText);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QString defaultSanitizeRoomDirName(const QString& name, const QString& lang) {
    static const QRegularExpression reserved(QStringLiteral(R"([\\/:*?"<>|])"));
    static const QRegularExpression control(QStringLiteral("[\\x{0000}-\\x{001F}]"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression trailing(QStringLiteral("[ .]+$"));
    static const QRegularExpression underscores(QStringLiteral("_{2,}"));
    QString s = name.trimmed();
    s.replace(reserved, QStringLiteral("_"));
    s.remove(control);
    s = s.replace(spaces, QStringLiteral(" ")).trimmed();
    if (s.size() > 80) s.truncate(80);
    s.remove(trailing);
    s.replace(u' ', u'_');
    s.replace(underscores, QStringLiteral("_"));
    while (s.startsWith(u'_')) s.remove(0, 1);
    while (s.endsWith(u'_')) s.chop(1);
    if (s.isEmpty()) s = lang == u"ko" ? QStringLiteral("새_방") : QStringLiteral("new_room");
    static const QStringList devices = [] {
        QStringList l{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                      QStringLiteral("NUL")};
        for (int i = 1; i <= 9; ++i) {
            l << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        }
        return l;
    }();
    if (devices.contains(s.section(u'.', 0, 0).toUpper())) s += u'_';
    return s;
}

namespace {
QString normalizeRoomName(const QString& name) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    return QString(name).replace(spaces, QStringLiteral(" ")).trimmed().toLower();
}
}  // namespace

std::optional<QString> defaultDuplicateRoomName(const QString& name, const QStringList& siblings) {
    const QString wanted = normalizeRoomName(name);
    if (wanted.isEmpty()) return std::nullopt;
    for (const QString& title : siblings)
        if (normalizeRoomName(title) == wanted) return title;
    return std::nullopt;
}

std::optional<qint64> defaultRoomCreatedAtFromId(const QString& id) {
    bool ok = false;
    const qint64 ms = id.section(u'_', 0, 0).toLongLong(&ok);
    if (!ok || ms < 946684800000LL) return std::nullopt;
    return ms;
}

QString joinPath(const QString& folder, const QString& name) {
    QString base = folder;
    while (base.endsWith(u'/') || base.endsWith(u'\\')) base.chop(1);
    return base + u'/' + name;
}

}  // namespace vq::home
