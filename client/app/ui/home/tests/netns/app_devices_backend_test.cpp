// The devices views' backend over the real application state, in this test's private
// network namespace: coord_dev_server and the core library are real, the daemon is a
// stand-in that answers by command (or nobody listens at all).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <QVBoxLayout>

#include "../unit/home_widget_util.h"
#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat_store.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/session.h"
#include "fake_daemon.h"
#include "i18n/locale_controller.h"
#include "i18n/tr.h"
#include "root/app_services.h"
#include "shell/main_window.h"
#include "ui/chat_font_prefs.h"
#include "ui/home/app_devices_backend.h"
#include "ui/home/devices_section.h"
#include "ui/home/settings_section.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/theme_prefs.h"
#include "ui/vq_dialog.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"
#include "util/app_time.h"

namespace {

using namespace std::chrono_literals;
using vq::app::ChatThread;
using vq::app::MacosAppState;
using vq::app::rooms::RoomRootPrefs;
using vq::home::AppDevicesBackend;
using vq::home::DevicesSnapshot;
using vq::home::TunnelPhase;
using vq::test::AppDirFixture;
using vq::test::CommandDaemon;
using vq::test::qtRun;
using vq::test::qtWaitFor;

// The root's own chat room service stands behind the rooms' part.
class DevicesBackendTest : public AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        vq::setCurrentLang(vq::AppLang::en);
        vq::applyVqTheme(vq::VqPalette::light());
        vq::setVqToastObserver([this](const QString& text, bool error) {
            toasts.append({text, error});
        });
    }
    void TearDown() override {
        vq::setVqToastObserver({});
        window.reset();
        if (services) {
            qtRun(services->chat().settle());
            qtRun(services->state().settle());
        }
        backend.reset();
        services.reset();
        daemon.reset();
        AppDirFixture::TearDown();
    }
    // The room root of the root's services.
    RoomRootPrefs& roomRoot() { return services->folderRoots().rooms; }
    MacosAppState& makeState() {
        vq::app::AppServices::Options o;
        o.time = &time;  // waits (helper polls, install probes) return at once
        o.state.tickInterval = 1h;
        services = std::make_unique<vq::app::AppServices>(o);
        services->native().setLogFile(appDir + "/dax_log.txt");
        backend = std::make_shared<AppDevicesBackend>(
            services->state(), services->chat(),
            AppDevicesBackend::Hooks{.showLogin = [this] { ++loginPages; }});
        return services->state();
    }
    // A signed-in, registered state of a new account.
    MacosAppState& registered() {
        MacosAppState& s = makeState();
        const int64_t acct = account("owner@x.test");
        s.adoptSignIn(acct, acct + 1000, std::nullopt);
        EXPECT_TRUE(qtRun(s.registerDevice()));
        EXPECT_TRUE(qtRun(s.settle()));
        return s;
    }
    // The state of a signed-out device whose chat service is bound to account 7, whose
    // store holds `threads`; the folder picker answers `pickAnswer`.
    void rooms(const QList<ChatThread>& threads) {
        ASSERT_NO_FATAL_FAILURE(vq::home::test::writeChatStore(appDir, 7, threads));
        makeState();
        backend = std::make_shared<AppDevicesBackend>(
            services->state(), services->chat(),
            AppDevicesBackend::Hooks{.pickFolder = [this](QWidget*, const QString&,
                                                          const QString&) { return pickAnswer; }});
        ASSERT_TRUE(qtRun(services->chat().bindAccount(7)));
        ASSERT_TRUE(services->chat().loaded());
    }
    // The settings view over the backend, in a window that shows its toasts.
    vq::home::SettingsSection* settings() {
        const QString prefs = appDir + QStringLiteral("/prefs");
        QDir().mkpath(prefs);
        theme = std::make_unique<vq::ThemePrefs>(prefs);
        font = std::make_unique<vq::ChatFontPrefs>(prefs);
        locales = std::make_unique<vq::LocaleController>(prefs);
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        vq::SnackHost::install(window.get());
        auto* view = new vq::home::SettingsSection(backend, *theme, *font, *locales);
        column->addWidget(view);
        window->resize(1000, 760);
        window->show();
        return view;
    }
    vq::app::ThreadPtr room(const QString& title) const {
        for (const auto& t : services->chat().threads())
            if (t->title == title) return t;
        return nullptr;
    }
    int guideCount() const {
        int n = 0;
        for (const auto& t : services->chat().threads()) n += t->guide ? 1 : 0;
        return n;
    }
    struct Toast {
        QString text;
        bool error;
    };
    std::unique_ptr<CommandDaemon> daemon;
    vq::app::ManualAppTime time;
    std::unique_ptr<vq::app::AppServices> services;
    std::shared_ptr<AppDevicesBackend> backend;
    QList<Toast> toasts;
    int loginPages = 0;
    QString pickAnswer;
    std::unique_ptr<vq::ThemePrefs> theme;
    std::unique_ptr<vq::ChatFontPrefs> font;
    std::unique_ptr<vq::LocaleController> locales;
    std::unique_ptr<QWidget> window;
};

