#pragma once
// A backend for the cloud screens' tests: the snapshot, the folder access and the
// agent's answers are plain fields; every call is recorded; time is manual; other
// devices' share lists and the drive mounter answer from tables.

#include <QMap>
#include <QStringList>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "ui/cloud/cloud_backend.h"
#include "util/app_time.h"
#include "webdav_client/dav_shares.h"
#include "webdav_client/drive_mount.h"

#include <qcoro/qcorosignal.h>

namespace vq::app::cloud::test {

// Per host: none for "no answer", else (status, names).
class FakeLister final : public webdav::ShareLister {
  public:
    struct Answer {
        int status = 207;
        QStringList names;
    };
    QMap<QString, std::optional<Answer>> answers;  // an absent host never answers
    QStringList asked;                             // every host asked, in order
    QList<webdav::DavLimits> limits;

    QCoro::Task<webdav::RootListing> listRoot(QString host, webdav::DavLimits l) override {
        asked.append(host);
        limits.append(l);
        webdav::RootListing out;
        const auto a = answers.value(host);
        if (!a) {
            out.error = QStringLiteral("connect timed out");
            co_return out;
        }
        out.reached = true;
        out.status = a->status;
        if (a->status == 207) out.names = a->names;
        co_return out;
    }
};

class FakeMounter final : public webdav::DriveMounter {
  public:
    // host → outcome of mount (default: ok).
    QMap<QString, webdav::MountOutcome> mountAnswers;
    QMap<QString, QString> volumes;  // host → volume while mounted
    QStringList mounts, unmounts, finds;

    QCoro::Task<webdav::MountOutcome> mount(QString host) override {
        mounts.append(host);
        webdav::MountOutcome m;
        m.ok = true;
        m.exitCode = 0;
        if (mountAnswers.contains(host)) m = mountAnswers.value(host);
        if (m.ok) volumes[host] = QStringLiteral("/home/u/.corvane-drives/") + host;
        co_return m;
    }
    QCoro::Task<std::optional<QString>> findVolume(QString host) override {
        finds.append(host);
        if (!volumes.contains(host)) co_return std::nullopt;
        co_return volumes.value(host);
    }
    QCoro::Task<webdav::MountOutcome> unmount(QString host, QString volume) override {
        unmounts.append(host + u'=' + volume);
        volumes.remove(host);
        webdav::MountOutcome m;
        m.ok = true;
        co_return m;
    }
};

class FakeRooms final : public PlainRoomFolders {
  public:
    QSet<QString> folders;
    QSet<QString> roomFolderPaths() const override { return folders; }
};

class FakeCloudBackend final : public ShareBackend, public BackupBackend {
    Q_OBJECT
  public:
    ShareSnapshot snap;
    BackupSnapshot backupSnap;
    ManualAppTime clock;
    FakeLister fakeLister;
    FakeMounter fakeMounter;
    FakeRooms fakeRooms;
    std::map<QString, std::set<qint64>> acl;
    QStringList
        calls;  // "refresh", "register <path> <account>", "remove <path>", "push", "open <path>"
    QStringList logLines;
    // Register answers: empty = success, else thrown ShareRegisterException with this code
    // (a code beginning "!" throws std::runtime_error with the rest).
    QStringList registerAnswers;
    QMap<QString, QString> removeFailures;  // path → error text
    bool shown = true;
    bool active = true;
    bool openWorks = true;
    std::optional<QString> chosenFolder;
    std::optional<QString> chooserFails;  // what chooseFolder throws

    // The agent.
    std::function<sc::Result<sc::BackupStatus>()> status = [] {
        return sc::Result<sc::BackupStatus>(std::unexpected(
            sc::Error{sc::ErrorKind::Socket, QStringLiteral("connection refused")}));
    };
    int statusReads = 0;
    bool holdStatus = false;  // reads wait until released
    QList<sc::BackupConfig> configsSet;
    QString setConfigError;
    int backupNows = 0;
    QStringList queries;
    QList<sc::BackupIndexRow> indexRows;
    FolderRuleEnv rules{
        FolderRuleSet::linuxDesktop, QStringLiteral("/home/u"), QStringLiteral("u"), {}};

