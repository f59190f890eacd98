#include "ui/chat/banners/pane_banners.h"

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "i18n/tr.h"
#include "ui/chat/cards/card_kit.h"
#include "ui/chat/pane_env.h"
#include "ui/vq_clock.h"
#include "ui/vq_icon.h"
#include "ui/vq_ui_kit.h"

namespace vq::chat::banners {

namespace {

using cards::TintPanel;

Ink orangeTint() {
    return [] { return compositeOver(VqColors::tint(kAiOrange), VqColors::panel()); };
}
Ink tintOf(VqColorRole role, double alpha = 0.14) {
    return
        [role, alpha] { return compositeOver(VqColors::tint(role(), alpha), VqColors::panel()); };
}

// A bar: icon, then a column; the column is returned for the caller to fill.
QVBoxLayout* bar(TintPanel* panel, const QString& icon, QColor iconColor, double iconSize,
                 QMargins margins, QHBoxLayout** rowOut = nullptr) {
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(margins);
    row->setSpacing(10);
    auto* ic = new VqIcon(icon, iconSize, iconColor);
    row->addWidget(ic, 0, Qt::AlignTop);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    row->addLayout(col, 1);
    if (rowOut) *rowOut = row;
    return col;
}

// A scroll area as high as its text, at most 150.
class FitScroll : public QScrollArea {
  public:
    QSize sizeHint() const override {
        const QWidget* w = widget();
        const int width = std::max(1, viewport()->width());
        const int h =
            w ? (w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height()) : 0;
        return {QScrollArea::sizeHint().width(), std::min(150, h + 2)};
    }
    QSize minimumSizeHint() const override { return {40, std::min(40, sizeHint().height())}; }

  protected:
    void resizeEvent(QResizeEvent* e) override {
        QScrollArea::resizeEvent(e);
        updateGeometry();
    }
};

}  // namespace

PaneBanners::PaneBanners(BannerActions& actions, const VqClock& clock, int parts, QWidget* parent)
    : QWidget(parent), actions_(actions), clock_(clock), parts_(parts) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

void PaneBanners::setSnapshot(const BannerSnapshot& snapshot) {
    snap_ = snapshot;
    // Not under a held button: the rebuild replaces it, and the click it is about to give
    // would be lost ("Allow once" while the thread's AI waits on it, and the thread
    // changes every moment). The newest snapshot is drawn once the button came up.
    if (vqButtonHeld(this)) {
        if (!rebuildWaiting_) {
            rebuildWaiting_ = true;
            QTimer::singleShot(kHeldButtonRetryMs, this, [this] {
                rebuildWaiting_ = false;
                setSnapshot(snap_);
            });
        }
        return;
    }
    auto* l = static_cast<QVBoxLayout*>(layout());
    cards::clearLayout(l);
    const HostBanner hb = hostBanner(snap_.host, clock_.nowMs());
    if ((parts_ & host) && hb.kind != HostBannerKind::none) l->addWidget(hostBar(hb));
    if (parts_ & approvals) {
        for (const auto& r : snap_.approvals) l->addWidget(approvalBar(r));
    }
    if ((parts_ & setup) && snap_.setupNotice) l->addWidget(setupBar(*snap_.setupNotice));
    if ((parts_ & lowMemory) && snap_.lowMemory) l->addWidget(lowMemoryBar(*snap_.lowMemory));
    if ((parts_ & proposal) && snap_.proposal) l->addWidget(proposalCard(*snap_.proposal));
    setVisible(l->count() > 0);
}

QWidget* PaneBanners::hostBar(const HostBanner& b) {
    const bool down = b.kind == HostBannerKind::hostDown;
    auto* panel = new TintPanel(down ? tintOf(&VqColors::warning, 0.12) : orangeTint());
    panel->setObjectName(down ? QStringLiteral("hostDownBar") : QStringLiteral("hostBanner"));
    QString icon = QStringLiteral("info");
    if (b.kind == HostBannerKind::remote) {
        icon = b.offlineIcon ? QStringLiteral("cloud_warning") : QStringLiteral("refresh");
    } else if (down) {
        icon = QStringLiteral("cloud_warning");
    }
    QHBoxLayout* row = nullptr;
    auto* col = bar(panel, icon, VqColors::noticeInk(), 17,
                    down ? QMargins(16, 10, 10, 10) : QMargins(16, 10, 16, 10), &row);
    if (!b.title.isEmpty()) {
        col->addWidget(
            cards::wrapLabel(b.title, &VqColors::textPrimary, vqFont(kVqBodyFamily, 12.5, 700)));
    }
    if (!b.body.isEmpty()) {
        col->addWidget(
            cards::wrapLabel(b.body, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12)));
    }
    if (!b.queueLine.isEmpty()) {
        auto* q =
            cards::wrapLabel(b.queueLine, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12));
        q->setObjectName(QStringLiteral("queueLine"));
        col->addWidget(q);
    }
    if (down) {
        auto* retry = cards::flatButton(
            vq::tr(QStringLiteral("다시 시도"), QStringLiteral("Retry"), QStringLiteral("再試行"),
                   QStringLiteral("重试"), QStringLiteral("重試")),
            QString(), [] { return VqColors::accent(); });
        const QString thread = snap_.threadId;
        connect(retry, &QAbstractButton::clicked, this,
                [this, thread] { actions_.retryGuestRoomNow(thread); });
        row->addWidget(retry, 0, Qt::AlignVCenter);
    }
    return panel;
}

