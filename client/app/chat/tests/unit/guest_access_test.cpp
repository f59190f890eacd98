// Callers of other accounts and the guest stores of a public host: identity from the
// grants this device gave (by the overlay address of the caller's vid), membership and
// removal, the member a caller speaks for, and the lookup of the store holding a room.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat/room_api/threads.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace {

using namespace vq::app;
using vq::AppLang;
using vq::test::arrange;
using vq::test::EnvGuard;
using vq::test::FakeChatCore;
using vq::test::qtRun;

class GuestAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        roots.publicHost.reset();
        core.own = coordinator::RemoteDevice{};
        core.own->virtualId = 5;
        // 300: B's device with reach and AI; 301: C's with reach only; 302: D's AI grant
        // without an account; 303: own device; 304: a device this list does not know.
        core.own->shares = {vq::test::shareGrantTo(300, 16 | 8, 77, " B@Example.test "),
                            vq::test::shareGrantTo(301, 16, 78, "c@example.test"),
                            vq::test::shareGrantTo(302, 8, 0, "")};
        core.others = {vq::test::listedDevice(303, std::nullopt), vq::test::listedDevice(300, 77),
                       vq::test::listedDevice(301, 78), vq::test::listedDevice(302, 79)};
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path(), &roots});
        svc->wire(&core, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    }
    void TearDown() override {
        svc.reset();
        roots.publicHost.reset();
    }
    // A room of this device with members and bots, written to the store.
    ThreadPtr room(const QString& id, const QStringList& members, const QList<RoomBot>& bots) {
        ChatThread t(id, "room", 1, {});
        t.isRoom = true;
        t.members = members;
        t.bots = bots;
        const QString path = tmp.path() + "/chat/42/chat_threads/" + id + ".json";
        EXPECT_TRUE(qtRun(svc->importThread(t.toJson())));
        (void)path;
        return svc->findThread(id);
    }
    static void put(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(ensurePrivateDir(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir tmp;
    EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/app"};
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    rooms::FolderRootPrefs roots;
    std::unique_ptr<ChatService> svc;
};

TEST_F(GuestAccess, CallersAreKnownByTheGrantNamingTheirOverlayAddress) {
    const struct {
        std::optional<qint64> vid;
        bool mirror, request, engine;
        std::optional<qint64> account;
    } rows[] = {
        {std::nullopt, true, true, true, std::nullopt},  // this device over loopback
        {5, true, true, true, std::nullopt},             // this device's own vid
        {303, true, true, true, std::nullopt},           // a device of the account
        {300, false, true, true, 77},                    // reach and AI
        {301, false, true, false, 78},                   // reach, no AI engine
        {302, false, true, true, std::nullopt},          // AI grant without an account
        {304, false, false, false, std::nullopt},        // unknown to the list
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.vid.value_or(-1));
        EXPECT_EQ(svc->aiCallerIsMirror(r.vid), r.mirror);
        EXPECT_EQ(svc->aiRequestAllowed(r.vid), r.request);
        EXPECT_EQ(svc->aiEngineBorrowAllowed(r.vid), r.engine);
        if (!r.mirror) {
            EXPECT_EQ(svc->guestAccountForVid(r.vid), r.account);
        }
    }
    EXPECT_EQ(svc->guestIdentityForVid(300).email, "B@Example.test");
    // A cross-mesh peer claiming a grant's source address proves nothing: only the
    // grant naming the caller's own overlay address does.
    coordinator::CrossMeshPeer peer;
    peer.virtualId = 304;
    peer.mySourceIpv4 = overlayAddressFor(300);
    core.own->crossMeshPeers = {peer};
    EXPECT_FALSE(svc->aiRequestAllowed(304));
    EXPECT_FALSE(svc->guestIdentityForVid(304).known());
    EXPECT_EQ(svc->accountForGranteeEmail("b@example.TEST "), 77);
    EXPECT_EQ(svc->accountForGranteeEmail("c@example.test"), std::nullopt);  // no AI bit
}

TEST_F(GuestAccess, ARoomOpensToItsMembersOnlyAndNamesTheRemovedOnes) {
    room("R1", {"owner@example.test", "b@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"}});
    room("R2", {"owner@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"}, RoomBot{302, "", "mac-d", "mine"}});
    room("R3", {"owner@example.test"}, {});
    const struct {
        qint64 vid;
        const char* room;
        bool access, removed;
        std::optional<QString> sender;
    } rows[] = {
        {300, "R1", true, false, "b@example.test"},  // member
        {300, "R2", false, true, "b@example.test"},  // its bot stayed, the member went
        {300, "R3", false, false, std::nullopt},     // a grant alone opens no room, and
                                                     // tells no one the room is there
        {302, "R2", false, false, std::nullopt},     // unknown account: the plain refusal
        {304, "R1", false, false, std::nullopt},     // no grant at all
        {300, "nope", false, false, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(QString("%1 %2").arg(r.vid).arg(r.room).toStdString());
        EXPECT_EQ(svc->guestRoomAccessAllowed(r.vid, r.room), r.access);
        EXPECT_EQ(svc->guestRoomRemoved(r.vid, r.room), r.removed);
        if (r.access) {
            EXPECT_EQ(svc->guestSenderEmail(r.vid, r.room), r.sender);
        }
    }
    // Removed by this host: told so, though no bot of it stayed.
    arrange(svc->findThread("R3")).removedMembers = {"b@example.test"};
    EXPECT_TRUE(svc->guestRoomRemoved(300, "R3"));
    EXPECT_FALSE(svc->guestRoomAccessAllowed(std::nullopt, "R1"));
    EXPECT_TRUE(svc->guestRoomMemberGone(300, svc->findThread("R2").get()));
    EXPECT_FALSE(svc->guestRoomMemberGone(300, svc->findThread("R3").get()));  // no bot there
}

