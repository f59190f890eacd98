#include "ui/chat/config/config_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ai/engine/ai_engine.h"
#include "i18n/tr.h"
#include "ui/chat/cards/card_kit.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/vq_field_label.h"
#include "ui/vq_icon.h"

namespace vq::chat::config {

namespace {

using cards::TintPanel;
using cards::wrapLabel;

// A pill such as "default" or "shared".
QWidget* pill(const QString& text, VqColorRole fill, VqColorRole ink) {
    PillLabel::Look look;
    look.font = vqFont(kVqTitleFamily, 10, 700);
    look.ink = [ink] { return ink(); };
    look.fill = [fill] { return compositeOver(withAlpha(fill(), 0.14), VqColors::panel()); };
    look.radius = 999;
    look.padding = QMargins(6, 1, 6, 1);
    return new PillLabel(text, look);
}

// The segmented tabs' frame: one outline round the segments, a divider between each two,
// and the selected segment filled, so the segments read as one control.
class SegmentFrame : public QWidget {
  public:
    explicit SegmentFrame(int selected) : selected_(selected) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
        const auto segments = findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly);
        if (selected_ >= 0 && selected_ < segments.size()) {
            p.save();
            p.setClipPath(outline);
            p.fillRect(segments[selected_]->geometry(),
                       compositeOver(withAlpha(VqColors::accent(), 0.16), VqColors::panel()));
            p.restore();
        }
        p.setPen(QPen(VqColors::cardBorder(), 1));
        for (int i = 0; i + 1 < segments.size(); ++i) {
            const qreal x = segments[i]->geometry().right() + 0.5;
            p.drawLine(QPointF(x, 0), QPointF(x, height()));
        }
        p.setBrush(Qt::NoBrush);
        p.drawPath(outline);
    }

  private:
    static constexpr qreal kRadius = 8;
    int selected_;
};

// A clickable row (the device radio rows): dense, no content padding, compact density,
// so a two-line row is at least 56 high (64 less 8).
class RowButton : public QAbstractButton {
  public:
    explicit RowButton(QWidget* content) {
        auto* l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(content, 0, Qt::AlignVCenter);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(vqDenseMinimum({0, 64}, kVqCompact).height());
    }
    QSize sizeHint() const override { return layout()->sizeHint().expandedTo(minimumSize()); }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

// A radio mark painted in the accent: an 18 circle in the radio's box, 40 square less 8
// at compact density.
class RadioMark : public QWidget {
  public:
    explicit RadioMark(bool on) : on_(on) { setFixedSize(vqDenseMinimum({40, 40}, kVqCompact)); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(on_ ? VqColors::accent() : VqColors::textMuted(), 1.6));
        const QPointF c = QRectF(rect()).center();
        p.drawEllipse(c, 7, 7);
        if (on_) {
            p.setBrush(VqColors::accent());
            p.setPen(Qt::NoPen);
            p.drawEllipse(c, 3.5, 3.5);
        }
    }

  private:
    bool on_;
};

}  // namespace

QStringList offeredEngines() {
    return {QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("antigravity"),
            QStringLiteral("custom")};
}

ChatConfigDialog::ChatConfigDialog(ConfigBackend& backend, QWidget* parent)
    : VqDialog(parent, VqDialogTone::ai, 400), backend_(backend), snap_(backend.snapshot()) {
    setObjectName(QStringLiteral("chatConfigDialog"));
    setTitle(
        tr5("대화 AI 위치", "Where the AI runs", "AI の実行場所", "AI 运行位置", "AI 執行位置"));
    hostVid_ = snap_.remoteHostVid;
    tab_ = startTab(snap_.remoteHostVid, snap_.remoteHostAddress, snap_.devices);
    engineId_ = snap_.aiEngine;
    customText_ = snap_.customCommand;

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    body_ = new QWidget;
    body_->setAutoFillBackground(false);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);
    scroll->setWidget(body_);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setMinimumHeight(440);
    setContent(scroll);

    addAction(tr5("취소", "Cancel", "キャンセル", "取消", "取消"), QDialog::Rejected);
    applyButton_ = addAction(tr5("적용", "Apply", "適用", "应用", "套用"));
    applyButton_->setObjectName(QStringLiteral("applyButton"));
    connect(applyButton_, &QPushButton::clicked, this, [this] { apply(); });
    rebuild();
    probe();
    loadRoot();
}

