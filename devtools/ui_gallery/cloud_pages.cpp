#include "cloud_pages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>
#include <map>

#include <qcoro/qcorotimer.h>

#include "ui/cloud/backup_query.h"
#include "ui/cloud/backup_section.h"
#include "ui/cloud/cloud_backend.h"
#include "ui/cloud/mount_list.h"
#include "ui/cloud/received_backups_view.h"
#include "ui/cloud/share_folder_widgets.h"
#include "ui/cloud/share_section.h"
#include "ui/cloud/target_dialog.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"
#include "util/overlay_address.h"
#include "webdav_client/dav_shares.h"
#include "webdav_client/drive_mount.h"

using namespace vq::app;
using namespace vq::app::cloud;

namespace gallery {
namespace {

// Tuesday 14 May 2024, 15:20 local time.
const QDateTime kNow(QDate(2024, 5, 14), QTime(15, 20));

class Lister final : public webdav::ShareLister {
  public:
    std::map<QString, QStringList> shares;  // host → shares; absent: no answer
    QCoro::Task<webdav::RootListing> listRoot(QString host, webdav::DavLimits) override {
        webdav::RootListing out;
        auto it = shares.find(host);
        if (it == shares.end()) {
            out.error = QStringLiteral("connect timed out");
            co_return out;
        }
        out.reached = true;
        out.status = 207;
        out.names = it->second;
        co_return out;
    }
};

class Mounter final : public webdav::DriveMounter {
  public:
    std::map<QString, QString> failures;  // host → the tool's words
    QCoro::Task<webdav::MountOutcome> mount(QString host) override {
        webdav::MountOutcome m;
        auto it = failures.find(host);
        m.ok = it == failures.end();
        m.exitCode = m.ok ? 0 : 32;
        if (!m.ok) m.output = it->second;
        co_return m;
    }
    QCoro::Task<std::optional<QString>> findVolume(QString host) override {
        co_return webdav::drivesDir() + u'/' + host;
    }
    QCoro::Task<webdav::MountOutcome> unmount(QString, QString) override {
        webdav::MountOutcome m;
        m.ok = true;
        co_return m;
    }
};

class Backend final : public ShareBackend, public BackupBackend {
  public:
    ShareSnapshot snap;
    BackupSnapshot backupSnap;
    ManualAppTime clock{kNow.toMSecsSinceEpoch()};
    Lister shareLister;
    Mounter driveMounter;
    PlainRoomFolders roomFolders;
    std::map<QString, std::set<qint64>> acl;
    std::optional<sc::Result<sc::BackupStatus>> status;  // none: the agent never answers
    QList<sc::BackupIndexRow> rows;

    ShareSnapshot snapshot() const override { return snap; }
    AppTime& time() override { return clock; }
    const cloud::RoomFolders& rooms() const override { return roomFolders; }
    webdav::ShareLister& lister() override { return shareLister; }
    webdav::DriveMounter& mounter() override { return driveMounter; }
    QCoro::Task<> refreshShares() override { co_return; }
    QCoro::Task<> registerShare(QString, QString, QString) override { co_return; }
    QCoro::Task<> removeShare(QString) override { co_return; }
    QCoro::Task<> pushFolderAcl() override { co_return; }
    std::set<qint64> allowedAccounts(const QString& share) override {
        auto it = acl.find(share);
        return it == acl.end() ? std::set<qint64>() : it->second;
    }
    void setAllowedAccounts(const QString& share, const std::set<qint64>& a) override {
        acl[share] = a;
    }
    void log(const QString&) override {}
    bool openPath(const QString&) override { return true; }
    QCoro::Task<std::optional<QString>> chooseFolder(QWidget*, QString) override {
        co_return std::nullopt;
    }
    bool sectionShown() const override { return true; }
    bool appActive() const override { return true; }

    BackupSnapshot backupSnapshot() const override { return backupSnap; }
    QCoro::Task<sc::Result<sc::BackupStatus>> getBackupStatus() override {
        // An agent that never answers: the screen keeps waiting.
        while (!status) co_await QCoro::sleepFor(std::chrono::hours(1));
        co_return sc::Result<sc::BackupStatus>(*status);
    }
    QCoro::Task<sc::Result<sc::Done>> setBackupConfig(sc::BackupConfig) override {
        co_return sc::Done{};
    }
    QCoro::Task<sc::Result<sc::Done>> backupNow() override { co_return sc::Done{}; }
    QCoro::Task<sc::Result<QList<sc::BackupIndexRow>>> queryBackupIndex(QString q) override {
        QList<sc::BackupIndexRow> out;
        for (const auto& r : rows)
            if (r.path.contains(q, Qt::CaseInsensitive)) out.append(r);
        co_return out;
    }
    FolderRuleEnv folderRules() const override {
        return {
            FolderRuleSet::linuxDesktop, QStringLiteral("/home/ann"), QStringLiteral("ann"), {}};
    }
};

void writeFile(const QString& path, qint64 size, qint64 minutesAgo) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QByteArray(size, 'x'));
    f.close();
    if (f.open(QIODevice::ReadWrite))
        f.setFileTime(kNow.addSecs(-60 * minutesAgo), QFileDevice::FileModificationTime);
}