    void emitChanged() { emit ShareBackend::changed(); }
    void setShown(bool on) {
        shown = on;
        emit sectionShownChanged();
    }
    void setActive(bool on) {
        active = on;
        emit appActiveChanged();
    }
    void releaseStatus() {
        holdStatus = false;
        emit statusReleased();
    }

    // ShareBackend
    ShareSnapshot snapshot() const override { return snap; }
    AppTime& time() override { return clock; }
    const RoomFolders& rooms() const override { return fakeRooms; }
    webdav::ShareLister& lister() override { return fakeLister; }
    webdav::DriveMounter& mounter() override { return fakeMounter; }
    QCoro::Task<> refreshShares() override {
        calls.append(QStringLiteral("refresh"));
        co_return;
    }
    QCoro::Task<> registerShare(QString path, QString account, QString password) override {
        calls.append(QStringLiteral("register ") + path + u' ' + account + u'/' + password);
        const QString answer = registerAnswers.isEmpty() ? QString() : registerAnswers.takeFirst();
        if (answer.startsWith(u'!')) throw std::runtime_error(answer.mid(1).toStdString());
        if (!answer.isEmpty()) throw service_client::ShareRegisterException{answer};
        co_return;
    }
    QCoro::Task<> removeShare(QString path) override {
        calls.append(QStringLiteral("remove ") + path);
        if (removeFailures.contains(path))
            throw std::runtime_error(removeFailures.value(path).toStdString());
        snap.shares.removeIf([&](const ShareFolder& s) { return s.path == path; });
        co_return;
    }
    QCoro::Task<> pushFolderAcl() override {
        calls.append(QStringLiteral("push"));
        co_return;
    }
    std::set<qint64> allowedAccounts(const QString& share) override {
        auto it = acl.find(share);
        return it == acl.end() ? std::set<qint64>() : it->second;
    }
    void setAllowedAccounts(const QString& share, const std::set<qint64>& accounts) override {
        calls.append(QStringLiteral("save ") + share);
        acl[share] = accounts;
    }
    void log(const QString& line) override { logLines.append(line); }
    bool openPath(const QString& path) override {
        calls.append(QStringLiteral("open ") + path);
        return openWorks;
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString) override {
        if (chooserFails) throw std::runtime_error(chooserFails->toStdString());
        co_return std::optional<QString>(chosenFolder);
    }
    bool sectionShown() const override { return shown; }
    bool appActive() const override { return active; }

    // BackupBackend
    BackupSnapshot backupSnapshot() const override { return backupSnap; }
    QCoro::Task<sc::Result<sc::BackupStatus>> getBackupStatus() override {
        ++statusReads;
        if (holdStatus) co_await qCoro(this, &FakeCloudBackend::statusReleased);
        co_return status();
    }
    QCoro::Task<sc::Result<sc::Done>> setBackupConfig(sc::BackupConfig config) override {
        configsSet.append(config);
        if (!setConfigError.isEmpty())
            co_return std::unexpected(sc::Error{sc::ErrorKind::Command, setConfigError});
        // The agent now reports what it was given.
        auto current = status();
        sc::BackupStatus next = current ? *current : sc::BackupStatus();
        next.config = config;
        status = [next] { return sc::Result<sc::BackupStatus>(next); };
        co_return sc::Done{};
    }
    QCoro::Task<sc::Result<sc::Done>> backupNow() override {
        ++backupNows;
        co_return sc::Done{};
    }
    QCoro::Task<sc::Result<QList<sc::BackupIndexRow>>> queryBackupIndex(QString query) override {
        queries.append(query);
        QList<sc::BackupIndexRow> out;
        for (const auto& r : indexRows)
            if (r.path.contains(query, Qt::CaseInsensitive)) out.append(r);
        co_return out;
    }
    FolderRuleEnv folderRules() const override { return rules; }

  signals:
    void statusReleased();
};

}  // namespace vq::app::cloud::test
