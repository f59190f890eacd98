#include "ui/chat/composer/composer_widgets.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>

#include "i18n/composer_texts.h"
#include "ui/chat/composer/composer_port.h"
#include "ui/chat/pane_env.h"
#include "ui/vq_icon.h"
#include "ui/vq_theme.h"

namespace vq::chat {

namespace ct = vq::composer_texts;

namespace {

// A small round cross.
class CrossButton : public QAbstractButton {
  public:
    explicit CrossButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setToolTip(vq::tr(ct::kRemoveFile));
        setAccessibleName(vq::tr(ct::kRemoveFile));
        setFixedSize(18, 18);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(QPointF(2, 2),
                     VqIcon::pixmap(QStringLiteral("close"), 14,
                                    underMouse() ? VqColors::textPrimary() : VqColors::textMuted(),
                                    devicePixelRatioF()));
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
};

// The text cut to two lines of `width`.
QStringList twoLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList out;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (out.size() == 1) {
            out.append(
                QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width));
            break;
        }
        out.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    if (out.isEmpty()) out.append(QString());
    return out;
}

constexpr int kChipText = 220;

}  // namespace

// ---- chip

ComposerChip::ComposerChip(const QString& icon, const QString& text, QWidget* parent)
    : QWidget(parent), icon_(icon), text_(text), cross_(new CrossButton(this)) {
    setAccessibleName(text);
    connect(cross_, &QAbstractButton::clicked, this, &ComposerChip::removeClicked);
}

QSize ComposerChip::sizeHint() const {
    const QFont f = composerFont(12);
    const QStringList ls = twoLines(text_, f, kChipText);
    int w = 0;
    for (const QString& l : ls) w = std::max(w, QFontMetrics(f).horizontalAdvance(l));
    const int h = static_cast<int>(ls.size()) * QFontMetrics(f).height();
    return {10 + 14 + 6 + w + 4 + 18 + 6, std::max(28, h + 10)};
}

void ComposerChip::resizeEvent(QResizeEvent*) {
    cross_->move(width() - 6 - cross_->width(), (height() - cross_->height()) / 2);
}

void ComposerChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panelAlt());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.drawPixmap(QPointF(10, (height() - 14) / 2.0),
                 VqIcon::pixmap(icon_, 14, VqColors::textSecondary(), devicePixelRatioF()));
    const QFont f = composerFont(12);
    p.setFont(f);
    p.setPen(VqColors::textPrimary());
    const QStringList ls = twoLines(text_, f, kChipText);
    const int lh = QFontMetrics(f).height();
    const int top = (height() - static_cast<int>(ls.size()) * lh) / 2;
    for (qsizetype i = 0; i < ls.size(); ++i)
        p.drawText(QRect(30, top + static_cast<int>(i) * lh, width() - 30 - 28, lh),
                   Qt::AlignVCenter | Qt::AlignLeft, ls[i]);
}

// ---- the "@" picker

MentionPicker::MentionPicker(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mentionPicker"));
    setCursor(Qt::PointingHandCursor);
}

void MentionPicker::set(const QList<MentionCandidate>& rows, int selected) {
    rows_ = rows;
    selected_ = selected;
    setAccessibleName(rows_.isEmpty() || selected_ >= rows_.size() ? QString()
                                                                   : rows_[selected_].label);
    updateGeometry();
    update();
}

QList<MentionPicker::Line> MentionPicker::layoutLines() const {
    QList<Line> out;
    int y = 6;
    auto group = [&](bool bots) {
        bool header = false;
        for (qsizetype i = 0; i < rows_.size(); ++i) {
            if (rows_[i].isBot != bots) continue;
            if (!header) {
                out.append({Line::Kind::header, -1, vq::tr(bots ? ct::kAi : ct::kPeople), y, 20});
                y += 20;
                header = true;
            }
            out.append({Line::Kind::row, static_cast<int>(i), rows_[i].label, y, 30});
            y += 30;
        }
    };
    group(false);
    group(true);
    out.append({Line::Kind::footer, -1, QString(), y, 28});
    return out;
}

QRect MentionPicker::rowRect(int i) const {
    for (const Line& l : layoutLines())
        if (l.kind == Line::Kind::row && l.row == i) return {4, l.top, width() - 8, l.height};
    return {};
}

QSize MentionPicker::sizeHint() const {
    const QList<Line> ls = layoutLines();
    return {260, ls.last().top + ls.last().height + 6};
}

void MentionPicker::mousePressEvent(QMouseEvent* e) {
    for (const Line& l : layoutLines())
        if (l.kind == Line::Kind::row && e->position().y() >= l.top &&
            e->position().y() < l.top + l.height) {
            emit picked(l.row);
            return;
        }
}

void MentionPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    for (const Line& l : layoutLines()) {
        const QRect r(12, l.top, width() - 24, l.height);
        switch (l.kind) {
            case Line::Kind::header:
                p.setFont(composerFont(10.5, 700));
                p.setPen(VqColors::textMuted());
                p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, l.text);
                break;
            case Line::Kind::row: {
                const MentionCandidate& c = rows_[l.row];
                if (l.row == selected_) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(VqColors::tint(VqColors::accent(), 0.14));
                    p.drawRoundedRect(QRectF(4, l.top + 1, width() - 8, l.height - 2), 7, 7);
                }
                const QRectF circle(12, l.top + (l.height - 20) / 2.0, 20, 20);
                const QColor tone = c.isBot ? kAiOrange : VqColors::accent();
                p.setPen(Qt::NoPen);
                p.setBrush(VqColors::tint(tone, 0.18));
                p.drawEllipse(circle);
                p.setPen(tone);
                p.setFont(composerFont(11, 700));
                const QString letter =
                    c.label.isEmpty() ? QStringLiteral("?") : c.label.left(1).toUpper();
                p.drawText(circle, Qt::AlignCenter, letter);
                p.setFont(composerFont(13, 600));
                p.setPen(VqColors::textPrimary());
                const QString tag = mentionTag(c.relation);
                const int tagW =
                    tag.isEmpty()
                        ? 0
                        : QFontMetrics(composerFont(10.5, 600)).horizontalAdvance(tag) + 12;
                const QRect labelRect(40, l.top, width() - 52 - tagW - 6, l.height);
                p.drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft,
                           QFontMetrics(composerFont(13, 600))
                               .elidedText(c.label, Qt::ElideRight, labelRect.width()));
                if (!tag.isEmpty()) {
                    const QRectF pill(width() - 12 - tagW, l.top + (l.height - 18) / 2.0, tagW, 18);
                    p.setPen(Qt::NoPen);
                    p.setBrush(VqColors::tint(tone, 0.12));
                    p.drawRoundedRect(pill, 9, 9);
                    p.setPen(tone);
                    p.setFont(composerFont(10.5, 600));
                    p.drawText(pill, Qt::AlignCenter, tag);
                }
                break;
            }
            case Line::Kind::footer: {
                p.setOpacity(0.45);
                p.setFont(composerFont(12, 600));
                p.setPen(VqColors::textPrimary());
                const QString lead = QStringLiteral("@ai  ");
                const int leadW = QFontMetrics(composerFont(12, 600)).horizontalAdvance(lead);
                p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, lead);
                p.setFont(composerFont(12));
                const QString every = vq::tr(ct::kEveryAi);
                p.drawText(r.adjusted(leadW, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, every);
                const QString tag = vq::tr(ct::kNotYet);
                const int tagW = QFontMetrics(composerFont(10.5, 600)).horizontalAdvance(tag) + 12;
                const QRectF pill(width() - 12 - tagW, l.top + (l.height - 18) / 2.0, tagW, 18);
                p.setPen(QPen(VqColors::cardBorder(), 1));
                p.setBrush(Qt::NoBrush);
                p.drawRoundedRect(pill, 9, 9);
                p.setPen(VqColors::textMuted());
                p.setFont(composerFont(10.5, 600));
                p.drawText(pill, Qt::AlignCenter, tag);
                p.setOpacity(1);
                break;
            }
        }
    }
}

// ---- the AI badge

AiBadge::AiBadge(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("aiBadge"));
    setCursor(Qt::PointingHandCursor);
}

void AiBadge::set(bool engineOff, bool on) {
    off_ = engineOff;
    on_ = on;
    setEnabled(!off_);
    const QString tip = vq::tr(off_ ? ct::kBadgeEngineOff : on_ ? ct::kBadgeOn : ct::kBadgeOff);
    setToolTip(tip);
    setAccessibleName(tip);
    setCursor(off_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

void AiBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity());
    const QColor ink = !off_ && on_ ? VqColors::accent() : VqColors::textMuted();
    const QRectF c = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(QPen(ink, 1.3));
    p.setBrush(!off_ && on_ ? VqColors::tint(ink, 0.14) : QColor(Qt::transparent));
    p.drawEllipse(c);
    p.setFont(composerFont(11, 800));
    p.setPen(ink);
    p.drawText(c, Qt::AlignCenter, QStringLiteral("AI"));
}

// ---- round button

