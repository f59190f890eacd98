#include "ui/chat/action_log.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "i18n/chat_texts.h"
#include "ui/chat/chat_rules.h"
#include "ui/chat/chat_text.h"
#include "ui/chat/chat_widgets.h"
#include "ui/chat/rich_text.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "util/app_time.h"

namespace vq::chat {

namespace {

QColor tierColor(TierInk ink) {
    switch (ink) {
        case TierInk::notice:
            return VqColors::noticeInk();
        case TierInk::success:
            return VqColors::successInk();
        case TierInk::accent:
            break;
    }
    return VqColors::accentInk();
}

int lineHeight(const QFont& f) {
    return static_cast<int>(std::ceil(QFontMetricsF(f).height()));
}

}  // namespace

// The header's left end: the unfold icon (only with actions) and the count.
class ActionLog::Header : public QAbstractButton {
  public:
    Header(PaneEnvPtr env, QWidget* parent) : QAbstractButton(parent), env_(std::move(env)) {
        setObjectName(QStringLiteral("actionLogHeader"));
        setFont(env_->body(12, 600));
    }
    void set(const QString& text, bool withActions, bool expanded) {
        setText(text);
        setAccessibleName(text);
        withActions_ = withActions;
        expanded_ = expanded;
        setEnabled(withActions);
        setFocusPolicy(withActions ? Qt::TabFocus : Qt::NoFocus);
        setCursor(withActions ? Qt::PointingHandCursor : Qt::ArrowCursor);
        updateGeometry();
        update();
    }
    QSize sizeHint() const override {
        const QFontMetricsF fm(font());
        const double w = fm.horizontalAdvance(text()) + (withActions_ ? 16 + 4 : 0);
        return QSize(static_cast<int>(std::ceil(w)), std::max(16, lineHeight(font())));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        double x = 0;
        if (withActions_) {
            const QPixmap icon = VqIcon::pixmap(
                expanded_ ? QStringLiteral("chevron_up") : QStringLiteral("chevron_down"), 16,
                VqColors::textMuted(), devicePixelRatioF());
            p.drawPixmap(QPointF(0, (height() - 16) / 2.0), icon);
            x = 20;
        }
        p.setFont(font());
        p.setPen(VqColors::textSecondary());
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::TextSingleLine,
                   text());
    }

  private:
    PaneEnvPtr env_;
    bool withActions_ = false;
    bool expanded_ = false;
};

