#include "ui/home/home_sidebar.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/brand_mark.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_sections.h"
#include "ui/home/home_texts.h"
#include "ui/home/join_dialog.h"
#include "ui/home/new_room_dialog.h"
#include "ui/home/room_list.h"
#include "ui/home/shell_nav.h"
#include "ui/home/shell_texts.h"
#include "ui/live_marks_math.h"
#include "ui/sidebar_width_prefs.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

namespace vq::home {

using app::ShellNav;
using home_texts::trArg;

// ---- connection footer

ConnectionFooter::ConnectionFooter(SectionHost& host, QWidget* parent)
    : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("ConnectionFooter"));
    setCursor(Qt::PointingHandCursor);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(14, 10, 14, 12);
    col->setSpacing(2);
    state_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 700));
    state_->setIndent(18);
    col->addWidget(state_);
    device_ = new VqLabel({}, &VqColors::textSecondary, vqFont(kVqMonoFamily, 11));
    device_->setIndent(18);
    device_->setElide(true);
    col->addWidget(device_);
    email_ = new VqLabel({}, &VqColors::textMuted, vqFont(kVqBodyFamily, 11));
    email_->setIndent(18);
    email_->setElide(true);
    col->addWidget(email_);
    connect(host_.backend().get(), &HomeBackend::changed, this, &ConnectionFooter::refresh);
    refresh();
}

void ConnectionFooter::refresh() {
    const HomeSnapshot s = host_.backend()->snapshot();
    active_ = s.tunnelActive;
    state_->setText(vq::tr(active_ ? shell_texts::kConnected : shell_texts::kDisconnected));
    QString device = s.deviceName;
    if (active_ && !s.overlayAddress.isEmpty())
        device += QStringLiteral("  ·  ") + s.overlayAddress;
    device_->setText(device);
    device_->setVisible(!device.isEmpty());
    email_->setText(accountEmail(s));
    update();
}

void ConnectionFooter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    p.setPen(Qt::NoPen);
    p.setBrush(active_ ? QColor::fromRgba(marks::kLiveOrange) : VqColors::textMuted());
    const QRect line = state_->geometry();
    p.drawEllipse(QPointF(line.left() + 4.5 + 1, line.center().y() + 0.5), 4.5, 4.5);
}

void ConnectionFooter::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        host_.select(kDevices);
}

// ---- sidebar

namespace {

QWidget* newChatButton(Sidebar* sidebar) {
    auto* button = new VqBtn(vq::tr(shell_texts::kNewChatItem), VqBtnKind::secondary);
    button->setObjectName(QStringLiteral("NewChatButton"));
    button->setSmall(true);
    button->setAssetIcon(QStringLiteral("plus"));
    QObject::connect(button, &VqBtn::clicked, sidebar, [sidebar] { sidebar->newChat(); });
    return button;
}

}  // namespace

