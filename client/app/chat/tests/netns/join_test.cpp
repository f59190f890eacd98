// A device joining a room of another account, on a clock that records every pause: the
// host search and the /join attempts with their retries, their pauses and their texts.
// Runs in a private network namespace, where no host answers.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <numeric>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::FakeChatCore;
using vq::test::qtRun;

// A clock whose one-shot timers fire on the next turn of the event loop, moving the wall
// clock by their length; every length is kept.
class StepTime final : public AppTime {
  public:
    qint64 nowMs() const override { return wall; }
    qint64 monotonicMs() const override { return wall; }
    std::unique_ptr<AppTimer> after(qint64 ms, QObject* context,
                                    std::function<void()> fn) override {
        waits.append(ms);
        wall += ms;
        return system().after(0, context, std::move(fn));
    }
    std::unique_ptr<AppTimer> every(qint64 ms, QObject* context,
                                    std::function<void()> fn) override {
        return system().every(ms, context, std::move(fn));
    }
    QList<qint64> pauses() const {
        QList<qint64> out;
        for (qint64 w : waits)
            if (w == 400 || w == 800 || w == 1500 || w == 2000) out.append(w);
        return out;
    }
    qint64 wall = 1'700'000'000'000;
    QList<qint64> waits;
};

// Answers are copies: QCoro's co_return moves from an lvalue it is handed, and these
// members answer every call of a test.
class FakeCoord final : public InviteCoordinator {
  public:
    int calls = 0;
    std::optional<RoomRedeem> redeem;
    QList<coordinator::RemoteDevice> devices;
    QCoro::Task<std::optional<IssuedInviteCode>> issueRoomInviteCode(qint64, qint64,
                                                                     QString) override {
        ++calls;
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString, qint64) override {
        ++calls;
        std::optional<RoomRedeem> answer = redeem;
        co_return answer;
    }
    QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(qint64, QString) override {
        ++calls;
        std::optional<RoomRedeem> answer = redeem;
        co_return answer;
    }
    QCoro::Task<bool> revokeRoomInviteCode(QString, qint64) override {
        ++calls;
        co_return true;
    }
    QCoro::Task<QList<coordinator::RemoteDevice>> fetchDevices(qint64) override {
        ++calls;
        QList<coordinator::RemoteDevice> answer = devices;
        co_return answer;
    }
    QCoro::Task<> syncPeersNow() override { co_return; }
    QString joinBase() const override { return "https://coord.example/join/"; }
};

QCoro::Task<QString> joinCatching(ChatService& svc, QString text, JoinStepFn onStep,
                                  QString* error) {
    try {
        co_return co_await svc.redeemInvite(text, onStep);
    } catch (const JoinError& e) {
        *error = QString::fromUtf8(e.what());
    }
    co_return QString();
}

class GuestJoin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        core.vidValue = 900;
        core.accountValue = 2;
        core.emailValue = "b@x.test";
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
        svc->setInviteCoordinator(&coord);
        ASSERT_TRUE(qtRun(svc->bindAccount(2)));
        coord.redeem = RoomRedeem{500, "r1", 1};
    }
    void TearDown() override {
        // The joined guest room's watch and poll run until the service ends them.
        EXPECT_TRUE(svc->shutDown(std::chrono::seconds(20)));
        svc->setInviteCoordinator(nullptr);
    }
    // "stage retry" for every retry report, "stage+" for every stage done.
    QString join(const QString& text, QStringList* steps) {
        QString error;
        qtRun(joinCatching(
            *svc, text,
            [steps](const JoinStep& s) {
                if (!s.retry.isEmpty())
                    steps->append(joinStageName(s.stage) + " " + s.retry);
                else if (s.done)
                    steps->append(joinStageName(s.stage) + "+");
            },
            &error));
        return error;
    }
    static coordinator::RemoteDevice hostDevice(qint64 caps, QString origin = "room") {
        coordinator::RemoteDevice d;
        d.virtualId = 500;
        d.deviceName = "mac-a";
        d.sharedFromAccount = 1;
        d.sharedCapabilities = caps;
        d.sharedOrigin = origin;
        return d;
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    StepTime time;
    FakeChatCore core;
    FakeCoord coord;
    std::unique_ptr<ChatService> svc;
};

TEST_F(GuestJoin, TokenWithoutAccountNeedsSignInBeforeAnyRequest) {
    core.accountValue.reset();
    QStringList steps;
    EXPECT_EQ(join(QString(64, 'f'), &steps), "Sign-in required.");
    EXPECT_EQ(coord.calls, 0);
    EXPECT_EQ(join("   ", &steps), "Check the invite code or link.");
}