RoundButton::RoundButton(const QString& icon, int iconSize, int diameter, bool filled,
                         std::function<QColor()> tone, QWidget* parent)
    : QAbstractButton(parent),
      icon_(icon),
      iconSize_(iconSize),
      diameter_(diameter),
      filled_(filled),
      tone_(std::move(tone)) {
    setCursor(Qt::PointingHandCursor);
    setFixedSize(diameter, diameter);
    if (!filled_) return;
    fill_ = targetFill();
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(kFadeMs);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        fill_ = v.value<QColor>();
        update();
    });
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, this, &RoundButton::retarget);
}

QColor RoundButton::targetFill() const {
    const QColor tone = tone_();
    return hovered_ ? tone.lighter(110) : tone;
}

void RoundButton::retarget() {
    const QColor target = targetFill();
    const bool fading = fade_->state() == QAbstractAnimation::Running;
    if (target == (fading ? fade_->endValue().value<QColor>() : fill_)) return;
    fade_->stop();
    fade_->setStartValue(fill_);
    fade_->setEndValue(target);
    fade_->start();
}

void RoundButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    if (filled_) retarget();
    update();
}

void RoundButton::leaveEvent(QEvent*) {
    hovered_ = false;
    if (filled_) retarget();
    update();
}

void RoundButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tone = tone_();
    QColor ink = tone;
    if (filled_) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        p.drawEllipse(QRectF(rect()));
        ink = Qt::white;
    } else if (hovered_) {
        p.setPen(Qt::NoPen);
        p.setBrush(VqColors::tint(tone, 0.1));
        p.drawEllipse(QRectF(rect()));
    }
    p.drawPixmap(QPointF((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0),
                 VqIcon::pixmap(icon_, iconSize_, ink, devicePixelRatioF()));
}

// ---- attach tile

AttachTile::AttachTile(const QString& icon, const QString& label, bool danger, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), danger_(danger) {
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
}

QSize AttachTile::sizeHint() const {
    const int w = std::max(72, QFontMetrics(composerFont(12.5)).horizontalAdvance(text()) + 8);
    return {w, 60 + 6 + QFontMetrics(composerFont(12.5)).height()};
}

void AttachTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tone = danger_ ? VqColors::danger() : VqColors::accent();
    const QRectF box((width() - 60) / 2.0, 0.5, 60, 59);
    p.setPen(QPen(underMouse() ? tone : VqColors::cardBorder(), 1));
    p.setBrush(VqColors::tint(tone, 0.08));
    p.drawRoundedRect(box, 14, 14);
    p.drawPixmap(QPointF(box.center().x() - 13.5, box.center().y() - 13.5),
                 VqIcon::pixmap(icon_, 27, tone, devicePixelRatioF()));
    p.setFont(composerFont(12.5));
    p.setPen(danger_ ? VqColors::danger() : VqColors::textPrimary());
    p.drawText(QRect(0, 66, width(), height() - 66), Qt::AlignHCenter | Qt::AlignTop, text());
}

// ---- the recording bar

namespace {
const QColor kRecRed{0xE0, 0x4B, 0x4B};

class RecButton : public QAbstractButton {
  public:
    RecButton(const QString& icon, const QString& tip, bool filled, QWidget* parent)
        : QAbstractButton(parent), icon_(icon), filled_(filled) {
        setGlyph(icon);
        setTip(tip);
        setFixedSize(36, 36);
        setCursor(Qt::PointingHandCursor);
    }
    void setGlyph(const QString& icon) {
        icon_ = icon;
        update();
    }
    void setTip(const QString& tip) {
        setToolTip(tip);
        setAccessibleName(tip);
        setText(tip);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(filled_ ? Qt::NoPen : QPen(VqColors::cardBorder(), 1));
        p.setBrush(filled_ ? kRecRed : VqColors::panel());
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        p.drawPixmap(
            QPointF(8.5, 8.5),
            VqIcon::pixmap(icon_, 19, filled_ ? QColor(Qt::white) : VqColors::textSecondary(),
                           devicePixelRatioF()));
    }

  private:
    QString icon_;
    bool filled_;
};
}  // namespace

