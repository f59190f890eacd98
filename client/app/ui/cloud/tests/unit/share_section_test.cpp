// The My Cloud page on a fake backend: tiles, cards, stopping, the ghost sweep, the add
// form and the access row.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "cloud_test_util.h"
#include "fake_cloud_backend.h"
#include "qt_testutil.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/cloud/mount_list.h"
#include "ui/cloud/received_backups_view.h"
#include "ui/cloud/share_folder_widgets.h"
#include "ui/cloud/share_section.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_label.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"

using namespace vq::app;
using namespace vq::app::cloud;
using namespace vq::app::cloud::test;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

struct Page {
    std::shared_ptr<FakeCloudBackend> backend = std::make_shared<FakeCloudBackend>();
    QWidget window;
    ShareSection* page = nullptr;
    vq::SnackHost* snacks = nullptr;
    QStringList toasts;
    QList<bool> toastErrors;

    Page() {
        backend->shown = false;
        vq::setVqToastObserver([this](const QString& t, bool error) {
            toasts.append(t);
            toastErrors.append(error);
        });
    }
    ~Page() { vq::setVqToastObserver({}); }
    void open(QSize size = QSize(1000, 900)) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        page = new ShareSection(backend);
        layout->addWidget(page);
        snacks = vq::SnackHost::install(&window);
        window.show();
        qtWaitFor([&] { return page->receivedBackups()->loaded(); });
    }
};

TEST(ShareSection, TilesCountOnlyTheVisibleShares) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    Page p;
    p.backend->snap.shares = {
        shareAt(dir.filePath(QStringLiteral("Photos"))),
        shareAt(dir.filePath(QStringLiteral("Old")), QStringLiteral("legacy")),
        shareAt(dir.filePath(QStringLiteral("In")), QStringLiteral("user"), true)};
    p.backend->snap.myOverlayIpv4 = QStringLiteral("100.64.0.1");
    coordinator::RemoteDevice on, off;
    on.virtualId = 2;
    on.lastSeenAgoSecs = 3;
    off.virtualId = 3;
    p.backend->snap.devices = {on, off};
    p.open();
    EXPECT_EQ(p.page->foldersTile()->value(), QStringLiteral("1"));
    EXPECT_EQ(p.page->foldersTile()->unit(), QStringLiteral("folder"));
    EXPECT_EQ(p.page->devicesTile()->value(), QStringLiteral("1"));
    EXPECT_EQ(p.page->devicesTile()->unit(), QStringLiteral("/ 2 online"));
    EXPECT_EQ(p.page->addressTile()->value(), QStringLiteral("100.64.0.1"));
    EXPECT_TRUE(p.page->copyButton()->isVisibleTo(p.page));
    EXPECT_EQ(p.page->cards().size(), 1);
    EXPECT_FALSE(p.page->emptyPanel());
    EXPECT_TRUE(p.page->columns()->sideBySide());
    EXPECT_TRUE(p.backend->calls.contains(QStringLiteral("refresh")));

    // Only shares that are not the user's left: the empty panel and "0 folders".
    p.backend->snap.shares.removeFirst();
    p.backend->snap.myOverlayIpv4.clear();
    p.backend->emitChanged();
    EXPECT_EQ(p.page->foldersTile()->value(), QStringLiteral("0"));
    EXPECT_EQ(p.page->foldersTile()->unit(), QStringLiteral("folders"));
    EXPECT_TRUE(p.page->emptyPanel());
    EXPECT_TRUE(p.page->cards().isEmpty());
    EXPECT_EQ(p.page->addressTile()->value(), QStringLiteral("—"));
    EXPECT_FALSE(p.page->copyButton()->isVisibleTo(p.page));
    p.window.resize(700, 900);
    EXPECT_TRUE(qtWaitFor([&] { return !p.page->columns()->sideBySide(); }));
}

