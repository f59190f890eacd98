#include "ui/home/content_pane.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/chat/room_panel/room_panel.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_sections.h"
#include "ui/home/room_tree.h"
#include "ui/home/shell_texts.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

namespace vq::home {

namespace st = shell_texts;

namespace {

class Chip : public QWidget {
  public:
    explicit Chip(const QString& text) : text_(text) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString& t) {
        text_ = t;
        updateGeometry();
        update();
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(vqFont(kVqBodyFamily, 11.5, 600));
        return {fm.horizontalAdvance(text_) + 24, fm.height() + 10};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = VqColors::accent();
        fill.setAlphaF(0.10);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.setPen(VqColors::accent());
        p.setFont(vqFont(kVqBodyFamily, 11.5, 600));
        p.drawText(rect(), Qt::AlignCenter, text_);
    }

  private:
    QString text_;
};

}  // namespace

// ---- blank pane

BlankPane::BlankPane(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("BlankPane"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    auto* card = new QWidget;
    card->setMaximumWidth(380);
    auto* col = new QVBoxLayout(card);
    col->setSpacing(0);
    auto* mark = new DaxMark(56);
    auto* faded = new QGraphicsOpacityEffect(mark);
    faded->setOpacity(0.35);
    mark->setGraphicsEffect(faded);
    col->addWidget(mark, 0, Qt::AlignHCenter);
    col->addSpacing(16);
    title_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqTitleFamily, 18, 700));
    title_->setAlignment(Qt::AlignCenter);
    col->addWidget(title_);
    col->addSpacing(8);
    hint_ = new VqLabel({}, &VqColors::textSecondary, vqFont(kVqBodyFamily, 13));
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    col->addWidget(hint_);
    col->addSpacing(14);
    col->addWidget(new Chip(vq::tr(st::kChooseFromList)), 0, Qt::AlignHCenter);
    col->addSpacing(14);
    new_ = new VqBtn({}, VqBtnKind::secondary);
    new_->setObjectName(QStringLiteral("BlankNewButton"));
    new_->setAssetIcon(QStringLiteral("plus"));
    connect(new_, &VqBtn::clicked, this, &BlankPane::newClicked);
    col->addWidget(new_, 0, Qt::AlignHCenter);
    col->addSpacing(14);
    count_ = new VqLabel({}, &VqColors::textMuted, vqFont(kVqBodyFamily, 12));
    count_->setAlignment(Qt::AlignCenter);
    count_->setWordWrap(true);
    col->addWidget(count_);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch();
}

void BlankPane::sync(bool rooms, const HomeSnapshot& snapshot) {
    rooms_ = rooms;
    title_->setText(vq::tr(rooms ? st::kPickProject : st::kPickChat));
    hint_->setText(vq::tr(rooms ? st::kPickProjectHint : st::kPickChatHint));
    new_->setText(vq::tr(rooms ? st::kBlankNewProject : st::kBlankNewChat));
    new_->updateGeometry();
    count_->setText(blankCountLine(rooms, snapshot));
}

QString BlankPane::countLine() const {
    return count_->text();
}

// ---- content pane