// The room channel sends this device's orders for a room to the room's bots: each held
// room's bots' devices, this device left out, a mirrored room (held elsewhere) not at all.
TEST_F(GuestAccess, TheChannelKnowsEachRoomsBots) {
    room("R1", {"owner@example.test", "b@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"},
          RoomBot{5, "owner@example.test", "mac-a", "mine"},
          RoomBot{303, "owner@example.test", "mac-c", "mine"},
          RoomBot{300, "b@example.test", "mac-b2", "mine"}, RoomBot{0, "", "gone", "mine"}});
    room("R2", {"owner@example.test"}, {});
    room("R4", {"owner@example.test", "b@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"}});
    arrange(svc->findThread("R4")).hostVid = 303;
    QMap<QString, QList<qint64>> want;
    want["R1"] = {300, 303};
    want["R2"] = {};
    EXPECT_EQ(svc->talkRoomBots(), want);
}

// An order on the room channel runs as the channel's command only for the account's own
// devices; from another account's device only as its member's turn in a room it belongs
// to (here or in its store on a public host); from anyone else not at all.
TEST_F(GuestAccess, ChannelOrdersRunByWhoSentThem) {
    room("R1", {"owner@example.test", "b@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"}});
    room("R2", {"owner@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"}, RoomBot{302, "", "mac-d", "mine"}});
    room("R3", {"owner@example.test"}, {});
    // A room another device of the account holds: this device only mirrors it.
    room("R4", {"owner@example.test", "b@example.test"}, {});
    arrange(svc->findThread("R4")).hostVid = 303;
    // A room of B's own store on this public host.
    const QString pub = tmp.path() + "/pub";
    roots.publicHost.save(pub);
    ChatThread nine("R9", "b's room", 1, {});
    nine.isRoom = true;
    nine.members = {"b@example.test"};
    put(pub + "/b@example.test/.corvane/chat/chat_threads/R9.json",
        QByteArray::fromStdString(nine.toJson().dump()));

    using S = TalkOrderSender;
    using R = TalkOrderRefusal;
    // Longer than a message of another account may be as the room keeps it.
    const std::string tooLong(room_api::kOtherAccountMessageMax, 'o');
    const struct {
        qint64 vid;
        const char* room;
        const char* text;
        S sender;
        R refusal;
        const char* email;
        bool inGuestStore;
    } rows[] = {
        {5, "R3", "x", S::ownDevice, R::none, "", false},     // this device
        {303, "nope", "", S::ownDevice, R::none, "", false},  // an own device, as before
        {300, "R1", "do it", S::roomMember, R::none, "b@example.test", false},
        {300, "R9", "do it", S::roomMember, R::none, "b@example.test", true},
        {300, "R2", "do it", S::refused, R::notMember, "", false},  // removed, its bot stayed
        {300, "R3", "do it", S::refused, R::notMember, "", false},  // a grant opens no room
        {301, "R1", "do it", S::refused, R::notMember, "", false},  // another account
        {302, "R2", "do it", S::refused, R::notMember, "", false},  // unknown account
        {304, "R1", "do it", S::refused, R::notMember, "", false},  // no grant at all
        {300, "R4", "do it", S::refused, R::noRoom, "", false},     // not held here
        {300, "nope", "do it", S::refused, R::noRoom, "", false},
        {300, "", "do it", S::refused, R::noRoom, "", false},
        {300, "../R1", "do it", S::refused, R::noRoom, "", false},
        {300, "R1", " \n", S::refused, R::emptyOrder, "", false},
        {300, "R1", tooLong.c_str(), S::refused, R::tooLong, "", false},
        {301, "R1", tooLong.c_str(), S::refused, R::notMember, "", false},
        {0, "R1", "do it", S::refused, R::unknownSender, "", false},  // no device address
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(QString("%1 %2").arg(r.vid).arg(r.room).toStdString());
        const TalkOrderPlan plan = *qtRun(svc->planTalkOrder(r.vid, r.room, r.text));
        EXPECT_EQ(int(plan.sender), int(r.sender));
        EXPECT_EQ(int(plan.refusal), int(r.refusal));
        EXPECT_EQ(plan.email.toStdString(), r.email);
        if (r.sender == S::roomMember) {
            ASSERT_TRUE(plan.store);
            EXPECT_EQ(plan.roomId, r.room);
            EXPECT_EQ(plan.store != svc.get(), r.inGuestStore);
            EXPECT_EQ(plan.store->isGuestStore(), r.inGuestStore);
        }
    }
    // A sender that is not in the room learns nothing of whether the room is there.
    for (const AppLang lang : {AppLang::ko, AppLang::en, AppLang::ja})
        EXPECT_EQ(talkOrderRefusalText(R::noRoom, lang), talkOrderRefusalText(R::notMember, lang));
    // A refused plan runs nothing: its answer is the refusal, in the host's language.
    for (const AppLang lang : {AppLang::ko, AppLang::en}) {
        core.lang = lang;
        const TalkOrderPlan no = *qtRun(svc->planTalkOrder(300, "R3", "do it"));
        const auto outcome = *qtRun(svc->runTalkOrder(no, "j1", "do it", 300));
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, talkOrderRefusalText(R::notMember, lang));
        EXPECT_EQ(svc->findThread("R3")->messages.size(), 0);
    }
}

