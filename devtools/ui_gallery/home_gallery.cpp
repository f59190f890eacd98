#include "home_gallery.h"
#include "chat_scene_fakes.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <memory>

#include "chat/chat_records.h"
#include "chat/chat_service.h"
#include "chat/guides/guides.h"
#include "core/app_texts.h"
#include "i18n/tr.h"
#include "qt_gate.h"
#include "shell/home_shell.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_port.h"
#include "ui/chat/room_panel/memory_panel_backend.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/home/devices_widgets.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_rail.h"
#include "ui/home/home_sections.h"
#include "ui/home/join_dialog.h"
#include "ui/home/memory_home_backend.h"
#include "ui/home/new_room_dialog.h"
#include "ui/home/removal_notice.h"
#include "ui/home/room_list.h"
#include "ui/home/shell_nav.h"
#include "ui/live_marks.h"
#include "ui/shot.h"
#include "ui/sidebar_width_prefs.h"
#include "ui/snack_host.h"
#include "ui/vq_label.h"
#include "ui/vq_room_tile.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;

namespace gallery {

// A join that reports its first stages and then waits to be told how it ends.
class GalleryJoin {
  public:
    QCoro::Task<> run(QString, std::function<void(JoinStep)> step) {
        step({JoinStage::code, {}, false, {}});
        step({JoinStage::code, QString(), true, {}});
        step({JoinStage::host, QString("Studio-Mac"), true, {}});
        step({JoinStage::connect, {}, false, QString("2/5")});
        const QString outcome = co_await gate.next();
        if (outcome.startsWith(u"fail"))
            throw std::runtime_error(useKorean() ? "초대 코드가 만료되었습니다."
                                                 : "This invite code has expired.");
    }
    vq::test::Gate gate;
};

namespace {

// 2025-03-07 15:00 UTC.
constexpr qint64 kNowSecs = 1'741'359'600;

QString pick(const char* en, const char* ko) {
    return QString::fromUtf8(useKorean() ? ko : en);
}

HomeThread thread(const QString& id, const QString& title, bool room, qint64 agoSecs,
                  const QString& preview = {}, const QString& parent = {}) {
    HomeThread t;
    t.id = id;
    t.title = title;
    t.isRoom = room;
    t.updatedAt = kNowSecs - agoSecs;
    t.preview = preview;
    t.parentId = parent;
    t.messageCount = preview.isEmpty() ? 0 : 4;
    return t;
}

// An account with a few rooms in a tree, guests, AI at work, and some chats.
void fill(MemoryHomeBackend& b) {
    HomeSnapshot& s = b.state();
    s.deviceName = QStringLiteral("studio-mac");
    s.email = QStringLiteral("kim@corvane.test");
    s.overlayAddress = QStringLiteral("100.64.0.7");
    s.tunnelActive = true;
    HomeThread plan =
        thread("1741200000000_q", pick("Quarterly planning", "분기 계획"), true, 600,
               pick("Me: let's split the budget by team", "나: 팀별로 예산을 나눠 봅시다"));
    plan.projectRoom = true;
    plan.memberCount = 4;
    plan.unreadCount = 2;
    plan.mentionsMe = true;
    HomeThread budget =
        thread("1741200000001_b", pick("Budget", "예산"), true, 300,
               pick("The table is ready: 4 rows", "표를 만들었습니다: 4행"), plan.id);
    budget.busy = budget.working = true;
    budget.pendingApprovals = 1;
    HomeThread receipts =
        thread("1741200000002_r", pick("Receipts", "영수증"), true, 5 * 86400,
               pick("Scanned 12 receipts", "영수증 12장을 읽었습니다"), budget.id);
    HomeThread hiring =
        thread("1741200000003_h", pick("Hiring", "채용"), true, 3600,
               pick("Three candidates shortlisted", "후보 세 명을 추렸습니다"), plan.id);
    hiring.unseenDone = true;
    HomeThread site =
        thread("1741200000004_w", pick("Website relaunch", "웹사이트 개편"), true, 7200,
               pick("Me: ship the new landing page", "나: 새 첫 화면을 올려 주세요"));
    site.folder = QStringLiteral("/home/kim/Projects/Website_relaunch");
    HomeThread design = thread("1741200000005_d", pick("Design review", "디자인 리뷰"), true,
                               2 * 86400, pick("Updated the mock-ups", "시안을 고쳤습니다"));
    design.guest = true;
    design.projectRoom = true;
    design.memberCount = 3;
    design.hostReachable = false;
    design.hostLastSeen = kNowSecs - 5400;
    design.hostLabel = QStringLiteral("Studio-Mac");
    design.unreadCount = 3;
    HomeThread notes = thread("1741200000006_n", pick("Field notes", "현장 노트"), true, 20 * 86400,
                              pick("Photos from the site visit", "현장 방문 사진"));
    notes.unreadCount = 120;
    HomeThread guide =
        thread("guide_1_start", pick("Getting started", "시작하기"), false, 3 * 86400,
               pick("Tap a project to open it", "프로젝트를 눌러 열어 보세요"));
    guide.guide = true;
    HomeThread trip = thread("1741200000007_t", pick("Trip to Busan", "부산 여행"), false, 1800,
                             pick("Here is a two-day plan", "이틀 일정을 짜 봤어요"));
    HomeThread sql = thread("1741200000008_s", pick("SQL question", "SQL 질문"), false, 40 * 86400,
                            pick("Me: why is this join slow?", "나: 이 조인이 왜 느릴까요?"));
    s.threads = {plan, budget, receipts, hiring, site, design, notes, guide, trip, sql};
    s.currentId = site.id;
}

namespace panel = vq::chat::panel;

constexpr auto kSiteId = "1741200000004_w";
constexpr auto kPlanId = "1741200000000_q";

app::ChatMessage said(app::ChatRole role, const QString& text, qint64 agoSecs,
                      const QString& sender = {}) {
    app::ChatMessage m(role, text, kNowSecs - agoSecs);
    if (!sender.isEmpty()) m.sender = sender;
    return m;
}

// The open rooms' conversations, as the chat service keeps them.
QList<app::ChatThread> conversations() {
    const QString kim = QStringLiteral("kim@corvane.test");
    const QString mina = QStringLiteral("mina@corvane.test");
    app::ChatMessage built =
        said(app::ChatRole::assistant,
             pick("Done: the landing page is built from copy.md, and the preview is up at "
                  "http://100.64.0.7:9800/Website_relaunch/preview/.",
                  "완료: copy.md로 첫 화면을 만들었고, 미리보기는 "
                  "http://100.64.0.7:9800/Website_relaunch/preview/ 에 있습니다."),
             7140);
    built.botLabel = QStringLiteral("studio-mac · Claude");
    built.actions = {{"Read", "copy.md"}, {"Edit", "site/index.html"}, {"Bash", "npm run build"}};
    built.model = QStringLiteral("sonnet");
    app::ChatThread site(
        kSiteId, pick("Website relaunch", "웹사이트 개편"), kNowSecs - 7200,
        {said(app::ChatRole::user,
              pick("Ship the new landing page — the hero text is in copy.md.",
                   "새 첫 화면을 올려 주세요 — 큰 제목 문구는 copy.md에 있어요."),
              7260, kim),
         built,
         said(app::ChatRole::user,
              pick("Looks good on my phone too. Can we add the pricing table next?",
                   "휴대폰에서도 잘 보여요. 다음엔 가격표를 넣을 수 있을까요?"),
              7000, mina)});
    site.isRoom = true;
    site.members = {kim, mina};
    app::ChatThread plan(
        kPlanId, pick("Quarterly planning", "분기 계획"), kNowSecs - 600,
        {said(app::ChatRole::user,
              pick("Let's split the budget by team.", "팀별로 예산을 나눠 봅시다."), 600, kim)});
    plan.isRoom = true;
    plan.members = {kim, mina, QStringLiteral("jun@corvane.test"),
                    QStringLiteral("sora@corvane.test")};
    return {site, plan};
}

panel::PanelRoom panelRoom(const app::ChatThread& t) {
    panel::PanelRoom r;
    r.id = t.id;
    r.title = t.title;
    r.members = t.members;
    for (const QString& m : t.members) r.displayNames.append(m.section(u'@', 0, 0));
    r.projectRoom = t.members.size() > 2;
    r.folder = QStringLiteral("/home/kim/Projects/") + QString(t.title).replace(u' ', u'_');
    r.bots = {{7, QStringLiteral("kim@corvane.test"), QStringLiteral("studio-mac"),
               QStringLiteral("mine")}};
    r.roomHostVid = 7;
    return r;
}

// The window's rooms and chats sections: the chat pane, under the room panel in My
// Projects, over a chat service holding the rooms' conversations.
class HomeChats {
  public:
    explicit HomeChats(app::ManualAppTime& time) {
        const QString threads = dir_.path() + QStringLiteral("/chat/42/chat_threads");
        QDir().mkpath(threads);
        for (const app::ChatThread& t : conversations()) {
            rooms_.insert(t.id, panelRoom(t));
            QFile f(threads + u'/' + t.id + QStringLiteral(".json"));
            if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::fromStdString(t.toJson().dump()));
        }
        service_ = std::make_unique<app::ChatService>(time, app::ChatService::Options{dir_.path()});
        service_->wire(&core_, nullptr, nullptr, &ai_);
        backend_ =
            std::make_shared<vq::chat::ServicePaneBackend>(*service_, paneCore_, guides_, &paneAi_);
        auto deps = std::make_shared<vq::chat::WritingDeps>();
        deps->port =
            std::make_shared<vq::chat::ServiceComposerPort>(*service_, vq::chat::ComposerSeams{});
        deps->speech = std::make_shared<vq::chat::NoSpeechRecognizer>();
        deps->cacheDir = dir_.path();
        deps->supportDir = dir_.path();
        deps->time = &time;
        auto panes = std::make_shared<vq::chat::PaneBuilders>();
        vq::chat::addWriting(*panes, deps);
        panel_.snap.myVid = 7;
        panel_.snap.email = QStringLiteral("kim@corvane.test");
        panel_.snap.deviceName = QStringLiteral("studio-mac");
        panel_.snap.accountId = 42;
        panel_.snap.mainAiVid = 7;
        sections_->set(HomeSlot::projects, [this, panes](SectionHost& host) -> QWidget* {
            return vq::chat::roomSection(panel_, host,
                                         new vq::chat::ChatPane(backend_, host.time(), panes));
        });
        sections_->set(HomeSlot::myAi, [this, panes](SectionHost& host) -> QWidget* {
            return new vq::chat::ChatPane(backend_, host.time(), panes);
        });
        // Bound to the account here: the panes then find the store loaded.
        [](app::ChatService* s) -> QCoro::Task<> { co_await s->bindAccount(42); }(service_.get());
        waitFor([&] { return service_->loaded(); });
    }
    ~HomeChats() {
        sections_.reset();
        service_->shutDown(app::TaskScope::kDrainLimit);
    }
    // The rooms and chats sections, for the shells of the pictures.
    HomeSectionsPtr sections() const { return sections_; }
    // Opens a room in the service and its panel, as a tap in the list does.
    void open(const QString& id) {
        [](app::ChatService* s, QString id) -> QCoro::Task<> {
            co_await s->selectThread(std::move(id));
        }(service_.get(), id);
        waitFor([&] { return service_->currentThreadId() == std::optional(id); });
        panel_.snap.room = rooms_.value(id);
        emit panel_.changed();
        waitFor([] { return false; }, 50);
    }

