#include "webdav_client/drive_mount.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorofuture.h>

#include "util/overlay_address.h"
#include "vq/common/process.h"
#include "webdav_client/dav_http.h"
#include "webdav_client/dav_shares.h"

namespace vq::app::webdav {

namespace {

constexpr std::chrono::milliseconds kToolLimit{60'000};
// The share's answer before davfs2 mounts it.
constexpr DavLimits kShareProbeLimits{8000, 30000};

std::shared_ptr<ToolRunner> orSystem(std::shared_ptr<ToolRunner> runner) {
    return runner ? std::move(runner) : SystemToolRunner::shared();
}

QCoro::Task<MountOutcome> runTool(std::shared_ptr<ToolRunner> runner, Command cmd) {
    cmd.timeout = kToolLimit;
    QFuture<Result<ProcessResult>> running =
        QtConcurrent::run([runner, cmd] { return runner->run(cmd); });
    const Result<ProcessResult> result = co_await running;
    MountOutcome out;
    out.tool = QString::fromStdString(cmd.program);
    if (!result) {
        out.error = QString::fromStdString(result.error().text);
        co_return out;
    }
    out.exitCode = result->exit_code;
    out.ok = result->success();
    out.errorOutput = QString::fromStdString(utf8_lossy(result->err)).trimmed();
    out.output =
        (QString::fromStdString(utf8_lossy(result->out)) + u'\n' + out.errorOutput).trimmed();
    if (!result->exit_code && result->term_signal)
        out.error = QString::fromStdString(cmd.program) + QStringLiteral(" ended by signal ") +
                    QString::number(*result->term_signal);
    co_return out;
}

MountOutcome refused(const QString& why) {
    MountOutcome out;
    out.error = why;
    return out;
}

QString notAnAddress(const QString& host) {
    return QStringLiteral("not an IP address: ") + host;
}

QString unescapeMountinfo(const QByteArray& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out.append(
                char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

QString gioLocation(const QString& address) {
    return QStringLiteral("dav://") + hostAuthority(address) + u'/';
}

}  // namespace

std::optional<QString> canonicalAddress(const QString& host) {
    const QHostAddress address(host.trimmed());
    if (address.isNull() || !address.scopeId().isEmpty()) return std::nullopt;
    // The address's own text, never the caller's: nothing but digits, dots, colons and
    // hex letters reaches a URL or a folder name.
    return address.toString();
}

std::optional<QString> davMountUrl(const QString& host) {
    const auto address = canonicalAddress(host);
    if (!address) return std::nullopt;
    return QStringLiteral("http://") + hostAuthority(*address) + u'/';
}

QString drivesDir() {
    return QDir::homePath() + QStringLiteral("/.corvane-drives");
}

std::optional<QString> driveMountPoint(const QString& host) {
    const auto address = canonicalAddress(host);
    if (!address) return std::nullopt;
    return drivesDir() + u'/' + *address;
}

std::expected<QString, QString> prepareMountPoint(const QString& host) {
    const auto address = canonicalAddress(host);
    if (!address) return std::unexpected(notAnAddress(host));
    return prepareFolderIn(drivesDir(), *address);
}

std::expected<QString, QString> prepareFolderIn(const QString& base, const QString& name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/'))
        return std::unexpected(QStringLiteral("not a folder name: ") + name);
    const QString point = base + u'/' + name;
    for (const QByteArray& path : {QFile::encodeName(base), QFile::encodeName(point)}) {
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(QStringLiteral("cannot create ") + QFile::decodeName(path) +
                                   QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno)));
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(QFile::decodeName(path) +
                                   QStringLiteral(" is not a folder of its own"));
        if (st.st_uid != geteuid())
            return std::unexpected(QFile::decodeName(path) +
                                   QStringLiteral(" belongs to another user"));
        if ((st.st_mode & 07777) != 0700) ::chmod(path.constData(), 0700);
    }
    return point;
}

bool mountinfoHasMountAt(const QByteArray& mountinfo, const QString& point) {
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5) continue;
        if (unescapeMountinfo(fields[4]) == point) return true;
    }
    return false;
}

std::optional<QString> gioLocalPath(const QString& infoOutput) {
    for (const QString& line : infoOutput.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(QStringLiteral("local path: ")))
            return t.mid(int(qstrlen("local path: "))).trimmed();
    }
    return std::nullopt;
}

// ---- davfs2

DavfsMounter::DavfsMounter(std::shared_ptr<ToolRunner> runner)
    : runner_(orSystem(std::move(runner))) {}

