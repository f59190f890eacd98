#include "ui/vq_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/brand_mark.h"
#include "ui/kit_texts.h"
#include "ui/vq_focus_ring.h"
#include "ui/vq_label.h"
#include "ui/vq_shadow.h"
#include "ui/vq_theme.h"
#include "ui/vq_wrap_layout.h"

namespace vq {
namespace {

constexpr QRgb kBarrier = 0x8A000000;
constexpr qreal kActionRadius = 8;
constexpr QRgb kShadow = 0x380A0814;
const char* const kOwnStyle = "vqOwnStyleSheet";

QString rgbaCss(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// The header's close button: a white cross of 18 in a 30 × 30 box, with a round
// highlight of radius 16 under the pointer.
class CloseButton : public QAbstractButton {
  public:
    explicit CloseButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(30, 30);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setToolTip(vq::tr(kit_texts::kClose));
        setAccessibleName(vq::tr(kit_texts::kClose));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c(width() / 2.0, height() / 2.0);
        if (underMouse() || isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, isDown() ? 46 : 26));
            p.drawEllipse(c, 16, 16);
        }
        // The cross spans 10.5 of the 18-pixel icon box.
        const qreal half = 5.25;
        p.setPen(QPen(Qt::white, 1.9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c + QPointF(-half, -half), c + QPointF(half, half));
        p.drawLine(c + QPointF(-half, half), c + QPointF(half, -half));
    }
};

}  // namespace

// The card: rounded body in the palette's background with the tone's gradient across
// the header strip.
class VqDialog::Card : public QWidget {
  public:
    Card(VqDialog* dialog) : QWidget(dialog), dialog_(dialog) {
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
        p.fillPath(shape, VqColors::background());
        const QRect strip = dialog_->header_->geometry();
        QPainterPath header;
        header.addRect(QRectF(0, 0, width(), strip.bottom() + 1));
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, headerStartColor(dialog_->tone_));
        gradient.setColorAt(1, headerEndColor(dialog_->tone_));
        p.fillPath(shape.intersected(header), gradient);
    }

  private:
    VqDialog* dialog_;
};

VqDialog::VqDialog(QWidget* parent, VqDialogTone tone, qreal maxWidth)
    : QDialog(parent ? parent->window() : nullptr, Qt::Dialog | Qt::FramelessWindowHint),
      tone_(tone),
      maxWidth_(maxWidth),
      host_(parent ? parent->window() : nullptr) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    if (host_) host_->installEventFilter(this);

    card_ = new Card(this);
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(card_);
    column->addWidget(header_);
    rebuildHeader();

    body_ = new QWidget(card_);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(20, 18, 20, 6);
    bodyLayout_->setSpacing(0);
    column->addWidget(body_, 1);

    actionsRow_ = new QWidget(card_);
    actionsLayout_ = new VqWrapLayout(8, 6, Qt::AlignRight, actionsRow_);
    actionsLayout_->setContentsMargins(16, 12, 16, 16);
    actionsRow_->hide();
    column->addWidget(actionsRow_);

    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, [this] {
        restyleActions();
        applyContentStyle();
        update();
    });
}

QColor VqDialog::headerStartColor(VqDialogTone tone) {
    switch (tone) {
        case VqDialogTone::normal:
            return VqColors::accent();
        case VqDialogTone::danger:
            return QColor::fromRgba(0xFFE5534B);
        case VqDialogTone::ai:
            return QColor::fromRgba(0xFFFF9801);
    }
    return VqColors::accent();
}

QColor VqDialog::headerEndColor(VqDialogTone tone) {
    switch (tone) {
        case VqDialogTone::normal:
            return QColor::fromRgba(0xFF6B3FD1);
        case VqDialogTone::danger:
            return QColor::fromRgba(0xFFC43C35);
        case VqDialogTone::ai:
            return QColor::fromRgba(0xFFE07C00);
    }
    return QColor::fromRgba(0xFF6B3FD1);
}

QColor VqDialog::mainActionColor(VqDialogTone tone) {
    return tone == VqDialogTone::danger ? VqColors::danger() : headerStartColor(tone);
}