QWidget* PaneBanners::approvalBar(const app::ApprovalRequest& r) {
    auto* panel = new TintPanel(tintOf(&VqColors::danger));
    panel->setObjectName(QStringLiteral("approvalBanner"));
    auto* col =
        bar(panel, QStringLiteral("shield"), VqColors::danger(), 18, QMargins(16, 10, 16, 10));
    col->addWidget(cards::wrapLabel(approvalTitle(r.ruleTitle, r.detected), &VqColors::textPrimary,
                                    vqFont(kVqBodyFamily, 12.5, 700)));
    col->addSpacing(2);
    auto* cmd = cards::wrapLabel(r.tool + QStringLiteral(": ") + r.subject,
                                 &VqColors::textSecondary, vqFont(kVqMonoFamily, 12));
    col->addWidget(cmd);
    col->addSpacing(6);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* allow =
        cards::filledButton(vq::tr(QStringLiteral("이번만 허용"), QStringLiteral("Allow once"),
                                   QStringLiteral("今回だけ許可"), QStringLiteral("仅此一次允许"),
                                   QStringLiteral("僅此一次允許")),
                            QStringLiteral("check"));
    auto* deny = cards::outlinedButton(vq::tr(QStringLiteral("거부"), QStringLiteral("Deny"),
                                              QStringLiteral("拒否"), QStringLiteral("拒绝"),
                                              QStringLiteral("拒絕")));
    // The answer names the thread the banner was drawn for: it acts on no other thread's
    // approval, whatever the id.
    allow->setObjectName(QStringLiteral("approvalAllow"));
    deny->setObjectName(QStringLiteral("approvalDeny"));
    const QString id = r.id;
    const QString thread = snap_.threadId;
    connect(allow, &QAbstractButton::clicked, this,
            [this, thread, id] { actions_.resolveApproval(thread, id, true); });
    connect(deny, &QAbstractButton::clicked, this,
            [this, thread, id] { actions_.resolveApproval(thread, id, false); });
    buttons->addWidget(allow);
    buttons->addWidget(deny);
    buttons->addStretch(1);
    col->addLayout(buttons);
    return panel;
}

QWidget* PaneBanners::setupBar(const QString& notice) {
    auto* panel = new TintPanel(orangeTint());
    panel->setObjectName(QStringLiteral("setupBanner"));
    auto* col =
        bar(panel, QStringLiteral("info"), VqColors::noticeInk(), 18, QMargins(16, 12, 16, 12));
    col->addWidget(cards::wrapLabel(notice, &VqColors::textPrimary, vqFont(kVqBodyFamily, 12.5)));
    col->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* help = cards::filledButton(
        vq::tr(QStringLiteral("설치·연결 방법 보기"), QStringLiteral("How to install & connect"),
               QStringLiteral("インストールと接続の方法"), QStringLiteral("查看安装与连接方法"),
               QStringLiteral("查看安裝與連線方法")),
        QStringLiteral("open_external"));
    help->setObjectName(QStringLiteral("setupHelp"));
    auto* settings = cards::outlinedButton(
        vq::tr(QStringLiteral("대화 AI 설정"), QStringLiteral("AI settings"),
               QStringLiteral("AI 設定"), QStringLiteral("AI 设置"), QStringLiteral("AI 設定")),
        QStringLiteral("settings"));
    auto* dismiss = cards::iconButton(
        QStringLiteral("close"),
        vq::tr(QStringLiteral("닫기"), QStringLiteral("Dismiss"), QStringLiteral("閉じる"),
               QStringLiteral("关闭"), QStringLiteral("關閉")),
        [] { return VqColors::textMuted(); });
    connect(help, &QAbstractButton::clicked, this, [this] {
        const QUrl url(QString::fromLatin1(kAiSetupHelpUrl));
        if (!actions_.openUrl(url)) actions_.snack(browserFailed(url.toString()), 4000);
    });
    connect(settings, &QAbstractButton::clicked, this, [this] { actions_.openAiSettings(); });
    connect(dismiss, &QAbstractButton::clicked, this, [this] { actions_.clearSetupHint(); });
    buttons->addWidget(help);
    buttons->addWidget(settings);
    buttons->addStretch(1);
    buttons->addWidget(dismiss);
    col->addLayout(buttons);
    return panel;
}