// An order of a member that its room did not answer: the room's AI was busy, or no answer
// came. The sender reads why in the host's language; a Korean host's text is the one it
// always was.
TEST_F(GuestAccess, AnOrderTheRoomDidNotAnswerSaysWhyInTheHostsLanguage) {
    room("R1", {"owner@example.test", "b@example.test"},
         {RoomBot{300, "b@example.test", "mac-b", "mine"}});
    const struct {
        AppLang lang;
        const char* busy;
        const char* none;
    } rows[] = {
        {AppLang::ko,
         "⚠️ 방의 AI가 다른 일을 하는 중이라 "
         "이 지시를 실행하지 않았습니다 — 잠시 뒤 다시 보내 주세요.",
         "⚠️ 이 지시에 AI가 답하지 않았습니다."},
        {AppLang::en,
         "⚠️ The room's AI is busy with something else, so this order did not run — send it "
         "again in a moment.",
         "⚠️ No AI answered this order."},
        {AppLang::ja,
         "⚠️ ルームの AI が別の作業中のため、"
         "この指示は実行しませんでした — 少し待ってからもう一度送ってください。",
         "⚠️ この指示に AI は回答しませんでした。"},
        {AppLang::zhHant,
         "⚠️ 房間的 AI 正在處理其他工作，因此未執行此指令 — "
         "請稍後再傳送。",
         "⚠️ 沒有 AI 回答此指令。"},
    };
    int job = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.lang));
        core.lang = r.lang;
        const TalkOrderPlan plan = *qtRun(svc->planTalkOrder(300, "R1", "do it"));
        ASSERT_EQ(int(plan.sender), int(TalkOrderSender::roomMember));
        const qint64 ticket = svc->turnLedger().enter("R1");
        const auto busy = *qtRun(svc->runTalkOrder(plan, QString::number(++job), "do it", 300));
        svc->turnLedger().leave("R1", ticket);
        EXPECT_FALSE(busy.ok);
        EXPECT_EQ(busy.text, QString::fromUtf8(r.busy));
        // No AI here: the order is the member's message, and nothing answers it.
        const auto unanswered =
            *qtRun(svc->runTalkOrder(plan, QString::number(++job), "do it", 300));
        EXPECT_FALSE(unanswered.ok);
        EXPECT_EQ(unanswered.text, QString::fromUtf8(r.none));
    }
}