TEST_F(GuestJoin, HostNeverSeenFifteenTriesThenTheTextForWhatWasSeen) {
    struct Case {
        QList<coordinator::RemoteDevice> devices;
        const char* error;
    };
    const Case cases[] = {
        {{}, "Cannot reach the room host yet (permission still propagating). Try again shortly."},
        {{hostDevice(1, "share")},
         "You do not have room access (AI host) on this device yet. Ask the room owner for a new "
         "invite code."},
    };
    for (const auto& c : cases) {
        coord.devices = c.devices;
        time.waits.clear();
        QStringList steps;
        EXPECT_EQ(join("12345678", &steps), c.error);
        QStringList want{"code+"};
        for (int n = 1; n <= 15; ++n) want << QString("host %1/15").arg(n);
        EXPECT_EQ(steps, want);
        const auto pauses = time.pauses();
        EXPECT_EQ(pauses.mid(0, 4), (QList<qint64>{400, 800, 1500, 2000}));
        EXPECT_EQ(std::accumulate(pauses.begin(), pauses.end(), qint64(0)), 26700);
        EXPECT_TRUE(svc->guestRooms().isEmpty());
    }
}

TEST_F(GuestJoin, JoinRefusedFiveTimesKeepsTheBindingAndWarnsOnce) {
    // Reach (16), or the AI engine (8) from a room, makes the device usable as the host.
    coord.devices = {hostDevice(8)};
    QStringList steps;
    EXPECT_EQ(join("https://coord.example/join/12345678", &steps), "");
    const QStringList want{"code+",       "host+",       "connect 1/5", "connect 2/5",
                           "connect 3/5", "connect 4/5", "connect+"};
    EXPECT_EQ(steps.mid(0, want.size()), want);
    EXPECT_EQ(time.pauses().mid(0, 4), (QList<qint64>{400, 800, 1500, 2000}));
    ASSERT_EQ(svc->guestRooms().size(), 1);
    EXPECT_EQ(svc->guestRooms()[0].hostVid, 500);
    EXPECT_EQ(svc->guestRooms()[0].hostName, "mac-a");
    EXPECT_EQ(svc->guestRooms()[0].hostAccount, 1);
    EXPECT_TRUE(core.logged("§6bw guest /join failed after retries (binding kept): "));
    EXPECT_EQ(svc->takeJoinMemberWarning(),
              "The room opened but you were not added to its member list — ask the room owner "
              "to add you.");
    EXPECT_FALSE(svc->takeJoinMemberWarning());
    // The tail runs on: the thread fetch fails and the shell stays.
    EXPECT_TRUE(vq::test::qtWaitFor([&] { return steps.contains("bot+"); }));
    EXPECT_TRUE(core.logged("6bz-79 join tail: thread fetch failed, shell kept: "));
}

TEST_F(GuestJoin, TwoJoinsLeaveTheDevicesOwnNameIntact) {
    // The app's device name is text built at run time, shared with every copy the joins
    // put into their /join bodies (five attempts each here, as no host answers). A copy
    // released twice frees the device's own name under it; the second join then aborts.
    core.hostnameValue = QString::fromUtf8("mac-b ") + QString::number(core.vidValue.value_or(0));
    coord.devices = {hostDevice(8)};
    for (const char* room : {"r1", "r2"}) {
        coord.redeem = RoomRedeem{500, room, 1};
        QStringList steps;
        EXPECT_EQ(join("12345678", &steps), "");
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return steps.contains("bot+"); }));
        EXPECT_TRUE(steps.contains("connect 4/5")) << steps.join(", ").toStdString();
    }
    EXPECT_EQ(svc->guestRooms().size(), 2);
    EXPECT_EQ(core.hostnameValue, "mac-b 900");
    EXPECT_TRUE(core.hostnameValue.isDetached());
}

TEST_F(GuestJoin, AJoinedRoomKeepsItsTitle) {
    // The join answers the room's title; the room itself keeps it (on this very device and
    // as a guest room's shell).
    ASSERT_TRUE(qtRun(svc->newRoom(QStringLiteral("Guests"))));
    const QString own = svc->currentThreadId().value_or(QString());
    ASSERT_FALSE(own.isEmpty());
    coord.redeem = RoomRedeem{900, own, 2};
    QStringList steps;
    EXPECT_EQ(join("12345678", &steps), "");
    ASSERT_TRUE(svc->findThread(own));
    EXPECT_EQ(svc->findThread(own)->title, "Guests");
}

}  // namespace
