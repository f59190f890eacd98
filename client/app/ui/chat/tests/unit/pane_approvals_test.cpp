// The rule-approval banner over the backend and the ports the app builds, a real chat
// service and a real AI turn: the stand-in claude runs our hook before "rm -rf build" in
// one room and waits there. The banners belong to the thread on screen, at once on every
// switch of threads, and an answer reaches only the approval of the thread it was given
// on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QVBoxLayout>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "pane_fixture.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_sections.h"
#include "ui/chat/turn_pane_ai.h"

namespace vq::chat {
namespace {

using app::turntest::TurnStore;

class PaneApprovals : public ::testing::Test {
  protected:
    TurnStore s;
    test::FakePaneCore paneCore;
    app::rooms::GuideActions guides;
    std::unique_ptr<TurnPaneAi> paneAi;
    std::shared_ptr<ServicePaneBackend> backend;
    AroundPorts ports;
    std::unique_ptr<QWidget> window;
    ChatPane* pane = nullptr;

    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    void TearDown() override {
        window.reset();
        backend.reset();
    }

    void start() {
        paneAi = std::make_unique<TurnPaneAi>(*s.ai);
        backend = std::make_shared<ServicePaneBackend>(*s.svc, paneCore, guides, paneAi.get());
        auto builders = std::make_shared<PaneBuilders>();
        ports = aroundPortsOf(*s.ai, *s.svc);
        addAroundChat(*builders, *s.svc, ports);
        window = std::make_unique<QWidget>();
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        pane = new ChatPane(backend, s.time, builders, window.get());
        col->addWidget(pane);
        window->resize(720, 620);
        window->show();
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return s.svc->loaded(); }));
        settle();
    }
    // The approval banners the pane shows.
    QList<QWidget*> banners() const {
        QList<QWidget*> out;
        for (QWidget* w : pane->slotHost(PaneSlot::approvals)
                              ->findChildren<QWidget*>(QStringLiteral("approvalBanner")))
            if (w->isVisibleTo(window.get())) out.append(w);
        return out;
    }
    void select(const QString& id) {
        ASSERT_TRUE(vq::test::qtRun(s.svc->selectThread(id)));
        // Only what is queued for the widgets runs (a new bar shows on the next pass);
        // nothing changes in the service.
        settle();
        ASSERT_TRUE(pane->state().current);
        ASSERT_EQ(pane->state().current->id, id);
    }
    static QAbstractButton* button(QWidget* in, const QString& text) {
        for (auto* b : in->findChildren<QAbstractButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
};

TEST_F(PaneApprovals, TheBannerIsTheThreadOnScreenAndAnswersOnlyIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("build"));
    const QString plans = s.newRoom(QStringLiteral("Plans"), folder.path());
    const QString notes = s.newRoom(QStringLiteral("Notes"));
    auto guard = s.scenario(
        {{"steps",
          {{{"tool", "Bash"}, {"input", {{"command", "rm -rf build"}}}}, {{"text", "done"}}}}});
    start();
    select(notes);
    EXPECT_TRUE(banners().isEmpty());

    // The turn in Plans waits on the hook while Notes is on screen.
    bool ended = false;
    auto turn = [](app::ChatService* svc, QString thread, bool* done) -> QCoro::Task<> {
        auto run = svc->runTurnInThread(thread, QStringLiteral("clean up"), {}, std::nullopt, 0,
                                        QStringLiteral("owner@example.test"));
        co_await std::move(run);
        *done = true;
    }(s.svc.get(), plans, &ended);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return s.thread(plans)->approvals.size() == 1; }, 60000));
    const app::ApprovalRequest req = s.thread(plans)->approvals[0];
    settle();
    EXPECT_TRUE(banners().isEmpty()) << "Notes shows Plans' approval";

    // Switching: the banner comes and goes with the thread, with no other change between.
    select(plans);
    ASSERT_EQ(banners().size(), 1) << "Plans shows no banner while its run waits";
    EXPECT_TRUE(button(banners().first(), QStringLiteral("Allow once")));
    shot(window.get(), QStringLiteral("pane-approval-banner"));
    select(notes);
    EXPECT_TRUE(banners().isEmpty()) << "Notes shows Plans' approval";
    select(plans);
    EXPECT_EQ(banners().size(), 1);

    // An answer given for Notes does not reach Plans' approval, whatever its id.
    ports.resolveApproval(notes, req.id, true);
    settle();
    s.time.advance(1000);
    settle();
    EXPECT_EQ(s.thread(plans)->approvals.size(), 1);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(QDir(folder.path() + "/build").exists());

    // Plans' own "Allow once" lets the call run.
    ASSERT_EQ(banners().size(), 1);
    QAbstractButton* allow = button(banners().first(), QStringLiteral("Allow once"));
    ASSERT_TRUE(allow);
    allow->click();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return ended; }, 60000));
    EXPECT_TRUE(s.thread(plans)->approvals.isEmpty());
    EXPECT_FALSE(QDir(folder.path() + "/build").exists());
    settle();
    EXPECT_TRUE(banners().isEmpty());
    const auto calls = s.calls();
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back()["hooks"].size(), 1u);
    EXPECT_EQ(calls.back()["hooks"][0]["decision"], "allow");
}

}  // namespace
}  // namespace vq::chat