QWidget* PaneBanners::lowMemoryBar(const QString& notice) {
    auto* panel = new TintPanel(tintOf(&VqColors::warning));
    panel->setObjectName(QStringLiteral("lowMemoryBanner"));
    auto* col =
        bar(panel, QStringLiteral("error"), VqColors::warning(), 18, QMargins(16, 10, 16, 10));
    col->addWidget(cards::wrapLabel(notice, &VqColors::textPrimary, vqFont(kVqBodyFamily, 12.5)));
    return panel;
}

QWidget* PaneBanners::proposalCard(const ProposalView& p) {
    auto* panel = new TintPanel(tintOf(&VqColors::accent));
    panel->setObjectName(QStringLiteral("proposalCard"));
    auto* col = bar(panel, p.order ? QStringLiteral("order") : QStringLiteral("query"),
                    VqColors::accent(), 18, QMargins(16, 12, 16, 12));
    col->addWidget(cards::wrapLabel(
        p.order ? vq::tr(QStringLiteral("내 AI가 방의 다른 AI에게 시키려 합니다"),
                         QStringLiteral("Your AI wants to give the room’s other AIs an order"),
                         QStringLiteral("あなたの AI がルームの他の AI に指示しようとしています"),
                         QStringLiteral("你的 AI 想向房间里的其他 AI 下达指令"),
                         QStringLiteral("你的 AI 想向房間裡的其他 AI 下達指令"))
                : vq::tr(QStringLiteral("내 AI가 방의 다른 AI에게 물어보려 합니다"),
                         QStringLiteral("Your AI wants to ask the room’s other AIs"),
                         QStringLiteral("あなたの AI がルームの他の AI に質問しようとしています"),
                         QStringLiteral("你的 AI 想询问房间里的其他 AI"),
                         QStringLiteral("你的 AI 想詢問房間裡的其他 AI")),
        &VqColors::textPrimary, vqFont(kVqBodyFamily, 12.5, 700)));
    col->addSpacing(6);
    auto* box =
        new TintPanel([] { return VqColors::panel(); }, [] { return VqColors::cardBorder(); }, 8);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new FitScroll;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* text = cards::wrapLabel(p.text, &VqColors::textPrimary, vqFont(kVqBodyFamily, 12.5));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setContentsMargins(10, 9, 10, 9);
    scroll->setWidget(text);
    scroll->setMaximumHeight(150);
    boxLayout->addWidget(scroll);
    col->addWidget(box);
    col->addSpacing(6);
    col->addWidget(cards::wrapLabel(proposalTargets(p.targets), &VqColors::textSecondary,
                                    vqFont(kVqBodyFamily, 11.5)));
    col->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = cards::outlinedButton(vq::tr(QStringLiteral("취소"), QStringLiteral("Cancel"),
                                                QStringLiteral("キャンセル"),
                                                QStringLiteral("取消"), QStringLiteral("取消")));
    auto* send = cards::filledButton(
        vq::tr(QStringLiteral("보내기"), QStringLiteral("Send"), QStringLiteral("送信"),
               QStringLiteral("发送"), QStringLiteral("傳送")),
        QStringLiteral("upload"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { actions_.respondAiProposal(false); });
    connect(send, &QAbstractButton::clicked, this, [this] { actions_.respondAiProposal(true); });
    buttons->addWidget(cancel);
    buttons->addWidget(send);
    col->addLayout(buttons);
    return panel;
}

}  // namespace vq::chat::banners