ActionLog::ActionLog(PaneEnvPtr env, const Input& input, const QList<app::ModelChoice>& ladder,
                     std::function<void()> onJudge, std::function<void()> onModel, QWidget* parent)
    : QWidget(parent),
      env_(std::move(env)),
      in_(input),
      ladder_(ladder),
      onJudge_(std::move(onJudge)),
      onModel_(std::move(onModel)) {
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    header_ = new Header(env_, this);
    connect(header_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
    rebuild();
}

QWidget* ActionLog::header() const {
    return header_;
}

void ActionLog::setInput(const Input& input, std::function<void()> onJudge,
                         std::function<void()> onModel) {
    const bool sameChips = in_.judge == input.judge && in_.model == input.model &&
                           in_.modelFrom == input.modelFrom && in_.modelWhy == input.modelWhy &&
                           in_.topModelSuggested == input.topModelSuggested &&
                           bool(onJudge_) == bool(onJudge) && bool(onModel_) == bool(onModel);
    onJudge_ = std::move(onJudge);
    onModel_ = std::move(onModel);
    if (sameChips && in_.actions == input.actions) return;
    in_ = input;
    rebuild();
}

void ActionLog::setExpanded(bool expanded) {
    if (in_.actions.isEmpty()) expanded = false;
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    rebuild();
}

void ActionLog::rebuild() {
    for (QWidget* w : {static_cast<QWidget*>(judgeChip_), static_cast<QWidget*>(modelChip_),
                       static_cast<QWidget*>(fromLabel_), static_cast<QWidget*>(reason_)})
        delete w;
    judgeChip_ = modelChip_ = nullptr;
    fromLabel_ = reason_ = nullptr;
    for (const Row& r : rows_) {
        delete r.icon;
        delete r.tool;
        delete r.detail;
    }
    rows_.clear();

    const bool withActions = !in_.actions.isEmpty();
    header_->set(actionHeader(static_cast<int>(in_.actions.size())), withActions, expanded_);

    if (in_.judge && !in_.judge->isEmpty()) {
        const bool tappable = bool(onJudge_);
        judgeChip_ = new Chip(
            judgeChipText(*in_.judge, tappable), env_->body(11.5, 600),
            [] { return VqColors::textSecondary(); }, tappable, this);
        judgeChip_->setObjectName(QStringLiteral("judgeChip"));
        judgeChip_->setToolTip(judgeChipTip(tappable));
        connect(judgeChip_, &QAbstractButton::clicked, this, [this] {
            if (onJudge_) onJudge_();
        });
    }
    const bool hasModel = in_.model && !in_.model->isEmpty();
    if (hasModel) {
        if (const auto from = modelFromLabel(ladder_, in_.model, in_.modelFrom))
            fromLabel_ = new VqLabel(*from, &VqColors::textMuted, env_->body(11.5), this);
        const QString label = ladderLabel(ladder_, *in_.model);
        const bool tappable = bool(onModel_);
        const TierInk ink = modelTierInk(ladder_, *in_.model);
        modelChip_ = new Chip(
            label, env_->body(12, 700), [ink] { return tierColor(ink); }, tappable, this);
        modelChip_->setObjectName(QStringLiteral("modelChip"));
        modelChip_->setToolTip(modelChipTip(label, tappable));
        connect(modelChip_, &QAbstractButton::clicked, this, [this] {
            if (onModel_) onModel_();
        });
    }
    if (in_.modelWhy && !in_.modelWhy->isEmpty()) {
        const bool top = in_.topModelSuggested;
        reason_ = new VqLabel(
            chat_texts::trArg(top ? chat_texts::kTopModelSuggested : chat_texts::kRaisedBecause,
                              *in_.modelWhy),
            top ? &VqColors::noticeInk : &VqColors::textMuted, env_->body(11.5), this);
        reason_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        reason_->setElide(true);
    }
    if (expanded_) {
        for (const app::AiAction& a : in_.actions) {
            Row r;
            r.icon = new VqIcon(toolIconName(toolIcon(a.tool)), 13, VqColors::textMuted(), this);
            r.tool =
                new VqLabel(a.tool + u' ', &VqColors::textSecondary, env_->body(12, 600), this);
            r.detail = new VqLabel(cleanText(a.detail), &VqColors::textMuted, env_->mono(12), this);
            r.detail->setElide(true);
            rows_.append(r);
        }
    }
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->show();
    updateGeometry();
    place(width(), true);
    if (env_->relayout) env_->relayout(this);
}

int ActionLog::place(int width, bool apply) const {
    int y = 8 + 1 + 6;
    // The header row: the count at the start, the chips at the end.
    const QSize hs = header_->sizeHint();
    int rowH = hs.height();
    // Right to left: the model chip, 4 before it the label it was raised from, 6 before
    // those the judge chip.
    struct Piece {
        QWidget* w;
        int gapAfter;
    };
    QList<Piece> right;
    if (judgeChip_) right.append({judgeChip_, (fromLabel_ || modelChip_) ? 6 : 0});
    if (fromLabel_) right.append({fromLabel_, 4});
    if (modelChip_) right.append({modelChip_, 0});
    for (const Piece& piece : right) rowH = std::max(rowH, piece.w->sizeHint().height());
    if (apply) {
        header_->setGeometry(0, y + (rowH - hs.height()) / 2, hs.width(), hs.height());
        int x = width;
        for (qsizetype i = right.size() - 1; i >= 0; --i) {
            const QSize s = right[i].w->sizeHint();
            x -= right[i].gapAfter + s.width();
            right[i].w->setGeometry(x, y + (rowH - s.height()) / 2, s.width(), s.height());
        }
    }
    y += rowH;
    if (reason_) {
        y += 3;
        const int h = lineHeight(reason_->font());
        if (apply) reason_->setGeometry(0, y, width, h);
        y += h;
    }
    if (!rows_.isEmpty()) {
        y += 4;
        for (const Row& r : rows_) {
            const int h = std::max(13, lineHeight(r.tool->font()));
            y += 2;
            if (apply) {
                r.icon->setGeometry(0, y + 1, 13, 13);
                const int toolW = r.tool->sizeHint().width();
                r.tool->setGeometry(19, y, toolW, h);
                r.detail->setGeometry(19 + toolW, y, std::max(0, width - 19 - toolW), h);
            }
            y += h + 2;
        }
    }
    return y;
}

int ActionLog::heightForWidth(int width) const {
    return place(width, false);
}

QSize ActionLog::sizeHint() const {
    int w = header_->sizeHint().width() + 24;
    for (QWidget* c : {static_cast<QWidget*>(judgeChip_), static_cast<QWidget*>(fromLabel_),
                       static_cast<QWidget*>(modelChip_)})
        if (c) w += c->sizeHint().width() + 6;
    return {w, heightForWidth(w)};
}

void ActionLog::resizeEvent(QResizeEvent*) {
    place(width(), true);
}

void ActionLog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(QRect(0, 8, width(), 1), VqColors::cardBorder());
}

