#include <gtest/gtest.h>

#include <QDateTime>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>

#include "home_test_util.h"
#include "home_widget_util.h"
#include "i18n/tr.h"
#include "ui/home/memory_home_backend.h"
#include "ui/home/removal_notice.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;
using vq::home::test::room;

namespace {

const qint64 kNoticed =
    QDateTime(QDate(2025, 5, 2), QTime(14, 7), QTimeZone::utc()).toSecsSinceEpoch();

HomeThread removed(const QString& id, const QString& title, qint64 at = kNoticed) {
    HomeThread t = room(id);
    t.title = title;
    t.guest = t.guestRemoved = true;
    t.hostLabel = "Studio";
    t.owner = "kim@corp.com";
    t.guestRemovedAt = at;
    return t;
}

class RemovalNoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setCurrentLang(AppLang::en);
        applyVqTheme(VqPalette::light());
        backend = std::make_shared<MemoryHomeBackend>();
        host = std::make_unique<QWidget>();
        host->resize(600, 640);
        SnackHost::install(host.get());
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        announcer = new RemovalAnnouncer(host.get(), backend, time, [this] { return blank; });
        QObject::connect(backend.get(), &HomeBackend::changed, announcer,
                         &RemovalAnnouncer::maybeAnnounce);
    }
    RemovalNoticeDialog* notice() {
        return vq::home::test::waitDialog<RemovalNoticeDialog>("RemovalNotice");
    }
    void ok(RemovalNoticeDialog* d) { d->findChild<QPushButton*>("OkButton")->click(); }
    vq::home::test::FixedTimeZone tz{"UTC"};
    app::ManualAppTime time{(kNoticed + 600) * 1000};
    std::shared_ptr<MemoryHomeBackend> backend;
    std::unique_ptr<QWidget> host;
    RemovalAnnouncer* announcer = nullptr;
    bool blank = false;
};

TEST_F(RemovalNoticeTest, OneRoom) {
    backend->state().threads = {room("mine"), removed("r1", "Design")};
    backend->state().currentId = "mine";
    backend->notify();
    RemovalNoticeDialog* d = notice();
    ASSERT_NE(d, nullptr);
    const QStringList texts = d->texts();
    for (const char* want :
         {"You were removed from \"Design\"", "Room", "Design", "Host", "kim · device Studio",
          "Time", "14:07", "when this device noticed",
          "The host removed you from the members. You will no longer receive messages created "
          "in this room.",
          "Press OK and this room disappears from the list. This does not affect \"mine\", the "
          "room you are viewing."})
        EXPECT_TRUE(texts.contains(want)) << want << "\n" << texts.join('\n').toStdString();
    // Not dismissible: only OK closes it.
    QTest::keyClick(d, Qt::Key_Escape);
    EXPECT_TRUE(d->isVisible());
    shot(host.get(), "removal-one", QSize(600, 640));
    ok(d);
    ASSERT_TRUE(waitFor([&] { return !announcer->announcing(); }));
    EXPECT_EQ(backend->deleted, QStringList{"r1"});
    EXPECT_EQ(
        backend->logLines,
        QStringList{"§6bz-84 removed room r1 「Design」 — notice acknowledged, room dropped"});
    EXPECT_TRUE(vq::home::test::waitSnack(host.get(), "Removed \"Design\" from the list"));
}

TEST_F(RemovalNoticeTest, ThreeRoomsAndNoneStacked) {
    HomeThread noTime = removed("r2", "Ops", 0);
    HomeThread bare = removed("r3", "Bare", 0);
    bare.hostLabel.clear();
    bare.owner.clear();
    backend->state().threads = {removed("r1", "Design"), noTime, bare};
    backend->state().currentId = "r2";  // viewing a removed room: no other-room sentence
    backend->notify();
    backend->notify();
    RemovalNoticeDialog* d = notice();
    ASSERT_NE(d, nullptr);
    // More changes while it is open open nothing more.
    backend->state().threads.append(removed("r4", "Late"));
    backend->notify();
    QTest::qWait(20);
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "RemovalNotice" && w->isVisible()) ++open;
    EXPECT_EQ(open, 1);
    const QStringList texts = d->texts();
    for (const char* want :
         {"You were removed from 3 rooms", "Design", "Host kim · device Studio · 14:07", "Ops",
          "Host kim · device Studio", "Bare", "Press OK and all 3 rooms disappear from the list."})
        EXPECT_TRUE(texts.contains(want)) << want << "\n" << texts.join('\n').toStdString();
    EXPECT_FALSE(texts.join('\n').contains("the room you are viewing"));
    shot(host.get(), "removal-three", QSize(600, 640));
    ok(d);
    // The late room waits for the next change, then comes alone.
    ASSERT_TRUE(waitFor([&] { return backend->deleted.size() == 3; }));
    EXPECT_EQ(backend->deleted, (QStringList{"r1", "r2", "r3"}));
    EXPECT_TRUE(vq::home::test::waitSnack(host.get(), "Removed 3 rooms from the list"));
    ASSERT_TRUE(waitFor([&] { return !announcer->announcing(); }));
    backend->notify();
    d = notice();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->texts().contains("You were removed from \"Late\""));
    ok(d);
    ASSERT_TRUE(waitFor([&] { return backend->deleted.size() == 4; }));
}

