#pragma once
// Another device's WebDAV root (TCP 9800) as a folder of this computer: mount it, find
// where it is mounted, unmount it. Two ways exist on a Linux desktop:
//
//   - davfs2, when this process may mount (root): `mount -t davfs` of the root URL at
//     ~/.corvane-drives/<host>, with a private configuration (no locks, no credential
//     prompt, an empty secrets file of our own: nothing goes to /etc/davfs2/secrets);
//   - gio (GVfs) in a desktop session: `gio mount dav://host:9800/`; GVfs picks the
//     folder, `gio info` tells it.
//
// The host comes from other devices' answers and the coordination server: only an IP
// literal becomes a URL, written from the parsed address, and it is always one argument
// of the tool, never part of a command line. Tools run off the GUI loop with a time limit.
//
//   auto mounter = systemDriveMounter();
//   const MountOutcome m = co_await mounter->mount(host);
//   if (auto volume = co_await mounter->findVolume(host)) open(*volume);
//
// One share of a host can be mounted on its own too (a room host's member folder):
// davfs2 at a folder the caller prepared, gio wherever GVfs puts it (`volume`).

#include <QByteArray>
#include <QString>

#include <expected>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq {
class ToolRunner;
}

namespace vq::app::webdav {

// What a mount or unmount tool did.
struct MountOutcome {
    bool ok = false;
    std::optional<int> exitCode;    // set when the tool ran to its end
    QString output;                 // standard output + "\n" + standard error, trimmed
    QString error;                  // set when the tool could not run (or its time ran out)
    QString tool;                   // the program's name
    QString errorOutput;            // its standard error, trimmed
    std::optional<QString> volume;  // where a share landed, when the tool says so
};

class DriveMounter {
  public:
    virtual ~DriveMounter() = default;
    virtual QCoro::Task<MountOutcome> mount(QString host) = 0;
    // Where the host's root is mounted now, or none.
    virtual QCoro::Task<std::optional<QString>> findVolume(QString host) = 0;
    virtual QCoro::Task<MountOutcome> unmount(QString host, QString volume) = 0;
    // One share of the host at `point`, a folder the caller made; a mounter that picks its
    // own folder says where in `volume`. Default: this mounter cannot.
    virtual QCoro::Task<MountOutcome> mountShare(QString host, QString share, QString point);
    virtual QCoro::Task<MountOutcome> unmountShare(QString host, QString share, QString volume);
};

// The address's own text of an IP literal (no scope); none for anything else.
std::optional<QString> canonicalAddress(const QString& host);
// "http://" + authority + "/" of the canonical address.
std::optional<QString> davMountUrl(const QString& host);
// $HOME/.corvane-drives.
QString drivesDir();
// drivesDir() + "/" + the canonical address; none for anything but an IP literal.
std::optional<QString> driveMountPoint(const QString& host);
// Creates drivesDir() (0700) and the host's mount point in it (0700): a real folder
// directly inside, never a symlink. The path, or why not.
std::expected<QString, QString> prepareMountPoint(const QString& host);
// Creates `base` (0700) and `base`/`name` (0700), each a real folder of this user (never a
// symlink). The folder's path, or why not.
std::expected<QString, QString> prepareFolderIn(const QString& base, const QString& name);
// Whether /proc/self/mountinfo's text lists a mount at `point` (fields are octal-escaped
// there: "\040" for a blank).
bool mountinfoHasMountAt(const QByteArray& mountinfo, const QString& point);
// The "local path: " of `gio info`'s output, or none.
std::optional<QString> gioLocalPath(const QString& infoOutput);

class DavfsMounter final : public DriveMounter {
  public:
    explicit DavfsMounter(std::shared_ptr<ToolRunner> runner = {});
    QCoro::Task<MountOutcome> mount(QString host) override;
    QCoro::Task<std::optional<QString>> findVolume(QString host) override;
    QCoro::Task<MountOutcome> unmount(QString host, QString volume) override;
    QCoro::Task<MountOutcome> mountShare(QString host, QString share, QString point) override;
    QCoro::Task<MountOutcome> unmountShare(QString host, QString share, QString volume) override;

  private:
    std::shared_ptr<ToolRunner> runner_;
};

class GioMounter final : public DriveMounter {
  public:
    explicit GioMounter(std::shared_ptr<ToolRunner> runner = {});
    QCoro::Task<MountOutcome> mount(QString host) override;
    QCoro::Task<std::optional<QString>> findVolume(QString host) override;
    QCoro::Task<MountOutcome> unmount(QString host, QString volume) override;
    QCoro::Task<MountOutcome> mountShare(QString host, QString share, QString point) override;
    QCoro::Task<MountOutcome> unmountShare(QString host, QString share, QString volume) override;

  private:
    std::shared_ptr<ToolRunner> runner_;
};

// Neither way exists here: every mount fails with a text saying so.
class NoDriveMounter final : public DriveMounter {
  public:
    QCoro::Task<MountOutcome> mount(QString host) override;
    QCoro::Task<std::optional<QString>> findVolume(QString host) override;
    QCoro::Task<MountOutcome> unmount(QString host, QString volume) override;
};

// davfs2 when running as root with FUSE and mount.davfs present, else gio when it and a
// session bus exist, else NoDriveMounter.
std::shared_ptr<DriveMounter> systemDriveMounter();

}  // namespace vq::app::webdav