TEST(ShareSection, CardsShowStatisticsAndAnAccountFolderNeverStops) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    const QString photos = dir.filePath(QStringLiteral("Photos"));
    const QString account = dir.filePath(QStringLiteral("ann@example.com"));
    writeFile(photos + QStringLiteral("/a.jpg"), 2048);
    writeFile(photos + QStringLiteral("/b/c.jpg"), 1024);
    QDir().mkpath(account);
    Page p;
    p.backend->snap.shares = {shareAt(photos), shareAt(account)};
    p.open();
    HostFolderCard* card = p.page->cardFor(photos);
    ASSERT_TRUE(card);
    ASSERT_TRUE(qtWaitFor([&] { return card->stats().has_value(); }));
    EXPECT_EQ(card->stats()->files, 2);
    HostFolderCard* locked = p.page->cardFor(account);
    ASSERT_TRUE(locked);
    EXPECT_FALSE(locked->stopButton());
    ASSERT_TRUE(locked->lockNote());
    EXPECT_EQ(locked->lockNote()->text(), QStringLiteral("Locked · app-managed account folder"));
    qtRun(p.page->removeShare(locked->share()));
    EXPECT_FALSE(p.backend->calls.filter(QStringLiteral("remove")).size());

    // Stopping: success, then a failure, each with its toast.
    p.backend->removeFailures[photos] = QStringLiteral("share_remove failed: busy");
    card->stopButton()->click();
    ASSERT_TRUE(qtWaitFor([&] { return !p.toasts.isEmpty(); }));
    EXPECT_EQ(p.toasts.last(), QStringLiteral("Stop failed: share_remove failed: busy"));
    EXPECT_FALSE(p.page->busy());
    p.backend->removeFailures.clear();
    qtRun(p.page->removeShare(card->share()));
    ASSERT_TRUE(qtWaitFor([&] { return p.toasts.size() == 2; }, 10000));
    EXPECT_EQ(p.toasts.last(), QStringLiteral("Stopped sharing Photos"));
    vq::shot(&p.window, QStringLiteral("share-section-test"));
}

TEST(ShareSection, GhostRoomSharesAreSweptOncePerPage) {
    QTemporaryDir dir;
    const QString rooms = dir.filePath(QStringLiteral("rooms"));
    for (const char* d : {"Alpha", "새_방-3", "Notes"})
        QDir().mkpath(rooms + u'/' + QString::fromUtf8(d));
    Page p;
    p.backend->fakeRooms.folders = {rooms + QStringLiteral("/Alpha")};
    const QString temp = rooms + QStringLiteral("/새_방-3"),
                  notes = rooms + QStringLiteral("/Notes");
    p.backend->snap.shares = {shareAt(temp), shareAt(notes)};
    p.open();
    EXPECT_EQ(p.backend->calls.filter(QStringLiteral("remove")),
              QStringList{QStringLiteral("remove ") + temp});
    EXPECT_EQ(p.backend->logLines,
              QStringList{QStringLiteral("§6bd.9 ghost room share unregistered: ") + temp});
    // The ordinary ghost is only hidden.
    EXPECT_TRUE(p.page->cards().isEmpty());
    // A later change on the same page sweeps nothing more, even for a new ghost.
    QDir().mkpath(rooms + QStringLiteral("/새_방-4"));
    p.backend->snap.shares.append(shareAt(rooms + QStringLiteral("/새_방-4")));
    p.backend->emitChanged();
    EXPECT_EQ(p.backend->calls.filter(QStringLiteral("remove")).size(), 1);

    // A new page sweeps again; a failure is logged and the rest goes on.
    Page q;
    q.backend->fakeRooms.folders = p.backend->fakeRooms.folders;
    q.backend->snap.shares = p.backend->snap.shares;
    q.backend->removeFailures[rooms + QStringLiteral("/새_방-4")] = QStringLiteral("no");
    q.open();
    EXPECT_EQ(q.backend->logLines,
              QStringList{QStringLiteral("§6bd.9 ghost room share unregister failed (") + rooms +
                          QStringLiteral("/새_방-4): no")});
}

TEST(ShareAddForm, RefusesBlankPathsAndRoomFolders) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("main/main.md")), 1);
    writeFile(dir.filePath(QStringLiteral("doc/방문서.md")), 1);
    QDir().mkpath(dir.filePath(QStringLiteral("Proj/Proj-share")));
    Page p;
    p.open();
    p.page->openAddForm();
    ShareAddForm* form = p.page->addForm();
    ASSERT_TRUE(form->isVisibleTo(p.page));
    const QString room = QStringLiteral(
        "This belongs to a project room. Room folders and room output shares appear only inside "
        "that room, not in the My Cloud list.");
    const struct {
        QString path;
        QString toast;
    } cases[] = {{QStringLiteral("   "), QStringLiteral("Select a folder")},
                 {dir.filePath(QStringLiteral("main")), room},
                 {dir.filePath(QStringLiteral("doc")), room},
                 {dir.filePath(QStringLiteral("Proj")), room},
                 {dir.filePath(QStringLiteral("Proj/Proj-share")), room}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        form->pathField()->setText(c.path);
        qtRun(form->add());
        ASSERT_FALSE(p.toasts.isEmpty());
        EXPECT_EQ(p.toasts.constLast(), c.toast);
        EXPECT_TRUE(p.toastErrors.constLast());
        p.toasts.clear();
    }
    EXPECT_TRUE(p.backend->calls.filter(QStringLiteral("register")).isEmpty());
}

