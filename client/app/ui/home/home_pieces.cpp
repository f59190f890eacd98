#include "ui/home/home_pieces.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/brand_mark.h"
#include "ui/brand_paths.h"
#include "ui/home/shell_texts.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

namespace vq::home {

QString accountEmail(const HomeSnapshot& snapshot) {
    const QString email = snapshot.email.trimmed();
    return email.isEmpty() ? vq::tr(shell_texts::kSignedIn) : email;
}

Card::Card(int padding, QWidget* parent) : QWidget(parent) {
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(padding, padding, padding, padding);
    body_->setSpacing(0);
}

void Card::setRadius(qreal radius) {
    radius_ = radius;
    update();
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    p.fillPath(path, VqColors::panel());
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.drawPath(path);
}

CardTitle::CardTitle(const QString& icon, const QString& title, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* glyph = new VqIcon(icon, 18);
    glyph->setColor(VqColors::accent());
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, glyph,
            [glyph] { glyph->setColor(VqColors::accent()); });
    row->addWidget(glyph);
    row->addWidget(new VqLabel(title, &VqColors::textPrimary, vqFont(kVqTitleFamily, 15, 700)));
    row->addStretch();
}

DaxMark::DaxMark(qreal width, const QColor& color, QWidget* parent)
    : QWidget(parent), width_(width), color_(color) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize DaxMark::sizeHint() const {
    return QSize(qCeil(width_), qCeil(width_ / kBrandMarkAspect));
}

void DaxMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintBrandMark(p, QRectF(0, 0, width_, width_ / kBrandMarkAspect),
                   color_.isValid() ? color_ : VqColors::accent());
}

SoonTag::SoonTag(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SoonTag::sizeHint() const {
    const QFontMetrics fm(vqFont(kVqBodyFamily, 10.5, 700));
    return {fm.horizontalAdvance(vq::tr(shell_texts::kSoonLabel)) + 12, fm.height() + 2};
}

void SoonTag::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor border = VqColors::textMuted();
    border.setAlphaF(0.6);
    p.setPen(QPen(border, 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.setPen(VqColors::textMuted());
    p.setFont(vqFont(kVqBodyFamily, 10.5, 700));
    p.drawText(rect(), Qt::AlignCenter, vq::tr(shell_texts::kSoonLabel));
}

SectionPlaceholder::SectionPlaceholder(const QString& title, const QString& subtitle,
                                       QWidget* parent)
    : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(28, 28, 28, 28);
    col->addStretch();
    auto* mark = new DaxMark(48);
    col->addWidget(mark, 0, Qt::AlignHCenter);
    col->addSpacing(14);
    auto* t = new VqLabel(title, &VqColors::textPrimary, vqFont(kVqTitleFamily, 17, 700));
    t->setAlignment(Qt::AlignCenter);
    col->addWidget(t);
    if (!subtitle.isEmpty()) {
        col->addSpacing(6);
        auto* s = new VqLabel(subtitle, &VqColors::textMuted, vqFont(kVqBodyFamily, 12.5));
        s->setAlignment(Qt::AlignCenter);
        s->setWordWrap(true);
        col->addWidget(s);
    }
    col->addStretch();
}

}  // namespace vq::home