coordinator::RemoteDevice device(qint64 vid, const char* name, std::optional<qint64> seen) {
    coordinator::RemoteDevice d;
    d.virtualId = vid;
    d.deviceName = QString::fromUtf8(name);
    d.ipv4 = overlayAddressFor(vid);
    d.lastSeenAgoSecs = seen;
    d.osInfo = QStringLiteral("linux");
    return d;
}

ShareFolder share(const QString& path, bool online = true) {
    ShareFolder s;
    s.path = path;
    s.origin = QStringLiteral("user");
    s.online = online;
    return s;
}

// A window with its toast host around a page.
struct Frame {
    QWidget window;
    explicit Frame(QWidget* page, QSize size) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
        vq::SnackHost::install(&window);
        window.show();
    }
};

struct Pages {
    QString out, suffix;
    QTemporaryDir fixture;
    QStringList written;
    bool failed = false;

    void save(QWidget* w, const QString& name) {
        const QImage image = vq::grabComposited(w);
        const QString file = QDir(out).filePath(QStringLiteral("cloud-") + name + suffix + ".png");
        if (image.isNull() || !image.save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            failed = true;
            return;
        }
        written.append(file);
    }
    void shoot(QWidget* w, const QString& name, QSize size) {
        vq::shot(w, QString(), size);
        save(w, name);
    }

    QString root() const { return fixture.path(); }