RecordingBar::RecordingBar(MeetingRecorderPort& recorder, QWidget* parent)
    : QWidget(parent), recorder_(recorder) {
    setObjectName(QStringLiteral("recordingBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12 + 14 + 8 + 56 + 12 * 6 + 12, 8, 8, 8);
    row->setSpacing(6);
    row->addStretch(1);
    pause_ = new RecButton(QStringLiteral("pause"), vq::tr(ct::kPause), false, this);
    discard_ = new RecButton(QStringLiteral("trash"), vq::tr(ct::kDiscard), false, this);
    done_ = new RecButton(QStringLiteral("check"), vq::tr(ct::kDone), true, this);
    pause_->setObjectName(QStringLiteral("recPause"));
    discard_->setObjectName(QStringLiteral("recDiscard"));
    done_->setObjectName(QStringLiteral("recDone"));
    row->addWidget(pause_);
    row->addWidget(discard_);
    row->addWidget(done_);
    connect(pause_, &QAbstractButton::clicked, this, [this] {
        if (recorder_.paused())
            recorder_.resume();
        else
            recorder_.pause();
    });
    refresh();
}

QSize RecordingBar::sizeHint() const {
    return {360, 52};
}

QString RecordingBar::clockText() const {
    return recordingClock(recorder_.elapsedSecs());
}

std::array<double, 12> RecordingBar::bars() const {
    return levelBars(recorder_.paused() ? 0.0 : recorder_.level());
}

void RecordingBar::refresh() {
    auto* pause = static_cast<RecButton*>(pause_);
    pause->setGlyph(recorder_.paused() ? QStringLiteral("play") : QStringLiteral("pause"));
    pause->setTip(vq::tr(recorder_.paused() ? ct::kResume : ct::kPause));
    setAccessibleName(clockText());
    update();
}

void RecordingBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::tint(kRecRed, 0.45), 1));
    p.setBrush(VqColors::tint(kRecRed, 0.08));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const double cy = height() / 2.0;
    p.drawPixmap(QPointF(12, cy - 7), VqIcon::pixmap(recorder_.paused() ? QStringLiteral("pause")
                                                                        : QStringLiteral("record"),
                                                     14, kRecRed, devicePixelRatioF()));
    p.setFont(composerFont(13.5, 700));
    p.setPen(VqColors::textPrimary());
    p.drawText(QRectF(34, 0, 56, height()), Qt::AlignVCenter | Qt::AlignLeft, clockText());
    QColor bar = kRecRed;
    bar.setAlphaF(0.75);
    p.setPen(Qt::NoPen);
    p.setBrush(bar);
    const auto hs = bars();
    double x = 34 + 56;
    for (double h : hs) {
        p.drawRoundedRect(QRectF(x + 1.5, cy - h / 2, 3, h), 1.5, 1.5);
        x += 6;
    }
}

// ---- the voice bar

VoiceBar::VoiceBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("voiceBar"));
    setMinimumHeight(44);
    setCursor(Qt::PointingHandCursor);
}

void VoiceBar::set(const QString& line, bool aiTone, bool listening) {
    line_ = line;
    aiTone_ = aiTone;
    listening_ = listening;
    setAccessibleName(line);
    update();
}

void VoiceBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tone = aiTone_ ? kAiOrange : VqColors::textSecondary();
    p.setPen(QPen(tone, 1));
    p.setBrush(listening_ ? VqColors::tint(tone, 0.1) : VqColors::panelAlt());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.drawPixmap(QPointF(14, (height() - 18) / 2.0),
                 VqIcon::pixmap(QStringLiteral("mic"), 18, tone, devicePixelRatioF()));
    p.setFont(composerFont(13.5));
    p.setPen(VqColors::textPrimary());
    const QRect r(14 + 18 + 8, 0, width() - 14 - 18 - 8 - 14, height());
    p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(p.font()).elidedText(line_, Qt::ElideRight, r.width()));
}

void VoiceBar::mousePressEvent(QMouseEvent*) {
    down_ = true;
    emit pressed();
}

void VoiceBar::mouseReleaseEvent(QMouseEvent*) {
    if (!down_) return;
    down_ = false;
    emit released();
}

bool VoiceBar::event(QEvent* e) {
    if (e->type() == QEvent::UngrabMouse && down_) {
        down_ = false;
        emit cancelled();
    }
    return QWidget::event(e);
}

// ---- drop overlay

DropOverlay::DropOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dropOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(vq::tr(ct::kDropToAttach));
}

void DropOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = VqColors::panel();
    fill.setAlphaF(0.92);
    p.setPen(QPen(VqColors::accent(), 2));
    p.setBrush(fill);
    const QRectF box = QRectF(rect()).adjusted(11, 11, -11, -11);
    p.drawRoundedRect(box, 14, 14);
    const QFont f = composerFont(16, 700);
    const int th = QFontMetrics(f).height();
    const double top = box.center().y() - (44 + 10 + th) / 2.0;
    p.drawPixmap(
        QPointF(box.center().x() - 22, top),
        VqIcon::pixmap(QStringLiteral("upload"), 44, VqColors::accent(), devicePixelRatioF()));
    p.setFont(f);
    p.setPen(VqColors::textPrimary());
    p.drawText(QRectF(box.left(), top + 54, box.width(), th), Qt::AlignCenter,
               vq::tr(ct::kDropToAttach));
}

}  // namespace vq::chat
