// The room panel over a real chat service: the snapshot read from the current room and
// the app core, the folder flow through the service, the operations that other parts
// of the service bring answering with a text the sheet shows until they are joined;
// and the bubbles' attachment source over the service's cache.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat_test_fakes.h"
#include "i18n/tr.h"
#include "qt_testutil.h"
#include "ui/chat/cards/service_attachment_source.h"
#include "ui/chat/chat_widgets.h"
#include "ui/chat/room_panel/room_panel.h"
#include "ui/chat/room_panel/service_panel_backend.h"
#include "ui/kit_texts.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"

namespace vq::chat {
namespace {

using vq::test::qtRun;

// A real service on a temporary folder, bound to account 42 with one room current.
struct ServiceBed {
    app::ManualAppTime time{1'741'359'600'000};
    QTemporaryDir dir;
    vq::test::TestHome testHome{dir.path() + "/home"};
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    app::ChatService service{time, app::ChatService::Options{dir.path()}};

    explicit ServiceBed(const app::ChatThread& room) {
        const QString threads = dir.path() + QStringLiteral("/chat/42/chat_threads");
        QDir().mkpath(threads);
        QFile f(threads + QStringLiteral("/") + room.id + QStringLiteral(".json"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(room.toJson().dump()));
        f.close();
        service.wire(&core, nullptr, nullptr, &ai);
        qtRun(service.bindAccount(42));
        qtRun(service.ensureLoaded());
        qtRun(service.selectThread(room.id));
    }
    ~ServiceBed() { qtRun(service.settle()); }
};

// The text a task fails with; "" when it ends well.
template <typename T>
QString fails(QCoro::Task<T> task) {
    QString error;
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await task;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        done = true;
    };
    auto running = body();
    EXPECT_TRUE(vq::test::qtWaitFor([&] { return done; }));
    return error;
}

app::ChatThread room() {
    app::ChatThread t(QStringLiteral("r1"), QStringLiteral("Alpha"), 1'741'359'000, {});
    t.isRoom = true;
    t.members = {QStringLiteral("owner@example.test"), QStringLiteral("kim@example.test")};
    t.bots = {
        {5, QStringLiteral("owner@example.test"), QStringLiteral("mac-a"), QStringLiteral("mine")},
        {9, QStringLiteral("kim@example.test"), QStringLiteral("kim-pc"),
         QStringLiteral("borrow")}};
    t.membersN = 3;
    return t;
}

TEST(ServicePanel, TheSnapshotReadsTheCurrentRoomAndTheCore) {
    ServiceBed bed(room());
    app::AiLiveMark mark;
    mark.engine = QStringLiteral("kim@example.test");
    mark.vid = 9;
    mark.device = QStringLiteral("kim-pc");
    mark.label = QStringLiteral("kim's AI");
    mark.flag = true;
    mark.firstSeen = 1'741'359'500;
    bed.service.liveMarks()[QStringLiteral("r1")].insert(QStringLiteral("k"), mark);
    panel::ServicePanelBackend backend(bed.service, nullptr);

    const panel::PanelSnapshot s = backend.snapshot();
    EXPECT_EQ(s.myVid, 5);
    EXPECT_EQ(s.email, QStringLiteral("owner@example.test"));
    EXPECT_EQ(s.deviceName, QStringLiteral("mac-a"));
    EXPECT_EQ(s.accountId, 42);
    EXPECT_FALSE(s.isClient);
    EXPECT_EQ(s.mainAiVid, 5);  // no chat host chosen: this device
    ASSERT_TRUE(s.room);
    const panel::PanelRoom& r = *s.room;
    EXPECT_EQ(r.id, QStringLiteral("r1"));
    EXPECT_EQ(r.title, QStringLiteral("Alpha"));
    EXPECT_EQ(r.members.size(), 2);
    EXPECT_EQ(r.displayNames.size(), 2);
    ASSERT_EQ(r.bots.size(), 2);
    EXPECT_EQ(r.bots[1], (panel::PanelBot{9, QStringLiteral("kim@example.test"),
                                          QStringLiteral("kim-pc"), QStringLiteral("borrow")}));
    EXPECT_FALSE(r.guestRoom);
    ASSERT_EQ(r.live.size(), 1);
    EXPECT_EQ(r.live[0].email, QStringLiteral("kim@example.test"));
    EXPECT_TRUE(r.live[0].background);
    EXPECT_EQ(r.live[0].since, 1'741'359'500);
    EXPECT_TRUE(panel::isRoomHost(r.roomHostVid, s.myVid, s.isClient, r.guestRoom));

    // A chat (no room) current: no room in the snapshot.
    qtRun(bed.service.newThread());
    EXPECT_FALSE(backend.snapshot().room);
}

TEST(ServicePanel, OperationsNotJoinedAnswerWithATextAndInvitesListEmpty) {
    ServiceBed bed(room());
    panel::ServicePanelBackend backend(bed.service, nullptr);
    const QString text = panel::notJoinedText();
    EXPECT_EQ(fails(backend.addRoomBot(QStringLiteral("r1"), {7})), text);
    EXPECT_EQ(fails(backend.removeRoomBot(QStringLiteral("r1"), 9)), text);
    EXPECT_EQ(fails(backend.attachGuestBot(QStringLiteral("r1"))), text);
    EXPECT_EQ(fails(backend.detachGuestBot(QStringLiteral("r1"))), text);
    EXPECT_EQ(fails(backend.removeRoomMember(QStringLiteral("r1"), QStringLiteral("kim@x"))), text);
    EXPECT_EQ(fails(backend.createRoomInvite(QStringLiteral("r1"))), text);
    EXPECT_EQ(fails(backend.revokeInvite(QStringLiteral("r1"), QStringLiteral("12345678"))), text);
    // A note of a bot change is only a note: nothing fails without it.
    EXPECT_EQ(fails(backend.noteBotChange(QStringLiteral("r1"), {}, QStringLiteral("x"), true)),
              QString());
    EXPECT_TRUE(qtRun(backend.fetchRoomInvites(QStringLiteral("r1")))->isEmpty());
    // No coordination client: presence cannot answer (the sheet shows "unknown").
    EXPECT_TRUE(qtRun(backend.fetchRoomPresence(42, QStringLiteral("r1"), {9}))->isEmpty());

    // A joined hook is what runs.
    QStringList calls;
    backend.hooks().removeRoomMember = [&](QString id, QString email) -> QCoro::Task<bool> {
        calls << id + QStringLiteral(" ") + email;
        co_return true;
    };
    EXPECT_EQ(qtRun(backend.removeRoomMember(QStringLiteral("r1"), QStringLiteral("kim@x"))), true);
    EXPECT_EQ(calls, QStringList{QStringLiteral("r1 kim@x")});
}

TEST(ServicePanel, TheSectionSnacksANotJoinedInviteAndSetsAFolderThroughTheService) {
    ServiceBed bed(room());
    QTemporaryDir under;
    panel::ServicePanelBackend::Hooks hooks;
    hooks.pickDirectory = [&](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
        co_return under.path();
    };
    panel::ServicePanelBackend backend(bed.service, nullptr, hooks);
    panel::XiltalkSection section(backend, bed.time, true);
    section.resize(900, 640);
    section.show();
    QStringList snacks;
    QObject::connect(&section, &panel::XiltalkSection::snackShown,
                     [&](const QString& t) { snacks << t; });
    ASSERT_TRUE(section.findChild<QWidget*>(QStringLiteral("folderStrip")));
    ASSERT_TRUE(section.findChild<QAbstractButton*>(QStringLiteral("manage")));

    // Invite people → Create invite code: the sheet says why nothing came.
    section.openManage();
    section.openInvites();
    auto* create = section.window()->findChild<QAbstractButton*>(QStringLiteral("createInvite"));
    ASSERT_TRUE(create);
    create->click();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return !snacks.isEmpty(); }));
    EXPECT_TRUE(snacks.last().endsWith(panel::notJoinedText())) << snacks.last().toStdString();

