#include "shell/home_shell.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>

#include <exception>

#include "ui/home/content_pane.h"
#include "ui/home/home_drawer.h"
#include "ui/home/home_rail.h"
#include "ui/home/home_sections.h"
#include "ui/home/home_sidebar.h"
#include "ui/home/removal_notice.h"
#include "ui/sidebar_width_prefs.h"
#include "ui/vq_resize_handle.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::app {

using namespace home;

// The shell as its sections and parts see it.
class HomeShell::Host : public SectionHost {
  public:
    explicit Host(HomeShell* shell) : SectionHost(shell), shell_(shell) {}
    std::shared_ptr<HomeBackend> backend() const override { return shell_->backend_; }
    AppTime& time() const override { return shell_->time_; }
    bool wide() const override { return !shell_->narrow_; }
    void select(int section) override { shell_->select(section); }
    void openDrawer() override { shell_->openDrawer(); }
    void goHome() override { shell_->goHome(); }
    const HomeSections& sections() const override { return *shell_->sections_; }
    ShellNav& nav() const override { return *shell_->nav_; }

  private:
    HomeShell* shell_;
};

// The content card: rounded and bordered in the wide frame, plain in the narrow one.
class HomeShell::CardFrame : public QWidget {
  public:
    using QWidget::QWidget;
    void setFramed(bool framed) {
        framed_ = framed;
        applyMask();
        update();
    }