namespace {

// A configuration of our own: no locks (the share server keeps none), no prompt for a
// login (the devices need none), and a secrets file that stays empty. Its path, or why
// not.
std::expected<QString, QString> writeDavfsConf() {
    const QString confDir = drivesDir() + QStringLiteral("/.davfs2");
    for (const QString& dir : {drivesDir(), confDir})
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(QStringLiteral("cannot create ") + dir);
    const QString secrets = confDir + QStringLiteral("/secrets");
    const QString conf = confDir + QStringLiteral("/davfs2.conf");
    QFile s(secrets);
    if (!s.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::unexpected(QStringLiteral("cannot write ") + secrets);
    s.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile c(conf);
    if (!c.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::unexpected(QStringLiteral("cannot write ") + conf);
    c.write("use_locks 0\nask_auth 0\nsecrets " + QFile::encodeName(secrets) + "\n");
    c.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return conf;
}

Command davfsMount(const QString& conf, const QString& url, const QString& point) {
    Command cmd("mount", {"-t", "davfs", "-o", "conf=" + QFile::encodeName(conf).toStdString(),
                          url.toStdString(), QFile::encodeName(point).toStdString()});
    // Empty answers to the login prompt, should davfs2 ask after all.
    cmd.input = std::string("\n\n");
    return cmd;
}

}  // namespace

QCoro::Task<MountOutcome> DavfsMounter::mount(QString host) {
    const auto url = davMountUrl(host);
    if (!url) co_return refused(notAnAddress(host));
    const auto point = prepareMountPoint(host);
    if (!point) co_return refused(point.error());
    QFile mountinfo(QStringLiteral("/proc/self/mountinfo"));
    if (mountinfo.open(QIODevice::ReadOnly) && mountinfoHasMountAt(mountinfo.readAll(), *point)) {
        MountOutcome already;
        already.ok = true;
        co_return already;
    }
    const auto conf = writeDavfsConf();
    if (!conf) co_return refused(conf.error());
    auto run = runTool(runner_, davfsMount(*conf, *url, *point));
    co_return co_await std::move(run);
}

QCoro::Task<MountOutcome> DavfsMounter::mountShare(QString host, QString share, QString point) {
    const auto address = canonicalAddress(host);
    if (!address) co_return refused(notAnAddress(host));
    // davfs2 escapes the path itself, so it gets the name as it is (an escaped one would
    // be escaped twice); a name it would read as a query, fragment, escape or sub-folder
    // cannot be given to it faithfully.
    static const QString kUnfit = QStringLiteral("?#%/\\");
    for (const QChar c : share)
        if (kUnfit.contains(c) || c.unicode() < 0x20)
            co_return refused(QStringLiteral("share name cannot be mounted with davfs2: ") + share);
    // davfs2 mounts a host that does not answer all the same ("mounting anyway") and
    // keeps what is written there to itself: the share must answer first.
    DavRequest probe;
    probe.method = "PROPFIND";
    probe.host = *address;
    probe.target = davTarget({share}, true);
    probe.headers = {{"Depth", "0"}};
    auto probing = davExchange(std::move(probe), kShareProbeLimits);
    const DavAnswer answer = co_await probing;
    const QString shown =
        davRootUrl(*address) + QString::fromLatin1(QUrl::toPercentEncoding(share));
    if (!answer.reached())
        co_return refused(QStringLiteral("no answer from ") + shown + QStringLiteral(": ") +
                          answer.error);
    if (answer.status != 207)
        co_return refused(QStringLiteral("HTTP ") + QString::number(answer.status) +
                          QStringLiteral(" from ") + shown);
    const auto conf = writeDavfsConf();
    if (!conf) co_return refused(conf.error());
    const QString url = QStringLiteral("http://") + hostAuthority(*address) + u'/' + share + u'/';
    // Tasks are made before they are awaited: g++ 12 destroys the argument copies of a
    // call inside a co_await expression twice.
    auto mounting = runTool(runner_, davfsMount(*conf, url, point));
    MountOutcome out = co_await mounting;
    if (out.ok) out.volume = point;
    co_return out;
}

QCoro::Task<MountOutcome> DavfsMounter::unmountShare(QString host, QString share, QString volume) {
    Q_UNUSED(share);
    auto unmounting = unmount(host, volume);
    co_return co_await unmounting;
}

QCoro::Task<std::optional<QString>> DavfsMounter::findVolume(QString host) {
    const auto point = driveMountPoint(host);
    if (!point) co_return std::nullopt;
    QFile mountinfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountinfo.open(QIODevice::ReadOnly)) co_return std::nullopt;
    if (!mountinfoHasMountAt(mountinfo.readAll(), *point)) co_return std::nullopt;
    co_return *point;
}

QCoro::Task<MountOutcome> DavfsMounter::unmount(QString host, QString volume) {
    Q_UNUSED(host);
    Command cmd("umount", {QFile::encodeName(volume).toStdString()});
    auto run = runTool(runner_, std::move(cmd));
    co_return co_await std::move(run);
}

// ---- gio

GioMounter::GioMounter(std::shared_ptr<ToolRunner> runner) : runner_(orSystem(std::move(runner))) {}

QCoro::Task<MountOutcome> GioMounter::mount(QString host) {
    const auto address = canonicalAddress(host);
    if (!address) co_return refused(notAnAddress(host));
    Command cmd("gio", {"mount", gioLocation(*address).toStdString()});
    // Empty answers to a login prompt: the devices ask for none.
    cmd.input = std::string("\n\n\n");
    auto run = runTool(runner_, std::move(cmd));
    co_return co_await std::move(run);
}

QCoro::Task<std::optional<QString>> GioMounter::findVolume(QString host) {
    const auto address = canonicalAddress(host);
    if (!address) co_return std::nullopt;
    Command cmd("gio", {"info", gioLocation(*address).toStdString()});
    auto run = runTool(runner_, std::move(cmd));
    const MountOutcome info = co_await std::move(run);
    if (!info.ok) co_return std::nullopt;
    co_return gioLocalPath(info.output);
}

QCoro::Task<MountOutcome> GioMounter::mountShare(QString host, QString share, QString point) {
    Q_UNUSED(point);  // GVfs picks its own folder
    const auto address = canonicalAddress(host);
    if (!address) co_return refused(notAnAddress(host));
    const QString location =
        gioLocation(*address) + QString::fromLatin1(QUrl::toPercentEncoding(share)) + u'/';
    Command cmd("gio", {"mount", location.toStdString()});
    cmd.input = std::string("\n\n\n");
    auto mounting = runTool(runner_, std::move(cmd));
    MountOutcome out = co_await mounting;
    if (!out.ok) co_return out;
    Command infoCmd("gio", {"info", location.toStdString()});
    auto asking = runTool(runner_, std::move(infoCmd));
    const MountOutcome info = co_await asking;
    if (info.ok) out.volume = gioLocalPath(info.output);
    co_return out;
}

QCoro::Task<MountOutcome> GioMounter::unmountShare(QString host, QString share, QString volume) {
    Q_UNUSED(volume);
    const auto address = canonicalAddress(host);
    if (!address) co_return refused(notAnAddress(host));
    const QString location =
        gioLocation(*address) + QString::fromLatin1(QUrl::toPercentEncoding(share)) + u'/';
    Command cmd("gio", {"mount", "-u", location.toStdString()});
    auto unmounting = runTool(runner_, std::move(cmd));
    co_return co_await unmounting;
}

QCoro::Task<MountOutcome> GioMounter::unmount(QString host, QString volume) {
    Q_UNUSED(volume);
    const auto address = canonicalAddress(host);
    if (!address) co_return refused(notAnAddress(host));
    Command cmd("gio", {"mount", "-u", gioLocation(*address).toStdString()});
    auto run = runTool(runner_, std::move(cmd));
    co_return co_await std::move(run);
}

// ---- one share, where a mounter cannot

QCoro::Task<MountOutcome> DriveMounter::mountShare(QString host, QString share, QString point) {
    Q_UNUSED(host);
    Q_UNUSED(share);
    Q_UNUSED(point);
    // Nothing more precise to say than that it did not happen.
    co_return MountOutcome{};
}

QCoro::Task<MountOutcome> DriveMounter::unmountShare(QString host, QString share, QString volume) {
    Q_UNUSED(share);
    auto unmounting = unmount(host, volume);
    co_return co_await unmounting;
}

// ---- none

QCoro::Task<MountOutcome> NoDriveMounter::mount(QString host) {
    Q_UNUSED(host);
    co_return refused(QStringLiteral(
        "no way to mount a network drive here (davfs2 needs root, gio a desktop session)"));
}

QCoro::Task<std::optional<QString>> NoDriveMounter::findVolume(QString host) {
    Q_UNUSED(host);
    co_return std::nullopt;
}

QCoro::Task<MountOutcome> NoDriveMounter::unmount(QString host, QString volume) {
    Q_UNUSED(host);
    Q_UNUSED(volume);
    MountOutcome out;
    out.ok = true;
    co_return out;
}

std::shared_ptr<DriveMounter> systemDriveMounter() {
    if (geteuid() == 0 && QFile::exists(QStringLiteral("/dev/fuse")) && resolve_tool("mount.davfs"))
        return std::make_shared<DavfsMounter>();
    if (resolve_tool("gio") && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return std::make_shared<GioMounter>();
    return std::make_shared<NoDriveMounter>();
}

}  // namespace vq::app::webdav
