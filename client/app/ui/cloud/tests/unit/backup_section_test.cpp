// The backup screen, the index search and the target dialog on a fake backend.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QVBoxLayout>

#include "cloud_test_util.h"
#include "fake_cloud_backend.h"
#include "qt_testutil.h"
#include "share/backup_settings.h"
#include "ui/cloud/backup_query.h"
#include "ui/cloud/backup_section.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/cloud/target_dialog.h"
#include "ui/shot.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "util/overlay_address.h"

using namespace vq::app;
using namespace vq::app::cloud;
using namespace vq::app::cloud::test;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

sc::BackupStatus agentStatus(bool enabled, const QString& host, QStringList roots,
                             const QString& phase = QStringLiteral("watching")) {
    sc::BackupStatus s;
    s.phase = phase;
    s.config.enabled = enabled;
    s.config.targetHost = host;
    s.config.targetShare = host.isEmpty() ? QString() : QStringLiteral("Backups");
    s.config.targetLabel = host.isEmpty() ? QString() : QStringLiteral("studio");
    int i = 0;
    for (const QString& path : roots) {
        sc::BackupRoot r;
        r.id = QStringLiteral("r%1").arg(++i);
        r.name = path.section(u'/', -1);
        r.path = path;
        s.config.roots.append(r);
    }
    s.roots = roots.size();
    s.watching = roots.size();
    return s;
}

struct Screen {
    std::shared_ptr<FakeCloudBackend> backend = std::make_shared<FakeCloudBackend>();
    QWidget window;
    BackupDesktopSection* screen = nullptr;
    QStringList toasts;
    QList<bool> errors;

    Screen() {
        vq::setVqToastObserver([this](const QString& t, bool e) {
            toasts.append(t);
            errors.append(e);
        });
    }
    ~Screen() { vq::setVqToastObserver({}); }
    void agentSays(const sc::BackupStatus& s) {
        backend->status = [s] { return sc::Result<sc::BackupStatus>(s); };
    }
    void open(QSize size = QSize(1000, 820)) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new BackupDesktopSection(backend);
        layout->addWidget(screen);
        window.show();
        ASSERT_TRUE(qtWaitFor([&] { return screen->refreshes() >= 1; }));
    }
    // The next timer read, to its end.
    void tick() {
        const int before = screen->refreshes();
        backend->clock.advance(2000);
        ASSERT_TRUE(qtWaitFor([&] { return screen->refreshes() > before; }));
    }
};

TEST(BackupScreen, ReadingThenUnreachableThenTheStatusWhichStays) {
    LangScope en(vq::AppLang::en);
    Screen t;
    t.backend->holdStatus = true;
    t.window.resize(800, 600);
    auto* layout = new QVBoxLayout(&t.window);
    t.screen = new BackupDesktopSection(t.backend);
    layout->addWidget(t.screen);
    EXPECT_EQ(t.screen->centreText(), QStringLiteral("Reading backup status…"));
    // A read still under way: the timer's reads are skipped, not stacked.
    t.backend->clock.advance(10'000);
    EXPECT_EQ(t.backend->statusReads, 1);
    t.backend->releaseStatus();
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->refreshes() == 1; }));
    EXPECT_EQ(t.screen->centreText(),
              QStringLiteral("Couldn't reach the backup service.\nconnection refused"));

    t.agentSays(
        agentStatus(true, QStringLiteral("100.64.2.1"), {QStringLiteral("/home/u/Photos")}));
    t.tick();
    EXPECT_EQ(t.screen->centreText(), QString());
    EXPECT_EQ(t.screen->phaseLineText(), QStringLiteral("Watching · sending to studio"));
    EXPECT_EQ(t.screen->nowTile()->value(), QStringLiteral("Watching"));
    // The agent goes away: the last status stays on screen.
    t.backend->status = [] {
        return sc::Result<sc::BackupStatus>(
            std::unexpected(sc::Error{sc::ErrorKind::Socket, QStringLiteral("gone")}));
    };
    t.tick();
    EXPECT_EQ(t.screen->phaseLineText(), QStringLiteral("Watching · sending to studio"));
    EXPECT_EQ(*t.screen->error(), QStringLiteral("gone"));
}