ChatConfigDialog::~ChatConfigDialog() {
    *alive_ = false;
}

QCoro::Task<> ChatConfigDialog::probe() {
    auto alive = alive_;
    for (const QString& id : offeredEngines()) {
        const bool ok = id == QLatin1String("custom") ? true : co_await backend_.isInstalled(id);
        if (!*alive) co_return;
        installed_.insert(id, ok);
        rebuild();
    }
}

QCoro::Task<> ChatConfigDialog::loadRoot() {
    auto alive = alive_;
    auto root = co_await backend_.publicHostRoot();
    if (!*alive) co_return;
    root_ = root;
    rootLoaded_ = true;
    rebuild();
}

QCoro::Task<> ChatConfigDialog::changeRoot() {
    auto alive = alive_;
    // The backend outlives the dialog: a save that started finishes after a close.
    ConfigBackend& backend = backend_;
    // The picker goes with the dialog: the wait then ends with nothing picked.
    auto pick =
        backend.pickDirectory(this, tr5("이 폴더 선택", "Select this folder",
                                        "このフォルダーを選択", "选择此文件夹", "選擇此資料夾"));
    const std::optional<QString> picked = co_await std::move(pick);
    if (!*alive || !picked || picked->trimmed().isEmpty()) co_return;
    co_await backend.savePublicHostRoot(*picked);
    if (*alive) loadRoot();
}

void ChatConfigDialog::setTab(HostTab tab) {
    tab_ = tab;
    hostVid_ = pickAfterSwitch(tab, hostVid_, snap_.devices, snap_.myVid);
    rebuild();
}

void ChatConfigDialog::pick(qint64 vid) {
    hostVid_ = vid;
    rebuild();
}

void ChatConfigDialog::setEngineId(const QString& id) {
    if (id.isEmpty()) return;
    engineId_ = id;
    rebuild();
}

bool ChatConfigDialog::applyEnabled() const {
    return config::applyEnabled(tab_, hostVid_);
}

QString ChatConfigDialog::customCommand() const {
    return customCmd_ ? customCmd_->text() : customText_;
}

QString ChatConfigDialog::engineItemText(const QString& id) const {
    QString label =
        id == QLatin1String("custom")
            ? tr5("사용자 정의", "Custom command", "カスタムコマンド", "自定义命令", "自訂命令")
            : app::AiEngineSpec::byId(id).label;
    if (installed_.contains(id) && !installed_.value(id)) {
        label +=
            tr5(" (미설치)", " (not installed)", "（未インストール）", "（未安装）", "（未安裝）");
    }
    return label;
}

