// Room shares and share references over a share core the test holds in memory: the
// share folder (adoption, ".gitignore", registration, the registry entry, the members'
// accounts), web addresses, references of local paths and back, and the per-file grants
// a room's references give and take.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <map>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/files/share_grants.h"
#include "chat/shares/room_shares.h"
#include "chat/shares/share_core.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;

using MemoryShares = vq::test::MemoryShares;

class RoomShares : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        core.vidValue = 12;
        core.emailValue = "Owner@Example.test";
        coordinator::RemoteDevice self;
        self.virtualId = 12;
        coordinator::DeviceShareGrant g;
        g.granteeAccountId = 77;
        g.granteeEmail = " guest@example.TEST ";
        g.capabilities = 17;
        self.shares = {g};
        core.own = self;
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app"});
        svc->wire(&core, nullptr, nullptr, nullptr);
        svc->setHooks(&hooks);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    }
    ThreadPtr room(const QString& id, const QString& title, const QStringList& members,
                   QList<QPair<QString, qint64>> accounts = {}) {
        ChatThread t(id, title, 1, {});
        t.isRoom = true;
        t.folder = tmp.path() + "/rooms/" + title;
        QDir().mkpath(*t.folder);
        t.members = members;
        t.memberAccounts = accounts;
        EXPECT_TRUE(qtRun(svc->importThread(t.toJson())));
        return svc->findThread(id);
    }
    QString write(const QString& path, const QByteArray& bytes = "x") {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    MemoryShares shares;
    FileHooks hooks{&shares};
    std::unique_ptr<ChatService> svc;
};

TEST_F(RoomShares, TheShareFolderIsMadeRegisteredAndOpenedByAccount) {
    // Members: a grant's e-mail in another case, the own e-mail, one nobody knows, and
    // one known by the room's own account list.
    const ThreadPtr r =
        room("1700000000000_aaaa", "Plans",
             {"Guest@Example.test", "owner@example.TEST", "who@else.test", "known@b.test"},
             {{"known@b.test", 88}});
    shares.allowed["Plans-share"] = {5};
    const auto share = *qtRun(ensureRoomShareFolder(*svc, r));
    ASSERT_TRUE(share);
    EXPECT_EQ(*share, *r->folder + "/Plans-share");
    EXPECT_TRUE(QFileInfo(*share).isDir());
    ASSERT_EQ(shares.list.size(), 1);
    EXPECT_EQ(shares.list[0].origin, "app");
    ASSERT_TRUE(shares.registry.count("Plans-share"));
    const RoomShareEntry e = shares.registry["Plans-share"];
    EXPECT_EQ(e.room, "Plans");
    EXPECT_EQ(e.host, "Owner");
    EXPECT_EQ(e.device, "mac-a");
    EXPECT_EQ(e.accounts, (std::set<qint64>{77}));
    EXPECT_TRUE(shares.allowedAccounts("Plans-share").empty());  // cleared: access is by account
    EXPECT_TRUE(
        core.logged(QString::fromUtf8("§6bd.1-3 folder_acl에서 방 공유 제거: Plans-share")));
    EXPECT_GE(shares.pushes, 1);
    const RoomAccounts ra = roomAccounts(*svc, *r);
    EXPECT_EQ(ra.unresolved, (QStringList{"who@else.test", "known@b.test"}));

    // After a join, the members nobody can tell yet are named once.
    ASSERT_TRUE(qtRun(ensureRoomShareOnJoin(*svc, r)));
    ASSERT_TRUE(qtRun(ensureRoomShareOnJoin(*svc, r)));
    const QString notice =
        QString::fromUtf8("ℹ️ 방 공유: who@else.test, known@b.test 의 계정을 ") +
        QString::fromUtf8("아직 알 수 없어 링크가 열리지 않습니다 ") +
        QString::fromUtf8("(그 사람이 초대 코드로 한 번 들어오면 자동으로 열립니다)");
    EXPECT_EQ(std::count_if(r->messages.cbegin(), r->messages.cend(),
                            [&](const ChatMessage& m) { return m.text == notice; }),
              1);

    // The account of "known@b.test" gains a grant: the tick's refresh counts a change.
    coordinator::DeviceShareGrant g;
    g.granteeAccountId = 88;
    core.own->shares.append(g);
    EXPECT_EQ(refreshRoomShareAccounts(*svc), 1);
    EXPECT_EQ(shares.registry["Plans-share"].accounts, (std::set<qint64>{77, 88}));
    EXPECT_EQ(refreshRoomShareAccounts(*svc), 0);
}

TEST_F(RoomShares, ATemporaryNamedShareFolderIsAdopted) {
    const ThreadPtr r = room("1700000000000_bbbb", "Budget", {});
    const QString stale = *r->folder + QString::fromUtf8("/새_방-1a2b-share");
    write(stale + "/kept.txt", "kept");
    shares.list.append({QString(), stale, false, "app"});
    ASSERT_TRUE(*qtRun(ensureRoomShareFolder(*svc, r)));
    EXPECT_EQ(read(*r->folder + "/Budget-share/kept.txt"), "kept");
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_EQ(shares.removed, QStringList{stale});
}

