// What another account's refused requests leave in the logs, in a private namespace: the
// room host on the host's overlay address, a member of account 77 (two devices, on
// loopback as the tunnel) whose allowance on this host is used, and the app's log as the
// app keeps it: its file, and each line passed on to the real daemon, whose own log takes
// it. The chat service's clock is the test's.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "chat/chat_service.h"
#include "chat/room_api/threads.h"
#include "chat_test_fakes.h"
#include "core/app_log.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "real_daemons.h"
#include "room_host/attach_gate.h"
#include "room_host/chat_host_server.h"
#include "room_host_call.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace refusal_log_test {
namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using vq::test::readFile;

constexpr qint64 kHostVid = 9;
constexpr qint64 kB = 300;   // account 77
constexpr qint64 kB2 = 306;  // account 77, its second device
constexpr const char* kRoom = "1700000000000_aaaa";

class RefusalLog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(vq::test::overlayOnLoopback({kHostVid, kB, kB2})); }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/appdir"));
        daemons.start(false);
        AppLog::restartRun();
        // As the app's own core passes its lines on.
        core.alsoLog = [](const QString& line) { AppLog::log(line); };
        core.vidValue = kHostVid;
        core.own = vq::test::listedDevice(kHostVid, std::nullopt);
        core.own->shares = {vq::test::shareGrantTo(kB, 16, 77, "b@example.test"),
                            vq::test::shareGrantTo(kB2, 16, 77, "b@example.test")};
        core.others = {vq::test::listedDevice(kB, 77), vq::test::listedDevice(kB2, 77)};
        starter.gate().setLimits({AttachGate::kHourlyAllowance, 64 * 1024});
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app"});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ChatThread room(kRoom, "Plans", 1, {ChatMessage(ChatRole::user, "first", 1)});
        room.isRoom = true;
        room.members = {"owner@example.test", "b@example.test"};
        room.memberAccounts = {{"b@example.test", 77}};
        ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
    }
    void TearDown() override {
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        qtRun(svc->settle(), 5000);
        svc.reset();
        AppLog::restartRun();
    }

    static QByteArray post(const QString& text) {
        return QByteArray::fromStdString(Json{{"text", text.toStdString()}}.dump());
    }
    std::unique_ptr<vq::test::RawCall> say(qint64 from, const QString& text) {
        auto c = std::make_unique<vq::test::RawCall>(
            ulaForVid(from), ulaForVid(kHostVid),
            vq::test::request("POST", QByteArray("/message?id=") + kRoom, post(text), true));
        EXPECT_TRUE(c->waitDone());
        return c;
    }
    // The app's log (its file), and the lines the daemon's log took from the app.
    QList<QByteArray> appLines() const {
        QList<QByteArray> out = readFile(tmp.path() + "/appdir/vq_client.log").split('\n');
        out.removeAll(QByteArray());
        return out;
    }
    QList<QByteArray> daemonLines() const {
        QList<QByteArray> out;
        for (const QByteArray& l : readFile(daemons.log + "/dax_service.log").split('\n'))
            if (l.contains("] GUI: ")) out << l;
        return out;
    }
    // Until the daemon took every line the app wrote (each goes on its own).
    bool caughtUp() const {
        return qtWaitFor([&] {
            const qsizetype written = appLines().size();
            return written > 0 && daemonLines().size() == written;
        });
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    vq::test::Daemons daemons;
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
};

// The member's posts use its allowance, and then it floods for 10 s from eight connections
// at once, from both its devices: posts over its allowance (429) and longer than a message
// (413). Each log takes one line per reason for all of it; a minute on, the next refusal
// says how many more there were, and so does the other reason's line.
TEST_F(RefusalLog, AFloodOfRefusedPostsLeavesOneLineAMinutePerReason) {
    const QString part(20 * 1024, u'p');
    int stored = 0;
    for (; stored < 10; ++stored)
        if (say(kB, part)->status() != 200) break;
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, 10);
    // What is left of it takes short posts, until it is used up too.
    int fill = 0;
    for (; fill < 1000; ++fill)
        if (say(kB, QStringLiteral("fill %1").arg(fill))->status() != 200) break;
    ASSERT_LT(fill, 1000);
    ASSERT_TRUE(caughtUp()) << appLines().join('\n').toStdString() << "\n--\n"
                            << daemonLines().join('\n').toStdString();
    ASSERT_TRUE(daemonLines().constLast().contains(
        "GUI: room host: refused account 77: its allowance is used"))
        << daemonLines().last().toStdString();
    const qsizetype appBefore = appLines().size();
    const qsizetype daemonBefore = daemonLines().size();

    const QString tooLong(int(room_api::kOtherAccountMessageMax), u'x');
    int over = 0, tooLarge = 0, other = 0;
    QElapsedTimer flood;
    flood.start();
    for (int round = 0; flood.elapsed() < 10'000; ++round) {
        std::vector<std::unique_ptr<vq::test::RawCall>> calls;
        for (int i = 0; i < 8; ++i) {
            const QString text = i == 7 ? tooLong : QStringLiteral("hi %1").arg(round);
            calls.push_back(std::make_unique<vq::test::RawCall>(
                ulaForVid(i % 2 ? kB2 : kB), ulaForVid(kHostVid),
                vq::test::request("POST", QByteArray("/message?id=") + kRoom, post(text), true)));
        }
        for (auto& c : calls) {
            ASSERT_TRUE(c->waitDone(60000));
            (c->status() == 429 ? over : c->status() == 413 ? tooLarge : other)++;
        }
    }
    EXPECT_EQ(other, 0);
    EXPECT_GT(over, 8);
    EXPECT_GT(tooLarge, 1);
    // One more line, the first longer than a message; the daemon took the same.
    EXPECT_EQ(appLines().size() - appBefore, 1)
        << appLines().mid(appBefore).join('\n').toStdString();
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(daemonLines().size() - daemonBefore, 1);
    EXPECT_TRUE(daemonLines().last().contains(
        "GUI: room host: refused account 77: text over the 65536B of one message ("))
        << daemonLines().last().toStdString();

    // A minute later the next refusal is said with the count of the flood's, and the
    // other reason's count comes with it.
    time.advance(60'000);
    EXPECT_EQ(say(kB2, "again")->status(), 429);
    // The flood's, and the short post that found the allowance used.
    const QString overCount = QStringLiteral(" (%1 more like it)").arg(over + 1);
    const QString largeCount = QStringLiteral(" (%1 more like it)").arg(tooLarge - 1);
    ASSERT_TRUE(caughtUp());
    ASSERT_EQ(appLines().size(), appBefore + 3)
        << appLines().mid(appBefore).join('\n').toStdString();
    const QList<QByteArray> said = appLines().mid(appBefore + 1);
    EXPECT_TRUE(said[0].contains("] room host: refused account 77: text over the 65536B of one "
                                 "message (") &&
                said[0].endsWith(largeCount.toUtf8()))
        << said[0].toStdString();
    EXPECT_TRUE(said[1].contains("] room host: refused account 77: its allowance is used (") &&
                said[1].endsWith(overCount.toUtf8()))
        << said[1].toStdString();
    // The daemon took the same lines (each on its own way there, in any order).
    const auto text = [](const QByteArray& line, const QByteArray& after) {
        return line.mid(line.indexOf(after) + after.size());
    };
    QList<QByteArray> sent, taken;
    for (const QByteArray& l : said) sent << text(l, "] ");
    for (const QByteArray& l : daemonLines().mid(daemonBefore + 1)) taken << text(l, "] GUI: ");
    std::sort(sent.begin(), sent.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, sent);
}

}  // namespace
}  // namespace refusal_log_test