TEST(BackupScreen, CheckNowOnlyWhenRunnable) {
    LangScope en(vq::AppLang::en);
    const QString host = QStringLiteral("100.64.2.1"), root = QStringLiteral("/home/u/Photos");
    const struct {
        sc::BackupStatus status;
        bool enabled;
    } cases[] = {{agentStatus(false, host, {root}), false},
                 {agentStatus(true, QString(), {root}), false},
                 {agentStatus(true, host, {}), false},
                 {agentStatus(true, host, {root}), true}};
    for (const auto& c : cases) {
        Screen t;
        t.agentSays(c.status);
        t.open();
        EXPECT_EQ(t.screen->checkNowButton()->isEnabled(), c.enabled);
        if (!c.enabled) continue;
        t.screen->checkNowButton()->click();
        ASSERT_TRUE(qtWaitFor([&] { return !t.toasts.isEmpty(); }));
        EXPECT_EQ(t.toasts.first(), QStringLiteral("Check once now"));
        EXPECT_EQ(t.backend->backupNows, 1);
    }
}

TEST(BackupScreen, AddingFoldersFollowsTheRules) {
    LangScope en(vq::AppLang::en);
    Screen t;
    t.agentSays(
        agentStatus(true, QStringLiteral("100.64.2.1"), {QStringLiteral("/home/u/Photos")}));
    t.open();

    // The same path twice: refused, nothing sent.
    qtRun(t.screen->addRoot(QStringLiteral("/home/u/Photos")));
    EXPECT_EQ(t.toasts, QStringList{QStringLiteral("This folder is already being backed up")});
    EXPECT_TRUE(t.errors.first());
    EXPECT_TRUE(t.backend->configsSet.isEmpty());

    // A system folder: only Cancel.
    auto refused = t.screen->addRoot(QStringLiteral("/usr/share"));
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->openDialog() != nullptr; }));
    EXPECT_EQ(t.screen->openDialog()->actions().size(), 1);
    vq::shot(&t.window, QStringLiteral("backup-system-folder"));
    t.screen->openDialog()->done(QDialog::Rejected);
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->openDialog() == nullptr; }));
    EXPECT_TRUE(t.backend->configsSet.isEmpty());

    // A mounted drive: "Add anyway", named after the drive.
    auto drive = t.screen->addRoot(QStringLiteral("/mnt/Data"));
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->openDialog() != nullptr; }));
    EXPECT_EQ(t.screen->openDialog()->actions().size(), 2);
    t.screen->openDialog()->done(QDialog::Accepted);
    ASSERT_TRUE(qtWaitFor([&] { return t.backend->configsSet.size() == 1; }));
    ASSERT_TRUE(qtWaitFor([&] { return !t.screen->busy(); }));
    const sc::BackupRoot added = t.backend->configsSet.first().roots.last();
    EXPECT_EQ(added.name, QStringLiteral("Data"));
    EXPECT_EQ(added.id, QStringLiteral("r") + QString::number(t.backend->clock.nowMs()));
    EXPECT_EQ(t.screen->rootCards().size(), 2);

    // A second "Photos" is "Photos2"; an ordinary folder asks nothing.
    qtRun(t.screen->addRoot(QStringLiteral("/home/u/old/Photos")));
    ASSERT_EQ(t.backend->configsSet.size(), 2);
    EXPECT_EQ(t.backend->configsSet.last().roots.last().name, QStringLiteral("Photos2"));

    // The folder chooser and the drive list lead to the same.
    t.backend->chosenFolder = QStringLiteral("/home/u/Music");
    qtRun(t.screen->addFolder());
    EXPECT_EQ(t.backend->configsSet.last().roots.last().path, QStringLiteral("/home/u/Music"));

    // A chooser that fails adds nothing and says why in the log.
    t.backend->chooserFails = QStringLiteral("no portal");
    t.backend->logLines.clear();
    qtRun(t.screen->addFolder());
    EXPECT_EQ(t.backend->configsSet.size(), 3);
    EXPECT_EQ(t.backend->logLines,
              QStringList{QStringLiteral("backup: choosing a folder failed: no portal")});
}

