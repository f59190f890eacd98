#include "ui/chat/room_panel/invite_sheet.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "chat/host_calls.h"
#include "i18n/tr.h"
#include "ui/chat/cards/card_kit.h"
#include "ui/chat/pane_env.h"
#include "ui/vq_icon.h"
#include "util/app_time.h"

namespace vq::chat::panel {

namespace {

using cards::TintPanel;
using cards::wrapLabel;

QWidget* dragHandle() {
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 6);
    auto* h = new TintPanel([] { return VqColors::line2(); }, {}, 2);
    h->setFixedSize(38, 4);
    l->addWidget(h, 0, Qt::AlignHCenter);
    return w;
}

}  // namespace

InviteSheet::InviteSheet(PanelBackend& backend, app::AppTime& time, QString roomId,
                         std::function<void(const QString&)> snack, QWidget* parent)
    : QWidget(parent),
      backend_(backend),
      time_(time),
      roomId_(std::move(roomId)),
      snack_(std::move(snack)),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("inviteSheet"));
    layout_->setContentsMargins(20, 12, 20, 18);
    layout_->setSpacing(0);
    rebuild();
    reload();
}

InviteSheet::~InviteSheet() {
    *alive_ = false;
}

QCoro::Task<> InviteSheet::reload() {
    auto alive = alive_;
    auto list = co_await backend_.fetchRoomInvites(roomId_);
    if (!*alive) co_return;
    invites_ = list;
    rebuild();
}

QCoro::Task<> InviteSheet::create() {
    if (busy_) co_return;
    busy_ = true;
    rebuild();
    auto alive = alive_;
    PanelBackend& backend = backend_;
    const QString room = roomId_;
    std::optional<QString> error;
    try {
        InviteView invite = co_await backend.createRoomInvite(room);
        if (!*alive) co_return;
        created_ = invite;
        rebuild();
    } catch (const std::exception& e) {
        error = app::hostErrorText(e, vq::currentLang());
    }
    if (!*alive) co_return;
    if (error) {
        snack_(tr5("초대 생성 실패: ", "Failed to create invite: ", "招待の作成に失敗: ",
                   "创建邀请失败: ", "建立邀請失敗: ") +
               *error);
    }
    busy_ = false;
    rebuild();
    if (!error) co_await reload();
}

QCoro::Task<> InviteSheet::revoke(InviteView invite) {
    auto alive = alive_;
    co_await backend_.revokeInvite(roomId_, invite.code);
    if (!*alive) co_return;
    if (created_ && created_->code == invite.code) created_.reset();
    co_await reload();
}

void InviteSheet::copy(const QString& text, const QString& label) {
    backend_.copyText(text);
    snack_(vq::tr(label + QStringLiteral(" 복사됨"), label + QStringLiteral(" copied"),
                  label + QStringLiteral("をコピーしました"), QStringLiteral("已复制") + label,
                  QStringLiteral("已複製") + label));
}

void InviteSheet::copyRow(const InviteView& invite) {
    if (invite.link.isEmpty()) {
        copy(invite.code, tr5("코드", "Code", "コード", "代码", "代碼"));
    } else {
        copy(invite.link, tr5("링크", "Link", "リンク", "链接", "連結"));
    }
}

void InviteSheet::rebuild() {
    cards::clearLayout(layout_);
    layout_->addWidget(dragHandle());
    layout_->addWidget(
        wrapLabel(tr5("사람 초대", "Invite people", "メンバーを招待", "邀请成员", "邀請成員"),
                  &VqColors::textPrimary, vqFont(kVqTitleFamily, 16, 800)));
    layout_->addSpacing(6);
    layout_->addWidget(wrapLabel(
        tr5("8자리 코드를 상대에게 공유하세요. 10분 안에는 여러 명이 참여할 수 있고, 만료되면 다시 "
            "발급하면 됩니다(재발급 시 이전 코드는 무효).",
            "Share the 8-digit code. Anyone can join within 10 minutes; when it expires, just "
            "issue "
            "a new one (re-issuing voids the previous code).",
            "8 桁のコードを共有してください。10 "
            "分以内なら何人でも参加できます。期限が切れたら再発行してください（再発行で以前のコード"
            "は無効）。",
            "分享 8 位代码。10 "
            "分钟内任何人都可以加入；过期后重新发放即可（重新发放会使之前的代码失效）。",
            "分享 8 位代碼。10 "
            "分鐘內任何人都可以加入；過期後重新發放即可（重新發放會使之前的代碼失效）。"),
        &VqColors::textMuted, vqFont(kVqBodyFamily, 12)));
    layout_->addSpacing(14);
    if (created_) {
        layout_->addWidget(createdCard(*created_));
        layout_->addSpacing(12);
    }
    auto* make = cards::filledButton(tr5("초대 코드 만들기", "Create invite code",
                                         "招待コードを作成", "创建邀请代码", "建立邀請代碼"),
                                     busy_ ? QStringLiteral("hourglass") : QStringLiteral("plus"));
    make->setObjectName(QStringLiteral("createInvite"));
    make->setEnabled(!busy_);
    connect(make, &QAbstractButton::clicked, this, [this] { create(); });
    layout_->addWidget(make);
    if (!invites_.isEmpty()) {
        layout_->addSpacing(18);
        layout_->addWidget(
            new VqLabel(tr5("유효한 초대", "Active invites", "有効な招待", "有效邀请", "有效邀請"),
                        &VqColors::textSecondary, vqFont(kVqTitleFamily, 12.5, 800)));
        for (const auto& inv : invites_) layout_->addWidget(inviteRow(inv));
    }
    layout_->addSpacing(14);
    auto* note = new TintPanel(
        [] { return compositeOver(VqColors::tint(kAiOrange), VqColors::panel()); }, {}, 10);
    auto* nl = new QVBoxLayout(note);
    nl->setContentsMargins(12, 10, 12, 10);
    nl->addWidget(wrapLabel(
        tr5("외부(다른 계정) 사용자는 코드를 앱의 \"코드로 참여\"에 입력하거나 링크를 눌러 "
            "참여합니다 — 참여 순간 이 방 호스트에 도달할 권한이 자동 발급됩니다.",
            "An external user (another account) joins by typing the code into \"Join by code\" in "
            "the app, or by tapping the link — the moment they join, permission to reach this room "
            "host is granted automatically.",
            "外部（別アカウント）のユーザーは、アプリの \"コードで参加\" "
            "にコードを入力するかリンクをタップして参加します — "
            "参加した瞬間、このルームホストへの到達権限が自動で付与されます。",
            "外部（其他账户）用户在应用的 \"用代码加入\" 中输入代码或点按链接加入 — "
            "加入时会自动授予访问此房间主机的权限。",
            "外部（其他帳戶）使用者在應用程式的 \"用代碼加入\" 中輸入代碼或點按連結加入 — "
            "加入時會自動授予存取此房間主機的權限。"),
        &VqColors::textSecondary, vqFont(kVqBodyFamily, 11.5)));
    layout_->addWidget(note);
}