  private:
    QTemporaryDir dir_;
    GalleryCore core_{QStringLiteral("kim@corvane.test")};
    GalleryAiPort ai_;
    GalleryPaneCore paneCore_{QStringLiteral("kim@corvane.test")};
    vq::chat::IdlePaneAi paneAi_;
    app::rooms::GuideActions guides_;
    std::unique_ptr<app::ChatService> service_;
    std::shared_ptr<vq::chat::ServicePaneBackend> backend_;
    vq::chat::panel::MemoryPanelBackend panel_;
    QMap<QString, panel::PanelRoom> rooms_;
    std::shared_ptr<HomeSections> sections_ = std::make_shared<HomeSections>();
};

// Lets posted layout requests run, so dialogs take their final size before a grab.
QImage settled(QWidget* window) {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return grabComposited(window);
}

bool save(const QImage& image, const QString& dir, const QString& name) {
    const QString file = QDir(dir).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

// A small window to put a dialog over.
struct Stage {
    explicit Stage(QSize size) {
        window.resize(size);
        window.setAutoFillBackground(true);
        SnackHost::install(&window);
        window.show();
        waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
    }
    QWidget window;
};

template <typename T>
T* openDialog(const QString& name) {
    T* found = nullptr;
    waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible()) found = qobject_cast<T*>(w);
        return found != nullptr;
    });
    return found;
}

