#include "ui/chat/composer/find_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

#include "i18n/composer_texts.h"
#include "ui/chat/bubbles.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer_rules.h"
#include "ui/chat/composer/composer_widgets.h"
#include "ui/chat/message_list.h"
#include "ui/vq_icon.h"
#include "ui/vq_icon_button.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::chat {

namespace ct = vq::composer_texts;

FindBar::FindBar(ChatPane& pane, app::AppTime& time) : QWidget(&pane), pane_(pane), time_(time) {
    setObjectName(QStringLiteral("findBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 4, 8, 4);
    row->setSpacing(6);
    row->addWidget(new VqIcon(QStringLiteral("search"), 18, VqColors::noticeInk(), this));
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("findField"));
    field_->setFrame(false);
    field_->setPlaceholderText(vq::tr(ct::kFindHint));
    field_->setAccessibleName(vq::tr(ct::kFindHint));
    field_->setFont(vqFont(kVqBodyFamily, 13));
    field_->setStyleSheet(QStringLiteral("background: transparent;"));
    field_->installEventFilter(this);
    row->addWidget(field_, 1);
    counter_ = new VqLabel(QString(), &VqColors::textSecondary, vqFont(kVqBodyFamily, 12), this);
    counter_->setObjectName(QStringLiteral("findCounter"));
    row->addWidget(counter_);
    up_ = new IconButton(QStringLiteral("chevron_up"), vq::tr(ct::kPrevious), 18, this);
    up_->setObjectName(QStringLiteral("findPrevious"));
    down_ = new IconButton(QStringLiteral("chevron_down"), vq::tr(ct::kNext), 18, this);
    down_->setObjectName(QStringLiteral("findNext"));
    auto* closeB = new IconButton(QStringLiteral("close"), vq::tr(ct::kClose), 18, this);
    closeB->setObjectName(QStringLiteral("findClose"));
    row->addWidget(up_);
    row->addWidget(down_);
    row->addWidget(closeB);
    connect(up_, &QAbstractButton::clicked, this, [this] { step(-1); });
    connect(down_, &QAbstractButton::clicked, this, [this] { step(1); });
    connect(closeB, &QAbstractButton::clicked, this, [this] { pane_.setFindOpen(false); });
    connect(field_, &QLineEdit::textChanged, this, &FindBar::onChanged);

    connect(&pane_, &ChatPane::findToggled, this, [this](bool open) {
        // Closing: the pane has cleared the marks already.
        if (open)
            this->open();
        else
            this->close(false);
    });
    // A switch closes find without a rebuild: the change notice rebuilds anyway.
    connect(&pane_, &ChatPane::threadSwitched, this, [this] { this->close(false); });
    // The pane tells before it takes the new state: the hits are counted after.
    connect(&pane_, &ChatPane::contentChanged, this, &FindBar::refresh, Qt::QueuedConnection);
    hide();
    publish();
}

FindBar::~FindBar() = default;

void FindBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), VqColors::tint(kAiOrange, 0.12));
}

QString FindBar::counterText() const {
    return findCounter(!terms_.isEmpty(), current_, static_cast<int>(hits_.size()));
}

void FindBar::open() {
    if (!pane_.state().current) {
        pane_.setFindOpen(false);
        return;
    }
    show();
    QPointer<FindBar> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->field_->setFocus();
        },
        Qt::QueuedConnection);
}

void FindBar::close(bool rebuild) {
    debounce_.reset();
    const QSignalBlocker block(field_);
    field_->clear();
    terms_.clear();
    hits_.clear();
    current_ = -1;
    hide();
    if (pane_.findOpen()) pane_.setFindOpen(false);
    if (rebuild) publish();
    counter_->setText(QString());
    up_->setEnabled(false);
    down_->setEnabled(false);
}

void FindBar::onChanged() {
    debounce_ = time_.after(300, this, [this] { runFind(); });
}

void FindBar::runFind() {
    debounce_.reset();
    terms_ = findTermsOf(field_->text());
    hits_ = computeHits(pane_.state().messages, terms_);
    current_ = static_cast<int>(hits_.size()) - 1;
    publish();
    scrollToHit();
}

void FindBar::step(int delta) {
    if (hits_.isEmpty()) return;
    current_ = stepHit(current_, delta, static_cast<int>(hits_.size()));
    publish();
    scrollToHit();
}

void FindBar::refresh() {
    if (!pane_.findOpen() || terms_.isEmpty()) return;
    const QList<int> old = hits_;
    hits_ = computeHits(pane_.state().messages, terms_);
    current_ = keepCurrentHit(old, current_, hits_);
    publish();
}

void FindBar::publish() {
    counter_->setText(counterText());
    up_->setEnabled(!hits_.isEmpty());
    down_->setEnabled(!hits_.isEmpty());
    const QSet<int> set(hits_.begin(), hits_.end());
    pane_.setFind(terms_, set, current_ >= 0 ? std::optional<int>(hits_[current_]) : std::nullopt);
}

void FindBar::scrollToHit(int attempt) {
    if (current_ < 0) return;
    const int k = hits_[current_];
    // The list builds older pages down to the hit before it scrolls; items measured on
    // the way can move it, so the place is checked once the scroll has ended.
    pane_.revealMessage(k, 0.3, attempt == 0 ? 220 : 0);
    if (attempt >= 2) return;
    settle_ = time_.after(attempt == 0 ? 260 : 40, this, [this, k, attempt] {
        settle_.reset();
        if (current_ < 0 || hits_[current_] != k) return;
        QWidget* item = pane_.messageItem(k);
        QWidget* view = pane_.list() ? pane_.list()->viewport() : nullptr;
        if (!item || !view) return;
        const int top = item->mapTo(view, QPoint(0, 0)).y();
        if (std::abs(top - 0.3 * view->height()) > 2) scrollToHit(attempt + 1);
    });
}

bool FindBar::eventFilter(QObject* watched, QEvent* e) {
    if (watched == field_ && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Escape) {
            pane_.setFindOpen(false);
            return true;
        }
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            step(k->modifiers() & Qt::ShiftModifier ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

}  // namespace vq::chat