TEST(BackupScreen, ExcludingAskAndBusyDisablesTheControls) {
    LangScope en(vq::AppLang::en);
    Screen t;
    auto s = agentStatus(true, QStringLiteral("100.64.2.1"),
                         {QStringLiteral("/home/u/Photos"), QStringLiteral("/home/u/Docs")});
    sc::BackupRootState denied;
    denied.id = QStringLiteral("r2");
    denied.state = QStringLiteral("denied");
    denied.detail = QStringLiteral("EACCES");
    s.rootStates = {denied};
    t.agentSays(s);
    t.open();
    EXPECT_EQ(t.screen->phaseLineText(),
              QStringLiteral("1 folder(s) blocked by permissions — [Open permissions] below"));
    EXPECT_EQ(t.screen->nowTile()->value(), QStringLiteral("Permission needed"));
    vq::shot(&t.window, QStringLiteral("backup-denied"));

    // "Open permissions" shows the folder that holds it; when nothing can, the help text.
    t.screen->openPermissionSettings(s.config.roots[1]);
    EXPECT_TRUE(t.backend->calls.contains(QStringLiteral("open /home/u")));
    t.backend->openWorks = false;
    t.screen->openPermissionSettings(s.config.roots[1]);
    EXPECT_EQ(t.toasts.last(),
              QStringLiteral("Open System Settings → Privacy & Security → Full Disk Access"));

    auto cancelled = t.screen->removeFolder(s.config.roots[0]);
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->openDialog() != nullptr; }));
    t.screen->openDialog()->done(QDialog::Rejected);
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->openDialog() == nullptr; }));
    EXPECT_TRUE(t.backend->configsSet.isEmpty());

    t.backend->holdStatus = true;  // the refresh after the change waits
    auto excluded = t.screen->removeFolder(s.config.roots[0]);
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->openDialog() != nullptr; }));
    t.screen->openDialog()->done(QDialog::Accepted);
    ASSERT_TRUE(qtWaitFor([&] { return t.screen->busy(); }));
    EXPECT_FALSE(t.screen->checkNowButton()->isEnabled());
    EXPECT_FALSE(t.screen->addFolderButton()->isEnabled());
    EXPECT_FALSE(t.screen->entireDriveButton()->isEnabled());
    EXPECT_FALSE(t.screen->targetButton()->isEnabled());
    EXPECT_FALSE(t.screen->autoSwitch()->isEnabled());
    t.backend->releaseStatus();
    ASSERT_TRUE(qtWaitFor([&] { return !t.screen->busy(); }));
    ASSERT_EQ(t.backend->configsSet.size(), 1);
    EXPECT_EQ(t.backend->configsSet.first().roots.size(), 1);
    EXPECT_EQ(t.backend->configsSet.first().roots.first().id, QStringLiteral("r2"));
    EXPECT_TRUE(t.screen->checkNowButton()->isEnabled());

    // A refused change: its text in the error tone.
    t.backend->setConfigError = QStringLiteral("set_backup_config failed: read-only");
    t.screen->autoSwitch()->click();
    ASSERT_TRUE(qtWaitFor([&] { return t.toasts.last().startsWith(u"set_backup_config"); }));
    EXPECT_TRUE(t.errors.last());
    EXPECT_FALSE(t.backend->configsSet.last().enabled);
}