bool renderWindow(const QString& dir, const QString& tag, app::ManualAppTime& time) {
    bool ok = true;
    auto backend = std::make_shared<MemoryHomeBackend>();
    fill(*backend);
    HomeChats chats(time);
    // The two shells share their navigation, as one screen root's do.
    auto nav = std::make_shared<app::ShellNav>();
    nav->setRailCollapsed(false);
    // A wider sidebar than the first-run default, as a user would drag it.
    SidebarWidthPrefs::instance().setWidth(300);
    {
        app::HomeShell shell(backend, chats.sections(), nav, &time);
        shell.resize(1280, 760);
        nav->setListTab(ListTab::xiltalk);
        shell.select(kProjects);
        // The pane binds the service to the account once it is built; the room opens after.
        chats.open(kSiteId);
        ok &= save(shot(&shell, QString(), QSize(1280, 760)), dir, "home-1280-" + tag);
        // The account lists more devices than this one takes: the rail's foot says so.
        backend->state().notice = vq::tr(app::texts::kTooManyDevices) + QStringLiteral("12480");
        backend->notify();
        ok &= save(shot(&shell, QString(), QSize(1280, 760)), dir, "home-1280-notice-" + tag);
        // The server trickled the device list past the request's deadline, or sent one
        // larger than this device takes.
        backend->state().notice = vq::tr(app::texts::serverTooSlow(QStringLiteral("20")));
        backend->notify();
        ok &= save(shot(&shell, QString(), QSize(1280, 760)), dir, "home-1280-notice-slow-" + tag);
        // Collapsed (the first-run default), a mark under the connection dot says it.
        nav->setRailCollapsed(true);
        waitFor([&] { return !shell.rail()->isAnimating(); });
        ok &= save(shot(&shell, QString(), QSize(1280, 760)), dir,
                   "home-1280-notice-slow-collapsed-" + tag);
        nav->setRailCollapsed(false);
        waitFor([&] { return !shell.rail()->isAnimating(); });
        backend->state().notice = vq::tr(app::texts::deviceListTooLarge(QStringLiteral("8")));
        backend->notify();
        ok &= save(shot(&shell, QString(), QSize(1280, 760)), dir, "home-1280-notice-large-" + tag);
        backend->state().notice.clear();
        backend->notify();
        shell.onRailEntry(QStringLiteral("myAi"));
        ok &= save(shot(&shell, QString(), QSize(1280, 760)), dir, "home-1280-blank-" + tag);
    }
    {
        nav->setListTab(ListTab::xiltalk);
        app::HomeShell shell(backend, chats.sections(), nav, &time);
        shell.resize(590, 760);
        shell.select(kProjects);
        chats.open(kSiteId);
        shell.goHome();
        ok &= save(shot(&shell, QString(), QSize(590, 760)), dir, "home-590-" + tag);
        shell.select(kProjects);
        ok &= save(shot(&shell, QString(), QSize(590, 760)), dir, "home-590-room-" + tag);
        // A project room: its header carries the member chip after the title.
        backend->state().currentId = kPlanId;
        backend->notify();
        chats.open(kPlanId);
        ok &= save(shot(&shell, QString(), QSize(590, 760)), dir, "home-590-project-" + tag);
        backend->state().currentId = kSiteId;
        backend->notify();
        chats.open(kSiteId);
        shell.openDrawer();
        ok &= save(shot(&shell, QString(), QSize(590, 760)), dir, "home-590-drawer-" + tag);
    }
    return ok;
}

