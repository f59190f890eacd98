// Attachments without a network: size, rate and time texts, cache names, where an
// arriving file lands and which posted paths a host keeps, share references, and the
// rate of a running transfer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/files/attachment_texts.h"
#include "chat/files/attachments.h"
#include "chat/files/share_ref.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;

TEST(AttachmentTexts, GateBytes) {
    struct Case {
        qint64 bytes;
        const char* text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KB"},
                 {1536, "1.5 KB"},
                 {1280, "1.3 KB"},    // 1.25 goes up
                 {1331, "1.3 KB"},    // 1.2998
                 {102912, "101 KB"},  // 100.5 goes up
                 {102400, "100 KB"},
                 {102399, "100.0 KB"},  // 99.999 is shown with its decimal
                 {157286400, "150 MB"},
                 {104857600, "100 MB"},
                 {1073741824LL * 9, "9.0 GB"},
                 {1099511627776LL * 2048, "2048 TB"}};
    for (const auto& c : cases) EXPECT_EQ(formatGateBytes(c.bytes), c.text) << c.bytes;
}

TEST(AttachmentTexts, EtaAndRate) {
    struct Case {
        qint64 secs;
        const char* text;
    } cases[] = {
        {0, "약 0초"}, {59, "약 59초"}, {90, "약 2분"}, {3599, "약 60분"}, {5400, "약 1.5시간"}};
    for (const auto& c : cases)
        EXPECT_EQ(formatTransferEta(c.secs), QString::fromUtf8(c.text)) << c.secs;
    EXPECT_EQ(formatTransferRate(0), "");
    EXPECT_EQ(formatTransferRate(-3), "");
    EXPECT_EQ(formatTransferRate(1536.4), "1.5 KB/s");
    EXPECT_EQ(formatTransferRate(700), "700 B/s");
}

TEST(AttachmentCache, FnvVectorsAndNames) {
    // A cache path is made on the way: the cache lies under the test's own home.
    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    // Published FNV-1a 64 test vectors.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    EXPECT_EQ(attachmentCacheName("a", "x.txt"), "af63dc4c8601ec8c-x.txt");
    EXPECT_EQ(attachmentCacheName("", "y"), "cbf29ce484222325-y");
    // Same name, other keys: other files.
    EXPECT_NE(attachmentCacheName("/r/a/report.pdf", "report.pdf"),
              attachmentCacheName("/r/b/report.pdf", "report.pdf"));
    EXPECT_EQ(attachmentCachePath("/h/첨부/a b.txt").section('/', -1).mid(17),
              QString::fromUtf8("a b.txt"));
}