TEST(ShareAddForm, CredentialsAreAskedOnceAndNeverLogged) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    const QString nas = dir.filePath(QStringLiteral("nas"));
    QDir().mkpath(nas);
    Page p;
    p.open();
    p.page->openAddForm();
    ShareAddForm* form = p.page->addForm();
    QSignalSpy busy(form, &ShareAddForm::busyChanged);

    // Asked, answered, registered with the pair, the field cleared.
    p.backend->registerAnswers = {QStringLiteral("need_credentials: login required"), QString()};
    form->pathField()->setText(QStringLiteral("  ") + nas);
    form->shareButton()->click();
    ASSERT_TRUE(qtWaitFor([&] { return form->credentialsDialog() != nullptr; }));
    EXPECT_TRUE(p.page->busy());
    EXPECT_FALSE(form->shareButton()->isEnabled());
    form->credentialsDialog()->accountField()->setText(QStringLiteral(" admin "));
    form->credentialsDialog()->passwordField()->setText(QStringLiteral("pa ss"));
    form->credentialsDialog()->done(QDialog::Accepted);
    ASSERT_TRUE(qtWaitFor([&] { return !p.page->busy(); }));
    EXPECT_EQ(p.backend->calls.filter(QStringLiteral("register")),
              (QStringList{QStringLiteral("register ") + nas + QStringLiteral(" /"),
                           QStringLiteral("register ") + nas + QStringLiteral(" admin/pa ss")}));
    ASSERT_TRUE(qtWaitFor([&] { return !p.toasts.isEmpty(); }));
    EXPECT_EQ(p.toasts.first(),
              QStringLiteral("Folder sharing started · reachable from all my devices"));
    EXPECT_TRUE(form->pathField()->text().isEmpty());
    EXPECT_TRUE(p.backend->logLines.isEmpty());
    EXPECT_EQ(busy.count(), 2);

    // Cancelled: nothing further. Refused again after the retry: shown, not asked again.
    p.toasts.clear();
    p.backend->calls.clear();
    p.backend->registerAnswers = {QStringLiteral("need_credentials")};
    form->pathField()->setText(nas);
    form->shareButton()->click();
    ASSERT_TRUE(qtWaitFor([&] { return form->credentialsDialog() != nullptr; }));
    form->credentialsDialog()->done(QDialog::Rejected);
    ASSERT_TRUE(qtWaitFor([&] { return !p.page->busy(); }));
    EXPECT_EQ(p.backend->calls.filter(QStringLiteral("register")).size(), 1);
    EXPECT_TRUE(p.toasts.isEmpty());
    EXPECT_EQ(form->pathField()->text(), nas);

    p.backend->registerAnswers = {QStringLiteral("need_credentials"),
                                  QStringLiteral("need_credentials")};
    form->shareButton()->click();
    ASSERT_TRUE(qtWaitFor([&] { return form->credentialsDialog() != nullptr; }));
    form->credentialsDialog()->done(QDialog::Accepted);
    ASSERT_TRUE(qtWaitFor([&] { return !p.toasts.isEmpty(); }));
    EXPECT_EQ(p.toasts.first(),
              QStringLiteral("The NAS refused the connection — check the account/password."));
    ASSERT_TRUE(qtWaitFor([&] { return !p.page->busy(); }));
    EXPECT_EQ(p.backend->calls.filter(QStringLiteral("register")).size(), 3);

    // Any other failure.
    p.toasts.clear();
    p.backend->registerAnswers = {QStringLiteral("!core library not loaded")};
    qtRun(form->add());
    ASSERT_TRUE(qtWaitFor([&] { return !p.toasts.isEmpty(); }));
    EXPECT_EQ(p.toasts.first(), QStringLiteral("Share failed: core library not loaded"));
}