// What the sender of a refused order reads, in the language of the host that refused it;
// a Korean host's text is the one it always was.
TEST(TalkOrderRefusals, TheSenderReadsWhyInTheHostsLanguage) {
    using R = TalkOrderRefusal;
    const struct {
        R refusal;
        AppLang lang;
        const char* text;
    } rows[] = {
        {R::tooLong, AppLang::ko,
         "⚠️ 이 호스트는 이 지시를 실행하지 않았습니다 — "
         "지시가 채팅 메시지 하나보다 깁니다 (최대 64 KiB)."},
        {R::tooLong, AppLang::en,
         "⚠️ This host did not run this order — "
         "the order is longer than one chat message (at most 64 KiB)."},
        {R::tooLong, AppLang::ja,
         "⚠️ このホストはこの指示を実行しませんでした — "
         "指示がチャットメッセージ 1 件より長いです（最大 64 KiB）。"},
        {R::tooLong, AppLang::zhHans,
         "⚠️ 此主机未执行此指示 — "
         "指示比一条聊天消息长（最多 64 KiB）。"},
        {R::tooLong, AppLang::zhHant,
         "⚠️ 此主機未執行此指示 — "
         "指示比一則聊天訊息長（最多 64 KiB）。"},
        {R::notMember, AppLang::ko,
         "⚠️ 이 호스트는 이 지시를 실행하지 않았습니다 — "
         "보낸 기기의 계정이 멤버인 방을 지정하지 않았습니다."},
        {R::notMember, AppLang::en,
         "⚠️ This host did not run this order — "
         "it names no room that the sending device's account is a member of."},
        {R::emptyOrder, AppLang::ko,
         "⚠️ 이 호스트는 이 지시를 실행하지 않았습니다 — "
         "지시 내용이 비어 있습니다."},
        {R::none, AppLang::en, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(talkOrderRefusalText(r.refusal, r.lang), QString::fromUtf8(r.text));
    }
}

TEST(GuestPlansPure, MembershipAndSenderFollowTheirRules) {
    const QSet<qint64> accounts{77};
    const QStringList members{" B@example.test", "owner@example.test"};
    EXPECT_TRUE(members::planGuestRoomMemberConfirmed(77, std::nullopt, accounts, members));
    EXPECT_TRUE(
        members::planGuestRoomMemberConfirmed(std::nullopt, "b@EXAMPLE.test ", {}, members));
    EXPECT_FALSE(members::planGuestRoomMemberConfirmed(0, QString(" "), {0}, members));
    EXPECT_FALSE(members::planGuestRoomRemoved(std::nullopt, "x@example.test", {}, members, true));
    EXPECT_FALSE(members::planGuestRoomRemoved(0, "x@example.test", {}, members, true));
    EXPECT_TRUE(members::planGuestRoomRemoved(78, "x@example.test", accounts, members, true));
    EXPECT_FALSE(members::planGuestRoomRemoved(78, "x@example.test", accounts, members, false));
    const members::GuestIdentity who{77, "b@example.test"};
    EXPECT_EQ(members::planGuestSenderEmail(who, 300, {{77, "b2@example.test"}}, members, {}),
              "b2@example.test");
    EXPECT_EQ(members::planGuestSenderEmail(who, 300, {}, members, {}), "B@example.test");
    EXPECT_EQ(
        members::planGuestSenderEmail({}, 300, {}, members, {RoomBot{300, " z@x.y ", "", ""}}),
        "z@x.y");
}

TEST_F(GuestAccess, TheStoreHoldingARoomIsFoundInItsMemberFolderOnly) {
    const QString root = tmp.path() + "/pub";
    roots.publicHost.save(root);
    ChatThread t("R9", "b's room", 1, {});
    t.isRoom = true;
    const QByteArray bytes = QByteArray::fromStdString(t.toJson().dump());
    put(root + "/b@example.test/.corvane/chat/chat_threads/R9.json", bytes);
    // The same room file for an e-mail without an AI grant, and behind a link.
    ChatThread u("R8", "no grant", 1, {});
    u.isRoom = true;
    put(root + "/x@example.test/.corvane/chat/chat_threads/R8.json",
        QByteArray::fromStdString(u.toJson().dump()));
    ChatThread v("R7", "linked", 1, {});
    v.isRoom = true;
    put(tmp.path() + "/elsewhere/.corvane/chat/chat_threads/R7.json",
        QByteArray::fromStdString(v.toJson().dump()));
    ASSERT_TRUE(QFile::link(tmp.path() + "/elsewhere", root + "/b2@example.test"));
    core.own->shares.append(vq::test::shareGrantTo(310, 8, 88, "b2@example.test"));

    const struct {
        const char* id;
        bool found;
    } rows[] = {{"R9", true},
                {"R8", false},
                {"R7", false},
                {"x/../R9", false},
                {"..", false},
                {"R9\\..", false},
                {"b@example.test/R9", false},
                {"", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const auto store = qtRun(svc->guestStoreHoldingRoom(r.id));
        ASSERT_TRUE(store.has_value());
        EXPECT_EQ(*store != nullptr, r.found);
    }
    const auto store = *qtRun(svc->guestStoreHoldingRoom("R9"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->isGuestStore());
    EXPECT_EQ(store->guestOwnerEmail(), "b@example.test");
    EXPECT_EQ(store->guestStoreAccount(), 77);
    EXPECT_EQ(store->storeFolder(), root + "/b@example.test/.corvane/chat");
    EXPECT_EQ(svc->guestStores().all().size(), 1);
    // Found again through the open store, the same one.
    EXPECT_EQ(*qtRun(svc->guestStoreHoldingRoom("R9")), store);
    // A store writes into its member folder.
    ASSERT_TRUE(qtRun(store->renameThread("R9", "renamed")));
    EXPECT_TRUE(QFile(root + "/b@example.test/.corvane/chat/chat_threads/R9.json").exists());

    // The same account under another member folder gets a new store in its place.
    const auto same =
        *qtRun(svc->guestStore(77, false, "b@example.test", root + "/b@example.test"));
    EXPECT_EQ(same, store);
    const auto moved = *qtRun(svc->guestStore(77, true, "b@example.test", tmp.path() + "/other/b"));
    EXPECT_NE(moved, store);
    EXPECT_TRUE(moved->publicHostAllowExec());
    EXPECT_EQ(svc->guestStores().all().size(), 1);
    EXPECT_EQ(svc->guestStores().all().first(), moved);
    // A guest store holds no guest stores of its own.
    EXPECT_EQ(*qtRun(moved->guestStoreHoldingRoom("R9")), nullptr);
}

// A guest store whose member folder is new takes the files it kept under the
// application directory before member folders: copied over, links left out, the old
// folder kept beside as ".moved".
TEST_F(GuestAccess, AGuestStoreMovesItsOldFolderIntoItsMemberFolder) {
    const QString old = tmp.path() + "/chat/77";
    ChatThread t("R5", "kept", 1, {});
    t.isRoom = true;
    put(old + "/chat_threads/R5.json", QByteArray::fromStdString(t.toJson().dump()));
    put(old + "/chat_config.json", "{}");
    put(tmp.path() + "/secret.txt", "no");
    ASSERT_TRUE(QFile::link(tmp.path() + "/secret.txt", old + "/chat_threads/link.json"));
    const QString member = tmp.path() + "/pub/b@example.test";
    const auto store = *qtRun(svc->guestStore(77, false, "b@example.test", member));
    ASSERT_TRUE(store);
    const QString moved = member + "/.corvane/chat";
    EXPECT_TRUE(QFileInfo(moved + "/chat_threads/R5.json").isFile());
    EXPECT_TRUE(QFileInfo(moved + "/chat_config.json").isFile());
    EXPECT_FALSE(QFileInfo::exists(moved + "/chat_threads/link.json"));
    EXPECT_TRUE(store->findThread("R5"));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo(old + ".moved/chat_threads/R5.json").isFile());
    EXPECT_TRUE(core.logged(QStringLiteral("§6bz-114 R10 guest chat moved: ") + old +
                            QString::fromUtf8(" → ") + moved));

    // Another member folder of the account finds nothing left to move.
    core.lines.clear();
    const auto again = *qtRun(svc->guestStore(77, false, "b@example.test", tmp.path() + "/p2/b"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->findThread("R5"));
    EXPECT_FALSE(core.logged(QStringLiteral("§6bz-114")));
}

// The public host's allow-exec setting reaches the stores it already opened.
TEST_F(GuestAccess, AllowExecReachesTheOpenGuestStores) {
    const auto store =
        *qtRun(svc->guestStore(77, false, "b@example.test", tmp.path() + "/pub/b@example.test"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(qtRun(svc->setPublicHostAllowExec(true)));
    EXPECT_TRUE(store->publicHostAllowExec());
    ASSERT_TRUE(qtRun(svc->setPublicHostAllowExec(false)));
    EXPECT_FALSE(store->publicHostAllowExec());
}

}  // namespace