bool renderTree(const QString& dir, const QString& tag, app::ManualAppTime& time) {
    auto backend = std::make_shared<MemoryHomeBackend>();
    fill(*backend);
    backend->state().currentId = "1741200000003_h";
    QWidget frame;
    frame.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&frame);
    auto* rooms = new RoomListView(backend, time, ListTab::xiltalk);
    rooms->rowDelegate()->setPhase(0.3, 0.3);
    auto* folded = new RoomListView(backend, time, ListTab::xiltalk);
    folded->toggleCollapsed("1741200000000_q");
    folded->rowDelegate()->setPhase(0.7, 0.1);
    auto* chats = new RoomListView(backend, time, ListTab::chats);
    for (RoomListView* list : {rooms, folded, chats}) {
        list->setFixedWidth(330);
        row->addWidget(list);
    }
    return save(shot(&frame, QString(), QSize(1020, 440)), dir, "home-tree-" + tag);
}

// Guest rooms whose host went offline, in the room list at the sidebar's default width,
// in the five languages side by side: each row still says since when.
bool renderOffline(const QString& dir, const QString& palette, app::ManualAppTime& time) {
    const auto guest = [](const char* id, const QString& title, qint64 seenAgo) {
        HomeThread t = thread(QString::fromLatin1(id), title, true, 40 * 3600);
        t.guest = true;
        t.hostReachable = false;
        t.hostLastSeen = kNowSecs - seenAgo;
        t.hostLabel = QStringLiteral("Studio-Mac");
        return t;
    };
    const AppLang before = currentLang();
    const struct {
        AppLang lang;
        const char* name;
    } langs[] = {{AppLang::en, "English"},
                 {AppLang::ko, "한국어"},
                 {AppLang::ja, "日本語"},
                 {AppLang::zhHans, "简体中文"},
                 {AppLang::zhHant, "繁體中文"}};
    QList<QImage> columns;
    for (const auto& l : langs) {
        setCurrentLang(l.lang);
        auto backend = std::make_shared<MemoryHomeBackend>();
        HomeThread today = guest("1741200000010_a", pick("Design review", "디자인 리뷰"), 3 * 3600);
        HomeThread yesterday =
            guest("1741200000011_b", pick("Studio budget 2025", "스튜디오 예산 2025"), 30 * 3600);
        HomeThread unread =
            guest("1741200000012_c", pick("Photo selects", "사진 고르기"), 50 * 3600);
        unread.unreadCount = 12;
        HomeThread stopped =
            guest("1741200000013_d", pick("Launch checklist", "출시 점검표"), 30 * 3600);
        stopped.hostStoppedServing = true;
        HomeThread own = thread("1741200000014_e", pick("Website relaunch", "웹사이트 개편"), true,
                                600, pick("Me: ship it", "나: 올려 주세요"));
        backend->state().threads = {own, today, yesterday, unread, stopped};
        QWidget frame;
        frame.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(1, 1, 1, 1);
        column->setSpacing(6);
        column->addWidget(new VqLabel(QString::fromUtf8(l.name), &VqColors::textMuted,
                                      vqFont(kVqBodyFamily, 11, 600)));
        auto* list = new RoomListView(backend, time, ListTab::xiltalk);
        column->addWidget(list, 1);
        const QSize size(int(SidebarWidthPrefs::kDefault), 300);
        columns.append(shot(&frame, QString(), size));
    }
    setCurrentLang(before);
    const int gap = 12;
    QImage sheet(columns.size() * (int(SidebarWidthPrefs::kDefault) + gap) + gap, 300 + 2 * gap,
                 QImage::Format_ARGB32_Premultiplied);
    sheet.fill(VqColors::background());
    QPainter p(&sheet);
    for (int i = 0; i < columns.size(); ++i) {
        const QImage& c = columns[i];
        p.drawImage(QRectF(gap + i * (int(SidebarWidthPrefs::kDefault) + gap), gap,
                           c.width() / c.devicePixelRatio(), c.height() / c.devicePixelRatio()),
                    c);
    }
    p.end();
    return save(sheet, dir, "home-offline-" + palette);
}