    // The working folder: made under the picked folder by the service, no files to move.
    qtRun(section.pickFolder());
    const auto t = bed.service.findThread(QStringLiteral("r1"));
    ASSERT_TRUE(t->folder);
    EXPECT_TRUE(t->folder->startsWith(under.path())) << t->folder->toStdString();
    EXPECT_TRUE(QFileInfo(*t->folder).isDir());
    EXPECT_EQ(backend.snapshot().room->folder, *t->folder);
}

// The Manage sheet over the real service: a device another account shared with this one
// is in the account's device list, and its bot in the room, named like one of the
// account's own devices, still reads as its owner's, never as "my AI".
TEST(ServicePanel, TheManageSheetTellsAnotherAccountsBotFromTheViewersOwn) {
    setCurrentLang(AppLang::en);
    app::ChatThread t = room();
    t.bots = {{6, QStringLiteral("owner@example.test"), QStringLiteral("owner-b"),
               QStringLiteral("mine")},
              {30, QStringLiteral("kim@example.test"), QStringLiteral("owner-b"),
               QStringLiteral("mine")}};
    ServiceBed bed(t);
    bed.core.others = {vq::test::namedDevice(6, QStringLiteral("owner-b")),
                       vq::test::namedDevice(30, QStringLiteral("owner-b"), 77)};
    bed.core.others[1].sharedFromEmail = QStringLiteral("kim@example.test");
    panel::ServicePanelBackend backend(bed.service, nullptr);
    QWidget window;
    auto* col = new QVBoxLayout(&window);
    col->setContentsMargins(0, 0, 0, 0);
    auto* section = new panel::XiltalkSection(backend, bed.time, true);
    section->setPane(new QWidget);
    col->addWidget(section);
    window.resize(900, 640);
    window.show();
    section->openManage();
    bed.time.advance(400);  // the sheet's slide in
    vq::waitFor([] { return false; }, 100);
    QStringList badges;
    for (const PillLabel* p : section->sheetContent()->findChildren<PillLabel*>())
        badges << p->text();
    EXPECT_EQ(badges.count(QStringLiteral("my AI")), 1) << badges.join(u'|').toStdString();
    EXPECT_EQ(badges.count(QStringLiteral("kim · owner-b AI")), 1)
        << badges.join(u'|').toStdString();
    shot(&window, QStringLiteral("panel-sheet-other-account-bot"));
}

// The room is deleted (from another device of the account: the host's service deletes
// it) while a picker or dialog the panel opened for it is open: it closes at once, the
// panel says the room is gone, once, and nothing is asked of the room afterwards (no
// folder made or moved, no member removed); the folder is never blamed.
TEST(ServicePanel, WhatIsOpenForARoomGoesWhenTheRoomIsDeleted) {
    QTemporaryDir work, fresh;
    QFile note(work.path() + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("draft");
    note.close();
    struct Open {
        std::optional<QCoro::Task<>> flow;  // the flow that opened it, when one waits on it
        QPointer<QWidget> shown;
    };
    // The dialog of that name once it shows (none after the wait's limit); `before` runs
    // on each look, as a user's steps to get there.
    auto shownDialog = [](panel::XiltalkSection& s, const QString& name,
                          const std::function<void()>& before = {}) {
        QPointer<QWidget> shown;
        vq::test::qtWaitFor([&] {
            if (before) before();
            auto* d = s.findChild<QDialog*>(name);
            if (d && d->isVisible()) shown = d;
            return bool(shown);
        });
        return shown;
    };
    const struct {
        const char* name;
        bool withFolder;
        std::function<Open(panel::XiltalkSection&)> open;
    } cases[] = {
        {"the folder picker", false,
         [&](panel::XiltalkSection& s) {
             Open o{s.pickFolder(), nullptr};
             o.shown = shownDialog(s, QStringLiteral("FolderPicker"));
             return o;
         }},
        {"the move dialog after a folder was picked", true,
         [&](panel::XiltalkSection& s) {
             Open o{s.pickFolder(), nullptr};
             o.shown = shownDialog(s, QStringLiteral("moveFolderDialog"), [&] {
                 if (auto* picker = s.findChild<QFileDialog*>(QStringLiteral("FolderPicker"));
                     picker && picker->isVisible()) {
                     picker->setDirectory(fresh.path());
                     static_cast<QDialog*>(picker)->accept();  // as its accept button does
                 }
             });
             return o;
         }},
        {"the remove-member dialog", false,
         [&](panel::XiltalkSection& s) {
             Open o{s.removeMember(QStringLiteral("kim@example.test")), nullptr};
             o.shown = shownDialog(s, QStringLiteral("removeMemberDialog"));
             return o;
         }},
        {"the participant sheet", false,
         [](panel::XiltalkSection& s) {
             s.openManage();
             return Open{std::nullopt, s.sheetContent()};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::ChatThread r = room();
        if (c.withFolder) r.folder = work.path();
        ServiceBed bed(r);
        QStringList removed;
        panel::ServicePanelBackend::Hooks hooks;
        hooks.removeRoomMember = [&](QString id, QString email) -> QCoro::Task<bool> {
            removed << id + QStringLiteral(" ") + email;
            co_return true;
        };
        panel::ServicePanelBackend backend(bed.service, nullptr, hooks);
        panel::XiltalkSection section(backend, bed.time, true);
        section.resize(900, 640);
        SnackHost::install(&section);
        section.show();
        QStringList snacks;
        QObject::connect(&section, &panel::XiltalkSection::snackShown,
                         [&](const QString& t) { snacks << t; });
        Open o = c.open(section);
        ASSERT_TRUE(o.shown) << "it opened";

        ASSERT_TRUE(qtRun(bed.service.deleteThread(QStringLiteral("r1"))));
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return !o.shown || !o.shown->isVisible(); }))
            << "it closed with its room";
        if (o.flow) {
            EXPECT_TRUE(vq::test::qtWaitFor([&] { return o.flow->isReady(); }));
        }
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return !snacks.isEmpty(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(snacks, QStringList{vq::tr(kit_texts::kRoomGone)});
        if (&c == &cases[0]) {
            // Where the user meets it: the panel, its room gone, and the word at its foot.
            ASSERT_TRUE(
                vq::test::qtWaitFor([&] { return SnackHost::of(&section)->currentToast(); }));
            shot(&section, QStringLiteral("room-panel-room-gone"), QSize(900, 640));
        }
        EXPECT_TRUE(removed.isEmpty());
        // The room's folder under the pick is made before the move is asked (and stays
        // when the move is cancelled): no file of the room was moved into it.
        EXPECT_FALSE(
            QDirIterator(fresh.path(), QDir::Files, QDirIterator::Subdirectories).hasNext())
            << "nothing moved under the pick";
        EXPECT_TRUE(QFile::exists(note.fileName()));
    }
}

TEST(ServiceAttachments, TheCacheAnswersForADeletedFileAndRefsOfNoShareAreNone) {
    ServiceBed bed(room());
    cards::ServiceAttachmentSource source(bed.service, [](const QUrl&) { return true; });
    const QString att = QStringLiteral("/host/attach/gone.png");
    EXPECT_FALSE(cards::resolveNow(att, source));
    QFile f(app::attachmentCachePath(att));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("png");
    f.close();
    const auto found = qtRun(source.findCachedAttachment(att));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, f.fileName());
    // Found once: the synchronous lookup answers from now on.
    EXPECT_EQ(cards::resolveNow(att, source), f.fileName());
    EXPECT_FALSE(source.localPathForShareRef(QStringLiteral("xilshare://5/Docs/a.txt")));
    // On the room's host a plain path is never fetched.
    EXPECT_EQ(cards::downloadStep(QStringLiteral("/elsewhere/x.pdf"), QStringLiteral("r1"), source),
              cards::DownloadStep::ignore);
    EXPECT_FALSE(source.guestHostDownFor(QStringLiteral("r1")));
}

}  // namespace
}  // namespace vq::chat