ChatThread roomAt(const QString& id, const QString& title, const QString& folder,
                  bool pinned = false) {
    ChatThread t(id, title, 1'741'359'000, {});
    t.isRoom = true;
    if (!folder.isEmpty()) t.folder = folder;
    t.folderPinned = pinned;
    return t;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST_F(DevicesBackendTest, TheListCountsAsLoadedOnlyOnceATickFetchedIt) {
    daemon = std::make_unique<CommandDaemon>();
    MacosAppState& s = makeState();
    EXPECT_FALSE(backend->snapshot().devicesLoaded);
    const int64_t acct = account("owner@x.test");
    s.adoptSignIn(acct, acct + 1000, std::nullopt);
    ASSERT_TRUE(qtRun(s.registerDevice()));
    // The registration's first tick fetched the list.
    ASSERT_TRUE(qtRun(s.settle()));
    const DevicesSnapshot snap = backend->snapshot();
    EXPECT_EQ(snap.registration, vq::home::RegPhase::registered);
    EXPECT_EQ(snap.tunnel, TunnelPhase::active);
    EXPECT_EQ(snap.vid, s.registration().vid);
    EXPECT_TRUE(snap.devicesLoaded);
    EXPECT_FALSE(snap.overlayIpv4.isEmpty());
    EXPECT_EQ(snap.statusLabel, "Connected");
    EXPECT_EQ(snap.tunnelStatusLabel, s.tunnelStatusLabel());
}

TEST_F(DevicesBackendTest, AnExitTheDaemonRefusesLeavesVpnOffAndIsToasted) {
    daemon = std::make_unique<CommandDaemon>();
    daemon->reply("set_vpn_consume", R"({"ok":false,"error":"exit 8 is not reachable"})");
    makeState();
    QWidget window;
    window.resize(1000, 700);
    vq::SnackHost::install(&window);
    auto* view = new vq::home::DevicesSection(backend, &window);
    window.show();
    ASSERT_TRUE(qtRun(view->setVpnMode(8)));
    EXPECT_FALSE(services->state().tunnel().vpnExitVid);
    EXPECT_FALSE(view->vpnBusy());
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_TRUE(toasts[0].text.startsWith("The selected exit could not relay internet traffic"))
        << toasts[0].text.toStdString();
    EXPECT_TRUE(toasts[0].error);
    ASSERT_EQ(daemon->count("set_vpn_consume"), 1);
    EXPECT_EQ(daemon->requests("set_vpn_consume")[0]["exit_virtual_id"], 8);
    // Switching it off again fails with the daemon's own text.
    ASSERT_TRUE(qtRun(view->setVpnMode(std::nullopt)));
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].text, "set_vpn_consume failed: exit 8 is not reachable");
}

// Every refusal is toasted, also one in the words of the refusal before it (the state's
// message then stays as it was).
TEST_F(DevicesBackendTest, TheGateRefusedByTheDaemonIsToasted) {
    daemon = std::make_unique<CommandDaemon>();
    MacosAppState& s = registered();
    ASSERT_EQ(s.tunnel().tunnelState, vq::app::TunnelState::active);
    daemon->reply("set_exit_gateway", R"({"ok":false,"error":"exit: no uplink"})");
    QWidget window;
    vq::SnackHost::install(&window);
    auto* view = new vq::home::DevicesSection(backend, &window);
    ASSERT_TRUE(qtRun(view->toggleShareAsExit()));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].text, "set_exit_gateway failed: exit: no uplink");
    EXPECT_TRUE(toasts[0].error);
    // Off, taken this time; on again, refused as before.
    daemon->replyOnce("set_exit_gateway", R"({"ok":true})");
    ASSERT_TRUE(qtRun(view->toggleShareAsExit()));
    EXPECT_EQ(toasts.size(), 1);
    ASSERT_TRUE(qtRun(view->toggleShareAsExit()));
    ASSERT_EQ(daemon->count("set_exit_gateway"), 3);
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].text, "set_exit_gateway failed: exit: no uplink");
    EXPECT_TRUE(toasts[1].error);
}