TEST(BackupQuery, FiveKeystrokesSendOneQueryWithTheFullText) {
    LangScope en(vq::AppLang::en);
    Screen t;
    auto s = agentStatus(true, QStringLiteral("h"), {QStringLiteral("/home/u/P")});
    s.indexed = 2;
    t.agentSays(s);
    sc::BackupIndexRow kept, gone;
    kept.path = QStringLiteral("Photos/2024/beach.jpg");
    kept.size = 2'500'000;
    kept.uploadedMs = t.backend->clock.nowMs() - 60'000;
    kept.sourceExists = true;
    gone.path = QStringLiteral("notes.txt");
    gone.size = 12;
    t.backend->indexRows = {kept, gone};
    t.open();
    BackupQuery* q = t.screen->query();
    ASSERT_TRUE(qtWaitFor([&] { return q->rows().has_value(); }));
    EXPECT_EQ(t.backend->queries, QStringList{QString()});  // the empty text first
    EXPECT_EQ(q->rowWidgets().size(), 2);

    for (const char* text : {"b", "be", "bea", "beac", "beach "}) {
        q->field()->setText(QString::fromUtf8(text));
        t.backend->clock.advance(100);
    }
    EXPECT_EQ(t.backend->queries.size(), 1);
    t.backend->clock.advance(250);
    ASSERT_TRUE(qtWaitFor([&] { return t.backend->queries.size() == 2; }));
    EXPECT_EQ(t.backend->queries.last(), QStringLiteral("beach "));  // not trimmed
    ASSERT_TRUE(qtWaitFor([&] { return !q->loading(); }));
    EXPECT_TRUE(q->rows()->isEmpty());
    EXPECT_EQ(q->emptyText(), QStringLiteral("No files match."));
    q->field()->setText(QStringLiteral("beach"));
    t.backend->clock.advance(250);
    ASSERT_TRUE(qtWaitFor([&] { return !q->loading() && q->rows()->size() == 1; }));
    vq::shot(&t.window, QStringLiteral("backup-search"));

    // An empty index says so whatever the text.
    t.backend->indexRows.clear();
    q->setIndexed(0);
    q->field()->setText(QStringLiteral("x"));
    t.backend->clock.advance(250);
    ASSERT_TRUE(qtWaitFor([&] { return !q->loading() && q->rows()->isEmpty(); }));
    EXPECT_EQ(q->emptyText(), QStringLiteral("No files backed up yet."));
}

// ---- the target dialog

coordinator::RemoteDevice device(qint64 vid, const QString& name, bool listedIpv4 = true) {
    coordinator::RemoteDevice d;
    d.virtualId = vid;
    d.deviceName = name;
    if (listedIpv4) d.ipv4 = overlayAddressFor(vid);
    d.lastSeenAgoSecs = 1;
    return d;
}

TEST(TargetDialog, OffersDevicesWithSharesAndReturnsTheHostThatAnswered) {
    LangScope en(vq::AppLang::en);
    auto backend = std::make_shared<FakeCloudBackend>();
    QWidget window;
    window.resize(700, 700);
    window.show();
    const auto dialOnly = device(0x0301, QStringLiteral("studio"));
    const auto unnamed = device(0x0007, QString());
    auto shared = device(0x0302, QStringLiteral("friend-nas"));
    shared.sharedFromAccount = 44;
    shared.sharedFromEmail = QStringLiteral("kim@example.com");
    shared.sharedCapabilities = 1;
    const auto silent = device(0x0303, QStringLiteral("laptop"));
    auto& answers = backend->fakeLister.answers;
    answers[overlayAddressFor(0x0301)] = FakeLister::Answer{207, {QStringLiteral("Backups")}};
    answers[ulaForVid(0x0007)] =
        FakeLister::Answer{207, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}};
    answers[ulaForVid(0x0302)] = FakeLister::Answer{207, {QStringLiteral("Shared")}};
    answers[ulaForVid(0x0303)] = FakeLister::Answer{403, {}};
    answers[overlayAddressFor(0x0303)] = FakeLister::Answer{207, {}};

    auto* dialog = new TargetDialog(&window, backend, {silent, dialOnly, shared, unnamed});
    dialog->open();
    ASSERT_TRUE(qtWaitFor([&] { return dialog->results().has_value(); }));
    EXPECT_EQ(backend->fakeLister.limits.first().connectMs, 5000);
    EXPECT_EQ(backend->fakeLister.limits.first().answerMs, 10000);
    ASSERT_EQ(dialog->results()->size(), 3);
    QStringList rows;
    for (auto* r : dialog->rows()) rows.append(r->text());
    // My devices first, then the shared one.
    EXPECT_EQ(rows, (QStringList{QStringLiteral("studio"), QStringLiteral("device 7"),
                                 QStringLiteral("friend-nas")}));
    const QString sheet = [&] {
        QStringList texts;
        for (auto* l : dialog->findChildren<vq::VqLabel*>()) texts.append(l->text());
        return texts.join(u'|');
    }();
    EXPECT_TRUE(sheet.contains(QStringLiteral("1 folder ›")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("3 folders ›")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("Online · shared by kim@example.com")));
    vq::shot(&window, QStringLiteral("target-dialog-devices"));

    dialog->rows()[1]->click();  // "device 7"
    ASSERT_TRUE(dialog->backButton());
    EXPECT_EQ(dialog->rows().size(), 3);
    dialog->backButton()->click();
    EXPECT_EQ(dialog->rows().size(), 3);
    dialog->rows()[0]->click();  // studio
    ASSERT_EQ(dialog->rows().size(), 1);
    dialog->rows()[0]->click();
    ASSERT_TRUE(dialog->choice());
    EXPECT_EQ(dialog->choice()->host, overlayAddressFor(0x0301));
    EXPECT_EQ(dialog->choice()->share, QStringLiteral("Backups"));
    EXPECT_EQ(dialog->choice()->label, QStringLiteral("studio"));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    delete dialog;

    // The unnamed device's label is its number.
    auto* again = new TargetDialog(&window, backend, {unnamed});
    ASSERT_TRUE(qtWaitFor([&] { return again->results().has_value(); }));
    again->selectDevice(0);
    again->chooseShare(QStringLiteral("B"));
    EXPECT_EQ(again->choice()->label, QStringLiteral("device 7"));
    EXPECT_EQ(again->choice()->host, ulaForVid(0x0007));
    delete again;
}