TEST_F(RemovalNoticeTest, OtherRoomSentenceOnlyForAnotherViewedRoom) {
    const struct Case {
        const char* name;
        QString current;
        bool blank;
        bool sentence;
    } cases[] = {
        {"viewing another room", "mine", false, true},
        {"the blank pane is up", "mine", true, false},
        {"a chat is open", "chat", false, false},
        {"nothing is open", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend->deleted.clear();
        backend->state().threads = {room("mine"), vq::home::test::chat("chat"),
                                    removed("r1", "Design")};
        backend->state().currentId = c.current;
        blank = c.blank;
        backend->notify();
        RemovalNoticeDialog* d = notice();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->texts().join('\n').contains("This does not affect \"mine\""), c.sentence);
        ok(d);
        ASSERT_TRUE(waitFor([&] { return !announcer->announcing(); }));
        ASSERT_TRUE(waitFor([&] { return !vq::home::test::openDialog("RemovalNotice"); }));
    }
}

// The shell closes between the change and the frame: nothing shows, nothing is dropped,
// and the next shell's first change announces the rooms.
TEST_F(RemovalNoticeTest, ShellGoneBeforeTheFrame) {
    backend->state().threads = {removed("r1", "Design")};
    announcer->maybeAnnounce();
    EXPECT_TRUE(announcer->announcing());
    host.reset();
    QTest::qWait(30);
    EXPECT_EQ(vq::home::test::openDialog("RemovalNotice"), nullptr);
    EXPECT_TRUE(backend->deleted.isEmpty());

    QWidget next;
    next.resize(500, 500);
    next.show();
    auto* again = new RemovalAnnouncer(&next, backend, time, [] { return false; });
    again->maybeAnnounce();
    RemovalNoticeDialog* d = notice();
    ASSERT_NE(d, nullptr);
    ok(d);
    ASSERT_TRUE(waitFor([&] { return backend->deleted == QStringList{"r1"}; }));
}

// A drop that fails is logged; the other rooms still go and later notices still come.
TEST_F(RemovalNoticeTest, FailingDropIsLoggedAndTheFlagClears) {
    backend->failingDeletes = {"r1"};
    backend->state().threads = {removed("r1", "Design"), removed("r2", "Ops")};
    backend->notify();
    RemovalNoticeDialog* d = notice();
    ASSERT_NE(d, nullptr);
    ok(d);
    ASSERT_TRUE(waitFor([&] { return !announcer->announcing(); }));
    EXPECT_EQ(backend->deleted, QStringList{"r2"});
    ASSERT_EQ(backend->logLines.size(), 2);
    EXPECT_EQ(backend->logLines[0],
              "§6bz-84 removed room r1 「Design」 — could not drop it: could not delete r1");
    EXPECT_EQ(backend->logLines[1],
              "§6bz-84 removed room r2 「Ops」 — notice acknowledged, room dropped");
    // The next change announces the room that stayed.
    backend->failingDeletes.clear();
    backend->notify();
    d = notice();
    ASSERT_NE(d, nullptr);
    ok(d);
    ASSERT_TRUE(waitFor([&] { return backend->deleted.size() == 2; }));
}

TEST_F(RemovalNoticeTest, KoreanNotice) {
    setCurrentLang(AppLang::ko);
    backend->state().threads = {room("mine"), removed("r1", "디자인")};
    backend->state().find("mine");
    backend->state().threads[0].title = "우리 팀";
    backend->state().currentId = "mine";
    backend->notify();
    RemovalNoticeDialog* d = notice();
    ASSERT_NE(d, nullptr);
    const QStringList texts = d->texts();
    EXPECT_TRUE(texts.contains("「디자인」에서 퇴출되었습니다"));
    EXPECT_TRUE(texts.contains("kim · 기기 Studio"));
    EXPECT_TRUE(texts.contains(
        "확인을 누르면 이 방은 목록에서 사라집니다. 지금 보고 있는 「우리 팀」과는 관계없습니다."));
    shot(host.get(), "removal-one-ko", QSize(600, 640));
    ok(d);
    EXPECT_TRUE(vq::home::test::waitSnack(host.get(), "「디자인」을 목록에서 지웠습니다"));
    setCurrentLang(AppLang::en);
}

}  // namespace
