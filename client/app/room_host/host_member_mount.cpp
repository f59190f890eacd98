#include "room_host/host_member_mount.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "util/overlay_address.h"
#include "webdav_client/drive_mount.h"

namespace vq::app {

namespace {

constexpr std::chrono::milliseconds kUnmountDrain{90'000};

QByteArray readMountinfo() {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

QString hostMemberHome() {
    QString home = qEnvironmentVariable("HOME").trimmed();
    if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE").trimmed();
    return home;
}

std::optional<QString> hostMemberMountPoint(const QString& name, const QString& home) {
    const QString h = home.trimmed();
    if (h.isEmpty()) return std::nullopt;
    static const QString kUnfit = QStringLiteral("\\/:*?\"<>|");
    QString clean = name;
    for (QChar& c : clean)
        if (kUnfit.contains(c)) c = u'_';
    clean = clean.trimmed();
    // "." and ".." would name the folder itself or the home folder.
    if (clean.isEmpty() || clean == u"." || clean == u"..") return std::nullopt;
    return h + QStringLiteral("/.corvane-host/") + clean;
}

QString hostMemberDavUrl(const QString& host, const QString& share) {
    return QStringLiteral("http://") + hostAuthority(host) + u'/' +
           QString::fromLatin1(QUrl::toPercentEncoding(share)) + u'/';
}

DavHostMemberMount::DavHostMemberMount(Parts parts)
    : mounter_(parts.mounter ? std::move(parts.mounter) : webdav::systemDriveMounter()),
      mountinfo_(parts.mountinfo ? std::move(parts.mountinfo) : readMountinfo),
      log_(parts.log ? std::move(parts.log) : [](const QString&) {}),
      home_(parts.home.isEmpty() ? hostMemberHome() : parts.home),
      unmounts_(QStringLiteral("member folder"), parts.time ? *parts.time : AppTime::system(),
                log_) {}

DavHostMemberMount::~DavHostMemberMount() {
    reset();
    unmounts_.drain(kUnmountDrain);
}

QCoro::Task<std::optional<QString>> DavHostMemberMount::ensure(QString host,
                                                               HostMemberDirInfo info) {
    const QString key = host + u'|' + info.share;
    if (key_ == key) {
        if (path_ && QFileInfo(*path_).isDir()) {
            const std::optional<QString> known = path_;
            co_return known;
        }
        if (tried_ && !path_) co_return std::nullopt;
    }
    key_ = key;
    tried_ = true;
    path_.reset();
    error_.reset();
    const QString url = hostMemberDavUrl(host, info.share);
    std::optional<QString> path;
    std::optional<QString> error;
    try {
        // Tasks are made before they are awaited: g++ 12 destroys the argument copies of
        // a call inside a co_await expression twice.
        auto mounting = mount(host, info.share);
        const Attempt a = co_await mounting;
        if (!a.path)
            error = a.error.value_or(QStringLiteral("unsupported platform or mount refused"));
        else if (!QFileInfo(*a.path).isDir())
            error = QStringLiteral("mounted path is not readable: ") + *a.path;
        else
            path = a.path;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (path)
        log_(QStringLiteral("§6bz-121 host member folder mounted: ") + url +
             QStringLiteral(" -> ") + *path);
    else
        log_(QStringLiteral("§6bz-121 host member folder mount failed: ") + url +
             QStringLiteral(" (") + error.value_or(QString()) + u')');
    // A reset() or another key while this one waited: the state is theirs now.
    if (key_ != key) co_return std::nullopt;
    path_ = path;
    error_ = error;
    co_return path;
}

QCoro::Task<DavHostMemberMount::Attempt> DavHostMemberMount::mount(QString host, QString share) {
    const auto point = hostMemberMountPoint(share, home_);
    if (!point) co_return Attempt{};
    const QString base = home_.trimmed() + QStringLiteral("/.corvane-host");
    const auto made = webdav::prepareFolderIn(base, point->mid(base.size() + 1));
    if (!made) co_return Attempt{std::nullopt, made.error()};
    // Mounted before (by an earlier run): that mount is used, and left alone at the end.
    if (mountedAt(*point)) co_return Attempt{*point, std::nullopt};
    auto mounting = mounter_->mountShare(host, share, *point);
    const webdav::MountOutcome m = co_await mounting;
    if (m.ok) {
        const QString volume = m.volume.value_or(*point);
        ours_ = Ours{host, share, volume};
        co_return Attempt{volume, std::nullopt};
    }
    // A tool that failed because the share is mounted there already.
    if (mountedAt(*point)) co_return Attempt{*point, std::nullopt};
    if (!m.error.isEmpty()) co_return Attempt{std::nullopt, m.error};
    if (!m.exitCode) co_return Attempt{};
    QString why = m.tool + QStringLiteral(" exit ") + QString::number(*m.exitCode);
    if (!m.errorOutput.isEmpty()) why += QStringLiteral(": ") + m.errorOutput;
    co_return Attempt{std::nullopt, why};
}

bool DavHostMemberMount::mountedAt(const QString& point) const {
    return webdav::mountinfoHasMountAt(mountinfo_(), point);
}

void DavHostMemberMount::markUnreachable(QString reason) {
    tried_ = true;
    path_.reset();
    error_ = std::move(reason);
}

void DavHostMemberMount::reset() {
    key_.reset();
    path_.reset();
    error_.reset();
    tried_ = false;
    if (auto ours = std::exchange(ours_, std::nullopt))
        unmounts_.start(unmount(mounter_, ours->host, ours->share, ours->volume));
}

QCoro::Task<> DavHostMemberMount::settle() {
    co_await unmounts_.settle();
}

QCoro::Task<> DavHostMemberMount::unmount(std::shared_ptr<webdav::DriveMounter> mounter,
                                          QString host, QString share, QString volume) {
    auto unmounting = mounter->unmountShare(host, share, volume);
    const webdav::MountOutcome m = co_await unmounting;
    if (!m.ok)
        log_(QStringLiteral("host member folder not unmounted: ") + volume + QStringLiteral(" (") +
             (m.error.isEmpty() ? m.output : m.error) + u')');
}

}  // namespace vq::app