TEST_F(RoomShares, TheShareFolderStaysOutOfTheRoomsGit) {
    const ThreadPtr plain = room("1700000000000_cccc", "Plain", {});
    ASSERT_TRUE(*qtRun(ensureRoomShareFolder(*svc, plain)));
    EXPECT_FALSE(QFileInfo::exists(*plain->folder + "/.gitignore"));
    const ThreadPtr git = room("1700000000000_dddd", "Code", {});
    QDir().mkpath(*git->folder + "/.git");
    write(*git->folder + "/.gitignore", "node_modules");
    ASSERT_TRUE(*qtRun(ensureRoomShareFolder(*svc, git)));
    EXPECT_EQ(read(*git->folder + "/.gitignore"), "node_modules\nCode-share/\n");
    ASSERT_TRUE(*qtRun(ensureRoomShareFolder(*svc, git)));
    EXPECT_EQ(read(*git->folder + "/.gitignore"), "node_modules\nCode-share/\n");
}

TEST_F(RoomShares, WebAddresses) {
    EXPECT_EQ(shareWebUrl("fd2f::5", "My Docs"), "http://[fd2f::5]:9800/My%20Docs/");
    EXPECT_EQ(shareWebUrl("fd2f::5", "s", "/a b//c/"), "http://[fd2f::5]:9800/s/a%20b/c/");
    EXPECT_EQ(shareFileWebUrl("fd2f::5", QString::fromUtf8("문서"), "a\\b c.txt"),
              "http://[fd2f::5]:9800/%EB%AC%B8%EC%84%9C/a/b%20c.txt");
    const ThreadPtr r = room("1700000000000_eeee", "Nowhere", {});
    EXPECT_FALSE(roomShareWebUrl(*svc, r));  // hosted by no device
}

TEST_F(RoomShares, ReferencesOfLocalPathsAndBack) {
    const QString docs = tmp.path() + "/Docs";
    const QString inner = docs + "/inner";
    write(docs + "/a.txt");
    write(inner + "/b.txt");
    write(tmp.path() + "/outside.txt");
    QFile::link(tmp.path() + "/outside.txt", docs + "/out.txt");
    shares.list = {{"Allowed", docs + "/", false, "user"},
                   {"Inner", inner, false, "user"},
                   {"Theirs", tmp.path(), true, "user"}};
    struct Case {
        QString path;
        QString ref;
    } cases[] = {
        {docs + "/a.txt", "xilshare://12/Allowed/a.txt"},
        {inner + "/b.txt", "xilshare://12/Allowed/inner/b.txt"},  // the first share wins
        {docs, ""},
        {docs + "/", ""},
        {docs + "/../x", ""},
        {docs + "//a.txt", ""},
        {tmp.path() + "/outside.txt", ""},  // only in a received share
        {"xilshare://12/Allowed/a.txt", ""},
    };
    for (const auto& c : cases) {
        const auto ref = shareRefForLocalPath(*svc, c.path);
        EXPECT_EQ(ref ? ref->uri() : QString(), c.ref) << c.path.toStdString();
    }
    EXPECT_EQ(localPathForShareRef(*svc, {12, "Allowed", "a.txt"}), docs + "/a.txt");
    EXPECT_EQ(localPathForShareRef(*svc, {12, "Inner", "b.txt"}), inner + "/b.txt");
    EXPECT_FALSE(localPathForShareRef(*svc, {13, "Allowed", "a.txt"}));
    EXPECT_FALSE(localPathForShareRef(*svc, {12, "Theirs", "outside.txt"}));
    EXPECT_FALSE(localPathForShareRef(*svc, {12, "Allowed", "out.txt"}));  // a link out
    core.vidValue.reset();
    EXPECT_FALSE(shareRefForLocalPath(*svc, docs + "/a.txt"));
}