TEST_F(DevicesBackendTest, LogOutWithTheDaemonStoppedReachesTheLoginPage) {
    // Nobody listens on the daemon's port.
    MacosAppState& s = makeState();
    s.adoptSignIn(1, 2, QStringLiteral("owner@x.test"));
    ASSERT_TRUE(vq::app::saveSession(
        {QStringLiteral("token"), 1, 2, QStringLiteral("owner"), QStringLiteral("owner@x.test")}));
    ASSERT_TRUE(QFile::exists(appDir + "/vq_session.json"));
    s.setLoggedIn(true);
    vq::LocaleController windowLocales(appDir);
    vq::app::MainWindow window(true, windowLocales);
    backend = std::make_shared<AppDevicesBackend>(
        s, services->chat(), AppDevicesBackend::Hooks{.showLogin = [&window] {
            window.showPage(vq::app::MainWindow::Page::login);
        }});
    ASSERT_EQ(window.page(), vq::app::MainWindow::Page::home);
    ASSERT_TRUE(qtRun(backend->logOut()));
    EXPECT_EQ(window.page(), vq::app::MainWindow::Page::login);
    EXPECT_FALSE(QFile::exists(appDir + "/vq_session.json"));
    EXPECT_FALSE(s.login().loggedIn);
    EXPECT_TRUE(qtWaitFor([&] {
        return vq::test::readFileBytes(appDir + "/vq_client.log")
            .contains("settings: log-out: disconnect failed: ");
    }));
}

// The projects folder is the room root preference: saved to its file and shown; a file
// that cannot be written is an error the settings view toasts, never a silent success.
TEST_F(DevicesBackendTest, TheProjectsFolderIsTheSavedRoomRoot) {
    ASSERT_NO_FATAL_FAILURE(rooms({}));
    EXPECT_FALSE(backend->snapshot().projectsRoot);  // signed out: no default either
    int changes = 0;
    QObject::connect(backend.get(), &vq::home::DevicesBackend::changed, [&] { ++changes; });
    const QString file = appDir + QStringLiteral("/xiltalk_root.json");
    struct Case {
        const char* name;
        QString root;
        bool blocked;  // a folder stands where the preference file goes
    };
    const QList<Case> cases = {
        {"a folder", appDir + QStringLiteral("/projects"), false},
        {"another, with spaces in its name", appDir + QStringLiteral("/my work/rooms"), false},
        {"the file cannot be written", appDir + QStringLiteral("/third"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blocked) {
            QFile::remove(file);
            ASSERT_TRUE(QDir().mkpath(file));
        }
        const int before = changes;
        QString error;
        auto save = [](std::shared_ptr<AppDevicesBackend> b, QString root,
                       QString* error) -> QCoro::Task<> {
            try {
                auto task = b->saveProjectsRoot(std::move(root));
                co_await std::move(task);
            } catch (const std::exception& e) {
                *error = QString::fromUtf8(e.what());
            }
        };
        ASSERT_TRUE(qtRun(save(backend, c.root, &error)));
        EXPECT_GT(changes, before);
        EXPECT_EQ(backend->snapshot().projectsRoot, std::optional<QString>(c.root));
        if (c.blocked) {
            EXPECT_TRUE(error.startsWith("Could not save the projects folder: "))
                << error.toStdString();
            continue;
        }
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        const QByteArray stored = vq::test::readFileBytes(file);
        EXPECT_EQ(vq::app::Json::parse(stored.toStdString()),
                  vq::app::Json({{"root", c.root.toStdString()}, {"v", 2}}));
        // What a new run reads.
        roomRoot().reset();
        EXPECT_EQ(roomRoot().current(), std::optional<QString>(c.root));
    }

    // Through the view: the failure is toasted in the error tone.
    vq::home::SettingsSection* view = settings();
    pickAnswer = appDir + QStringLiteral("/fourth");
    ASSERT_TRUE(qtRun(view->changeRoot()));
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_TRUE(toasts.last().text.startsWith("Could not save the projects folder: "))
        << toasts.last().text.toStdString();
    EXPECT_TRUE(toasts.last().error);
}

// The guide chats the user deleted come back; the ones still there are kept.
TEST_F(DevicesBackendTest, RecreatingGuidesMakesOnlyTheMissingOnes) {
    ASSERT_NO_FATAL_FAILURE(rooms({}));
    const int seeded = guideCount();
    ASSERT_GE(seeded, 3);
    QStringList gone;
    for (const auto& t : services->chat().threads())
        if (t->guide && gone.size() < 2) gone << t->id;
    for (const QString& id : gone) ASSERT_TRUE(qtRun(services->chat().deleteThread(id)));
    ASSERT_EQ(guideCount(), seeded - 2);

    vq::home::SettingsSection* view = settings();
    ASSERT_TRUE(qtRun(view->recreateGuides()));
    EXPECT_EQ(guideCount(), seeded);
    for (const QString& id : gone) EXPECT_TRUE(services->chat().findThread(id));
    ASSERT_TRUE(qtRun(view->recreateGuides()));
    EXPECT_EQ(guideCount(), seeded);
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[0].text, "Created 2 guide chat(s)");
    EXPECT_EQ(toasts[1].text, "All guide chats already exist");
    EXPECT_FALSE(toasts[0].error || toasts[1].error);
}