// ---- CodeBlock

namespace {
constexpr int kCodeHeaderH = 28;
constexpr int kCodePad = 10;
}  // namespace

CodeBlock::CodeBlock(PaneEnvPtr env, const QString& lang, const QString& code, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    lang_ = new VqLabel(QString(), &VqColors::textMuted, env_->mono(11), this);
    copyButton_ = new TextButton(QString(), {}, this);
    connect(copyButton_, &QAbstractButton::clicked, this, &CodeBlock::copy);
    body_ = new RichText(env_, this);
    connect(body_, &RichText::menuRequested, this, &CodeBlock::menuRequested);
    connect(body_, &RichText::bubbleMenuRequested, this, &CodeBlock::bubbleMenuRequested);
    showCopied(false);
    setCode(lang, code);
}

CodeBlock::~CodeBlock() = default;

QWidget* CodeBlock::copyButton() const {
    return copyButton_;
}

void CodeBlock::setCode(const QString& lang, const QString& code) {
    code_ = code;
    lang_->setText(lang.isEmpty() ? QStringLiteral("code") : lang);
    body_->setPlain(code, {12.5, 1.5, &VqColors::textPrimary, true});
    updateGeometry();
}

void CodeBlock::copy() {
    QGuiApplication::clipboard()->setText(code_);
    showCopied(true);
    reset_ = env_->time->after(2000, this, [this] { showCopied(false); });
}

void CodeBlock::showCopied(bool copied) {
    copied_ = copied;
    TextButton::Look look;
    look.font = env_->body(12);
    look.iconSize = 13;
    look.padding = {6, 2, 6, 2};
    look.gap = 4;
    look.icon = copied ? QStringLiteral("check") : QStringLiteral("copy");
    look.ink = copied ? Ink([] { return VqColors::success(); })
                      : Ink([] { return VqColors::textSecondary(); });
    copyButton_->setText(vq::tr(copied ? chat_texts::kCodeCopied : chat_texts::kCopy));
    copyButton_->setAccessibleName(copyButton_->text());
    copyButton_->setLook(look);
    // Not before the bubble has placed the block: its code would be laid out at a width
    // it never gets.
    if (testAttribute(Qt::WA_Resized)) resizeEvent(nullptr);
}

int CodeBlock::heightForWidth(int width) const {
    return kCodeHeaderH + 1 + kCodePad + body_->heightForWidth(std::max(1, width - 2 * kCodePad)) +
           kCodePad;
}

QSize CodeBlock::sizeHint() const {
    const int w = body_->naturalWidth() + 2 * kCodePad;
    return {w, heightForWidth(w)};
}

void CodeBlock::resizeEvent(QResizeEvent*) {
    const QSize bs = copyButton_->sizeHint();
    copyButton_->setGeometry(width() - 6 - bs.width(), (kCodeHeaderH - bs.height()) / 2, bs.width(),
                             bs.height());
    const int langH = lineHeight(lang_->font());
    lang_->setGeometry(kCodePad, (kCodeHeaderH - langH) / 2,
                       std::max(0, width() - 2 * kCodePad - bs.width()), langH);
    const int bw = std::max(1, width() - 2 * kCodePad);
    body_->setGeometry(kCodePad, kCodeHeaderH + 1 + kCodePad, bw, body_->heightForWidth(bw));
}

void CodeBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panelAlt());
    p.drawRoundedRect(r, 8, 8);
    p.fillRect(QRectF(1, kCodeHeaderH, width() - 2, 1), VqColors::cardBorder());
}

}  // namespace vq::chat
