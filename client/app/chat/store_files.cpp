#include "chat/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/app_time.h"
#include "vq/common/strict_json.h"

namespace vq::app {

namespace {

std::atomic<quint64> g_tempCounter{0};

std::string errnoText(const char* what, const QString& path) {
    return std::string(what) + " " + path.toStdString() + ": " + std::strerror(errno);
}

// Writes the whole buffer and flushes it to disk; false with errno set otherwise.
bool writeAllAndSync(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return ::fsync(fd) == 0;
}

bool writeFileDirect(const QString& path, const QByteArray& bytes, int extraFlags,
                     std::string* error) {
    const QByteArray native = QFile::encodeName(path);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
    if (fd < 0) {
        *error = errnoText("cannot open", path);
        return false;
    }
    const bool ok = writeAllAndSync(fd, bytes);
    if (!ok) *error = errnoText("cannot write", path);
    ::close(fd);
    return ok;
}

bool copyFile(const QString& from, const QString& to) {
    const auto bytes = readStoreFile(from);
    if (!bytes) return false;
    std::string ignored;
    return writeFileDirect(to, *bytes, O_TRUNC, &ignored);
}

}  // namespace

bool copyTree(const QString& from, const QString& to) {
    if (!ensurePrivateDir(to)) return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString src = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) continue;
        const QString dst = to + u'/' + QDir(from).relativeFilePath(src);
        if (info.isDir()) {
            if (!ensurePrivateDir(dst)) return false;
        } else if (info.isFile()) {
            if (!ensurePrivateDir(QFileInfo(dst).path()) || !copyFile(src, dst)) return false;
        }
    }
    return true;
}

bool ensurePrivateDir(const QString& path) {
    if (path.isEmpty()) return false;
    QFileInfo info(path);
    if (info.isDir()) return true;
    if (info.exists() || info.isSymLink()) return false;
    const QString parent = info.path();
    if (parent != path && !ensurePrivateDir(parent)) return false;
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) return false;
    return QFileInfo(path).isDir();
}

std::optional<QByteArray> readStoreFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

std::optional<nlohmann::ordered_json> readStoreJson(const QString& path) {
    const auto bytes = readStoreFile(path);
    if (!bytes) return std::nullopt;
    auto parsed =
        vq::json::parse_strict(std::string_view(bytes->constData(), size_t(bytes->size())));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

QString writeTempFor(const QString& path, const QByteArray& bytes) {
    const quint64 n = g_tempCounter.fetch_add(1);
    const QString temp = path + u'.' + QString::number(::getpid()) + u'.' + QString::number(n) +
                         QStringLiteral(".tmp");
    std::string error;
    if (!writeFileDirect(temp, bytes, O_EXCL, &error)) {
        ::unlink(QFile::encodeName(temp).constData());
        throw StoreWriteError(error);
    }
    return temp;
}

QCoro::Task<> moveTempInto(QString temp, QString path, QByteArray bytes, AppTime& time) {
    const QByteArray from = QFile::encodeName(temp), to = QFile::encodeName(path);
    static constexpr qint64 kWaits[] = {40, 80, 160};
    for (int attempt = 0;; ++attempt) {
        if (::rename(from.constData(), to.constData()) == 0) co_return;
        if (attempt == 3) break;
        co_await time.sleep(kWaits[attempt]);
    }
    // The rename keeps failing (a busy or odd target): the content matters more than
    // the crash safety, so it goes in place directly.
    std::string error;
    const bool ok = writeFileDirect(path, bytes, O_TRUNC, &error);
    ::unlink(from.constData());
    if (!ok) throw StoreWriteError(error);
}

QCoro::Task<> writeFileAtomic(QString path, QByteArray bytes, AppTime& time) {
    const QString temp = writeTempFor(path, bytes);
    auto moving = moveTempInto(temp, std::move(path), std::move(bytes), time);
    co_await std::move(moving);
}

bool moveOrCopy(const QString& from, const QString& to) {
    const QByteArray src = QFile::encodeName(from), dst = QFile::encodeName(to);
    if (::rename(src.constData(), dst.constData()) == 0) return true;
    const QFileInfo info(from);
    if (info.isSymLink() || !info.exists()) return false;
    if (info.isDir()) {
        if (QFileInfo::exists(to)) return false;
        if (!copyTree(from, to)) {
            QDir(to).removeRecursively();
            return false;
        }
        return QDir(from).removeRecursively();
    }
    if (!copyFile(from, to)) {
        ::unlink(dst.constData());
        return false;
    }
    ::unlink(src.constData());
    return true;
}

}  // namespace vq::app
