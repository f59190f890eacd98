#include "chat/folders/room_paths.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "util/outside_text.h"

namespace vq::app::rooms {

namespace {

QString chopSeparators(QString p) {
    while (!p.isEmpty() && isSeparator(p.back())) p.chop(1);
    return p;
}

bool isReserved(QChar c) {
    switch (c.unicode()) {
        case u'\\':
        case u'/':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
            return true;
        default:
            return false;
    }
}

bool isReservedDeviceName(const QString& upper) {
    static const QStringList fixed = {QStringLiteral("CON"), QStringLiteral("PRN"),
                                      QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (fixed.contains(upper)) return true;
    if (upper.size() == 4 &&
        (upper.startsWith(QLatin1String("COM")) || upper.startsWith(QLatin1String("LPT"))))
        return upper.at(3) >= u'1' && upper.at(3) <= u'9';
    return false;
}

// What follows the last separator ("" after a trailing one).
QString baseNameAfterLastSeparator(const QString& path) {
    qsizetype at = path.size() - 1;
    while (at >= 0 && !isSeparator(path.at(at))) --at;
    return path.mid(at + 1);
}

}  // namespace

const RoomDirNames& RoomDirNames::english() {
    static const RoomDirNames en{"en",   "new_room-",  "new_room", "attach",
                                 "docs", "recordings", "minutes"};
    return en;
}

const RoomDirNames& RoomDirNames::korean() {
    static const RoomDirNames ko{QStringLiteral("ko"),    QStringLiteral("새_방-"),
                                 QStringLiteral("새_방"), QStringLiteral("첨부"),
                                 QStringLiteral("문서"),  QStringLiteral("녹음"),
                                 QStringLiteral("회의록")};
    return ko;
}

const RoomDirNames& RoomDirNames::of(const QString& lang) {
    return lang.trimmed() == u"en" ? english() : korean();
}

bool isSeparator(QChar c) {
    return c == u'/' || c == u'\\';
}

QString joinPath(const QString& dir, const QString& name) {
    return chopSeparators(dir) + u'/' + name;
}

QString baseName(const QString& path) {
    qsizetype end = path.size();
    while (end > 0 && isSeparator(path.at(end - 1))) --end;
    qsizetype start = end;
    while (start > 0 && !isSeparator(path.at(start - 1))) --start;
    return path.mid(start, end - start);
}

QString parentDir(const QString& path) {
    const QString p = chopSeparators(path);
    qsizetype at = p.size() - 1;
    while (at >= 0 && !isSeparator(p.at(at))) --at;
    return at <= 0 ? QString() : p.left(at);
}

bool isUnder(const QString& path, const QString& root) {
    if (path.isEmpty() || root.isEmpty()) return false;
    const QString p = chopSeparators(path);
    const QString r = chopSeparators(root);
    return p.size() > r.size() && p.startsWith(r + u'/');
}

QString normPath(const QString& path) {
    return chopSeparators(path);
}

bool samePath(const QString& a, const QString& b) {
    return normPath(a) == normPath(b);
}

QString roomShareDirName(const QString& roomFolder) {
    return baseName(roomFolder) + QStringLiteral("-share");
}

QString roomShareDirPath(const QString& roomFolder) {
    return joinPath(roomFolder, roomShareDirName(roomFolder));
}

bool isRoomSharePath(const QString& path) {
    const QString parent = parentDir(path);
    if (parent.isEmpty()) return false;
    return baseName(path) == baseName(parent) + QStringLiteral("-share");
}

QString roomAttachDirPath(const QString& roomFolder, const QString& lang) {
    return joinPath(roomShareDirPath(roomFolder), RoomDirNames::of(lang).attach);
}

QString roomDocsDirPath(const QString& roomFolder, const QString& lang) {
    return joinPath(roomShareDirPath(roomFolder), RoomDirNames::of(lang).docs);
}

QString roomRecordingDirPath(const QString& roomFolder, const QString& lang) {
    return joinPath(roomDocsDirPath(roomFolder, lang), RoomDirNames::of(lang).recordings);
}

bool isTempRoomDirName(const QString& name) {
    return name.startsWith(QStringLiteral("새_방-")) ||
           name.startsWith(QLatin1String("new_room-")) || name.startsWith(QStringLiteral("새 방-"));
}

bool isUnnamedRoomTitle(const QString& title) {
    const QString t = title.trimmed();
    return t.isEmpty() || t == QString::fromUtf8("새 프로젝트") ||
           t == QString::fromUtf8("새 실톡방");
}

QString tempRoomDirName(const QString& seed, const QString& lang) {
    QString kept;
    for (QChar c : seed)
        if (c.unicode() < 128 && c.isLetterOrNumber()) kept.append(c);
    if (kept.size() > 4) kept = kept.right(4);
    return RoomDirNames::of(lang).tempPrefix + (kept.isEmpty() ? QStringLiteral("0000") : kept);
}

QString sanitizeRoomDirName(const QString& title, const QString& lang) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression underscores(QStringLiteral("_{2,}"));
    QString s = title.trimmed();
    for (QChar& c : s)
        if (isReserved(c)) c = u'_';
    // No control or bidirectional character in a folder's name: it would cut the name,
    // split a line that quotes it or show it reversed.
    s.removeIf([](QChar c) { return isControlOrBidi(c.unicode()); });
    s.replace(spaces, QStringLiteral(" "));
    s = leftUnits(s.trimmed(), kNameUnits);
    while (!s.isEmpty() && (s.back() == u' ' || s.back() == u'.')) s.chop(1);
    s.replace(u' ', u'_');
    s.replace(underscores, QStringLiteral("_"));
    while (s.startsWith(u'_')) s.remove(0, 1);
    while (s.endsWith(u'_')) s.chop(1);
    // "._" would come out as ".": a name made only of dots cannot name a folder.
    if (s.isEmpty() || s.count(u'.') == s.size()) return RoomDirNames::of(lang).tempBase;
    if (isReservedDeviceName(s.section(u'.', 0, 0).toUpper())) s.append(u'_');
    return s;
}

QString attachmentBaseName(const QString& name) {
    // A name is stored as sent, but never with a character that would cut it (NUL),
    // split a line that quotes it or show it reversed.
    const QString base = withoutControls(baseNameAfterLastSeparator(name), u'_').trimmed();
    if (base.isEmpty() || base == u"." || base == u"..") return QStringLiteral("attachment");
    return base;
}

QString freeAttachmentPath(const QString& dir, const QString& baseName,
                           const std::function<bool(const QString&)>& taken) {
    const qsizetype dot = baseName.lastIndexOf(u'.');
    const QString stem = dot > 0 ? baseName.left(dot) : baseName;
    const QString ext = dot > 0 ? baseName.mid(dot) : QString();
    QString candidate = joinPath(dir, baseName);
    for (int n = 2;; ++n) {
        if (!taken(candidate)) return candidate;
        candidate = joinPath(dir, stem + QStringLiteral(" (") + QString::number(n) + u')' + ext);
        if (n == 999) return candidate;
    }
}

QString roomAttachmentPath(const QString& dir, const QString& fileName, QDate today) {
    const QString name =
        today.toString(QStringLiteral("yyMMdd")) + u'_' + attachmentBaseName(fileName);
    return freeAttachmentPath(dir, name, [](const QString& p) {
        return QFileInfo::exists(p) || QFileInfo(p).isSymLink();
    });
}

namespace MemberFolder {

QString privateDirFor(const QString& root) {
    return chopSeparators(root) + QStringLiteral("/.corvane");
}
QString chatDirFor(const QString& root) {
    return privateDirFor(root) + QStringLiteral("/chat");
}
QString myAiDirFor(const QString& root) {
    return chopSeparators(root) + QStringLiteral("/My AI");
}
QString myAiAttachDirFor(const QString& root) {
    return myAiDirFor(root) + QStringLiteral("/첨부");
}
QString legacyAttachDirFor(const QString& root) {
    return chopSeparators(root) + QStringLiteral("/첨부");
}
QString legacyCloudDirFor(const QString& root) {
    return chopSeparators(root) + QStringLiteral("/Cloud");
}

QString dirNameForEmail(const QString& email) {
    QString s = email.trimmed();
    for (QChar& c : s)
        if (c.unicode() < 0x20 || isReserved(c)) c = u'_';
    while (!s.isEmpty() && (s.back() == u' ' || s.back() == u'.')) s.chop(1);
    return leftUnits(s, 120);
}

bool isMemberDirName(const QString& name) {
    static const QRegularExpression shape(
        QStringLiteral("^[^@\\s\\\\/]+@[^@\\s\\\\/]+\\.[^@\\s\\\\/.]+$"),
        QRegularExpression::UseUnicodePropertiesOption);
    return shape.match(name.trimmed()).hasMatch();
}

std::optional<QString> pathFor(const QString& root, const QString& email) {
    const QString name = dirNameForEmail(email);
    if (!isMemberDirName(name) || root.trimmed().isEmpty()) return std::nullopt;
    return chopSeparators(root) + u'/' + name;
}

}  // namespace MemberFolder

}  // namespace vq::app::rooms
