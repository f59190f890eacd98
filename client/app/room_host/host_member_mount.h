#pragma once
// This account's member folder on a public host, mounted here as a local folder:
//
//   ensure(host, info): key := host + "|" + share.
//     same key, mounted and there     → that folder
//     same key, tried, nothing mounted → none (no new attempt until reset())
//     otherwise                        → one attempt: ~/.corvane-host/<name> made, the
//                                        share mounted there (or where the mounter puts
//                                        it), one log line either way.
//   markUnreachable(reason): tried, nothing mounted, reason kept.
//   reset(): forgets, and unmounts what this process mounted.
//
// The share name comes from another account's host: it becomes a folder name only when
// it is a plain name (never "", "." or ".."), and the folder must be a real folder
// directly inside ~/.corvane-host. A mount counts only where /proc/self/mountinfo shows
// one: a full folder without a mount is not the share.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "chat/host_periphery.h"
#include "util/task_scope.h"

namespace vq::app {

namespace webdav {
class DriveMounter;
}

// HOME, else USERPROFILE, trimmed.
QString hostMemberHome();
// home + "/.corvane-host/" + the share name with \ / : * ? " < > | turned into "_",
// trimmed; none for an empty home or a name that is empty, "." or "..".
std::optional<QString> hostMemberMountPoint(const QString& name, const QString& home);
// "http://" + authority + "/" + the share percent-encoded as one segment + "/".
QString hostMemberDavUrl(const QString& host, const QString& share);

class DavHostMemberMount final : public HostMemberMount {
  public:
    struct Parts {
        std::shared_ptr<webdav::DriveMounter> mounter;  // default: systemDriveMounter()
        std::function<QByteArray()> mountinfo;          // default: /proc/self/mountinfo
        std::function<void(const QString&)> log;        // the application log
        QString home;                                   // default: hostMemberHome()
        AppTime* time = nullptr;                        // default: the system's
    };
    explicit DavHostMemberMount(Parts parts);
    // Unmounts what this process mounted (waiting a while for it).
    ~DavHostMemberMount() override;

    std::optional<QString> key() const override { return key_; }
    std::optional<QString> path() const override { return path_; }
    bool tried() const override { return tried_; }
    std::optional<QString> error() const override { return error_; }
    QCoro::Task<std::optional<QString>> ensure(QString host, HostMemberDirInfo info) override;
    void markUnreachable(QString reason) override;
    void reset() override;
    // Until the unmounts reset() started have ended.
    QCoro::Task<> settle();

  private:
    // The mounted folder, or why not (none: no more precise reason).
    struct Attempt {
        std::optional<QString> path;
        std::optional<QString> error;
    };
    QCoro::Task<Attempt> mount(QString host, QString share);
    bool mountedAt(const QString& point) const;
    QCoro::Task<> unmount(std::shared_ptr<webdav::DriveMounter> mounter, QString host,
                          QString share, QString volume);

    std::shared_ptr<webdav::DriveMounter> mounter_;
    std::function<QByteArray()> mountinfo_;
    std::function<void(const QString&)> log_;
    QString home_;

    std::optional<QString> key_;
    std::optional<QString> path_;
    bool tried_ = false;
    std::optional<QString> error_;
    // What this process mounted, to be unmounted by reset() or at the end.
    struct Ours {
        QString host, share, volume;
    };
    std::optional<Ours> ours_;
    TaskScope unmounts_;  // last: ends first
};

}  // namespace vq::app
