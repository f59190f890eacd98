// The screens' root over one root's services: the shells it builds show that root's
// chat service in their rooms and chats sections, and a second root built after the
// first one is gone shows its own, with nothing of the first one's left behind.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "chat/chat_service.h"
#include "chat_store.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "root/app_services.h"
#include "root/screen_root.h"
#include "shell/home_shell.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/cloud/backup_section.h"
#include "ui/home/content_pane.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_rules.h"
#include "ui/home/home_sections.h"
#include "ui/home/shell_nav.h"
#include "util/app_time.h"

namespace {

using namespace std::chrono_literals;
using vq::test::AppDirFixture;
using vq::test::qtRun;

class ScreenRootTest : public AppDirFixture {
  protected:
    vq::app::ManualAppTime time{1'741'359'600'000};
};

// The chat pane a section holds (the section itself, or below the room panel).
vq::chat::ChatPane* paneOf(QWidget* section) {
    if (auto* pane = qobject_cast<vq::chat::ChatPane*>(section)) return pane;
    return section ? section->findChild<vq::chat::ChatPane*>() : nullptr;
}

TEST_F(ScreenRootTest, TwoRootsOneAfterTheOtherEachShowTheirOwnServices) {
    ASSERT_NO_FATAL_FAILURE(vq::home::test::writeChatStore(appDir, 7, {}, {}));
    std::shared_ptr<const vq::chat::PaneBuilders> firstPanes;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        vq::app::AppServices::Options o;
        o.time = &time;
        o.state.tickInterval = 1h;
        auto services = std::make_unique<vq::app::AppServices>(o);
        ASSERT_TRUE(qtRun(services->chat().bindAccount(7)));
        auto screens = std::make_unique<vq::app::ScreenRoot>(*services);
        std::unique_ptr<vq::app::HomeShell> home(screens->newHome());
        home->resize(1280, 760);

        for (const int section : {vq::home::kProjects, vq::home::kMyAi}) {
            vq::chat::ChatPane* pane = paneOf(home->content()->section(section));
            ASSERT_TRUE(pane) << section;
            auto* backend = dynamic_cast<vq::chat::ServicePaneBackend*>(&pane->backend());
            ASSERT_TRUE(backend);
            EXPECT_EQ(&backend->service(), &services->chat());
            // The pane's parts are this root's: its composer, its attachments.
            EXPECT_TRUE(pane->findChild<vq::chat::Composer*>());
            ASSERT_TRUE(pane->env()->attachments);
            EXPECT_EQ(pane->env()->attachments, screens->panes()->attachments);
            EXPECT_TRUE(pane->env()->linkPreviews);
        }
        // The other sections are the app's screens, not the placeholders.
        for (const int section :
             {vq::home::kDevices, vq::home::kCloud, vq::home::kSettings, vq::home::kBackup}) {
            QWidget* w = home->content()->section(section);
            ASSERT_TRUE(w) << section;
            EXPECT_FALSE(qobject_cast<vq::home::SectionPlaceholder*>(w)) << section;
        }
        if (round == 0) {
            firstPanes = screens->panes();
        } else {
            EXPECT_NE(screens->panes(), firstPanes);
            EXPECT_NE(screens->panes()->attachments, firstPanes->attachments);
        }

        // The backup screen reads its status from the daemon once it is built: that read
        // ends before the root goes, or its frame would be left waiting.
        auto* backup = home->findChild<vq::app::cloud::BackupDesktopSection*>();
        ASSERT_TRUE(backup);
        ASSERT_TRUE(qtWaitFor([&] { return backup->refreshes() > 0; }));
        home.reset();
        screens.reset();
        qtRun(services->chat().settle());
        qtRun(services->state().settle());
        services.reset();
    }
}

}  // namespace