void ChatConfigDialog::rebuild() {
    if (customCmd_) customText_ = customCmd_->text();
    customCmd_ = nullptr;
    cards::clearLayout(bodyLayout_);
    // Tabs.
    auto* tabs = new SegmentFrame(static_cast<int>(tab_));
    auto* tabRow = new QHBoxLayout(tabs);
    tabRow->setContentsMargins(0, 0, 0, 0);
    tabRow->setSpacing(0);
    const struct {
        HostTab tab;
        QString label;
        const char* icon;
    } tabDefs[] = {
        {HostTab::thisDevice, tr5("이 기기", "This device", "この機器", "此设备", "此裝置"),
         "desktop"},
        {HostTab::myDevices,
         tr5("내 AI 기기", "My AI devices", "自分の AI 機器", "我的 AI 设备", "我的 AI 裝置"),
         "devices"},
        {HostTab::publicHost,
         tr5("공용 호스트", "Shared host", "共有ホスト", "共享主机", "共用主機"), "cloud_drive"},
    };
    for (const auto& d : tabDefs) {
        const bool on = d.tab == tab_;
        TextButton::Look look;
        look.font = vqFont(kVqBodyFamily, 12.5, on ? 700 : 500);
        look.ink = on ? Ink([] { return VqColors::accentInk(); })
                      : Ink([] { return VqColors::textSecondary(); });
        look.icon = QString::fromLatin1(d.icon);
        look.iconSize = 15;
        look.centred = true;
        // Compact density: 6 at the sides, 10 less 8 above and below, 32 high.
        look.padding = vqDensePadding({6, 10, 6, 10}, kVqCompact);
        look.minimum = vqDenseMinimum({0, 40}, kVqCompact);
        look.radius = 8;
        auto* b = new TextButton(d.label, look);
        // The segments share the width equally, as one control across the dialog.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        b->setAccessibleName(d.label);
        b->setObjectName(QStringLiteral("tab%1").arg(static_cast<int>(d.tab)));
        const HostTab tab = d.tab;
        connect(b, &QAbstractButton::clicked, this, [this, tab] { setTab(tab); });
        tabRow->addWidget(b, 1);
    }
    bodyLayout_->addWidget(tabs);
    bodyLayout_->addSpacing(14);
    bodyLayout_->addWidget(tab_ == HostTab::thisDevice ? thisDeviceSection() : deviceSection());
    if (tab_ == HostTab::thisDevice) bodyLayout_->addWidget(sharedHostSettings());
    bodyLayout_->addStretch(1);
    if (applyButton_) applyButton_->setEnabled(applyEnabled());
}