    std::shared_ptr<Backend> cloudBackend(bool full) {
        auto b = std::make_shared<Backend>();
        b->snap.myOverlayIpv4 = QStringLiteral("100.64.1.7");
        b->snap.consoleHost = QStringLiteral("console.corvane.net");
        if (!full) return b;
        const QString r = root();
        writeFile(r + QStringLiteral("/Photos/2024/beach.jpg"), 2'400'000, 95);
        writeFile(r + QStringLiteral("/Photos/2024/dinner.jpg"), 1'900'000, 32);
        writeFile(r + QStringLiteral("/Documents/tax/2023.pdf"), 340'000, 60 * 30);
        writeFile(r + QStringLiteral("/Documents/notes.txt"), 4'000, 60 * 24 * 400);
        QDir().mkpath(r + QStringLiteral("/ann@example.com"));
        writeFile(r + QStringLiteral("/Phones/Galaxy S23/photo/IMG_0001.jpg"), 3'100'000, 12);
        writeFile(r + QStringLiteral("/Phones/Galaxy S23/사진/IMG_0002.jpg"), 2'800'000, 8);
        writeFile(r + QStringLiteral("/Phones/Galaxy S23/음성녹음/memo.m4a"), 800'000, 60 * 26);
        writeFile(r + QStringLiteral("/Phones/kim@example.com/iPhone 15/video/trip.mov"),
                  48'000'000, 60 * 24 * 3);
        writeFile(r + QStringLiteral("/Phones/kim@example.com/iPhone 15/docs/ticket.pdf"), 120'000,
                  60 * 24 * 3);
        b->snap.shares = {
            share(r + QStringLiteral("/Photos")), share(r + QStringLiteral("/Documents"), false),
            share(r + QStringLiteral("/ann@example.com")), share(r + QStringLiteral("/Phones"))};
        b->acl[QStringLiteral("Photos")] = {12, 4294967295LL};
        QList<coordinator::DeviceShareGrant> grants(3);
        grants[0].granteeAccountId = 12;
        grants[0].granteeEmail = QStringLiteral("zoe@example.com");
        grants[1].granteeAccountId = 31;
        grants[1].granteeEmail = QStringLiteral("kim@example.com");
        grants[2].granteeAccountId = 7;
        grants[2].granteeEmail = QStringLiteral("amy@example.com");
        b->snap.grants = grants;
        b->snap.devices = {device(0x0201, "studio", 3), device(0x0202, "laptop", 10),
                           device(0x0203, "nas-box", 20), device(0x0204, "old-desktop", 86400)};
        b->shareLister.shares[ulaForVid(0x0201)] = {QStringLiteral("Backups"),
                                                    QStringLiteral("Photos")};
        b->shareLister.shares[ulaForVid(0x0203)] = {QStringLiteral("Media")};
        b->driveMounter.failures[overlayAddressFor(0x0203)] =
            QStringLiteral("mount.davfs: mounting failed; the server does not support WebDAV");
        return b;
    }

    void myCloud() {
        {
            auto b = cloudBackend(true);
            auto* page = new ShareSection(b);
            Frame f(page, QSize(1180, 1180));
            vq::waitFor(
                [&] {
                    return page->receivedBackups()->loaded() && page->mountList()->passes() > 0;
                },
                20000);
            MountList* m = page->mountList();
            vq::waitFor([&] { return !page->cards().isEmpty() && page->cards().first()->stats(); });
            const QString studio = overlayAddressFor(0x0201), nas = overlayAddressFor(0x0203);
            auto a = m->connectDrive(QStringLiteral("studio"), studio, studio);
            auto c = m->connectDrive(QStringLiteral("nas-box"), nas, nas);
            vq::waitFor([&] { return m->card(nas) && m->card(nas)->error; });
            vq::waitFor([] { return false; }, 300);
            shoot(&f.window, QStringLiteral("mycloud-shares"), f.window.size());

            page->cards().first()->accessRow()->openDialog();
            vq::waitFor([] { return false; }, 200);
            shoot(&f.window, QStringLiteral("mycloud-access-dialog"), f.window.size());
        }
        {
            auto b = cloudBackend(false);
            b->snap.myOverlayIpv4.clear();
            auto* page = new ShareSection(b);
            Frame f(page, QSize(860, 900));
            vq::waitFor([&] { return page->receivedBackups()->loaded(); });
            shoot(&f.window, QStringLiteral("mycloud-empty"), f.window.size());
        }
        {
            auto b = cloudBackend(false);
            writeFile(root() + QStringLiteral("/Projects/Launch/main.md"), 10, 5);
            b->snap.shares = {share(root() + QStringLiteral("/Photos"))};
            auto* page = new ShareSection(b);
            Frame f(page, QSize(1180, 860));
            vq::waitFor([&] { return page->receivedBackups()->loaded(); });
            page->openAddForm();
            page->addForm()->pathField()->setText(root() + QStringLiteral("/Projects/Launch"));
            auto t = page->addForm()->add();
            vq::waitFor([] { return false; }, 400);
            shoot(&f.window, QStringLiteral("mycloud-form-error"), f.window.size());
        }
    }

    sc::BackupStatus status(bool enabled, const char* phase) {
        sc::BackupStatus s;
        s.phase = QString::fromUtf8(phase);
        s.config.enabled = enabled;
        s.config.targetHost = overlayAddressFor(0x0201);
        s.config.targetShare = QStringLiteral("Backups");
        s.config.targetLabel = QStringLiteral("studio");
        s.config.myDevice = QStringLiteral("ann-laptop");
        const char* roots[][2] = {
            {"r1", "/home/ann/Photos"}, {"r2", "/home/ann/Documents"}, {"r3", "/mnt/Archive"}};
        for (const auto& r : roots) {
            sc::BackupRoot root;
            root.id = QString::fromUtf8(r[0]);
            root.path = QString::fromUtf8(r[1]);
            root.name = root.path.section(u'/', -1);
            s.config.roots.append(root);
        }
        s.roots = 3;
        s.watching = 3;
        s.indexed = 1532;
        return s;
    }

    void backupPage(const QString& name, std::shared_ptr<Backend> b, const QString& typed = {}) {
        auto* screen = new BackupDesktopSection(b);
        Frame f(screen, QSize(1180, 900));
        vq::waitFor([&] { return screen->refreshes() > 0 || !b->status; }, 5000);
        vq::waitFor([&] { return screen->query()->rows().has_value() || !b->status; }, 5000);
        if (!typed.isEmpty()) {
            screen->query()->field()->setText(typed);
            b->clock.advance(250);
            vq::waitFor([&] { return !screen->query()->loading(); });
        }
        vq::waitFor([] { return false; }, 150);
        shoot(&f.window, name, f.window.size());
    }

    void backup() {
        auto agentless = std::make_shared<Backend>();
        backupPage(QStringLiteral("backup-reading"), agentless);

        auto down = std::make_shared<Backend>();
        down.get()->status = sc::Result<sc::BackupStatus>(std::unexpected(sc::Error{
            sc::ErrorKind::Socket, QStringLiteral("connect 127.0.0.1:17901: Connection refused")}));
        backupPage(QStringLiteral("backup-unreachable"), down);

        auto off = std::make_shared<Backend>();
        sc::BackupStatus s = status(false, "off");
        s.config.targetHost.clear();
        s.config.targetLabel.clear();
        s.config.roots.clear();
        s.roots = 0;
        s.indexed = 0;
        off->status = s;
        backupPage(QStringLiteral("backup-off"), off);

        auto watching = std::make_shared<Backend>();
        watching->status = status(true, "watching");
        const qint64 now = kNow.toMSecsSinceEpoch();
        auto row = [&](const char* path, qint64 size, qint64 agoMs, bool exists) {
            sc::BackupIndexRow r;
            r.path = QString::fromUtf8(path);
            r.size = size;
            r.uploadedMs = now - agoMs;
            r.sourceExists = exists;
            return r;
        };
        watching->rows = {row("Photos/2024/beach.jpg", 2'400'000, 3'600'000, true),
                          row("Photos/2024/dinner.jpg", 1'900'000, 7'200'000, true),
                          row("Documents/tax/2023.pdf", 340'000, 86'400'000 * 2, true),
                          row("Documents/old-draft.docx", 52'000, 86'400'000 * 40LL, false),
                          row("notes.txt", 900, 60'000, true)};
        backupPage(QStringLiteral("backup-watching"), watching);
        backupPage(QStringLiteral("backup-search"), watching, QStringLiteral("jpg"));

        auto denied = std::make_shared<Backend>();
        s = status(true, "watching");
        s.watching = 2;
        sc::BackupRootState d, p, m;
        d.id = QStringLiteral("r2");
        d.state = QStringLiteral("denied");
        d.detail = QStringLiteral("Permission denied (EACCES) reading /home/ann/Documents");
        p.id = QStringLiteral("r1");
        p.state = QStringLiteral("partial");
        p.detail = QStringLiteral("3 entries skipped");
        m.id = QStringLiteral("r3");
        m.state = QStringLiteral("missing");
        s.rootStates = {p, d, m};
        s.lastError = QStringLiteral("scan /home/ann/Documents: permission denied");
        denied->status = s;
        backupPage(QStringLiteral("backup-denied"), denied);

        auto waiting = std::make_shared<Backend>();
        s = status(true, "waiting_target");
        s.pending = 12;
        waiting->status = s;
        backupPage(QStringLiteral("backup-waiting"), waiting);

        // The target took a whole PUT and answered it a byte at a time.
        auto slow = std::make_shared<Backend>();
        s = status(true, "waiting_target");
        s.lastError = QStringLiteral(
            "대상에 닿지 못함: PUT 응답 머리가 본문을 다 보낸 뒤 60초 안에 다 오지 않음 — 받은 것 "
            "30 B (대상이 너무 느림)");
        slow->status = s;
        backupPage(QStringLiteral("backup-slow-target"), slow);
    }

    void targetDialog() {
        auto b = std::make_shared<Backend>();
        auto shared = device(0x0305, "kim-nas", 5);
        shared.sharedFromAccount = 31;
        shared.sharedFromEmail = QStringLiteral("kim@example.com");
        shared.sharedCapabilities = 1;
        auto unnamed = device(0x0306, "", 4);
        b->shareLister.shares[ulaForVid(0x0201)] = {
            QStringLiteral("Backups"), QStringLiteral("Photos"), QStringLiteral("사진 보관")};
        b->shareLister.shares[ulaForVid(0x0306)] = {QStringLiteral("Backups")};
        b->shareLister.shares[ulaForVid(0x0305)] = {QStringLiteral("family")};
        QWidget window;
        window.resize(720, 640);
        window.show();
        vq::shot(&window, QString(), window.size());
        {
            auto* dialog = new TargetDialog(
                &window, b,
                {device(0x0201, "studio", 3), unnamed, shared, device(0x0202, "laptop", 9)});
            dialog->open();
            vq::waitFor([&] { return dialog->results().has_value(); });
            vq::waitFor([] { return false; }, 100);
            save(&window, QStringLiteral("target-dialog"));
            dialog->selectDevice(0);
            vq::waitFor([] { return false; }, 100);
            save(&window, QStringLiteral("target-dialog-folders"));
            delete dialog;
        }
        {
            auto* dialog = new TargetDialog(&window, b, {});
            dialog->open();
            vq::waitFor([&] { return dialog->results().has_value(); });
            vq::waitFor([] { return false; }, 100);
            save(&window, QStringLiteral("target-dialog-none"));
            delete dialog;
        }
    }
};

}  // namespace

QStringList renderCloudPages(const QString& outDir, const QString& paletteName,
                             const QString& langName) {
    Pages pages;
    pages.out = outDir;
    pages.suffix = u'-' + paletteName + u'-' + langName;
    pages.myCloud();
    pages.backup();
    pages.targetDialog();
    return pages.failed ? QStringList() : pages.written;
}

}  // namespace gallery