bool renderDialogs(const QString& dir, const QString& tag, app::ManualAppTime& time) {
    bool ok = true;
    auto backend = std::make_shared<MemoryHomeBackend>();
    fill(*backend);
    {
        Stage stage(QSize(560, 600));
        askNewRoomDialog(&stage.window, backend, std::nullopt, QString("/home/kim/Projects"));
        auto* d = openDialog<NewRoomDialog>("NewRoomDialog");
        if (d) d->nameEdit()->setText(pick("Q3: plan / review?", "3분기: 계획 / 검토?"));
        ok &= d && save(settled(&stage.window), dir, "home-dialog-new-room-" + tag);
        if (d) d->nameEdit()->setText(pick("Quarterly planning", "분기 계획"));
        ok &= d && save(settled(&stage.window), dir, "home-dialog-new-room-conflict-" + tag);
        if (d) d->reject();
    }
    {
        Stage stage(QSize(560, 560));
        auto join = std::make_shared<GalleryJoin>();
        backend->joinScript = [join](QString code, std::function<void(JoinStep)> step) {
            return join->run(code, step);
        };
        auto* flow = new JoinFlow(&stage.window, backend, time, {});
        flow->open();
        flow->dialog()->codeEdit()->setText("48213907");
        ok &= save(settled(&stage.window), dir, "home-dialog-join-idle-" + tag);
        flow->run();
        time.advance(6200);
        flow->dialog()->sync();
        ok &= save(settled(&stage.window), dir, "home-dialog-join-running-" + tag);
        join->gate.open(QStringLiteral("fail"));
        waitFor([&] { return !flow->running(); });
        ok &= save(settled(&stage.window), dir, "home-dialog-join-failed-" + tag);
    }
    {
        Stage stage(QSize(560, 520));
        auto* list = new RoomListView(backend, time, ListTab::xiltalk, &stage.window);
        list->resize(300, 500);
        QTemporaryDir root;
        const QString folder = root.filePath("Website_relaunch");
        QDir().mkpath(folder + "/assets");
        for (const char* name : {"index.html", "assets/logo.svg", "assets/hero.jpg"}) {
            QFile f(folder + "/" + name);
            if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(40960, 'x'));
        }
        backend->root = root.path();
        QDir().mkpath(root.filePath("Quarterly_planning"));
        for (HomeThread& t : backend->state().threads) {
            if (t.id == "1741200000004_w") t.folder = folder;
            if (t.id == "1741200000000_q") t.folder = root.filePath("Quarterly_planning");
        }
        backend->notify();
        list->askMoveRoom("1741200000004_w", QString("1741200000000_q"));
        ok &= openDialog<VqDialog>("MoveDialog") &&
              save(settled(&stage.window), dir, "home-dialog-move-" + tag);
        if (auto* d = openDialog<VqDialog>("MoveDialog")) d->reject();
    }
    return ok;
}