QWidget* InviteSheet::createdCard(const InviteView& invite) {
    auto* card = new TintPanel([] { return VqColors::panelAlt(); }, {}, 12);
    card->setObjectName(QStringLiteral("createdCard"));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(14, 12, 14, 12);
    col->setSpacing(4);
    QFont codeFont = vqFont(kVqTitleFamily, 30, 800);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    auto* code = new VqLabel(invite.code, &VqColors::accent, codeFont);
    code->setObjectName(QStringLiteral("createdCode"));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(code);
    col->addWidget(new VqLabel(inviteExpiry(invite.expiresAt, time_.nowSecs()),
                               &VqColors::textMuted, vqFont(kVqBodyFamily, 11)));
    if (!invite.central) {
        auto* warn = wrapLabel(
            tr5("서버에 연결하지 못해 로컬로 발급된 코드입니다 — 같은 계정 기기에서만 쓸 수 있고, "
                "외부인은 참여할 수 없습니다.",
                "Issued locally (server unreachable) — usable only from devices on this account; "
                "external users cannot join with it.",
                "サーバーに接続できずローカルで発行されたコードです — "
                "同じアカウントの機器でのみ使え、外部の人は参加できません。",
                "服务器无法连接，代码在本地发放 — 仅此账户的设备可用，外部用户无法用它加入。",
                "伺服器無法連線，代碼在本機發放 — 僅此帳戶的裝置可用，外部使用者無法用它加入。"),
            &VqColors::dangerInk, vqFont(kVqBodyFamily, 11));
        warn->setObjectName(QStringLiteral("localWarning"));
        col->addWidget(warn);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* copyCode = cards::outlinedButton(
        tr5("코드 복사", "Copy code", "コードをコピー", "复制代码", "複製代碼"),
        QStringLiteral("copy"));
    auto* copyLink = cards::outlinedButton(
        tr5("링크 복사", "Copy link", "リンクをコピー", "复制链接", "複製連結"),
        QStringLiteral("link"));
    connect(copyCode, &QAbstractButton::clicked, this,
            [this, invite] { copy(invite.code, tr5("코드", "Code", "コード", "代码", "代碼")); });
    connect(copyLink, &QAbstractButton::clicked, this,
            [this, invite] { copy(invite.link, tr5("링크", "Link", "リンク", "链接", "連結")); });
    row->addWidget(copyCode);
    row->addWidget(copyLink);
    row->addStretch(1);
    col->addSpacing(6);
    col->addLayout(row);
    return card;
}

QWidget* InviteSheet::inviteRow(const InviteView& invite) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("invite-") + invite.code);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(10);
    row->addWidget(new VqIcon(QStringLiteral("link"), 18, VqColors::textSecondary()));
    auto* col = new QVBoxLayout;
    col->setSpacing(1);
    col->addWidget(new VqLabel(invite.code, &VqColors::textPrimary, vqFont(kVqMonoFamily, 13)));
    col->addWidget(new VqLabel(inviteExpiry(invite.expiresAt, time_.nowSecs()),
                               &VqColors::textMuted, vqFont(kVqBodyFamily, 11)));
    row->addLayout(col, 1);
    auto* copyB = cards::iconButton(
        QStringLiteral("copy"), tr5("복사", "Copy", "コピー", "复制", "複製"),
        [] { return VqColors::textSecondary(); }, 18);
    auto* revokeB = cards::iconButton(
        QStringLiteral("close"), tr5("회수", "Revoke", "取り消す", "撤销", "撤銷"),
        [] { return VqColors::danger(); }, 18);
    copyB->setObjectName(QStringLiteral("copy"));
    revokeB->setObjectName(QStringLiteral("revoke"));
    connect(copyB, &QAbstractButton::clicked, this, [this, invite] { copyRow(invite); });
    connect(revokeB, &QAbstractButton::clicked, this, [this, invite] { revoke(invite); });
    row->addWidget(copyB);
    row->addWidget(revokeB);
    return w;
}

}  // namespace vq::chat::panel