TEST_F(RoomShares, GrantsFollowTheRoomsOwnReferences) {
    const ThreadPtr a = room("1700000000000_ffff", "A", {"guest@example.test"});
    const ThreadPtr b = room("1700000000001_ffff", "B", {"guest@example.test"});
    auto post = [&](const ThreadPtr& r, std::optional<QString> sender, const QString& ref) {
        ChatMessage m(ChatRole::user, "f", 1);
        m.sender = sender;
        m.attachments = {ref};
        arrange(r).messages.append(m);
    };
    post(a, QString("owner@example.test"), "xilshare://12/Allowed/shared.txt");
    post(a, std::nullopt, "xilshare://12/Allowed/only-a.txt");
    post(a, QString("guest@example.test"), "xilshare://12/Allowed/secret.txt");  // not ours
    post(a, QString("owner@example.test"), "xilshare://99/Allowed/far.txt");     // another device
    post(b, QString("owner@example.test"), "xilshare://12/Allowed/shared.txt");
    QStringList mine;
    for (const auto& r : myShareRefsIn(*svc, *a)) mine << r.uri();
    EXPECT_EQ(mine, (QStringList{"xilshare://12/Allowed/shared.txt",
                                 "xilshare://12/Allowed/only-a.txt"}));
    ASSERT_TRUE(qtRun(regrantShareRefs(*svc, a)));
    ASSERT_TRUE(qtRun(regrantShareRefs(*svc, b)));
    EXPECT_EQ(shares.files[77], (std::set<QString>{"Allowed/shared.txt", "Allowed/only-a.txt"}));
    // The member leaves A: what B still references stays granted.
    ASSERT_TRUE(qtRun(revokeShareRefs(*svc, a, {77})));
    EXPECT_EQ(shares.files[77], std::set<QString>{"Allowed/shared.txt"});

    // Members whose account this device cannot tell are warned about, never granted.
    const ThreadPtr c =
        room("1700000000002_ffff", "C", {"who@else.test", "new@x.test"}, {{"new@x.test", 90}});
    const QStringList warnings =
        *qtRun(grantShareRefs(*svc, c, {ShareRef{12, "Allowed", "n.txt"}}));
    const QString unknown = QString::fromUtf8(
        ": 계정을 알 수 없어 접근권을 주지 못함(그 사람이 방에 들어온 뒤 다시 첨부)");
    EXPECT_EQ(warnings, (QStringList{"who@else.test" + unknown, "new@x.test" + unknown}));
    EXPECT_TRUE(shares.invited.isEmpty());
}

// Deleting a room withdraws the files of this device it referenced from its accounts,
// except what another room of theirs still references; a guest room's host account too.
TEST_F(RoomShares, DeletingARoomWithdrawsItsReferences) {
    auto post = [](const ThreadPtr& r, const QString& ref) {
        ChatMessage m(ChatRole::user, "f", 1);
        m.attachments = {ref};
        arrange(r).messages.append(m);
    };
    const ThreadPtr a = room("1700000000000_ffff", "A", {"guest@example.test"});
    const ThreadPtr b = room("1700000000001_ffff", "B", {"guest@example.test"});
    post(a, "xilshare://12/Allowed/shared.txt");
    post(a, "xilshare://12/Allowed/only-a.txt");
    post(b, "xilshare://12/Allowed/shared.txt");
    const ThreadPtr g = room("1700000000002_ffff", "G", {});
    post(g, "xilshare://12/Allowed/for-the-host.txt");
    arrange(g).bots = {RoomBot{55, "host@far.test", "far", "mine"}};
    ASSERT_TRUE(qtRun(svc->addGuestBinding(GuestRoomBinding{g->id, 55, "far", "G", 66})));
    for (const ThreadPtr& r : {a, b, g}) ASSERT_TRUE(qtRun(regrantShareRefs(*svc, r)));
    ASSERT_EQ(shares.files[77], (std::set<QString>{"Allowed/shared.txt", "Allowed/only-a.txt"}));
    ASSERT_EQ(shares.files[66], std::set<QString>{"Allowed/for-the-host.txt"});

    ASSERT_TRUE(qtRun(svc->deleteThread(a->id)));
    EXPECT_EQ(shares.files[77], std::set<QString>{"Allowed/shared.txt"});
    ASSERT_TRUE(qtRun(svc->deleteThread(b->id)));
    EXPECT_TRUE(shares.files[77].empty());
    ASSERT_TRUE(qtRun(svc->deleteThread(g->id)));
    EXPECT_TRUE(shares.files[66].empty());
    EXPECT_TRUE(svc->guestRooms().isEmpty());
    EXPECT_FALSE(svc->findThread(g->id));
}

// Redeeming a local invitation on the host opens the room's share to the new member and
// grants it the files the room already references; a known member with a new account
// gets the share only.
TEST_F(RoomShares, ARedeemedInvitationOpensTheShareAndTheReferencedFiles) {
    const ThreadPtr r = room("1700000000003_ffff", "Joined", {"owner@example.test"});
    ChatMessage m(ChatRole::user, "f", 1);
    m.attachments = {"xilshare://12/Allowed/early.txt"};
    arrange(r).messages.append(m);
    const RoomInvite invite = svc->createInviteLocal(r->id);
    ASSERT_TRUE(svc->redeemInviteLocal(invite.code, "guest@example.test", 77));
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_EQ(shares.files[77], std::set<QString>{"Allowed/early.txt"});
    ASSERT_TRUE(shares.registry.count("Joined-share"));
    EXPECT_EQ(shares.registry["Joined-share"].accounts, (std::set<qint64>{77}));
    EXPECT_TRUE(QFileInfo(*r->folder + "/Joined-share").isDir());

    shares.files.clear();
    shares.registry.clear();
    ASSERT_TRUE(svc->redeemInviteLocal(invite.token, "guest@example.test", 77));
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_TRUE(shares.files[77].empty());
    EXPECT_TRUE(shares.registry.count("Joined-share"));
}

}  // namespace