// Changing the projects folder in the view: the rooms whose folders lie under the old one
// (and were not picked by hand) are offered, and moving them carries their files along.
TEST_F(DevicesBackendTest, RoomsUnderTheOldRootMoveWithTheirFiles) {
    const QString old = appDir + QStringLiteral("/projects");
    const QString elsewhere = appDir + QStringLiteral("/elsewhere/Elsewhere");
    ChatThread chat(QStringLiteral("1741359000009_chat"), QStringLiteral("A chat"), 1'741'359'000,
                    {});
    ASSERT_NO_FATAL_FAILURE(rooms({
        roomAt(QStringLiteral("1741359000001_a"), QStringLiteral("Plans"), old + "/Plans"),
        roomAt(QStringLiteral("1741359000002_b"), QStringLiteral("Budget"), old + "/Budget"),
        roomAt(QStringLiteral("1741359000003_c"), QStringLiteral("Pinned"), old + "/Pinned", true),
        roomAt(QStringLiteral("1741359000004_d"), QStringLiteral("Elsewhere"), elsewhere),
        chat,
    }));
    ASSERT_NO_FATAL_FAILURE(writeFile(old + "/Plans/notes.txt", "hello"));
    ASSERT_NO_FATAL_FAILURE(writeFile(old + "/Plans/docs/deep/spec.md", "# deep"));
    ASSERT_NO_FATAL_FAILURE(writeFile(old + "/Budget/sheet.csv", "a,b\n1,2\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(old + "/Pinned/keep.txt", "stay"));
    ASSERT_NO_FATAL_FAILURE(writeFile(elsewhere + "/x.txt", "x"));
    ASSERT_TRUE(roomRoot().save(old));

    std::optional<QStringList> movable = qtRun(backend->roomsMovableToNewRoot(old));
    ASSERT_TRUE(movable);
    movable->sort();
    EXPECT_EQ(*movable, QStringList({"Budget", "Plans"}));

    vq::home::SettingsSection* view = settings();
    ASSERT_TRUE(qtWaitFor(
        [&] { return view->findChild<vq::VqLabel*>(QStringLiteral("ProjectsRoot")) != nullptr; }));
    EXPECT_EQ(view->findChild<vq::VqLabel*>(QStringLiteral("ProjectsRoot"))->text(), old);
    vq::shot(window.get(), QStringLiteral("settings-root-app"));

    const QString next = appDir + QStringLiteral("/new root");
    pickAnswer = next;
    bool done = false;
    auto change = [](vq::home::SettingsSection* v, bool* flag) -> QCoro::Task<> {
        co_await v->changeRoot();
        *flag = true;
    }(view, &done);
    auto* dialog = vq::home::test::waitDialog<vq::VqDialog>(QStringLiteral("MoveRoomsDialog"));
    ASSERT_TRUE(dialog);
    QAbstractButton* move = vq::home::test::buttonWithText(dialog, QStringLiteral("Move"));
    ASSERT_TRUE(move);
    QTest::mouseClick(move, Qt::LeftButton);
    ASSERT_TRUE(qtWaitFor([&] { return done; }));
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_EQ(toasts.last().text, "Moved 2 room(s) to the new folder");
    EXPECT_FALSE(toasts.last().error);

    EXPECT_EQ(roomRoot().root(), std::optional<QString>(next));
    EXPECT_EQ(room("Plans")->folder, std::optional<QString>(next + "/Plans"));
    EXPECT_EQ(room("Budget")->folder, std::optional<QString>(next + "/Budget"));
    EXPECT_EQ(vq::test::readFileBytes(next + "/Plans/notes.txt"), "hello");
    EXPECT_EQ(vq::test::readFileBytes(next + "/Plans/docs/deep/spec.md"), "# deep");
    EXPECT_EQ(vq::test::readFileBytes(next + "/Budget/sheet.csv"), "a,b\n1,2\n");
    EXPECT_FALSE(QFileInfo::exists(old + "/Plans"));
    EXPECT_FALSE(QFileInfo::exists(old + "/Budget"));
    // Picked by hand or somewhere else: left where they were.
    EXPECT_EQ(room("Pinned")->folder, std::optional<QString>(old + "/Pinned"));
    EXPECT_EQ(vq::test::readFileBytes(old + "/Pinned/keep.txt"), "stay");
    EXPECT_EQ(room("Elsewhere")->folder, std::optional<QString>(elsewhere));
    // The store holds the new folders for the next run.
    EXPECT_TRUE(vq::test::readFileBytes(appDir + "/chat/7/chat_threads/1741359000001_a.json")
                    .contains((next + "/Plans").toUtf8()));
    ASSERT_TRUE(qtWaitFor([&] {
        auto* label = view->findChild<vq::VqLabel*>(QStringLiteral("ProjectsRoot"));
        return label && label->text() == next;
    }));
    vq::shot(window.get(), QStringLiteral("settings-root-moved-app"));
}

// Rooms that cannot move keep their folders and are counted as failed: a folder that is
// gone, and one the new root lies inside (it would have to go into itself).
TEST_F(DevicesBackendTest, RoomsThatCannotMoveStayWhereTheyWere) {
    const QString old = appDir + QStringLiteral("/projects");
    ASSERT_NO_FATAL_FAILURE(rooms({
        roomAt(QStringLiteral("1741359000001_a"), QStringLiteral("Gone"), old + "/Gone"),
        roomAt(QStringLiteral("1741359000002_b"), QStringLiteral("Holder"), old + "/Holder"),
    }));
    ASSERT_NO_FATAL_FAILURE(writeFile(old + "/Holder/plan.txt", "plan"));
    const QString inside = old + QStringLiteral("/Holder/inner");
    const auto counts = qtRun(backend->moveRoomsToNewRoot(old, inside));
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, std::make_pair(0, 2));
    EXPECT_EQ(room("Gone")->folder, std::optional<QString>(old + "/Gone"));
    EXPECT_EQ(room("Holder")->folder, std::optional<QString>(old + "/Holder"));
    EXPECT_EQ(vq::test::readFileBytes(old + "/Holder/plan.txt"), "plan");
    EXPECT_FALSE(QFileInfo::exists(inside + "/Holder"));
}

// A room made while no root was known gets its folder once the settings set one.
TEST_F(DevicesBackendTest, PendingRoomFoldersAreMadeUnderTheNewRoot) {
    ChatThread owed = roomAt(QStringLiteral("1741359000001_a"), QStringLiteral("Owed"), {});
    owed.folderPending = true;
    owed.onboarded = true;
    ASSERT_NO_FATAL_FAILURE(rooms({owed}));
    ASSERT_TRUE(qtRun(services->chat().settle()));
    ASSERT_TRUE(room("Owed")->folderPending);  // no root yet
    const QString root = appDir + QStringLiteral("/projects");
    ASSERT_TRUE(qtRun(backend->saveProjectsRoot(root)));
    backend->attachPendingRoomFolders();
    ASSERT_TRUE(qtWaitFor([&] { return !room("Owed")->folderPending; }));
    EXPECT_EQ(room("Owed")->folder, std::optional<QString>(root + QStringLiteral("/Owed")));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/Owed")).isDir());
}

}  // namespace