TEST(AccessRow, ChipsLeaveOutAllAccountsAndRemovingKeepsIt) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    const QString photos = dir.filePath(QStringLiteral("Photos"));
    QDir().mkpath(photos);
    Page p;
    p.backend->snap.shares = {shareAt(photos)};
    QList<coordinator::DeviceShareGrant> grants(1);
    grants[0].granteeAccountId = 12;
    grants[0].granteeEmail = QStringLiteral("zoe@example.com");
    p.backend->snap.grants = grants;
    p.backend->acl[QStringLiteral("Photos")] = {kAllAccounts, 12, 7};
    p.open();
    AccessRow* row = p.page->cardFor(photos)->accessRow();
    QStringList labels;
    for (AccountChip* c : row->chips()) labels.append(c->label());
    EXPECT_EQ(labels,
              (QStringList{QStringLiteral("Account #7"), QStringLiteral("zoe@example.com")}));
    QSignalSpy changed(row, &AccessRow::accessChanged);
    row->chips().first()->removeButton()->click();
    ASSERT_TRUE(qtWaitFor([&] { return changed.count() == 1; }));
    EXPECT_EQ(p.backend->acl[QStringLiteral("Photos")], (std::set<qint64>{12, kAllAccounts}));
    EXPECT_TRUE(p.backend->calls.contains(QStringLiteral("push")));
    EXPECT_EQ(row->chips().size(), 1);

    // The dialog: sharers sorted by e-mail, checks toggle a working set, Apply saves it.
    grants.append(grants[0]);
    grants[1].granteeAccountId = 3;
    grants[1].granteeEmail = QStringLiteral("amy@example.com");
    p.backend->snap.grants = grants;
    FolderAccessDialog dialog(&p.window, p.backend, QStringLiteral("Photos"));
    ASSERT_EQ(dialog.checks().size(), 2);
    EXPECT_EQ(dialog.checks()[0]->accessibleName(), QStringLiteral("amy@example.com"));
    EXPECT_FALSE(dialog.checks()[0]->isChecked());
    EXPECT_TRUE(dialog.checks()[1]->isChecked());
    dialog.checks()[0]->setChecked(true);
    dialog.checks()[1]->setChecked(false);
    dialog.apply();
    EXPECT_EQ(p.backend->acl[QStringLiteral("Photos")], (std::set<qint64>{3, kAllAccounts}));
}

TEST(AccessRow, WithoutSharersApplySavesTheSetUnchanged) {
    LangScope en(vq::AppLang::en);
    Page p;
    p.backend->snap.consoleHost = QStringLiteral("console.corvane.test");
    p.backend->acl[QStringLiteral("Docs")] = {kAllAccounts, 4};
    p.open();
    auto* dialog = new FolderAccessDialog(&p.window, p.backend, QStringLiteral("Docs"));
    dialog->open();
    EXPECT_TRUE(dialog->checks().isEmpty());
    const QList<QWidget*> actions = dialog->actions();
    ASSERT_EQ(actions.size(), 2);
    const QList<vq::VqLabel*> labels = dialog->findChildren<vq::VqLabel*>();
    bool hint = false;
    for (auto* l : labels)
        hint |= l->text().contains(QStringLiteral("web console (console.corvane.test)"));
    EXPECT_TRUE(hint);
    vq::shot(&p.window, QStringLiteral("access-dialog-no-sharers"));
    dialog->apply();
    EXPECT_EQ(p.backend->acl[QStringLiteral("Docs")], (std::set<qint64>{4, kAllAccounts}));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    delete dialog;
}

TEST(ShareSection, ReceivedBackupsReportTheirCountToTheTile) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    const QString share = dir.filePath(QStringLiteral("Backups"));
    writeFile(share + QStringLiteral("/Galaxy/photo/1.jpg"), 10);
    Page p;
    p.backend->snap.shares = {shareAt(share)};
    p.open();
    ASSERT_TRUE(qtWaitFor([&] { return p.page->receivedTile()->value() == u"1"; }));
    EXPECT_EQ(p.page->receivedTile()->unit(), QStringLiteral("device"));
    // A scan every 60 s: the second phone shows after the clock's minute.
    writeFile(share + QStringLiteral("/Pixel/video/2.mp4"), 10);
    const int scans = p.page->receivedBackups()->scans();
    p.backend->clock.advance(60'000);
    ASSERT_TRUE(qtWaitFor([&] { return p.page->receivedBackups()->scans() > scans; }));
    ASSERT_TRUE(qtWaitFor([&] { return p.page->receivedTile()->value() == u"2"; }));
    EXPECT_EQ(p.page->receivedTile()->unit(), QStringLiteral("devices"));
    // No phone: 0 is reported too.
    p.backend->snap.shares.clear();
    p.backend->emitChanged();
    ASSERT_TRUE(qtWaitFor([&] { return p.page->receivedTile()->value() == u"0"; }));
}

}  // namespace
