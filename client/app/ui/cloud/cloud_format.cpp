#include "ui/cloud/cloud_format.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "i18n/tr.h"
#include "ui/cloud/cloud_texts.h"

namespace vq::app::cloud {

namespace {

constexpr qint64 kGB = 1073741824, kMB = 1048576, kKB = 1024;

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString hourMinute(const QDateTime& t) {
    return twoDigits(t.time().hour()) + u':' + twoDigits(t.time().minute());
}

struct DirWalk {
    DirStats stats;
    qint64 newestNs = 0;
    bool haveNewest = false;
    QByteArray newestName;

    // `fd` is an open folder; it is closed here.
    void folder(int fd) {
        DIR* dir = fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        while (const dirent* e = readdir(dir)) {
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (e->d_type == DT_LNK) continue;
            if (e->d_type == DT_DIR) {
                descend(dirfd(dir), name);
                continue;
            }
            struct stat st {};
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                descend(dirfd(dir), name);
            } else if (S_ISREG(st.st_mode)) {
                ++stats.files;
                stats.bytes += st.st_size;
                const qint64 ns = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
                if (!haveNewest || ns > newestNs) {
                    haveNewest = true;
                    newestNs = ns;
                    newestName = name;
                }
            }
        }
        closedir(dir);
    }

    void descend(int parent, const char* name) {
        const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) folder(fd);
    }
};

}  // namespace

QString fmtBytes(qint64 n) {
    if (n >= kGB) return QString::number(double(n) / kGB, 'f', 1) + QStringLiteral(" GB");
    if (n >= kMB) return QString::number(double(n) / kMB, 'f', 1) + QStringLiteral(" MB");
    if (n >= kKB) return QString::number(double(n) / kKB, 'f', 0) + QStringLiteral(" KB");
    return QString::number(n) + QStringLiteral(" B");
}

QString fmtWhen(const QDateTime& t, const QDateTime& now) {
    const QDateTime local = t.toLocalTime();
    const QDate day = local.date(), today = now.toLocalTime().date();
    if (day == today) return vq::tr(cloud_texts::kToday) + hourMinute(local);
    if (day.year() == today.year())
        return QString::number(day.month()) + u'/' + QString::number(day.day()) + u' ' +
               hourMinute(local);
    return QString::number(day.year()) + u'.' + QString::number(day.month()) + u'.' +
           QString::number(day.day());
}

QString backupWhen(qint64 ms, const QDateTime& now) {
    if (ms <= 0) return {};
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    if (t.date() == now.toLocalTime().date()) return hourMinute(t);
    return QString::number(t.date().month()) + u'/' + QString::number(t.date().day()) + u' ' +
           hourMinute(t);
}

DirStats dirStats(const QString& path) {
    DirWalk walk;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk.folder(fd);
    if (walk.haveNewest) {
        walk.stats.newest = QDateTime::fromMSecsSinceEpoch(walk.newestNs / 1'000'000);
        walk.stats.newestName = QFile::decodeName(walk.newestName);
    }
    return walk.stats;
}

}  // namespace vq::app::cloud
