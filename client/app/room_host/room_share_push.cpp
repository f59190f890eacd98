#include "room_host/room_share_push.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

#include "util/overlay_address.h"
#include "webdav_client/dav_shares.h"

namespace vq::app {

namespace {

// What a file looked like when its upload began: it is deleted only if it still does.
struct Snapshot {
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshotOf(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return {};
    return {info.size(), info.lastModified()};
}

// The entries below `dir` that `filter` lets through, links neither followed nor listed.
QStringList entriesBelow(const QString& dir, QDir::Filters filter) {
    QStringList out;
    QDirIterator it(dir, filter | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink()) out.append(path);
    }
    return out;
}

// Folders below `dir` left empty, deepest first; `dir` itself stays.
void pruneEmptyFolders(const QString& dir) {
    QStringList folders = entriesBelow(dir, QDir::Dirs);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // rmdir() removes only an empty folder, which is the test.
    for (const QString& f : folders) QDir().rmdir(f);
}

}  // namespace

QString roomShareUri(const QString& host, const QString& share, const QStringList& segments) {
    QString out = QStringLiteral("http://") + hostAuthority(host);
    for (const QString& s : QStringList{share} + segments)
        out += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(s));
    return out;
}

std::optional<QStringList> roomPushSegments(const QString& relative, const QString& share) {
    static const QRegularExpression kSeparators(QStringLiteral("[/\\\\]"));
    QStringList segments = relative.split(kSeparators, Qt::SkipEmptyParts);
    if (segments.isEmpty()) return std::nullopt;
    for (const QString& s : segments)
        if (s.startsWith(u'.')) return std::nullopt;
    while (segments.size() > 1 &&
           (segments.first() == share || segments.first().endsWith(QStringLiteral("-share"))))
        segments.removeFirst();
    return segments;
}

QCoro::Task<RoomPushResult> pushRoomOutputs(QString host, QString dir, QString share,
                                            webdav::DavLimits limits) {
    RoomPushResult result;
    if (host.isEmpty() || share.isEmpty() || !QFileInfo(dir).isDir()) co_return result;
    auto fail = [&result](const QString& why) {
        ++result.left;
        if (!result.err) result.err = why;
    };
    const QString root = QDir(dir).absolutePath();
    QSet<QString> created;  // folders made on the share during this push
    for (const QString& path : entriesBelow(root, QDir::Files)) {
        QString relative = path;
        if (relative.startsWith(root)) relative = relative.mid(root.size());
        const auto segments = roomPushSegments(relative, share);
        if (!segments) continue;

        bool folders = true;
        QStringList inShare{share};
        for (qsizetype i = 0; i + 1 < segments->size(); ++i) {
            inShare.append(segments->at(i));
            const QString key = inShare.join(u'/');
            if (created.contains(key)) continue;
            // An existing folder answers 405; only no answer at all is a failure.
            // Made before it is awaited: g++ 12 destroys the argument copies of a call
            // inside a co_await expression twice.
            auto making = webdav::makeFolder(host, inShare, limits);
            const auto error = co_await std::move(making);
            if (error) {
                fail(*error);
                folders = false;
                break;
            }
            created.insert(key);
        }
        if (!folders) continue;

        const Snapshot before = snapshotOf(path);
        QStringList target = inShare;
        target.append(segments->last());
        auto storing = webdav::storeFile(host, target, path, limits);
        const auto refused = co_await std::move(storing);
        if (refused) {
            fail(*refused);
            continue;
        }
        // A file still being written was sent only in part: it stays for the next push.
        if (snapshotOf(path) != before) {
            ++result.left;
            continue;
        }
        if (!QFile::remove(path)) {
            fail(QStringLiteral("cannot delete ") + path);
            continue;
        }
        ++result.pushed;
    }
    if (result.pushed > 0) pruneEmptyFolders(root);
    co_return result;
}

QCoro::Task<RoomPushResult> DavRoomOutputPusher::pushRoomOutputs(QString host, QString dir,
                                                                 QString share) {
    auto pushing = vq::app::pushRoomOutputs(std::move(host), std::move(dir), std::move(share));
    co_return co_await pushing;
}

}  // namespace vq::app