  protected:
    void resizeEvent(QResizeEvent*) override { applyMask(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (!framed_) {
            p.fillRect(rect(), VqColors::panel());
            return;
        }
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        p.fillPath(path, VqColors::panel());
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.drawPath(path);
    }

  private:
    // The sections are clipped to the card's rounded corners.
    void applyMask() {
        if (!framed_) {
            clearMask();
            return;
        }
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 16, 16);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    bool framed_ = true;
};

namespace {

constexpr int kPad = 5;

QString mobileViewName(MobileView v) {
    switch (v) {
        case MobileView::connect:
            return QStringLiteral("_MobileView.connect");
        case MobileView::chats:
            return QStringLiteral("_MobileView.chats");
        case MobileView::section:
            return QStringLiteral("_MobileView.section");
    }
    return {};
}

}  // namespace

HomeShell::HomeShell(std::shared_ptr<HomeBackend> backend, AppTime* time, QWidget* parent)
    : HomeShell(std::move(backend), nullptr, nullptr, time, parent) {}

HomeShell::HomeShell(std::shared_ptr<HomeBackend> backend, HomeSectionsPtr sections,
                     std::shared_ptr<ShellNav> shared, AppTime* time, QWidget* parent)
    : QWidget(parent),
      backend_(std::move(backend)),
      sections_(sections ? std::move(sections) : std::make_shared<const HomeSections>()),
      nav_(shared ? std::move(shared) : std::make_shared<ShellNav>()),
      time_(time ? *time : AppTime::system()),
      host_(new Host(this)),
      hash_(QString::number((reinterpret_cast<quintptr>(this) >> 4) & 0x3fffffff)) {
    setObjectName(QStringLiteral("HomeShell"));
    log(QStringLiteral("§6bz-115 HomeShell initState state=") + hash_);
    ShellNav& nav = *nav_;

    rail_ = new Rail(*host_, this);
    rail_->installEventFilter(this);
    connect(rail_, &Rail::activated, this, &HomeShell::onRailEntry);
    sidebar_ = new Sidebar(*host_, this);
    sidebar_->setObjectName(QStringLiteral("shell-sidebar"));
    handle_ = new VqResizeHandle(&SidebarWidthPrefs::instance(), this);
    connect(&SidebarWidthPrefs::instance(), &SidebarWidthPrefs::changed, this,
            &HomeShell::relayout);
    card_ = new CardFrame(this);
    cardStack_ = new QStackedLayout(card_);
    landing_ = sections_->build(HomeSlot::connectLanding, *host_);
    content_ = new ContentPane(*host_);
    connect(content_, &ContentPane::newFromBlank, this, [this] { newFromBlank(); });
    cardStack_->addWidget(landing_);
    cardStack_->addWidget(content_);
    drawer_ = new Drawer(*host_, this);
    connect(drawer_, &Drawer::tapped, this, &HomeShell::drawerTap);
    announcer_ =
        new RemovalAnnouncer(this, backend_, time_, [nav = nav_] { return nav->blankPane(); });

    connect(backend_.get(), &HomeBackend::changed, this, &HomeShell::onChanged);
    section_ = nav_->section().value();
    if (nav.view) view_ = *nav.view;
    restoreSectionForCurrent();
    connect(&nav_->section(), &ShellSection::changed, this, &HomeShell::onSectionRequest);
    connect(&nav, &ShellNav::blankPaneChanged, this, &HomeShell::sync);
    connect(&nav, &ShellNav::listTabChanged, this, &HomeShell::sync);
    // Queued: requests that arrive together are taken by the first run; the later ticks
    // find nothing pending.
    connect(
        backend_.get(), &HomeBackend::guideActionTick, this, [this] { onGuideAction(); },
        Qt::QueuedConnection);
    backend_->tryRedeemDeepLink();
    sync();
}

HomeShell::~HomeShell() {
    log(QStringLiteral("§6bz-115 HomeShell dispose state=") + hash_);
}

void HomeShell::log(const QString& line) const {
    backend_->log(line);
}

QString HomeShell::viewName() const {
    return mobileViewName(view_);
}

QWidget* HomeShell::card() const {
    return card_;
}

bool HomeShell::sidebarShown() const {
    return sidebar_->isVisibleTo(this);
}

// ---- navigation

void HomeShell::select(int section, bool blank) {
    section_ = section;
    view_ = MobileView::section;
    nav_->userPicked = true;
    nav_->section().set(section);
    if (blank && (section == kProjects || section == kMyAi))
        raiseBlank();
    else
        lowerBlank();
    sync();
}

void HomeShell::raiseBlank() {
    blankThreadId_ = backend_->snapshot().currentId;
    nav_->setBlankPane(true);
}

void HomeShell::lowerBlank() {
    nav_->setBlankPane(false);
}

void HomeShell::goHome() {
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
        focus->clearFocus();
    view_ = MobileView::chats;
    sync();
}

void HomeShell::openConnect() {
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
        focus->clearFocus();
    view_ = MobileView::connect;
    sync();
}

void HomeShell::openDrawer() {
    if (narrow_) drawer_->open();
}

void HomeShell::closeDrawer() {
    drawer_->close();
}

QCoro::Task<> HomeShell::newFromBlank() {
    if (section_ == kProjects) {
        co_await sidebar_->createRoom();
        co_return;
    }
    QPointer<HomeShell> self(this);
    co_await backend_->newThread();
    if (self) select(kMyAi);
}

void HomeShell::onSectionRequest(int section) {
    nav_->userPicked = true;
    section_ = section;
    lowerBlank();
    sync();
}

void HomeShell::onChanged() {
    restoreSectionForCurrent();
    const QString current = backend_->snapshot().currentId;
    if (current != blankThreadId_) {
        blankThreadId_ = current;
        // Choosing a room or a chat dismisses the blank pane.
        if (nav_->blankPane() && !current.isEmpty()) lowerBlank();
    }
    announcer_->maybeAnnounce();
    sync();
}

void HomeShell::restoreSectionForCurrent() {
    ShellNav& nav = *nav_;
    if (nav.restored || nav.userPicked) return;
    const bool firstGuide = backend_->consumeFirstGuideLaunch();
    const RestoreDecision d = restoreDecision(firstGuide, backend_->snapshot());
    if (!d.decided) return;
    nav.restored = true;
    section_ = d.section;
    nav_->section().set(d.section);
    nav.setListTab(d.tab);
    view_ = MobileView::section;
    if (d.raiseBlank) raiseBlank();
    sync();
}

QCoro::Task<> HomeShell::onGuideAction() {
    const std::optional<QString> action = backend_->takePendingGuideAction();
    if (!action) co_return;
    ++guideRuns_;
    const std::optional<GuideStep> step = guideStepFor(*action);
    if (!step) co_return;
    QPointer<HomeShell> self(this);
    switch (step->kind) {
        case GuideStep::newChat:
            co_await backend_->newThread();
            break;
        case GuideStep::aiSetup:
            if (backend_->snapshot().find(kAiSetupGuideId))
                co_await backend_->selectThread(kAiSetupGuideId);
            break;
        case GuideStep::select:
            break;
    }
    if (self) select(step->section);
}

void HomeShell::onRailEntry(const QString& key) {
    ShellNav& nav = *nav_;
    if (key == u"connect") {
        openConnect();
    } else if (key == u"projects") {
        nav.setListTab(ListTab::xiltalk);
        select(kProjects, true);
    } else if (key == u"myAi") {
        nav.setListTab(ListTab::chats);
        select(kMyAi, true);
    } else if (key == u"console") {
        backend_->openUrl(backend_->webConsoleUrl());
    } else {
        for (const RailEntry& e : railEntries())
            if (e.key == key && e.section >= 0) select(e.section);
    }
}

void HomeShell::drawerTap(const QString& key, const QString& label) {
    const QString head = QStringLiteral("§6bz-115 drawer tap ") + label;
    log(head + QStringLiteral(" connected=") +
        (backend_->snapshot().tunnelActive ? QStringLiteral("true") : QStringLiteral("false")) +
        QStringLiteral(" scaffold=true mobile=") + viewName() + QStringLiteral(" state=") + hash_ +
        QStringLiteral(" mounted=true"));
    try {
        runDrawerAction(key);
    } catch (const std::exception& e) {
        log(head + QStringLiteral(" ERROR ") + QString::fromUtf8(e.what()) +
            QStringLiteral("\n(no stack)"));
    }
    log(head + QStringLiteral(" done mobile=") + viewName() + QStringLiteral(" section=") +
        QString::number(section_));
    QPointer<HomeShell> self(this);
    std::shared_ptr<HomeBackend> backend = backend_;
    const QString hash = hash_;
    QTimer::singleShot(0, backend.get(), [self, backend, head, hash] {
        backend->log(head + QStringLiteral(" after-frame state=") + hash +
                     QStringLiteral(" mounted=") +
                     (self ? QStringLiteral("true") : QStringLiteral("false")));
    });
}

void HomeShell::runDrawerAction(const QString& key) {
    ShellNav& nav = *nav_;
    using S = DrawerSelection;
    if (key == u"connect") {
        nav.setDrawerSelection(S::connect);
        closeDrawer();
        openConnect();
    } else if (key == u"projects" || key == u"myAi") {
        const bool rooms = key == u"projects";
        nav.setDrawerSelection(rooms ? S::projects : S::myAi);
        closeDrawer();
        nav.setListTab(rooms ? ListTab::xiltalk : ListTab::chats);
        if (narrow_) {
            goHome();
            raiseBlank();
        } else {
            select(rooms ? kProjects : kMyAi, true);
        }
    } else if (key == u"console") {
        closeDrawer();
        backend_->openUrl(backend_->webConsoleUrl());
    } else {
        static const struct {
            const char16_t* key;
            S selection;
            int section;
        } table[] = {{u"devices", S::devices, kDevices},
                     {u"cloud", S::cloud, kCloud},
                     {u"backup", S::backup, kBackup},
                     {u"settings", S::settings, kSettings}};
        for (const auto& row : table)
            if (key == QStringView(row.key)) {
                nav.setDrawerSelection(row.selection);
                closeDrawer();
                select(row.section);
            }
    }
}

// ---- layout

void HomeShell::sync() {
    nav_->view = view_;
    const bool blank = nav_->blankPane();
    rail_->setHighlight(landingShown(), section_);
    content_->sync({narrow_, section_, blank});
    cardStack_->setCurrentWidget(landingShown() ? landing_ : static_cast<QWidget*>(content_));
    relayout();
}

void HomeShell::relayout() {
    const bool narrow = isNarrowWidth(width());
    if (narrow != narrow_ || !laidOut_) {
        narrow_ = narrow;
        laidOut_ = true;
        sidebar_->setNarrow(narrow);
        card_->setFramed(!narrow);
        if (!narrow) drawer_->close();
        content_->sync({narrow_, section_, nav_->blankPane()});
        emit host_->wideChanged(!narrow);
    }
    const QRect area = rect();
    if (narrow_) {
        rail_->hide();
        handle_->hide();
        const bool list = view_ == MobileView::chats;
        sidebar_->setVisible(list);
        card_->setVisible(!list);
        if (list)
            sidebar_->setGeometry(area.adjusted(kPad, kPad, -kPad, -kPad));
        else
            card_->setGeometry(area);
    } else {
        rail_->show();
        int x = kPad;
        rail_->setGeometry(x, kPad, rail_->width(), area.height() - 2 * kPad);
        x += rail_->width();
        const bool withSidebar = landingShown() || section_ == kProjects || section_ == kMyAi;
        sidebar_->setVisible(withSidebar);
        handle_->setVisible(withSidebar);
        if (withSidebar) {
            x += kPad;
            sidebar_->setGeometry(x, kPad, sidebar_->width(), area.height() - 2 * kPad);
            x += sidebar_->width();
            handle_->setGeometry(x, kPad, VqResizeHandle::kWidth, area.height() - 2 * kPad);
            x += VqResizeHandle::kWidth;
        }
        x += kPad;
        card_->show();
        card_->setGeometry(x, kPad, std::max(0, area.width() - x - kPad), area.height() - 2 * kPad);
    }
    if (drawer_->isVisible()) drawer_->raise();
}

void HomeShell::resizeEvent(QResizeEvent*) {
    relayout();
}

bool HomeShell::eventFilter(QObject* watched, QEvent* e) {
    // The rail's width animates: the rest follows it.
    if (watched == rail_ && e->type() == QEvent::Resize && !narrow_) relayout();
    return QWidget::eventFilter(watched, e);
}

void HomeShell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), VqColors::background());
}

// The system's back gesture in a section of the narrow frame returns to the list.
void HomeShell::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Back && narrow_ && view_ == MobileView::section) {
        goHome();
        return;
    }
    QWidget::keyPressEvent(e);
}

void HomeShell::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::BackButton && narrow_ && view_ == MobileView::section) {
        goHome();
        return;
    }
    QWidget::mousePressEvent(e);
}

}  // namespace vq::app