TEST(TargetDialog, NoCandidateGoesStraightToNoDevice) {
    LangScope en(vq::AppLang::en);
    auto backend = std::make_shared<FakeCloudBackend>();
    QWidget window;
    window.resize(620, 560);
    window.show();
    auto* dialog = new TargetDialog(&window, backend, {});
    dialog->open();
    ASSERT_TRUE(qtWaitFor([&] { return dialog->results().has_value(); }));
    EXPECT_TRUE(dialog->results()->isEmpty());
    ASSERT_TRUE(dialog->closeButton() && dialog->searchAgainButton());
    EXPECT_EQ(dialog->closeButton()->text(), QStringLiteral("Close"));
    vq::shot(&window, QStringLiteral("target-dialog-none"));
    dialog->searchAgainButton()->click();
    ASSERT_TRUE(qtWaitFor([&] { return dialog->results().has_value(); }));
    dialog->closeButton()->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog->choice());
    delete dialog;
}

TEST(BackupScreen, ChoosingTheTargetStoresHostShareLabelAndThisDevice) {
    LangScope en(vq::AppLang::en);
    Screen t;
    t.agentSays(agentStatus(true, QString(), {QStringLiteral("/home/u/Photos")}));
    t.backend->backupSnap.myVid = 1;
    t.backend->backupSnap.devices = {device(1, QStringLiteral("me")),
                                     device(0x0301, QStringLiteral("studio"))};
    t.backend->fakeLister.answers[ulaForVid(0x0301)] =
        FakeLister::Answer{207, {QStringLiteral("Backups")}};
    t.open();
    auto pick = t.screen->pickTarget();
    ASSERT_TRUE(qtWaitFor([&] {
        auto* d = qobject_cast<TargetDialog*>(t.screen->openDialog());
        return d && d->results().has_value();
    }));
    auto* d = qobject_cast<TargetDialog*>(t.screen->openDialog());
    ASSERT_EQ(d->results()->size(), 1);  // not this device
    d->selectDevice(0);
    d->chooseShare(QStringLiteral("Backups"));
    ASSERT_TRUE(qtWaitFor([&] { return t.backend->configsSet.size() == 1; }));
    const sc::BackupConfig c = t.backend->configsSet.first();
    EXPECT_EQ(c.targetHost, ulaForVid(0x0301));
    EXPECT_EQ(c.targetShare, QStringLiteral("Backups"));
    EXPECT_EQ(c.targetLabel, QStringLiteral("studio"));
    EXPECT_EQ(c.myDevice, QStringLiteral("This computer"));
}

}  // namespace