bool renderNotices(const QString& dir, const QString& tag, app::ManualAppTime& time) {
    bool ok = true;
    auto removed = [](const QString& id, const QString& title, qint64 ago) {
        HomeThread t = thread(id, title, true, 86400);
        t.guest = t.guestRemoved = true;
        t.hostLabel = QStringLiteral("Studio-Mac");
        t.owner = QStringLiteral("lee@studio.test");
        t.guestRemovedAt = ago < 0 ? 0 : kNowSecs - ago;
        return t;
    };
    const struct {
        const char* name;
        QList<HomeThread> rooms;
    } cases[] = {
        {"one", {removed("x1", pick("Design review", "디자인 리뷰"), 1200)}},
        {"three",
         {removed("x1", pick("Design review", "디자인 리뷰"), 1200),
          removed("x2", pick("Brand book", "브랜드 북"), 3 * 86400),
          removed("x3", pick("Print run", "인쇄 일정"), -1)}},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<MemoryHomeBackend>();
        fill(*backend);
        backend->state().threads += c.rooms;
        Stage stage(QSize(600, 620));
        auto* announcer = new RemovalAnnouncer(&stage.window, backend, time, [] { return false; });
        announcer->maybeAnnounce();
        auto* d = openDialog<RemovalNoticeDialog>("RemovalNotice");
        ok &= d && save(settled(&stage.window), dir,
                        QStringLiteral("home-notice-%1-").arg(c.name) + tag);
        if (d) d->done(QDialog::Accepted);
        waitFor([&] { return !announcer->announcing(); });
    }
    return ok;
}

