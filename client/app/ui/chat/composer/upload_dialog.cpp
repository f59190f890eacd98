#include "ui/chat/composer/upload_dialog.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "i18n/composer_texts.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/vq_dialog.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

namespace vq::chat {

namespace ct = vq::composer_texts;

namespace {

class Card : public QWidget {
  public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.setBrush(VqColors::panel());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// The list scrolls within 420.
class CappedScroll : public QScrollArea {
  public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override {
        const QSize inner = widget() ? widget()->sizeHint() : QSize(300, 0);
        return {inner.width(), std::min(420, inner.height() + 2)};
    }
    QSize minimumSizeHint() const override { return {200, std::min(420, sizeHint().height())}; }
};

}  // namespace

UploadApprovals::UploadApprovals(QWidget* host, UploadGatePort* gate)
    : QObject(host), host_(host), gate_(gate) {
    if (!gate_) return;
    connect(gate_, &UploadGatePort::changed, this, &UploadApprovals::onGate);
    // Requests that wait already show as soon as the pane stands.
    QMetaObject::invokeMethod(this, &UploadApprovals::onGate, Qt::QueuedConnection);
}

UploadApprovals::~UploadApprovals() {
    closing_ = true;
    if (dialog_) delete dialog_.data();
}

void UploadApprovals::onGate() {
    if (!host_ || !gate_) return;
    if (dialog_) {
        fill();
        return;
    }
    if (gate_->pending().isEmpty()) return;
    openDialog();
}

void UploadApprovals::openDialog() {
    auto* dialog = new VqDialog(host_, VqDialogTone::normal, 440);
    dialog->setObjectName(QStringLiteral("uploadApprovalDialog"));
    dialog->setDismissible(false);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* scroll = new CappedScroll;
    scroll->setObjectName(QStringLiteral("uploadList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget;
    list_->setAutoFillBackground(false);
    scroll->setWidget(list_);
    scroll->viewport()->setAutoFillBackground(false);
    new QVBoxLayout(list_);
    dialog->setContent(scroll);
    auto* refuseAll = new VqBtn(vq::tr(ct::kRefuseAll), VqBtnKind::danger);
    refuseAll->setObjectName(QStringLiteral("refuseAll"));
    auto* allowAll = new VqBtn(vq::tr(ct::kAllowAll), VqBtnKind::primary);
    allowAll->setObjectName(QStringLiteral("allowAll"));
    dialog->addAction(refuseAll);
    dialog->addAction(allowAll);
    QPointer<UploadGatePort> gate = gate_;
    connect(refuseAll, &QAbstractButton::clicked, this, [gate] {
        if (gate) gate->decideAll(false);
    });
    connect(allowAll, &QAbstractButton::clicked, this, [gate] {
        if (gate) gate->decideAll(true);
    });
    connect(dialog, &QDialog::finished, this, [this] {
        dialog_ = nullptr;
        list_ = nullptr;
        if (closing_) return;
        // Closed while requests still wait (the window rebuilt, a stray close): again.
        QMetaObject::invokeMethod(this, &UploadApprovals::onGate, Qt::QueuedConnection);
    });
    dialog_ = dialog;
    fill();
    dialog->open();
}

void UploadApprovals::fill() {
    if (!dialog_ || !gate_) return;
    const QList<UploadAsk> asks = gate_->pending();
    if (asks.isEmpty()) {
        // Closes right after this notice.
        QPointer<VqDialog> d = dialog_;
        QMetaObject::invokeMethod(
            this,
            [d] {
                if (d) d->done(QDialog::Accepted);
            },
            Qt::QueuedConnection);
        return;
    }
    dialog_->setTitle(uploadTitle(static_cast<int>(asks.size())));
    auto* col = static_cast<QVBoxLayout*>(list_->layout());
    while (QLayoutItem* it = col->takeAt(0)) {
        delete it->widget();
        delete it;
    }
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    for (const UploadAsk& ask : asks) {
        auto* card = new Card(list_);
        card->setObjectName(QStringLiteral("uploadCard"));
        card->setAccessibleName(ask.fileName);
        auto* c = new QVBoxLayout(card);
        c->setContentsMargins(10, 10, 10, 10);
        c->setSpacing(0);
        auto* name = new VqLabel(ask.fileName, &VqColors::textPrimary, composerFont(13, 600), card);
        name->setObjectName(QStringLiteral("uploadName"));
        name->setElide(true);
        c->addWidget(name);
        c->addSpacing(3);
        auto* detail =
            new VqLabel(uploadDetailLine(ask), &VqColors::textSecondary, composerFont(11), card);
        detail->setObjectName(QStringLiteral("uploadDetail"));
        detail->setAccessibleName(uploadDetailLine(ask));
        c->addWidget(detail);
        c->addSpacing(3);
        auto* reasons =
            new VqLabel(uploadReasonLine(ask), &VqColors::textSecondary, composerFont(11), card);
        reasons->setObjectName(QStringLiteral("uploadReasons"));
        reasons->setAccessibleName(uploadReasonLine(ask));
        c->addWidget(reasons);
        c->addSpacing(4);
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        row->addStretch(1);
        auto* refuse = new VqBtn(vq::tr(ct::kRefuse), VqBtnKind::danger, card);
        refuse->setObjectName(QStringLiteral("refuse"));
        refuse->setSmall(true);
        auto* allow = new VqBtn(vq::tr(ct::kAllow), VqBtnKind::primary, card);
        allow->setObjectName(QStringLiteral("allow"));
        allow->setSmall(true);
        row->addWidget(refuse);
        row->addWidget(allow);
        c->addLayout(row);
        QPointer<UploadGatePort> gate = gate_;
        const QString id = ask.id;
        connect(refuse, &QAbstractButton::clicked, this, [gate, id] {
            if (gate) gate->decide(id, false);
        });
        connect(allow, &QAbstractButton::clicked, this, [gate, id] {
            if (gate) gate->decide(id, true);
        });
        col->addWidget(card);
    }
    list_->adjustSize();
    if (auto* scroll = qobject_cast<QScrollArea*>(list_->parentWidget()->parentWidget()))
        scroll->updateGeometry();
}

}  // namespace vq::chat