QWidget* ChatConfigDialog::thisDeviceSection() {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(wrapLabel(
        tr5("내 정액제 구독으로 이 컴퓨터에서 AI가 실행됩니다.",
            "The AI runs on this computer, on your own subscription.",
            "自分のサブスクリプションで、このコンピューター上で AI が動きます。",
            "AI 在这台电脑上运行，使用你自己的订阅。", "AI 在這台電腦上執行，使用你自己的訂閱。"),
        &VqColors::textSecondary, vqFont(kVqBodyFamily, 13)));
    col->addSpacing(10);
    col->addWidget(wrapLabel(tr5("AI 엔진", "AI engine", "AI エンジン", "AI 引擎", "AI 引擎"),
                             &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    col->addSpacing(4);
    auto* combo = new QComboBox;
    combo->setObjectName(QStringLiteral("engineCombo"));
    combo->setFont(vqFont(kVqBodyFamily, 13.5));
    for (const QString& id : offeredEngines()) combo->addItem(engineItemText(id), id);
    const int at = combo->findData(engineId_);
    combo->setCurrentIndex(at);  // -1 for an engine not offered here
    connect(combo, &QComboBox::activated, this,
            [this, combo](int i) { setEngineId(combo->itemData(i).toString()); });
    col->addWidget(combo);
    const auto& spec = app::AiEngineSpec::byId(engineId_);
    const bool known = offeredEngines().contains(engineId_) || engineId_ == QLatin1String("gemini");
    if (known && spec.kind == app::AiEngineKind::custom) {
        col->addSpacing(8);
        const QString label = tr5(
            "실행 명령 (프롬프트는 표준입력으로 전달)", "Command to run (prompt is piped to stdin)",
            "実行コマンド（プロンプトは標準入力へ）", "运行命令（提示通过标准输入传入）",
            "執行命令（提示透過標準輸入傳入）");
        auto* row = new QHBoxLayout;
        customCmd_ = new QLineEdit(customText_);
        customCmd_->setObjectName(QStringLiteral("customCommand"));
        customCmd_->setFont(vqFont(kVqMonoFamily, 13));
        customCmd_->setPlaceholderText(QStringLiteral("my-ai --flag"));
        customCmd_->setAccessibleName(label);
        customCmd_->setProperty("vqOutlineRadius", 8);
        VqFieldLabel::attach(customCmd_, label);
        row->addWidget(customCmd_, 1);
        auto* help = cards::iconButton(
            QStringLiteral("guide"),
            tr5("사용법·예시", "Usage and examples", "使い方と例", "用法与示例", "用法與範例"),
            [] { return VqColors::textSecondary(); }, 18);
        help->setObjectName(QStringLiteral("commandHelp"));
        connect(help, &QAbstractButton::clicked, this, [this] { showCommandHelp(); });
        row->addWidget(help);
        col->addLayout(row);
    }
    if (known && !spec.liveAudit && spec.kind != app::AiEngineKind::claude) {
        col->addSpacing(6);
        col->addWidget(wrapLabel(
            tr5("이 엔진은 실시간 \"AI가 한 일\" 감사 로그를 지원하지 않아 최종 응답만 표시됩니다.",
                "This engine has no live tool-audit stream — only the final reply is shown.",
                "このエンジンにはリアルタイムのツール監査がなく、最終応答のみ表示されます。",
                "此引擎没有实时工具审计流 — 只显示最终回复。",
                "此引擎沒有即時工具稽核串流 — 只顯示最終回覆。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    }
    col->addSpacing(12);
    // The account default host row.
    auto* row = new QHBoxLayout;
    const bool mine = snap_.accountAiHostVid && *snap_.accountAiHostVid == snap_.myVid;
    const QString text =
        snap_.accountAiHostLabel
            ? tr5("계정 기본 AI 호스트: ", "Account default AI host: ",
                  "アカウント既定の AI ホスト: ", "账户默认 AI 主机: ", "帳戶預設 AI 主機: ") +
                  *snap_.accountAiHostLabel
            : tr5("계정 기본 AI 호스트: 없음 (폰·새 기기는 자동 선택)",
                  "Account default AI host: none (phones auto-pick)",
                  "アカウント既定の AI ホスト: なし（スマホは自動選択）",
                  "账户默认 AI 主机: 无（手机自动选择）", "帳戶預設 AI 主機: 無（手機自動選擇）");
    row->addWidget(wrapLabel(text, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12)), 1);
    if (!mine) {
        auto* use = cards::flatButton(
            tr5("이 기기로", "Use this device", "この機器にする", "使用此设备", "使用此裝置"),
            QString(), [] { return VqColors::accent(); });
        use->setObjectName(QStringLiteral("claimButton"));
        use->setEnabled(!claiming_);
        connect(use, &QAbstractButton::clicked, this, [this] { claim(); });
        row->addWidget(use);
    }
    col->addLayout(row);
    return w;
}

QCoro::Task<> ChatConfigDialog::claim() {
    if (claiming_) co_return;
    claiming_ = true;
    rebuild();
    auto alive = alive_;
    ConfigBackend& backend = backend_;
    const bool ok = co_await backend.claimAccountAiHost();
    if (!*alive) co_return;
    claiming_ = false;
    rebuild();
    backend.snack(
        ok ? tr5("이 기기를 계정 기본 AI 호스트로 지정했습니다. 폰은 다음 동기화(≤1분)에 "
                 "따라옵니다.",
                 "This device is now the account default AI host; phones follow within a minute.",
                 "この機器をアカウント既定の AI ホストにしました。スマホは 1 分以内に追従します。",
                 "已将此设备设为账户默认 AI 主机；手机将在一分钟内跟随。",
                 "已將此裝置設為帳戶預設 AI 主機；手機將在一分鐘內跟隨。")
           : tr5("지정 실패 — 서버에 닿지 않거나 거부됐습니다.",
                 "Failed — server unreachable or refused.",
                 "失敗 — サーバーに届かないか拒否されました。", "失败 — 服务器无法访问或拒绝。",
                 "失敗 — 伺服器無法連線或拒絕。"),
        4000);
}

QWidget* ChatConfigDialog::deviceSection() {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    const bool pub = tab_ == HostTab::publicHost;
    col->addWidget(wrapLabel(
        pub ? tr5("회사·가족이 함께 쓰는 공용 호스트입니다. 대화 원본이 그 컴퓨터에 저장되고, 도구 "
                  "사용 범위가 내 기기와 다를 수 있습니다.",
                  "A shared host used by your company or family. Your conversations are stored on "
                  "that computer, and tool access may differ from your own device.",
                  "会社や家族で共有するホストです。会話はそのコンピューターに保存され、ツールの範囲"
                  "は自分の機器と異なる場合があります。",
                  "公司或家人共用的主机。对话保存在那台电脑上，工具权限可能与你的设备不同。",
                  "公司或家人共用的主機。對話保存在那台電腦上，工具權限可能與你的裝置不同。")
            : tr5("내 AI 기기 중 AI 호스트를 고르세요. 그 컴퓨터의 AI·대화를 불러옵니다.",
                  "Pick one of your own devices as the AI host; its AI & conversation load here.",
                  "自分の機器から AI ホストを選んでください。その AI "
                  "と会話がここに読み込まれます。",
                  "从你自己的设备中选择 AI 主机；它的 AI 和对话会在这里加载。",
                  "從你自己的裝置中選擇 AI 主機；它的 AI 與對話會在這裡載入。"),
        &VqColors::textSecondary, vqFont(kVqBodyFamily, 13)));
    col->addSpacing(10);
    const QList<ConfigDevice> list = tabDevices(tab_, snap_.devices, snap_.myVid);
    if (list.isEmpty()) {
        auto* box = new TintPanel([] { return VqColors::panelAlt(); }, {}, 8);
        auto* l = new QVBoxLayout(box);
        l->setContentsMargins(12, 12, 12, 12);
        l->addWidget(wrapLabel(
            pub ? tr5("아직 열린 공용 호스트가 없습니다. 관리자가 초대해 승인하면 여기 나타납니다.",
                      "No shared host yet. It appears here once an administrator invites you and "
                      "approves.",
                      "共有ホストはまだありません。管理者が招待して承認するとここに表示されます。",
                      "还没有共享主机。管理员邀请并批准后会出现在这里。",
                      "還沒有共用主機。管理員邀請並核准後會出現在這裡。")
                : tr5("연결된 다른 기기가 없습니다. 다른 컴퓨터에서 로그인하면 여기 나타납니다.",
                      "No other devices yet. Sign in on another computer and it will appear here.",
                      "他の機器はまだありません。別のコンピューターでサインインするとここに表示され"
                      "ます。",
                      "还没有其他设备。在另一台电脑上登录后会出现在这里。",
                      "還沒有其他裝置。在另一台電腦上登入後會出現在這裡。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 12.5)));
        col->addWidget(box);
        return w;
    }
    for (const auto& d : list) {
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new RadioMark(hostVid_ && *hostVid_ == d.vid), 0, Qt::AlignVCenter);
        auto* text = new QVBoxLayout;
        text->setSpacing(1);
        auto* title = new QHBoxLayout;
        title->setSpacing(0);
        auto* dot = new TintPanel(deviceOnline(d) ? Ink([] { return VqColors::success(); })
                                                  : Ink([] { return VqColors::textMuted(); }),
                                  {}, 4.5);
        dot->setFixedSize(9, 9);
        title->addWidget(dot, 0, Qt::AlignVCenter);
        title->addSpacing(8);
        title->addWidget(
            cards::lineLabel(deviceName(d), &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 600)),
            1);
        if (d.accountAiHost) {
            title->addSpacing(6);
            title->addWidget(pill(tr5("계정 기본", "default", "既定", "默认", "預設"),
                                  &VqColors::success, &VqColors::successInk));
        }
        if (d.sharedFromOther) {
            title->addSpacing(6);
            title->addWidget(pill(tr5("공유받음", "shared", "共有", "共享", "共用"),
                                  &VqColors::accent, &VqColors::accentInk));
        }
        text->addLayout(title);
        text->addWidget(
            wrapLabel(deviceSubtitle(d), &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
        row->addLayout(text, 1);
        auto* b = new RowButton(content);
        b->setObjectName(QStringLiteral("device-%1").arg(d.vid));
        b->setAccessibleName(deviceName(d));
        b->setChecked(hostVid_ && *hostVid_ == d.vid);
        const qint64 vid = d.vid;
        connect(b, &QAbstractButton::clicked, this, [this, vid] { pick(vid); });
        col->addWidget(b);
    }
    return w;
}

QWidget* ChatConfigDialog::sharedHostSettings() {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 10, 0, 0);
    col->setSpacing(8);
    auto* line = new TintPanel([] { return VqColors::line2(); });
    line->setFixedHeight(1);
    col->addWidget(line);
    col->addSpacing(2);
    const auto switchRow = [&](const QString& title, const QString& sub, bool on,
                               const QString& name, std::function<QCoro::Task<>(bool)> set) {
        auto* row = new QHBoxLayout;
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(wrapLabel(title, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13)));
        text->addWidget(wrapLabel(sub, &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
        row->addLayout(text, 1);
        auto* sw = new app::cloud::ToggleSwitch(0.8);
        sw->setObjectName(name);
        sw->setAccessibleName(title);
        sw->setCheckable(true);
        sw->setChecked(on);
        connect(sw, &QAbstractButton::toggled, this, [this, set](bool v) {
            auto alive = alive_;
            [](auto set, bool v, auto alive, ChatConfigDialog* self) -> QCoro::Task<> {
                co_await set(v);
                if (*alive) {
                    self->snap_ = self->backend_.snapshot();
                    self->rebuild();
                }
            }(set, v, alive, this);
        });
        row->addWidget(sw, 0, Qt::AlignVCenter);
        col->addLayout(row);
    };
    switchRow(
        tr5("이 기기를 공용 AI 호스트로", "Use this device as a shared AI host",
            "この機器を共有 AI ホストにする", "将此设备用作共享 AI 主机",
            "將此裝置用作共用 AI 主機"),
        snap_.publicHost
            ? tr5("멤버마다 자기 대화와 이메일 폴더를 갖습니다 · ",
                  "Each member gets their own conversations and email folder · ",
                  "メンバーごとに会話とメールフォルダーを持ちます · ",
                  "每位成员都有自己的对话和邮箱文件夹 · ",
                  "每位成員都有自己的對話與電子郵件資料夾 · ") +
                  snap_.hostLoadLine
            : tr5("꺼져 있어도 AI를 공유받은 사람이 공용 호스트로 붙으면 자기 대화와 이메일 폴더를 "
                  "갖습니다.",
                  "Even when off, people you shared AI with get their own chats and email "
                  "folder once they connect to this shared host.",
                  "オフでも、AI を共有した相手が接続すると自分の会話とメールフォルダーを持ちます。",
                  "即使关闭，与你共享 AI 的人连接后也会有自己的对话和邮箱文件夹。",
                  "即使關閉，與你共用 AI 的人連線後也會有自己的對話與電子郵件資料夾。"),
        snap_.publicHost, QStringLiteral("publicHostSwitch"),
        [this](bool v) { return backend_.setPublicHost(v); });
    if (snap_.publicHost) {
        switchRow(
            tr5("멤버가 이 기기에서 명령을 실행하도록 허용",
                "Let members run commands on this device",
                "メンバーにこの機器でのコマンド実行を許可", "允许成员在此设备上运行命令",
                "允許成員在此裝置上執行命令"),
            snap_.publicHostAllowExec
                ? tr5("멤버의 AI가 이 기기에서 셸 명령을 돌립니다 — 폴더 격리가 깨질 수 있습니다.",
                      "Members' AI can run shell commands here — folder isolation can be bypassed.",
                      "メンバーの AI がここでシェルコマンドを実行します — "
                      "フォルダーの分離が破られる可能性があります。",
                      "成员的 AI 可在此运行 shell 命令 — 文件夹隔离可能被绕过。",
                      "成員的 AI 可在此執行 shell 命令 — 資料夾隔離可能被繞過。")
                : tr5("기본값(끔) — 파일 작성·수정·삭제는 되고 실행만 막습니다. 빌드·실행은 각자 "
                      "PC에서 하세요.",
                      "Default (off) — creating, editing and deleting files works; only running "
                      "is blocked. Build and run on your own PC.",
                      "既定（オフ）— "
                      "ファイルの作成・編集・削除はでき、実行だけを止めます。ビルドと実行は各自の "
                      "PC で。",
                      "默认（关闭）— "
                      "可以创建、编辑和删除文件，只禁止运行。请在自己的电脑上构建和运行。",
                      "預設（關閉）— "
                      "可以建立、編輯與刪除檔案，只禁止執行。請在自己的電腦上建置與執行。"),
            snap_.publicHostAllowExec, QStringLiteral("allowExecSwitch"),
            [this](bool v) { return backend_.setPublicHostAllowExec(v); });
    }
    // The shared-host folder tile.
    auto* row = new QHBoxLayout;
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(wrapLabel(tr5("공용 호스트 폴더", "Shared host folder",
                                  "共有ホストのフォルダー", "共享主机文件夹", "共用主機資料夾"),
                              &VqColors::textPrimary, vqFont(kVqBodyFamily, 13)));
    const QString path = rootLoaded_ && root_ ? *root_ : QStringLiteral("…");
    text->addWidget(wrapLabel(
        path + QLatin1Char('\n') +
            tr5("AI를 공유받은 사람이 처음 붙으면 이 아래에 그 사람 이메일 폴더가 생깁니다.",
                "When someone you shared AI with first connects, their email "
                "folder is created here.",
                "AI を共有した相手が最初に接続すると、ここにその人のメールフォルダーが作られます。",
                "与你共享 AI 的人首次连接时，会在此处创建其邮箱文件夹。",
                "與你共用 AI 的人首次連線時，會在此處建立其電子郵件資料夾。"),
        &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    row->addLayout(text, 1);
    auto* change = cards::flatButton(tr5("변경", "Change", "変更", "更改", "變更"), QString(),
                                     [] { return VqColors::accent(); });
    change->setObjectName(QStringLiteral("changeRoot"));
    connect(change, &QAbstractButton::clicked, this, [this] { changeRoot(); });
    row->addWidget(change, 0, Qt::AlignVCenter);
    col->addLayout(row);
    return w;
}

void ChatConfigDialog::showCommandHelp() {
    auto* help = new VqDialog(this, VqDialogTone::normal, 460);
    help->setObjectName(QStringLiteral("commandHelpDialog"));
    help->setAttribute(Qt::WA_DeleteOnClose);
    help->setTitle(tr5("실행 명령 쓰는 법", "How to write the command", "コマンドの書き方",
                       "如何编写命令", "如何撰寫命令"));
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(wrapLabel(
        tr5("예시 — 누르면 입력칸에 채워집니다", "Examples — tap to fill the field",
            "例 — タップで入力欄に入ります", "示例 — 点按即可填入", "範例 — 點按即可填入"),
        &VqColors::textSecondary, vqFont(kVqBodyFamily, 12)));
    col->addSpacing(6);
    const QString example = QStringLiteral("codex exec --skip-git-repo-check -");
    TextButton::Look look;
    look.font = vqFont(kVqMonoFamily, 12);
    look.ink = [] { return VqColors::textPrimary(); };
    look.fill = [] { return VqColors::panelAlt(); };
    look.radius = 6;
    look.padding = QMargins(8, 7, 8, 7);
    auto* ex = new TextButton(example, look);
    ex->setObjectName(QStringLiteral("helpExample"));
    ex->setAccessibleName(example);
    QPointer<ChatConfigDialog> self(this);
    connect(ex, &QAbstractButton::clicked, help, [self, help, example] {
        if (self && self->customCmd_) {
            self->customCmd_->setText(example);
            self->customCmd_->setCursorPosition(static_cast<int>(example.size()));
        }
        help->close();
    });
    ex->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    col->addWidget(ex);
    col->addSpacing(10);
    const auto line = [&](const QString& mark, VqColorRole role, const QString& text) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(new VqLabel(mark, role, vqFont(kVqBodyFamily, 12)), 0, Qt::AlignTop);
        row->addWidget(wrapLabel(text, role, vqFont(kVqBodyFamily, 12)), 1);
        col->addLayout(row);
        col->addSpacing(6);
    };
    const QString bullet = QStringLiteral("•");
    line(bullet, &VqColors::textPrimary,
         tr5("프롬프트(대화 이력 포함)는 이 명령의 표준입력으로 들어갑니다.",
             "The prompt (with conversation history) is piped to this command's stdin.",
             "プロンプト（会話履歴付き）はこのコマンドの標準入力に渡されます。",
             "提示（含对话历史）通过此命令的标准输入传入。",
             "提示（含對話歷史）透過此命令的標準輸入傳入。"));
    line(
        bullet, &VqColors::textPrimary,
        tr5("{prompt} 같은 치환 토큰은 없습니다. 적은 줄이 통째로 실행됩니다(파이프·따옴표 "
            "그대로).",
            "There are no substitution tokens like {prompt}; the line runs as-is (pipes and quotes "
            "included).",
            "{prompt} "
            "のような置換トークンはありません。行はそのまま実行されます（パイプや引用符も含む）。",
            "没有 {prompt} 之类的替换标记；整行按原样运行（包括管道和引号）。",
            "沒有 {prompt} 之類的替換標記；整行按原樣執行（包括管線與引號）。"));
    line(bullet, &VqColors::textPrimary,
         tr5("답변은 표준출력 전체입니다. 전체화면 TUI(그냥 claude, 그냥 codex)는 넣지 마세요 — "
             "죽습니다.",
             "The reply is the whole stdout. Don't use full-screen TUIs (bare `claude`, bare "
             "`codex`) "
             "— they die without a TTY.",
             "応答は標準出力全体です。全画面 TUI（素の claude、素の codex）は使わないでください — "
             "TTY なしでは終了します。",
             "回复是全部标准输出。不要使用全屏 TUI（单独的 claude、codex）— 没有 TTY 会退出。",
             "回覆是全部標準輸出。不要使用全螢幕 TUI（單獨的 claude、codex）— 沒有 TTY 會結束。"));
    col->addSpacing(4);
    line(QStringLiteral("!"), &VqColors::textMuted,
         tr5("사용자 정의 엔진에는 폴더 규칙 훅이 걸리지 않습니다 — 경로 가드 없는 맨 명령입니다.",
             "Folder-rule hooks are not applied to custom engines — this is a raw command with no "
             "path guard.",
             "カスタムエンジンにはフォルダールールのフックが掛かりません — "
             "パスガードのない素のコマンドです。",
             "自定义引擎不应用文件夹规则钩子 — 这是没有路径防护的原始命令。",
             "自訂引擎不套用資料夾規則掛鉤 — 這是沒有路徑防護的原始命令。"));
    line(QStringLiteral("!"), &VqColors::textMuted,
         tr5("실패해도 설치 안내가 뜨지 않고 \"AI 실행 실패 (사용자 정의): exit N\" 만 표시됩니다.",
             "On failure you get only \"AI failed (custom): exit N\" — no install guidance.",
             "失敗時は \"AI failed (custom): exit N\" "
             "だけが表示され、インストール案内はありません。",
             "失败时只显示 \"AI failed (custom): exit N\"，没有安装指引。",
             "失敗時只顯示 \"AI failed (custom): exit N\"，沒有安裝指引。"));
    help->setContent(content);
    help->addAction(tr5("닫기", "Close", "閉じる", "关闭", "關閉"), QDialog::Rejected);
    help->open();
}

QCoro::Task<> ChatConfigDialog::apply() {
    auto alive = alive_;
    ConfigBackend& backend = backend_;
    const ApplyPlan plan = applyPlan(tab_, hostVid_, snap_.devices, snap_.myVid);
    switch (plan.kind) {
        case ApplyPlan::Kind::none:
            co_return;  // the picked device is gone: stay open
        case ApplyPlan::Kind::local: {
            const QString engine = engineId_;
            const QString command = customCommand();
            co_await backend.setEngine(engine, command);
            co_await backend.setRemoteHost();
            break;
        }
        case ApplyPlan::Kind::remote:
            co_await backend.setRemoteHostDevice(plan.vid, plan.name, plan.address, plan.borrowed);
            if (*alive) {
                if (auto notice = backend.takeMigrationNotice()) backend.snack(*notice, 5000);
            }
            break;
    }
    if (*alive) accept();
}

}  // namespace vq::chat::config