bool renderMarks(const QString& dir, const QString& palette, app::ManualAppTime& time) {
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&sheet);
    row->setSpacing(22);
    row->setContentsMargins(24, 24, 24, 24);
    auto* dots = new QWidget;
    dots->setFixedSize(100, 40);
    for (int i = 0; i < 3; ++i) {
        auto* d = new LiveDot(dots);
        d->move(12 + i * 32, 16);
        d->setOn(i > 0);
        if (i > 0) d->setPhase(i == 1 ? 0.1 : 0.6);
    }
    row->addWidget(dots);
    const struct {
        bool sub, project, busy, done;
        double spin, wave;
    } bubbles[] = {{false, false, false, false, 0, 0},    {false, false, true, false, 0.05, 0.25},
                   {false, true, true, false, 0.6, 0},    {false, false, false, true, 0, 0},
                   {true, false, true, false, 0.3, 0.45}, {true, true, false, true, 0, 0}};
    for (const auto& b : bubbles) {
        const QColor fresh = VqColors::accent();
        auto* tile = new RoomBubbleTile(
            b.sub ? VqRoomTile::subTone(fresh, VqColors::panel()) : fresh, b.sub, b.project);
        tile->setBusy(b.busy);
        tile->setDone(b.done);
        tile->setPhase(b.spin, b.wave);
        row->addWidget(tile);
    }
    auto* spinner = new ChatBusySpinner;
    spinner->setPhase(0.3);
    row->addWidget(spinner);
    row->addWidget(new DashedRing(150));
    auto* sweep = new SweepRing(150, 2);
    sweep->setPhase(0.2);
    row->addWidget(sweep);
    for (double t : {1.25, 3.47}) {
        auto* mark = new LiveMark(time, 118, 208);
        mark->setSeconds(t);
        row->addWidget(mark);
    }
    return save(shot(&sheet, QString()), dir, "home-marks-" + palette);
}

// The connect landing's three emblems side by side, each at the size the landing gives
// it: the logo (idle), the connecting mark and the live mark. One shape, three states.
bool renderEmblems(const QString& dir, const QString& palette, app::ManualAppTime& time) {
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&sheet);
    row->setSpacing(36);
    row->setContentsMargins(24, 20, 24, 20);
    const auto cell = [](QWidget* mark, const QString& text) {
        auto* c = new QWidget;
        auto* column = new QVBoxLayout(c);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(mark, 1, Qt::AlignCenter);
        column->addWidget(new VqLabel(text, &VqColors::textMuted, vqFont(kVqBodyFamily, 11)), 0,
                          Qt::AlignHCenter);
        return c;
    };
    row->addWidget(cell(new DaxMark(118), QStringLiteral("logo 118")));
    auto* still = new ConnMark;
    still->setPhase(0, 0.5);
    row->addWidget(cell(still, QStringLiteral("connecting, at rest")));
    auto* swung = new ConnMark;
    swung->setPhase(0.25, 0.25);
    row->addWidget(cell(swung, QStringLiteral("connecting, swinging")));
    auto* live = new LiveMark(time, 118, 208);
    live->setSeconds(0.0);
    row->addWidget(cell(live, QStringLiteral("live 118 in 208")));
    row->addStretch(1);
    return save(shot(&sheet, QString()), dir, "connect-emblems-" + palette);
}

}  // namespace

bool renderHomePages(const QString& dir, const QString& palette) {
    // The window's sidebar width is a preference: keep the user's own out of it.
    QTemporaryDir appDir;
    qputenv("CORVANE_APP_DIR", appDir.path().toUtf8());
    app::ManualAppTime time(kNowSecs * 1000);
    bool ok = renderMarks(dir, palette, time);
    ok &= renderOffline(dir, palette, time);
    ok &= renderEmblems(dir, palette, time);
    for (const AppLang lang : {AppLang::en, AppLang::ko}) {
        setCurrentLang(lang);
        const QString tag = QStringLiteral("%1-%2").arg(lang == AppLang::ko ? "ko" : "en", palette);
        ok &= renderWindow(dir, tag, time);
        ok &= renderTree(dir, tag, time);
        ok &= renderDialogs(dir, tag, time);
        ok &= renderNotices(dir, tag, time);
    }
    setCurrentLang(AppLang::en);
    qunsetenv("CORVANE_APP_DIR");
    return ok;
}

}  // namespace gallery