TEST(ShareRefs, ParseAndTextForm) {
    struct Case {
        const char* text;
        bool ok;
        qint64 vid;
        const char* share;
        const char* path;
    } cases[] = {
        {"xilshare://0/docs/a.txt", false, 0, "", ""},
        {"xilshare://x/docs/a.txt", false, 0, "", ""},
        {"xilshare://12/docs", false, 0, "", ""},
        {"xilshare://12/My%20Docs//a//b.txt", true, 12, "My Docs", "a/b.txt"},
        {"xilshare://0x1f/s/f", true, 31, "s", "f"},
        {"xilshare:// 12 /s/f", true, 12, "s", "f"},
        {"xilshare://12//f", false, 0, "", ""},
        {"xilshare://12/s//", false, 0, "", ""},
        {"xilshare://12/s/%ZZ.txt", true, 12, "s", "%ZZ.txt"},  // malformed: taken as is
        {"xilshare://12/s/%FF.txt", true, 12, "s", "%FF.txt"},  // not UTF-8: taken as is
        {"http://12/s/f", false, 0, "", ""},
        // Nothing outside its share.
        {"xilshare://12/Allowed/..%2F..%2Fetc%2Fpasswd", false, 0, "", ""},
        {"xilshare://12/Allowed/a/../../x", false, 0, "", ""},
        {"xilshare://12/Allowed/./x", false, 0, "", ""},
        {"xilshare://12/Allowed/%2E%2E/x", false, 0, "", ""},
        {"xilshare://12/Allowed/a%5Cb", false, 0, "", ""},
        {"xilshare://12/Allowed/a%00b", false, 0, "", ""},
        {"xilshare://12/..%2Fother/x", false, 0, "", ""},
        {"xilshare://12/../x", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto ref = ShareRef::parse(QString::fromUtf8(c.text));
        ASSERT_EQ(ref.has_value(), c.ok) << c.text;
        if (!ref) continue;
        EXPECT_EQ(ref->vid, c.vid) << c.text;
        EXPECT_EQ(ref->share, c.share) << c.text;
        EXPECT_EQ(ref->path, c.path) << c.text;
    }
    const ShareRef ref{12, "My Docs", "a b/c.txt"};
    EXPECT_EQ(ref.uri(), "xilshare://12/My%20Docs/a%20b/c.txt");
    EXPECT_EQ(ShareRef::parse(ref.uri()), ref);
    EXPECT_EQ(ref.name(), "c.txt");
    EXPECT_EQ(ShareRef({5, QString::fromUtf8("문서"), "x(1)!.txt"}).uri(),
              "xilshare://5/%EB%AC%B8%EC%84%9C/x(1)!.txt");
    EXPECT_EQ(ShareRef({5, "s", "f"}).httpUrl(), "http://[" + ulaForVid(5) + "]:9800/s/f");
}

TEST(Transfers, SmoothedRateAndDerivedValues) {
    AttachmentTransfer t;
    EXPECT_EQ(transferFraction(t), 0.0);
    EXPECT_EQ(transferRemainingSecs(t), -1);
    t.totalBytes = 10'000;
    advanceTransfer(t, 1000, 0);  // the first call only samples
    EXPECT_EQ(t.rate, 0.0);
    advanceTransfer(t, 1000, 499);  // too early for a sample
    EXPECT_EQ(t.rate, 0.0);
    advanceTransfer(t, 0, 500);  // 1000 B in 500 ms
    EXPECT_DOUBLE_EQ(t.rate, 2000.0);
    advanceTransfer(t, 1000, 1500);  // 1000 B/s now: 0.6 old + 0.4 new
    EXPECT_DOUBLE_EQ(t.rate, 2000.0 * 0.6 + 1000.0 * 0.4);
    EXPECT_DOUBLE_EQ(transferFraction(t), 0.3);
    EXPECT_EQ(transferRemainingSecs(t), 4);  // 7000 / 1600 = 4.375
    t.doneBytes = 12'000;
    EXPECT_EQ(transferFraction(t), 1.0);
    EXPECT_EQ(transferRemainingSecs(t), 0);
}

// A host with one room whose folder lies in a temporary directory.
class HostFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app"});
        svc->wire(&core, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        folder = tmp.path() + "/rooms/Plans";
        ASSERT_TRUE(QDir().mkpath(folder));
        ChatThread room("1700000000000_abcd", "Plans", 1, {});
        room.isRoom = true;
        room.folder = folder;
        room.dirLang = "en";
        room.memberAccounts = {{"guest@example.test", 77}};
        ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
        roomId = room.id;
    }
    QString target(const QString& name, std::optional<QString> room) {
        return *qtRun(incomingAttachmentTarget(*svc, name, room));
    }
    QString put(const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return path;
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    std::unique_ptr<ChatService> svc;
    QString folder, roomId;
};

TEST_F(HostFiles, UploadsLandInTheRoomsAttachmentFolder) {
    const QString attach = folder + "/Plans-share/attach/";
    const QString day = QDate::currentDate().toString("yyMMdd");
    EXPECT_EQ(target("../../x.txt", roomId), attach + day + "_x.txt");
    EXPECT_TRUE(QFileInfo(attach).isDir());
    put(attach + day + "_x.txt");
    EXPECT_EQ(target("x.txt", roomId), attach + day + "_x (2).txt");
    EXPECT_EQ(
        target(QString::fromUtf8("회의녹음_1.m4a"), roomId),
        folder + "/Plans-share/docs/recordings/" + day + QString::fromUtf8("_회의녹음_1.m4a"));
    // A room this device only mirrors takes nothing.
    core.vidValue = 5;
    ChatThread mirrored("1700000000001_abcd", "Far", 1, {});
    mirrored.isRoom = true;
    mirrored.hostVid = 9;
    ASSERT_TRUE(qtRun(svc->importThread(mirrored.toJson())));
    std::optional<QString> error;
    qtRun([&]() -> QCoro::Task<> {
        try {
            auto incomingAttachmentTargetTask = incomingAttachmentTarget(*svc, "a", mirrored.id);
            co_await std::move(incomingAttachmentTargetTask);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    }());
    EXPECT_EQ(error,
              QString::fromUtf8("이 기기는 이 방의 호스트가 아닙니다 — 방 호스트로 올려야 합니다"));
    EXPECT_TRUE(core.logged("§6bz-73 upload refused: room " + mirrored.id + " is hosted by vid 9"));
}

TEST_F(HostFiles, PathsKeptFromOwnDevicesAndFromOtherAccounts) {
    const QString inShare = put(folder + "/Plans-share/attach/a.txt");
    const QString inRoom = put(folder + "/notes.txt");  // the room folder, not its share
    const QString outside = put(tmp.path() + "/secret.txt");
    const QString link = folder + "/Plans-share/attach/link.txt";
    ASSERT_TRUE(QFile::link(outside, link));
    const QString landedElsewhere = put(tmp.path() + "/landed/b.txt");
    noteUploadedAttachment(*svc, roomId, landedElsewhere);
    const ThreadPtr room = svc->findThread(roomId);
    struct Case {
        QString path;
        bool own, other;
    } cases[] = {
        {inShare, true, true},
        {inRoom, true, false},
        {outside, true, false},
        {"/etc/passwd", true, false},
        {link, true, false},
        {landedElsewhere, true, true},
        {tmp.path() + "/missing", false, false},
        {"xilshare://5/s/f", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attachmentKeptOnHost(*svc, *room, c.path, false), c.own) << c.path.toStdString();
        EXPECT_EQ(attachmentKeptOnHost(*svc, *room, c.path, true), c.other) << c.path.toStdString();
    }
    // A landed path counts only for the room it was sent to.
    EXPECT_FALSE(servableToOtherAccount(*svc, "1700000000009_ffff", landedElsewhere));
}

TEST_F(HostFiles, VettingDropsWhatTheHostDoesNotHold) {
    const QString inShare = put(folder + "/Plans-share/attach/a.txt");
    ASSERT_TRUE(qtRun(svc->runTurnInThread(roomId, "hi", {inShare, "/etc/passwd"}, std::nullopt, 0,
                                           QString("guest@example.test"), true)));
    const ThreadPtr room = svc->findThread(roomId);
    ASSERT_GE(room->messages.size(), 2);
    bool warned = false;
    for (const auto& m : room->messages) {
        if (m.role == ChatRole::user) {
            EXPECT_EQ(m.attachments, QStringList{inShare});
        }
        if (m.text.startsWith(QString::fromUtf8(
                "⚠️ 첨부가 호스트에 저장되지 않았습니다: passwd — ")))
            warned = true;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(isKnownAttachment(*svc, inShare, roomId));
    EXPECT_TRUE(isKnownAttachment(*svc, inShare));
    EXPECT_FALSE(isKnownAttachment(*svc, "/etc/passwd"));
    EXPECT_FALSE(isKnownAttachment(*svc, inShare, "1700000000009_ffff"));
}

}  // namespace