void VqDialog::rebuildHeader() {
    delete header_->layout();
    qDeleteAll(header_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    closeButton_ = nullptr;
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(20, 14, dismissible_ ? 8 : 20, 14);
    row->setSpacing(0);
    row->addWidget(new VqBrandLockup(14, Qt::white, false, header_), 0, Qt::AlignVCenter);
    row->addStretch(1);
    if (dismissible_) {
        auto* close = new CloseButton(header_);
        connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
        row->addWidget(close, 0, Qt::AlignVCenter);
        closeButton_ = close;
    }
}

void VqDialog::setDismissible(bool dismissible) {
    if (dismissible == dismissible_) return;
    dismissible_ = dismissible;
    rebuildHeader();
    layoutCard();
}

void VqDialog::setTitle(const QString& title) {
    if (!title_) {
        title_ = new VqLabel(title, &VqColors::textPrimary, vqFont(kVqTitleFamily, 15, 700), body_);
        title_->setWordWrap(true);
        bodyLayout_->insertWidget(0, title_);
        bodyLayout_->insertSpacing(1, 10);
    }
    title_->setText(title);
    layoutCard();
}

void VqDialog::setText(const QString& text) {
    auto* label = new VqLabel(text, &VqColors::textSecondary, vqFont(kVqBodyFamily, 13));
    label->setWordWrap(true);
    setContent(label);
}

void VqDialog::setContent(QWidget* content) {
    if (content_) {
        bodyLayout_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    bodyLayout_->addWidget(content_);
    applyContentStyle();
    layoutCard();
}

void VqDialog::applyContentStyle() {
    if (!content_) return;
    content_->setFont(vqFont(kVqBodyFamily, 13));
    QPalette pal = content_->palette();
    pal.setColor(QPalette::WindowText, VqColors::textSecondary());
    pal.setColor(QPalette::Text, VqColors::textSecondary());
    content_->setPalette(pal);
}

QPushButton* VqDialog::addAction(const QString& text, int result) {
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    if (result >= 0) connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    addAction(static_cast<QWidget*>(button));
    return button;
}

void VqDialog::addAction(QWidget* action) {
    action->setProperty(kOwnStyle, action->styleSheet());
    action->setParent(actionsRow_);
    // The style draws no focus frame on an action; focus from the keyboard shows as the
    // kit's ring around it instead.
    QList<QPushButton*> buttons = action->findChildren<QPushButton*>();
    if (auto* button = qobject_cast<QPushButton*>(action)) buttons.prepend(button);
    for (QPushButton* button : buttons) VqFocusRing::attach(button, kActionRadius);
    actionsLayout_->addWidget(action);
    actions_.append(action);
    actionsRow_->show();
    restyleActions();
    layoutCard();
}

void VqDialog::restyleActions() {
    const QColor secondary = VqColors::textSecondary();
    const QColor main = mainActionColor(tone_);
    QColor faint = VqColors::textPrimary();
    faint.setAlphaF(0.38);
    auto rule = [&](const QColor& bg, const QColor& fg, const QColor& hover,
                    const QColor& pressed) {
        return QStringLiteral(
                   "QPushButton { background-color: %1; color: %2; border: none; outline: none; "
                   "border-radius: 8px; padding: 10px 16px; font-family: \"Segoe UI\"; "
                   "font-size: 13px; font-weight: 600; }\n"
                   "QPushButton:hover { background-color: %3; }\n"
                   "QPushButton:pressed { background-color: %4; }\n"
                   "QPushButton:disabled { background-color: transparent; color: %5; }\n")
            .arg(rgbaCss(bg), rgbaCss(fg), rgbaCss(hover), rgbaCss(pressed), rgbaCss(faint));
    };
    const QString plain =
        rule(Qt::transparent, secondary, withAlpha(secondary, 0.08), withAlpha(secondary, 0.10));
    const QString filled = rule(main, Qt::white, compositeOver(QColor(255, 255, 255, 20), main),
                                compositeOver(QColor(255, 255, 255, 26), main));
    for (int i = 0; i < actions_.size(); ++i) {
        QWidget* action = actions_[i];
        // The action's own rules first: where both set a property the kit's wins.
        const QString own = action->property(kOwnStyle).toString();
        action->setStyleSheet(own + QLatin1Char('\n') +
                              (i == actions_.size() - 1 ? filled : plain));
    }
}

QRect VqDialog::cardGeometry() const {
    return card_->geometry();
}

void VqDialog::followParent() {
    if (!host_) return;
    setGeometry(QRect(host_->mapToGlobal(QPoint(0, 0)), host_->size()));
}

void VqDialog::layoutCard() {
    const QRect area = rect().adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY);
    if (area.width() <= 0 || area.height() <= 0) return;
    const int width = std::min(static_cast<int>(std::floor(maxWidth_)), area.width());
    QLayout* layout = card_->layout();
    layout->activate();
    const int wanted =
        layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
    const int height = std::min(std::max(wanted, layout->minimumSize().height()), area.height());
    card_->setGeometry(area.left() + (area.width() - width) / 2,
                       area.top() + (area.height() - height) / 2, width, height);
    update();
}

bool VqDialog::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) layoutCard();
    return QDialog::event(event);
}

void VqDialog::showEvent(QShowEvent* event) {
    followParent();
    QDialog::showEvent(event);
    layoutCard();
    // A focused button takes Return and Enter as it takes Space. The actions are not
    // auto-default, or the first of them would take Return from every field of the body
    // as well, so a push button leaves these keys unanswered. They are taken where they
    // are sent, never after a field answered one: a field's own Return may move the focus
    // to a button (a form that turns into a progress view), which must not be pressed too.
    qApp->installEventFilter(this);
}

void VqDialog::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    QDialog::hideEvent(event);
}

void VqDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    layoutCard();
}

bool VqDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        followParent();
    if (event->type() == QEvent::KeyPress &&
        pressFocusedButton(watched, static_cast<QKeyEvent*>(event)))
        return true;
    return QDialog::eventFilter(watched, event);
}

void VqDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(kBarrier));
    p.setRenderHint(QPainter::Antialiasing);
    paintBoxShadows(p, QRectF(card_->geometry()), kRadius,
                    {{QColor::fromRgba(kShadow), QPointF(0, 12), 34}});
}

void VqDialog::mousePressEvent(QMouseEvent* event) {
    if (!card_->geometry().contains(event->position().toPoint())) {
        if (dismissible_) reject();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void VqDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !dismissible_) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool VqDialog::pressFocusedButton(QObject* receiver, QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(receiver);
    // A check box or a radio button is a choice, not an action: Return is not a click.
    if (!button || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
        return false;
    if (!button->hasFocus() || !isAncestorOf(button) || !button->isEnabled()) return false;
    // One press is one click: a held key's repeats press nothing more.
    if (!event->isAutoRepeat()) button->click();
    return true;
}

}  // namespace vq