Sidebar::Sidebar(SectionHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("Sidebar"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    addMenu_ = new QMenu(this);
    addMenu_->setObjectName(QStringLiteral("AddMenu"));
    QAction* newProject = addMenu_->addAction(vq::tr(shell_texts::kNewProjectItem));
    newProject->setData(QStringLiteral("new"));
    QAction* join = addMenu_->addAction(vq::tr(shell_texts::kJoinByCodeItem));
    join->setData(QStringLiteral("join"));
    connect(newProject, &QAction::triggered, this, [this] { createRoom(); });
    connect(join, &QAction::triggered, this, &Sidebar::joinByCode);

    auto plusButton = [this] {
        auto* plus = new IconButton(QStringLiteral("plus"), vq::tr(shell_texts::kNewProjectItem));
        plus->setObjectName(QStringLiteral("AddButton"));
        connect(plus, &IconButton::clicked, this,
                [this, plus] { addMenu_->popup(plus->mapToGlobal(QPoint(0, plus->height()))); });
        return plus;
    };

    // Wide form: the list's title and the add action above the card.
    wideHead_ = new QWidget;
    wideHead_->setFixedHeight(44);
    auto* wideRow = new QHBoxLayout(wideHead_);
    wideRow->setContentsMargins(10, 0, 4, 0);
    listTitle_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqTitleFamily, 14, 700));
    listTitle_->setElide(true);
    wideRow->addWidget(listTitle_, 1);
    plusWide_ = plusButton();
    newChatWide_ = newChatButton(this);
    wideRow->addWidget(plusWide_);
    wideRow->addWidget(newChatWide_);
    col->addWidget(wideHead_);

    card_ = new Card(0);
    col->addWidget(card_, 1);
    QVBoxLayout* inner = card_->body();
    inner->setContentsMargins(1, 1, 1, 1);

    // Narrow form: menu, brand and the add action inside the card.
    narrowHead_ = new QWidget;
    auto* narrowRow = new QHBoxLayout(narrowHead_);
    narrowRow->setContentsMargins(8, 8, 8, 8);
    auto* menu = new IconButton(QStringLiteral("menu"), vq::tr(shell_texts::kMenu));
    menu->setObjectName(QStringLiteral("MenuButton"));
    connect(menu, &IconButton::clicked, this, [this] { host_.openDrawer(); });
    narrowRow->addWidget(menu);
    narrowRow->addSpacing(6);
    narrowRow->addWidget(new VqBrandLockup(13), 0, Qt::AlignVCenter);
    narrowRow->addStretch();
    plusNarrow_ = plusButton();
    newChatNarrow_ = newChatButton(this);
    narrowRow->addWidget(plusNarrow_);
    narrowRow->addWidget(newChatNarrow_);
    inner->addWidget(narrowHead_);
    narrowDivider_ = new QWidget;
    narrowDivider_->setFixedHeight(1);
    narrowDivider_->setAutoFillBackground(true);
    inner->addWidget(narrowDivider_);
    pickHint_ = new VqLabel({}, &VqColors::accent, vqFont(kVqBodyFamily, 12, 600));
    pickHint_->setContentsMargins(14, 8, 14, 2);
    inner->addWidget(pickHint_);

    list_ = new RoomListView(host_.backend(), host_.time(), host_.nav().listTab());
    list_->setBlankPaneShown(host_.nav().blankPane());
    list_->setOpenHandlers([this] { host_.select(kMyAi); }, [this] { host_.select(kProjects); });
    inner->addWidget(list_, 1);

    footer_ = host_.sections().build(HomeSlot::connectionFooter, host_);
    if (footer_) inner->addWidget(footer_);

    connect(host_.backend().get(), &HomeBackend::changed, this, [this] {
        list_->refresh();
        syncHint();
    });
    connect(&host_.nav(), &ShellNav::listTabChanged, this, &Sidebar::syncTab);
    connect(&host_.nav(), &ShellNav::blankPaneChanged, this, [this](bool up) {
        list_->setBlankPaneShown(up);
        syncHint();
    });
    auto& widths = SidebarWidthPrefs::instance();
    widths.load();
    connect(&widths, &SidebarWidthPrefs::changed, this, &Sidebar::applyWidth);
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, [this] {
        QPalette pal = narrowDivider_->palette();
        pal.setColor(QPalette::Window, VqColors::cardBorder());
        narrowDivider_->setPalette(pal);
    });
    QPalette pal = narrowDivider_->palette();
    pal.setColor(QPalette::Window, VqColors::cardBorder());
    narrowDivider_->setPalette(pal);
    setNarrow(false);
}

QWidget* Sidebar::addButton() const {
    const bool rooms = host_.nav().listTab() == ListTab::xiltalk;
    if (narrow_) return rooms ? static_cast<QWidget*>(plusNarrow_) : newChatNarrow_;
    return rooms ? static_cast<QWidget*>(plusWide_) : newChatWide_;
}

void Sidebar::setNarrow(bool narrow) {
    narrow_ = narrow;
    wideHead_->setVisible(!narrow);
    narrowHead_->setVisible(narrow);
    narrowDivider_->setVisible(narrow);
    if (footer_) footer_->setVisible(narrow);
    card_->setRadius(16);
    syncTab();
    applyWidth();
}

void Sidebar::applyWidth() {
    if (narrow_) {
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        setFixedWidth(qRound(SidebarWidthPrefs::instance().value()));
    }
}

void Sidebar::syncTab() {
    const ListTab tab = host_.nav().listTab();
    const bool rooms = tab == ListTab::xiltalk;
    list_->setTab(tab);
    listTitle_->setText(
        vq::tr(rooms ? shell_texts::kRoomsListTitle : shell_texts::kChatsListTitle));
    plusWide_->setVisible(rooms && !narrow_);
    newChatWide_->setVisible(!rooms && !narrow_);
    plusNarrow_->setVisible(rooms && narrow_);
    newChatNarrow_->setVisible(!rooms && narrow_);
    syncHint();
}

void Sidebar::syncHint() {
    const bool show =
        narrow_ && host_.nav().listTab() == ListTab::xiltalk && host_.nav().blankPane();
    if (show) {
        int rooms = 0;
        for (const HomeThread& t : host_.backend()->snapshot().threads)
            if (t.isRoom) ++rooms;
        pickHint_->setText(trArg(shell_texts::kPickRoomHint, QString::number(rooms)));
    }
    pickHint_->setVisible(show);
}

std::function<void()> Sidebar::showProjects() {
    QPointer<Sidebar> self(this);
    return [self] {
        if (self) self->host_.select(kProjects);
    };
}

QCoro::Task<> Sidebar::createRoom() {
    auto createRoomTask = home::createRoom(this, host_.backend(), showProjects());
    co_await std::move(createRoomTask);
}

void Sidebar::joinByCode() {
    auto* flow = new JoinFlow(this, host_.backend(), host_.time(), showProjects());
    flow->open();
}

QCoro::Task<> Sidebar::newChat() {
    QPointer<Sidebar> self(this);
    co_await host_.backend()->newThread();
    if (self) host_.select(kMyAi);
}

}  // namespace vq::home
