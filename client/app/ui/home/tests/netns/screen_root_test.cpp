// The screens' root over one root's services: the shells it builds show that root's
// chat service in their rooms and chats sections, share its navigation, follow its
// language and hand its link handler the invitations; a second root built after the
// first one is gone shows its own, with nothing of the first one's left behind.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTest>

#include <memory>

#include "chat/chat_service.h"
#include "chat_store.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "i18n/locale_controller.h"
#include "links/deep_link_handler.h"
#include "root/app_services.h"
#include "root/screen_root.h"
#include "shell/home_shell.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/cloud/backup_section.h"
#include "ui/home/content_pane.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_rules.h"
#include "ui/home/home_sections.h"
#include "ui/home/settings_section.h"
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
        vq::LocaleController locales(appDir);
        auto screens = std::make_unique<vq::app::ScreenRoot>(*services, locales);
        // Navigation starts afresh in each root (the first root's choice is not seen in the
        // second) and is shared by the shells it builds: a second shell opens where the
        // first one was.
        EXPECT_EQ(screens->nav().section().value(), vq::home::kProjects);
        EXPECT_FALSE(screens->nav().userPicked);
        EXPECT_FALSE(screens->nav().restored);
        std::unique_ptr<vq::app::HomeShell> home(screens->newHome());
        home->resize(1280, 760);
        // The home page's start-up restore ran in this root's navigation.
        EXPECT_TRUE(screens->nav().restored);
        home->select(vq::home::kSettings);
        EXPECT_EQ(screens->nav().section().value(), vq::home::kSettings);
        {
            std::unique_ptr<vq::app::HomeShell> again(screens->newHome());
            EXPECT_EQ(again->section(), vq::home::kSettings);
        }
        // The settings section sets this root's language.
        auto* settings =
            qobject_cast<vq::home::SettingsSection*>(home->content()->section(vq::home::kSettings));
        ASSERT_TRUE(settings);
        EXPECT_EQ(&settings->locales(), &locales);
        // An invitation link waits in this root's handler for this root's home page (the
        // first root's link is not waiting in the second).
        EXPECT_FALSE(screens->links().pendingToken());
        screens->links().onUri(QUrl(QStringLiteral("corvane://join/ROUND%1").arg(round)));
        EXPECT_EQ(screens->links().pendingToken(), QStringLiteral("ROUND%1").arg(round));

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

// A guide chat's button in the pane of a root's home page takes that home page where it
// says: "Open My Cloud" to My Cloud, "Open a new chat" to a new chat in My AI.
TEST_F(ScreenRootTest, AGuideButtonInThePaneTakesTheHomePageWhereItSays) {
    const qint64 now = time.nowSecs();
    auto guide = [now](const char* id, int age, const char* action, const char* label) {
        vq::app::ChatThread t(QString::fromUtf8(id), QStringLiteral("Guide"), now - age, {});
        t.guide = true;
        vq::app::ChatMessage m(vq::app::ChatRole::assistant, QStringLiteral("Ask here."),
                               now - age);
        m.guideAction = QString::fromUtf8(action);
        m.guideActionLabel = QString::fromUtf8(label);
        t.messages.append(m);
        return t;
    };
    ASSERT_NO_FATAL_FAILURE(vq::home::test::writeChatStore(
        appDir, 7,
        {guide("guide_1_start", 0, "chat-new", "Open a new chat"),
         guide("guide_5_xilshare", 60, "xilshare", "Open My Cloud")}));
    vq::app::AppServices::Options o;
    o.time = &time;
    o.state.tickInterval = 1h;
    auto services = std::make_unique<vq::app::AppServices>(o);
    vq::app::ChatService& chat = services->chat();
    ASSERT_TRUE(qtRun(chat.bindAccount(7)));
    vq::LocaleController locales(appDir);
    auto screens = std::make_unique<vq::app::ScreenRoot>(*services, locales);
    std::unique_ptr<vq::app::HomeShell> home(screens->newHome());
    home->resize(1280, 760);
    home->show();
    const struct {
        const char* guide;
        int section;
        bool newChat;
    } rows[] = {
        {"guide_5_xilshare", vq::home::kCloud, false},
        {"guide_1_start", vq::home::kMyAi, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.guide);
        const QString id = QString::fromUtf8(row.guide);
        ASSERT_TRUE(qtRun(chat.selectThread(id)));
        home->select(vq::home::kMyAi);
        vq::chat::ChatPane* pane = paneOf(home->content()->section(vq::home::kMyAi));
        ASSERT_TRUE(pane);
        QAbstractButton* button = nullptr;
        ASSERT_TRUE(qtWaitFor([&] {
            vq::chat::MessageItem* item = pane->messageItem(0);
            button = item && item->bubble()
                         ? item->bubble()->findChild<QAbstractButton*>("guideAction")
                         : nullptr;
            return pane->state().current && pane->state().current->id == id && button;
        }));
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(qtWaitFor([&] {
            return home->section() == row.section &&
                   (!row.newChat || chat.currentThreadId() != std::optional(id));
        }));
        if (row.newChat) {
            const std::optional<QString> made = chat.currentThreadId();
            ASSERT_TRUE(made);
            EXPECT_FALSE(chat.findThread(*made)->guide);
            EXPECT_TRUE(QFile::exists(chat.storeFolder() + QStringLiteral("/chat_threads/") +
                                      *made + QStringLiteral(".json")));
            EXPECT_TRUE(qtWaitFor([&] { return pane->state().current->id == *made; }));
        }
    }
    home.reset();
    screens.reset();
    qtRun(services->chat().settle());
    qtRun(services->state().settle());
}

}  // namespace