ContentPane::ContentPane(SectionHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("ContentPane"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // The narrow My AI bar: back to the list, the title, the drawer.
    backBar_ = new QWidget;
    auto* bar = new QHBoxLayout(backBar_);
    bar->setContentsMargins(6, 6, 10, 6);
    auto* back = new IconButton(QStringLiteral("back"), vq::tr(st::kBack));
    back->setObjectName(QStringLiteral("BackButton"));
    connect(back, &IconButton::clicked, this, [this] { host_.goHome(); });
    bar->addWidget(back);
    bar->addWidget(new VqLabel(vq::tr(st::kChatMenuLabel), &VqColors::textPrimary,
                               vqFont(kVqTitleFamily, 15, 700)),
                   1);
    auto* menu = new VqBtn(vq::tr(st::kMenu), VqBtnKind::secondary);
    menu->setSmall(true);
    connect(menu, &VqBtn::clicked, this, [this] { host_.openDrawer(); });
    bar->addWidget(menu);
    col->addWidget(backBar_);

    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("SectionHeader"));
    auto* head = new QHBoxLayout(header_);
    head->setContentsMargins(18, 12, 14, 12);
    head->setSpacing(8);
    headerBack_ = new IconButton(QStringLiteral("back"), vq::tr(st::kBack));
    connect(headerBack_, &IconButton::clicked, this, [this] { host_.goHome(); });
    head->addWidget(headerBack_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = new VqLabel({}, &VqColors::textPrimary, vqFont(kVqTitleFamily, 17, 700));
    title_->setElide(true);
    subtitle_ = new VqLabel({}, &VqColors::textMuted, vqFont(kVqBodyFamily, 12));
    subtitle_->setElide(true);
    // The room's title and, for a project room, its member chip right after it.
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(0);
    titleRow->addWidget(title_, 0, Qt::AlignVCenter);
    chip_ = new chat::panel::ProjectMemberChip(0);
    chip_->setObjectName(QStringLiteral("headerMemberChip"));
    chip_->hide();
    titleRow->addWidget(chip_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    titles->addLayout(titleRow);
    titles->addWidget(subtitle_);
    head->addLayout(titles, 1);
    headerMenu_ = new IconButton(QStringLiteral("menu"), vq::tr(st::kMenu));
    connect(headerMenu_, &IconButton::clicked, this, [this] { host_.openDrawer(); });
    head->addWidget(headerMenu_, 0, Qt::AlignVCenter);
    col->addWidget(header_);
    divider_ = new QWidget;
    divider_->setFixedHeight(1);
    divider_->setAutoFillBackground(true);
    col->addWidget(divider_);

    auto* body = new QWidget;
    auto* layers = new QStackedLayout(body);
    layers->setStackingMode(QStackedLayout::StackAll);
    stack_ = new QStackedWidget;
    stack_->setObjectName(QStringLiteral("shell-sections"));
    for (int i = 0; i < kSectionCount; ++i)
        stack_->addWidget(host_.sections().build(static_cast<HomeSlot>(i), host_));
    blank_ = new BlankPane;
    connect(blank_, &BlankPane::newClicked, this, &ContentPane::newFromBlank);
    layers->addWidget(stack_);
    layers->addWidget(blank_);
    col->addWidget(body, 1);

    auto paintDivider = [this] {
        QPalette pal = divider_->palette();
        pal.setColor(QPalette::Window, VqColors::cardBorder());
        divider_->setPalette(pal);
    };
    paintDivider();
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, paintDivider);
    sync(state_);
}

void ContentPane::sync(const State& s) {
    state_ = s;
    const bool roomsOrChats = s.section == kProjects || s.section == kMyAi;
    const bool blank = s.blank && roomsOrChats;
    backBar_->setVisible(s.narrow && s.section == kMyAi && !blank);
    // Rooms (wide) and chats draw their own headers; the blank pane always has one.
    const bool ownHeader = s.section == kMyAi || (s.section == kProjects && !s.narrow);
    const bool header = blank || !ownHeader;
    header_->setVisible(header);
    divider_->setVisible(header);
    headerBack_->setVisible(s.narrow);
    headerMenu_->setVisible(s.narrow);
    const HomeSnapshot snapshot = host_.backend()->snapshot();
    QString title = vq::tr(st::kSections[std::clamp(s.section, 0, kSectionCount - 1)]);
    QString subtitle = vq::tr(st::kSubtitles[std::clamp(s.section, 0, kSectionCount - 1)]);
    bool chip = false;
    if (s.narrow && s.section == kProjects && !blank) {
        if (const HomeThread* room = snapshot.current(); room && room->isRoom) {
            subtitle = title;
            title = displayTitle(*room);
            chip = room->projectRoom;
            static_cast<chat::panel::ProjectMemberChip*>(chip_)->setCount(room->memberCount);
        }
    }
    chip_->setVisible(chip);
    title_->setText(title);
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
    stack_->setCurrentIndex(std::clamp(s.section, 0, kSectionCount - 1));
    // While the blank pane is up no section shows (and none animates).
    stack_->setVisible(!blank);
    blank_->setVisible(blank);
    if (blank) blank_->sync(s.section == kProjects, snapshot);
}

bool ContentPane::headerShown() const {
    return header_->isVisibleTo(this);
}

bool ContentPane::backBarShown() const {
    return backBar_->isVisibleTo(this);
}

QWidget* ContentPane::memberChip() const {
    return chip_;
}

QString ContentPane::headerTitle() const {
    return title_->text();
}

}  // namespace vq::home
