#include "ui/chat/composer/model_sheet.h"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ai/engine/ai_engine.h"
#include "i18n/composer_texts.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"

namespace vq::chat {

namespace ct = vq::composer_texts;

namespace {

class TierRow : public QAbstractButton {
  public:
    TierRow(const ModelRow& row, const QColor& ink, QWidget* parent)
        : QAbstractButton(parent), row_(row), ink_(ink) {
        setObjectName(QStringLiteral("tier_") + row.tier);
        setCursor(Qt::PointingHandCursor);
        setCheckable(true);
        setChecked(row.selected);
        const QString status = modelTierStatusText(row.status);
        setAccessibleName(row.label +
                          (status.isEmpty() ? QString() : QStringLiteral(" · ") + status));
        setAccessibleDescription(row.hint);
    }
    QSize sizeHint() const override { return {380, 40}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(VqColors::tint(ink_, 0.08));
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        const double cy = height() / 2.0;
        p.setPen(QPen(row_.selected ? ink_ : VqColors::textMuted(), 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(18, cy), 8, 8);
        if (row_.selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink_);
            p.drawEllipse(QPointF(18, cy), 4.5, 4.5);
        }
        p.setFont(composerFont(13.5, row_.selected ? 700 : 500));
        p.setPen(ink_);
        p.drawText(QRectF(36, 0, 78, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(row_.label, Qt::ElideRight, 78));
        const QString status = modelTierStatusText(row_.status);
        const QFont sf = composerFont(11, 600);
        const int sw = status.isEmpty() ? 0 : QFontMetrics(sf).horizontalAdvance(status) + 16;
        p.setFont(composerFont(11.5));
        p.setPen(VqColors::textSecondary());
        const QRectF hint(36 + 78 + 8, 0, width() - (36 + 78 + 8) - sw - 12, height());
        p.drawText(hint, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(row_.hint, Qt::ElideRight,
                                                     static_cast<int>(hint.width())));
        if (!status.isEmpty()) {
            const QColor tone = row_.status == TierStatus::rerunNow       ? kAiOrange
                                : row_.status == TierStatus::answeringNow ? VqColors::success()
                                                                          : VqColors::textMuted();
            const QRectF pill(width() - 8 - sw, cy - 10, sw, 20);
            p.setPen(Qt::NoPen);
            p.setBrush(VqColors::tint(tone, 0.14));
            p.drawRoundedRect(pill, 10, 10);
            p.setFont(sf);
            p.setPen(tone);
            p.drawText(pill, Qt::AlignCenter, status);
        }
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

  private:
    ModelRow row_;
    QColor ink_;
};

}  // namespace

bool modelPickerAvailable(const ComposerPort& port) {
    const auto t = port.current();
    return t && t->isRoom && !t->guestRoom &&
           !app::modelChoicesOf(port.modelRoom().engine).isEmpty();
}

ModelSheetView::ModelSheetView(const ModelSheet& sheet, const ModelRoom& room, QWidget* parent)
    : QWidget(parent), sheet_(sheet) {
    setObjectName(QStringLiteral("modelSheet"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(18, 14, 18, 18);
    col->setSpacing(2);
    auto* header = new VqLabel(sheet.header, &VqColors::textPrimary, composerFont(13, 700), this);
    header->setObjectName(QStringLiteral("modelSheetHeader"));
    col->addWidget(header);
    col->addSpacing(6);
    const auto& choices = app::modelChoicesOf(room.engine);
    for (const ModelRow& row : sheet.rows) {
        const QColor ink = row.tier == QStringLiteral("auto") ? VqColors::accentInk()
                                                              : tierInkColor(choices, row.tier);
        auto* b = new TierRow(row, ink, this);
        connect(b, &QAbstractButton::clicked, this, [this, row] { emit chosen(row); });
        rows_.append(b);
        col->addWidget(b);
    }
    col->addSpacing(8);
    auto* footer = new VqLabel(sheet.footer, &VqColors::textMuted, composerFont(11), this);
    footer->setWordWrap(true);
    col->addWidget(footer);
}

QAbstractButton* ModelSheetView::rowButton(const QString& tier) const {
    for (QAbstractButton* b : rows_)
        if (b->objectName() == QStringLiteral("tier_") + tier) return b;
    return nullptr;
}

void openModelSheet(ChatPane& pane, const WritingDeps& deps, bool running) {
    std::shared_ptr<ComposerPort> port = deps.port;
    if (!modelPickerAvailable(*port)) return;
    const ModelRoom room = port->modelRoom();
    const QString roomId = port->current()->id;
    auto* view = new ModelSheetView(modelSheet(room, running), room);
    QPointer<ChatPane> self(&pane);
    QObject::connect(view, &ModelSheetView::chosen, &pane,
                     [self, port, room, roomId, running](const ModelRow& row) {
                         if (!self) return;
                         if (self->env()->closeSheet) self->env()->closeSheet();
                         const ModelChoiceStep step = chooseModel(room, row, running);
                         switch (step.kind) {
                             case ModelChoiceStep::Kind::nothing:
                                 return;
                             case ModelChoiceStep::Kind::switchNow:
                                 port->switchModelNow(roomId, row.tier, step.source);
                                 break;
                             case ModelChoiceStep::Kind::setModel:
                                 port->setThreadModel(roomId, row.tier, step.source);
                                 break;
                         }
                         self->snack(step.snack, 3000);
                     });
    if (pane.env()->showSheet) pane.env()->showSheet(view);
}

// ---- typing indicators

TypingModelIcon::TypingModelIcon(const ModelRoom& room, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("typingModelIcon"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(28, 28);
    const QString pinned = room.pinned.isEmpty() ? QStringLiteral("auto") : room.pinned;
    const auto& choices = app::modelChoicesOf(room.engine);
    glyph_ = QStringLiteral("AI");
    if (pinned != QStringLiteral("auto")) {
        glyph_ = pinned;
        for (const auto& c : choices)
            if (c.id == pinned) glyph_ = c.glyph;
    }
    ink_ = pinned == QStringLiteral("auto") ? VqColors::accentInk() : tierInkColor(choices, pinned);
    const QString tip = pinned == QStringLiteral("auto")
                            ? vq::tr(ct::kModelAutoTip)
                            : vq::tr(ct::kModelTip).arg(tierLabel(pinned));
    setToolTip(tip);
    setAccessibleName(tip);
}

void TypingModelIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink_, 1.2));
    p.setBrush(VqColors::tint(ink_, 0.14));
    p.drawEllipse(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6));
    p.setFont(composerFont(glyph_.size() > 1 ? 10.5 : 12, 800));
    p.setPen(ink_);
    p.drawText(QRectF(rect()), Qt::AlignCenter, glyph_);
}

QWidget* typingModelWidget(ChatPane& pane, const WritingDeps& deps) {
    std::shared_ptr<ComposerPort> port = deps.port;
    const auto t = port->current();
    if (!t) return nullptr;
    const ModelRoom room = port->modelRoom();
    if (modelPickerAvailable(*port)) {
        auto* icon = new TypingModelIcon(room);
        QPointer<ChatPane> self(&pane);
        auto depsCopy = std::make_shared<WritingDeps>(deps);
        QObject::connect(icon, &QAbstractButton::clicked, &pane, [self, depsCopy] {
            if (self) openModelSheet(*self, *depsCopy, true);
        });
        return icon;
    }
    if (room.pinned.isEmpty() || room.pinned == QStringLiteral("auto")) return nullptr;
    auto* label =
        new VqLabel(app::modelLabelAny(room.pinned), &VqColors::textMuted, composerFont(11.5, 600));
    label->setObjectName(QStringLiteral("typingModelText"));
    return label;
}

}  // namespace vq::chat
