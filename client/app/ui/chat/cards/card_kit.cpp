#include "ui/chat/cards/card_kit.h"

#include <QPainter>
#include <QPainterPath>

namespace vq::chat::cards {

TintPanel::TintPanel(Ink fill, Ink border, double radius, QWidget* parent)
    : QWidget(parent), look_{std::move(fill), std::move(border), radius, 1} {}

void TintPanel::setLook(Look look) {
    look_ = std::move(look);
    update();
}

void TintPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double half = look_.border ? look_.borderWidth / 2 : 0;
    const QRectF r = QRectF(rect()).adjusted(half, half, -half, -half);
    QPainterPath path;
    path.addRoundedRect(r, look_.radius, look_.radius);
    if (look_.fill) p.fillPath(path, look_.fill());
    if (look_.border) {
        p.setPen(QPen(look_.border(), look_.borderWidth));
        p.drawPath(path);
    }
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clearLayout(inner);
        }
        delete item;
    }
}

VqLabel* wrapLabel(const QString& text, VqColorRole role, const QFont& font) {
    auto* l = new VqLabel(text, role, font);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

VqLabel* lineLabel(const QString& text, VqColorRole role, const QFont& font) {
    auto* l = new VqLabel(text, role, font);
    l->setElide(true);
    return l;
}

TextButton* filledButton(const QString& text, const QString& icon, Ink fill) {
    TextButton::Look look;
    look.font = vqFont(kVqBodyFamily, 12.5, 600);
    look.ink = fixedInk(Qt::white);
    look.icon = icon;
    look.iconSize = 16;
    look.padding = QMargins(12, 6, 12, 6);
    look.fill = fill ? fill : Ink([] { return VqColors::accent(); });
    auto* b = new TextButton(text, look);
    b->setAccessibleName(text);
    return b;
}

TextButton* outlinedButton(const QString& text, const QString& icon, Ink ink) {
    TextButton::Look look;
    look.font = vqFont(kVqBodyFamily, 12.5, 600);
    look.ink = ink ? ink : Ink([] { return VqColors::textPrimary(); });
    look.icon = icon;
    look.padding = QMargins(12, 6, 12, 6);
    look.outline = [] { return VqColors::cardBorder(); };
    auto* b = new TextButton(text, look);
    b->setAccessibleName(text);
    return b;
}

TextButton* flatButton(const QString& text, const QString& icon, Ink ink, double size) {
    TextButton::Look look;
    look.font = vqFont(kVqTitleFamily, size, 600);
    look.ink = std::move(ink);
    look.icon = icon;
    look.iconSize = size + 2;
    look.padding = QMargins(6, 3, 6, 3);
    auto* b = new TextButton(text, look);
    b->setAccessibleName(text);
    return b;
}

TextButton* iconButton(const QString& icon, const QString& tooltip, Ink ink, double size) {
    TextButton::Look look;
    look.font = vqFont(kVqBodyFamily, 11);
    look.ink = std::move(ink);
    look.icon = icon;
    look.iconSize = size;
    look.padding = QMargins(4, 4, 4, 4);
    auto* b = new TextButton(QString(), look);
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    return b;
}

}  // namespace vq::chat::cards
