#include "ui/chat/room_panel/room_panel.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

#include "chat/host_calls.h"
#include "chat/room_api/room_api.h"
#include "i18n/tr.h"
#include "ui/chat/bottom_sheet.h"
#include "ui/chat/cards/card_kit.h"
#include "ui/chat/live_ai.h"
#include "ui/chat/pane_env.h"
#include "ui/chat/room_panel/invite_sheet.h"
#include "ui/dialog_wait.h"
#include "ui/home/home_texts.h"
#include "ui/home/room_tree.h"
#include "ui/kit_texts.h"
#include "ui/room_dialogs.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"
#include "ui/vq_icon.h"
#include "ui/vq_ui_kit.h"
#include "util/app_time.h"

namespace vq::chat::panel {

namespace {

using cards::TintPanel;
using cards::wrapLabel;

QString firstGrapheme(const QString& s) {
    if (s.isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
    const qsizetype end = f.toNextBoundary();
    return s.left(end > 0 ? end : 1).toUpper();
}

void paintAvatar(QPainter& p, const QRectF& r, const QString& name, const QColor& color) {
    QPainterPath path;
    path.addRoundedRect(r, 0.28 * r.width(), 0.28 * r.width());
    p.fillPath(path, color);
    p.setPen(Qt::white);
    p.setFont(vqFont(kVqTitleFamily, 0.44 * r.width(), 800));
    p.drawText(r, Qt::AlignCenter, firstGrapheme(name));
}

class Avatar : public QWidget {
  public:
    Avatar(const QString& name, int size) : name_(name) { setFixedSize(size, size); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintAvatar(p, QRectF(rect()), name_, VqColors::accent());
    }

  private:
    QString name_;
};

// The accent-to-violet bar above the header.
class GradientBar : public QWidget {
  public:
    GradientBar() { setFixedHeight(3); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), 0);
        g.setColorAt(0, VqColors::accent());
        g.setColorAt(1, QColor(0x9D, 0x5B, 0xCF));
        p.fillRect(rect(), g);
    }
};

// A small state dot: filled for online/offline, a ring for unknown/checking.
class StateDot : public QWidget {
  public:
    explicit StateDot(const QString& state) : state_(state) { setFixedSize(10, 10); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(1, 1, 8, 8);
        if (state_ == QLatin1String("online")) {
            p.setBrush(VqColors::success());
            p.setPen(Qt::NoPen);
        } else if (state_ == QLatin1String("offline")) {
            p.setBrush(withAlpha(VqColors::textMuted(), 0.6));
            p.setPen(Qt::NoPen);
        } else {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(VqColors::textMuted(), state_ == QLatin1String("unknown") ? 1.0 : 1.6));
        }
        p.drawEllipse(r);
    }

  private:
    QString state_;
};

QWidget* hline() {
    auto* l = new TintPanel([] { return VqColors::line2(); });
    l->setFixedHeight(1);
    return l;
}

VqLabel* sheetLabel(const QString& text) {
    auto* l = new VqLabel(text, &VqColors::textSecondary, vqFont(kVqTitleFamily, 12.5, 800));
    l->setContentsMargins(0, 12, 0, 4);
    return l;
}

// A failure as the user reads it, in the app's language (the log keeps what()).
QString errorText(const std::exception& e) {
    return app::hostErrorText(e, vq::currentLang());
}

// One bot's row: its name and AI badge, its presence (and "via room" when the room's host
// answered for it), and the action at its end, if any.
void addBotRow(QVBoxLayout* col, const QString& name, const QString& badge, const QString& state,
               bool viaRoom, QWidget* action) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(new Avatar(name, 28));
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    top->addWidget(cards::lineLabel(name, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 600)),
                   1);
    PillLabel::Look look;
    look.font = vqFont(kVqTitleFamily, 10, 700);
    look.ink = [] { return VqColors::accentInk(); };
    look.fill = [] {
        return compositeOver(withAlpha(VqColors::accent(), 0.14), VqColors::panel());
    };
    look.radius = 999;
    look.padding = QMargins(6, 1, 6, 1);
    top->addWidget(new PillLabel(badge, look));
    text->addLayout(top);
    auto* st = new QHBoxLayout;
    st->setSpacing(5);
    st->addWidget(new StateDot(state), 0, Qt::AlignVCenter);
    auto* word = new VqLabel(stateWord(state), &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5));
    word->setObjectName(QStringLiteral("presence"));
    st->addWidget(word);
    if (viaRoom) {
        PillLabel::Look tag;
        tag.font = vqFont(kVqBodyFamily, 10);
        tag.ink = [] { return VqColors::textMuted(); };
        tag.fill = [] { return VqColors::panelAlt(); };
        tag.radius = 4;
        st->addWidget(
            new PillLabel(tr5("방 조회", "via room", "ルーム経由", "经由房间", "經由房間"), tag));
    }
    st->addStretch(1);
    text->addLayout(st);
    row->addLayout(text, 1);
    if (action) row->addWidget(action);
    col->addLayout(row);
}

// The wide layout's title (or "Untitled room") and, for a project room, its member chip.
void addTitle(QHBoxLayout* row, const PanelRoom& room) {
    const QString title = cleanTitle(room.title);
    row->addWidget(cards::lineLabel(
        title.isEmpty()
            ? tr5("이름 없는 방", "Untitled room", "名前のないルーム", "未命名房间", "未命名房間")
            : title,
        &VqColors::textPrimary, vqFont(kVqTitleFamily, 16, 700)));
    if (room.projectRoom) {
        row->addWidget(new ProjectMemberChip(
            memberCount(static_cast<int>(room.members.size()), room.membersN)));
    }
}

}  // namespace

// ---- ProjectMemberChip

ProjectMemberChip::ProjectMemberChip(int count, QWidget* parent) : QWidget(parent), count_(count) {
    setObjectName(QStringLiteral("memberChip"));
    setAccessibleName(QString::number(count));
    setFixedSize(sizeHint());
}

void ProjectMemberChip::setCount(int count) {
    if (count == count_) return;
    count_ = count;
    setAccessibleName(QString::number(count));
    setFixedSize(sizeHint());
    update();
}

QSize ProjectMemberChip::sizeHint() const {
    const QFontMetrics fm(vqFont(kVqTitleFamily, 11, 700));
    const int text = count_ > 0 ? 3 + fm.horizontalAdvance(QString::number(count_)) : 0;
    const int right = count_ > 0 ? 6 : 4;
    return {5 + 4 + 13 + text + right, 1 + std::max(13, fm.height()) + 1};
}

void ProjectMemberChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(5, 0, width() - 5, height()), 4, 4);
    p.fillPath(path, VqColors::accent());
    p.drawPixmap(9, (height() - 13) / 2, VqIcon::pixmap(QStringLiteral("member"), 13, Qt::white));
    if (count_ > 0) {
        p.setPen(Qt::white);
        p.setFont(vqFont(kVqTitleFamily, 11, 700));
        p.drawText(QRect(9 + 13 + 3, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QString::number(count_));
    }
}

// ---- AvatarStack

AvatarStack::AvatarStack(const QStringList& names, QWidget* parent)
    : QWidget(parent), names_(names.mid(0, avatarsShown(static_cast<int>(names.size())))) {
    setObjectName(QStringLiteral("avatars"));
    setFixedSize(sizeHint());
}

QSize AvatarStack::sizeHint() const {
    return {avatarBoxWidth(shown()), 22};
}

void AvatarStack::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = shown() - 1; i >= 0; --i) {
        const QRectF ring(14.0 * i, 0, 22, 22);
        QPainterPath path;
        path.addRoundedRect(ring.adjusted(-0, 0, -2, 0), 8, 8);
        p.fillPath(path, VqColors::panel());
        paintAvatar(p, QRectF(14.0 * i + 1, 1, 18, 18), names_[i], VqColors::accent());
    }
}

// ---- XiltalkSection

XiltalkSection::XiltalkSection(PanelBackend& backend, app::AppTime& time, bool wide,
                               QWidget* parent)
    : QWidget(parent),
      backend_(backend),
      time_(time),
      failures_(time, [&backend](const QString& line) { backend.log(line); }),
      wide_(wide),
      layout_(new QVBoxLayout(this)),
      dialogs_(new RoomDialogs(this)) {
    setObjectName(QStringLiteral("xiltalkSection"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    sheet_ = new BottomSheet(time_, this);
    connect(&backend_, &PanelBackend::changed, this, [this] { rebuild(); });
    rebuild();
}

XiltalkSection::~XiltalkSection() {
    *alive_ = false;
}

void XiltalkSection::setPane(QWidget* pane) {
    if (pane_) pane_->deleteLater();
    pane_ = pane;
    layout_->addWidget(pane, 1);
    sheet_->raise();
}

void XiltalkSection::setWide(bool wide) {
    wide_ = wide;
    rebuild();
}

void XiltalkSection::updateTicker() {
    const bool live = snap_.room && !snap_.room->live.isEmpty();
    if (live && !ticker_) {
        ticker_ = time_.every(1000, this, [this] { rebuild(); });
    } else if (!live && ticker_) {
        ticker_.reset();
    }
}

bool XiltalkSection::tickerRunning() const {
    return ticker_ && ticker_->isActive();
}

void XiltalkSection::closeGoneRooms() {
    dialogs_->closeGone([this](const QString& id) { return backend_.hasRoom(id); });
    const bool sheetGone =
        sheet_->isOpen() && !sheetRoom_.isEmpty() && !backend_.hasRoom(sheetRoom_);
    const bool inviteGone = inviteSheet_ && inviteSheet_->isOpen() && !inviteRoom_.isEmpty() &&
                            !backend_.hasRoom(inviteRoom_);
    // The invite sheet lies over the participant sheet: it goes first.
    if (inviteSheet_ && inviteSheet_->isOpen() && (inviteGone || sheetGone)) inviteSheet_->close();
    if (sheetGone) sheet_->close();
    if (sheetGone) roomGone(sheetRoom_);
    if (inviteGone) roomGone(inviteRoom_);
}

bool XiltalkSection::roomGone(const QString& roomId) {
    if (backend_.hasRoom(roomId)) return false;
    // One word for a room, however many of its dialogs closed.
    if (!goneSaid_.contains(roomId)) {
        goneSaid_.append(roomId);
        snack(vq::tr(kit_texts::kRoomGone));
    }
    return true;
}

void XiltalkSection::rebuild() {
    closeGoneRooms();
    // Not under a held button of the header or of the open sheet: the rebuild replaces
    // them, and the click the button is about to give would be lost (changes come at any
    // time, and every second while an AI works). It runs once the button came up.
    if (vqButtonHeld(header_) || (sheet_->isOpen() && vqButtonHeld(sheetContent_))) {
        if (!rebuildWaiting_) {
            rebuildWaiting_ = true;
            QTimer::singleShot(kHeldButtonRetryMs, this, [this] {
                rebuildWaiting_ = false;
                rebuild();
            });
        }
        return;
    }
    ++rebuilds_;
    snap_ = backend_.snapshot();
    QWidget* fresh = header(snap_.room);
    if (header_) {
        // The layout hands back the old header's item, which is ours to delete.
        delete layout_->replaceWidget(header_, fresh);
        header_->hide();
        header_->setParent(nullptr);
        header_->deleteLater();
    } else {
        layout_->insertWidget(0, fresh);
    }
    header_ = fresh;
    updateTicker();
    if (sheet_->isOpen() && sheetContent_) fillSheet();
}

QWidget* XiltalkSection::header(const std::optional<PanelRoom>& room) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("roomHeader"));
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    if (!room) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(8);
        row->addWidget(new VqIcon(QStringLiteral("project"), 16, VqColors::textMuted()));
        row->addWidget(new VqLabel(tr5("프로젝트를 선택하거나 ＋로 새로 만드세요.",
                                       "Pick a project or create one with ＋.",
                                       "プロジェクトを選ぶか ＋ で新規作成してください。",
                                       "选择一个项目或用 ＋ 新建。", "選擇一個專案或用 ＋ 新建。"),
                                   &VqColors::textMuted, vqFont(kVqBodyFamily, 12.5)),
                       1);
        col->addLayout(row);
    } else {
        auto* panelFill = new TintPanel([] { return VqColors::panel(); });
        auto* inner = new QVBoxLayout(panelFill);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(0);
        inner->addWidget(new GradientBar);
        const bool host =
            isRoomHost(room->roomHostVid, snap_.myVid, snap_.isClient, room->guestRoom);
        inner->addWidget(host ? folderStrip(*room) : guestHostStrip(*room));
        inner->addWidget(hline());
        inner->addWidget(participantsStrip(*room));
        col->addWidget(panelFill);
    }
    col->addWidget(hline());
    return w;
}

QWidget* XiltalkSection::folderStrip(const PanelRoom& room) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("folderStrip"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(16, 7, 10, 7);
    row->setSpacing(6);
    const bool canEdit = !snap_.isClient;
    const bool hasFolder = !room.folder.isEmpty();
    const QString title = cleanTitle(room.title);
    if (wide_) addTitle(row, room);
    QString line;
    QString tip;
    if (!hasFolder) {
        if (snap_.hostMemberDirUnreachable) {
            line =
                tr5("호스트 폴더에 닿지 못함", "Can't reach the host folder",
                    "ホストのフォルダーに届きません", "无法访问主机文件夹", "無法存取主機資料夾");
            tip = tr5(
                "호스트 폴더에 닿지 못해 작업 폴더를 만들지 못했습니다 — 연결이 돌아오면 "
                "만들어집니다.",
                "The host folder is out of reach, so no working folder was created — it will be "
                "made when the connection returns.",
                "ホストのフォルダーに届かないため作業フォルダーを作れませんでした — "
                "接続が戻ると作られます。",
                "无法访问主机文件夹，因此未创建工作文件夹 — 连接恢复后会创建。",
                "無法存取主機資料夾，因此未建立工作資料夾 — 連線恢復後會建立。");
        } else if (canEdit) {
            line = tr5("작업 폴더 지정", "Set a working folder", "作業フォルダーを指定",
                       "设置工作文件夹", "設定工作資料夾");
        } else {
            line = tr5("폴더 미지정", "No folder yet", "フォルダー未指定", "尚未指定文件夹",
                       "尚未指定資料夾");
        }
    } else {
        line = leafShown(room.folder, title) || !wide_ ? folderLeaf(room.folder) : QString();
        tip =
            room.folder + (room.webShareUrl ? QStringLiteral("\n") + *room.webShareUrl : QString());
    }
    if (!line.isEmpty() || !hasFolder) {
        auto* folder = cards::flatButton(
            line, QStringLiteral("folder"), [] { return VqColors::textSecondary(); }, 11.5);
        folder->setObjectName(QStringLiteral("folderLine"));
        folder->setToolTip(tip);
        folder->setEnabled(canEdit);
        connect(folder, &QAbstractButton::clicked, this, [this] { pickFolder(); });
        row->addWidget(folder);
    }
    row->addStretch(1);
    if (canEdit) {
        auto* change = cards::flatButton(
            hasFolder
                ? tr5("폴더 변경", "Change folder", "フォルダーを変更", "更改文件夹", "變更資料夾")
                : QString(),
            QStringLiteral("edit"), [] { return VqColors::accent(); }, 11.5);
        change->setObjectName(QStringLiteral("changeFolder"));
        connect(change, &QAbstractButton::clicked, this, [this] { pickFolder(); });
        row->addWidget(change);
        if (hasFolder) {
            auto* open = cards::flatButton(
                tr5("문서 열기", "Open docs", "ドキュメントを開く", "打开文档", "開啟文件"),
                QStringLiteral("open_external"), [] { return VqColors::accent(); }, 11.5);
            const QString folderUrl = QUrl::fromLocalFile(room.folder).toString();
            connect(open, &QAbstractButton::clicked, this,
                    [this, folderUrl] { openRoomShare(folderUrl); });
            row->addWidget(open);
        }
    } else {
        row->addWidget(new VqIcon(QStringLiteral("cloud_lock"), 13, VqColors::textMuted()));
    }
    return w;
}

QWidget* XiltalkSection::guestHostStrip(const PanelRoom& room) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("guestHostStrip"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(wide_ ? 16 : 4, wide_ ? 7 : 4, wide_ ? 10 : 12, wide_ ? 7 : 4);
    row->setSpacing(6);
    if (wide_) addTitle(row, room);
    // As the pane's banner tells it, first match: removed, not served, offline.
    const bool refused = room.hostRefuses();
    const bool down = refused || room.hostDown;
    const Ink ink = down ? Ink([] { return VqColors::textMuted(); }) : fixedInk(kAiOrange);
    auto* dot = new TintPanel(ink, {}, 4);
    dot->setFixedSize(7, 7);
    row->addWidget(dot, 0, Qt::AlignVCenter);
    QString status;
    if (room.guestRemoved && refused) {
        status = vq::tr(home_texts::kRemovedTip);
    } else if (refused) {
        status = vq::tr(home_texts::kNotServedTip);
    } else if (!down) {
        status = tr5("호스트 온라인", "Host online", "ホストはオンライン", "主机在线", "主機在線");
    } else {
        const QString since = home::hostDownSinceText(room.hostLastReachedSecs, time_.nowMs());
        status =
            since.isEmpty()
                ? tr5("호스트 오프라인", "Host offline", "ホストはオフライン", "主机离线",
                      "主機離線")
                : vq::tr(QStringLiteral("호스트 오프라인 · ") + since + QStringLiteral("부터"),
                         QStringLiteral("Host offline · since ") + since,
                         QStringLiteral("ホストはオフライン · ") + since + QStringLiteral(" から"),
                         QStringLiteral("主机离线 · 自 ") + since,
                         QStringLiteral("主機離線 · 自 ") + since);
    }
    auto* st = new VqLabel(status, &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5, 700));
    st->setObjectName(QStringLiteral("hostStatus"));
    if (!down) st->setColor(kAiOrange);
    row->addWidget(st);
    QString second = wide_ ? QStringLiteral("· ") : QString();
    second += room.roomHostName.isEmpty() ? tr5("호스트를 아직 모릅니다", "Host unknown",
                                                "ホスト不明", "主机未知", "主機未知")
                                          : tr5("호스트", "Host", "ホスト", "主机", "主機") +
                                                QLatin1Char(' ') + room.roomHostName;
    if (room.webShareUrl) {
        second += QStringLiteral(" · ") + tr5("방 공유 폴더", "Room share", "ルーム共有フォルダー",
                                              "房间共享文件夹", "房間共用資料夾");
    }
    row->addWidget(
        cards::lineLabel(second, &VqColors::textMuted, vqFont(kVqBodyFamily, wide_ ? 11.5 : 12.5)),
        1);
    if (room.webShareUrl) {
        auto* open = cards::flatButton(
            tr5("문서 열기", "Open docs", "ドキュメントを開く", "打开文档", "開啟文件"),
            QStringLiteral("open_external"), [] { return VqColors::accent(); }, 11.5);
        const QString url = *room.webShareUrl;
        connect(open, &QAbstractButton::clicked, this, [this, url] { openRoomShare(url); });
        row->addWidget(open);
    }
    return w;
}

void XiltalkSection::openRoomShare(const QString& url) {
    if (!backend_.openUrl(QUrl(url))) {
        snack(tr5("공유 폴더를 열지 못했습니다: ", "Could not open the share: ",
                  "共有フォルダーを開けません: ", "无法打开共享文件夹: ", "無法開啟共用資料夾: ") +
              url);
    }
}

QWidget* XiltalkSection::participantsStrip(const PanelRoom& room) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("participantsStrip"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(16, 6, 12, 6);
    row->setSpacing(0);
    row->addWidget(new VqIcon(QStringLiteral("member"), 17, VqColors::textSecondary()));
    row->addSpacing(8);
    if (!room.displayNames.isEmpty()) {
        row->addWidget(new AvatarStack(room.displayNames));
        row->addSpacing(8);
    }
    const QString people = tr5("참여", "People", "参加", "成员", "成員");
    const QString botsWord = tr5("기기", "Bots", "ボット", "机器人", "機器人");
    const QString counts = room.guestRemoved
                               ? people + QStringLiteral(" — · ") + botsWord + QStringLiteral(" —")
                               : QStringLiteral("%1 %2 · %3 %4")
                                     .arg(people)
                                     .arg(room.displayNames.size())
                                     .arg(botsWord)
                                     .arg(botCount(room.bots, room.live));
    auto* c = new VqLabel(counts, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12.5, 600));
    c->setObjectName(QStringLiteral("counts"));
    row->addWidget(c);
    const auto chips =
        aiChips(room.live, room.queryPending, room.lastQuerySecs, room.members, room.bots,
                [this](const QString& e) { return backend_.humanAiLabel(e); });
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("aiArea"));
    auto* al = new QHBoxLayout(area);
    al->setContentsMargins(10, 0, 6, 0);
    al->setSpacing(5);
    if (!chips.isEmpty()) {
        const ChipLayout l = chipLayout(chips);
        if (!l.box.isEmpty()) {
            PillLabel::Look look;
            look.font = vqFont(kVqBodyFamily, 11.5, 500);
            look.ink = [] { return VqColors::textSecondary(); };
            look.fill = [] { return VqColors::panelAlt(); };
            look.radius = 999;
            look.padding = QMargins(8, 2, 8, 2);
            auto* box = new PillLabel(l.box, look);
            box->setObjectName(QStringLiteral("aiBox"));
            al->addWidget(box);
        }
        for (const auto& chip : l.pills) al->addWidget(livePill(chip, room));
        if (l.more > 0) {
            auto* more =
                new VqLabel(QStringLiteral("%1 %2").arg(tr5("외", "+", "+", "+", "+")).arg(l.more),
                            &VqColors::accent, vqFont(kVqBodyFamily, 11.5, 700));
            more->setObjectName(QStringLiteral("moreLive"));
            al->addWidget(more);
        }
    }
    al->addStretch(1);
    area->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(area, 1);
    TextButton::Look look;
    look.font = vqFont(kVqBodyFamily, 14, 700);
    look.ink = [] { return VqColors::accent(); };
    look.padding = QMargins(8, 4, 4, 4);
    auto* manage =
        new TextButton(tr5("참여 관리", "Manage", "参加者の管理", "管理成员", "管理成員"), look);
    manage->setObjectName(QStringLiteral("manage"));
    manage->setAccessibleName(manage->text());
    connect(manage, &QAbstractButton::clicked, this, [this] { openManage(); });
    row->addWidget(manage);
    return w;
}

QWidget* XiltalkSection::livePill(const AiChip& chip, const PanelRoom& room) {
    auto* pill = new TintPanel(fixedInk(withAlpha(kAiOrange, 0.10)),
                               fixedInk(withAlpha(kAiOrange, 0.45)), 999);
    pill->setObjectName(QStringLiteral("livePill"));
    pill->setAccessibleName(chip.label);
    auto* row = new QHBoxLayout(pill);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(5);
    if (chip.background) {
        row->addWidget(
            new VqLabel(QStringLiteral("⏳"), &VqColors::aiInk, vqFont(kVqBodyFamily, 11)));
    } else {
        row->addWidget(new AiLivePulse(time_, kAiOrange, 7), 0, Qt::AlignVCenter);
    }
    auto* col = new QVBoxLayout;
    col->setSpacing(0);
    col->addWidget(
        cards::lineLabel(chip.label, &VqColors::aiInk, vqFont(kVqBodyFamily, 11.5, 700)));
    if (!chip.device.isEmpty()) {
        auto* d = cards::lineLabel(chip.device, &VqColors::aiInk, vqFont(kVqBodyFamily, 9.5, 600));
        d->setColor(withAlpha(VqColors::aiInk(), 0.65));
        col->addWidget(d);
    }
    row->addLayout(col, 1);
    auto* el = new VqLabel(elapsed(chip.since, time_.nowSecs()), &VqColors::aiInk,
                           vqFont(kVqBodyFamily, 11));
    el->setObjectName(QStringLiteral("elapsed"));
    el->setColor(withAlpha(VqColors::aiInk(), 0.75));
    row->addWidget(el);
    if (room.threadBusy && !room.hostRefuses()) {
        auto* x = new AiStopX;
        const QString id = room.id;
        connect(x, &QAbstractButton::clicked, this, [this, id] { backend_.stop(id); });
        row->addWidget(x);
    }
    pill->setMaximumWidth(220);
    return pill;
}

void XiltalkSection::snack(const QString& text) {
    emit snackShown(text);
    SnackHost::show(this, text);
}

QWidget* XiltalkSection::sheetContent() const {
    return sheetContent_;
}

void XiltalkSection::openManage() {
    if (!snap_.room) return;
    const PanelRoom room = *snap_.room;
    const bool host = isRoomHost(room.roomHostVid, snap_.myVid, snap_.isClient, room.guestRoom);
    const bool selfIsBot = std::any_of(room.bots.begin(), room.bots.end(),
                                       [&](const PanelBot& b) { return b.vid == snap_.myVid; });
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("participantSheet"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(360);
    sheetContent_ = scroll;
    sheetRoom_ = room.id;
    fillSheet();
    sheet_->open(scroll);
    if (host && !snap_.isClient && snap_.myVid > 0 && !selfIsBot) addSelfOnce(room.id);
    refreshPresence();
}

QCoro::Task<> XiltalkSection::addSelfOnce(QString roomId) {
    if (addingSelf_.contains(roomId)) co_return;
    addingSelf_.append(roomId);
    auto alive = alive_;
    try {
        auto addRoomBotTask = backend_.addRoomBot(
            roomId, PanelBot{snap_.myVid, snap_.email, snap_.deviceName, QStringLiteral("mine")});
        co_await std::move(addRoomBotTask);
    } catch (const std::exception& e) {
        // The host's own bot is offered again when the sheet opens next.
        if (*alive)
            failures_.log(QStringLiteral("room panel: adding this device's AI to room ") + roomId +
                          QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
    }
    if (!*alive) co_return;
    addingSelf_.removeAll(roomId);
    rebuild();
}

QCoro::Task<> XiltalkSection::refreshPresence() {
    if (!snap_.room || !gate_.mayStart(time_.nowMs())) co_return;
    const auto cands =
        presenceCandidates(visibleBots(snap_.room->bots, snap_.room->members, snap_.email),
                           snap_.myVid, snap_.devices);
    if (cands.isEmpty() || !snap_.accountId) co_return;
    gate_.started();
    auto alive = alive_;
    auto answer = co_await backend_.fetchRoomPresence(*snap_.accountId, snap_.room->id, cands);
    if (!*alive) co_return;
    gate_.finished(time_.nowMs());
    mergePresence(presence_, cands, answer);
    if (sheet_->isOpen() && sheetContent_) fillSheet();
}

void XiltalkSection::fillSheet() {
    auto* scroll = qobject_cast<QScrollArea*>(sheetContent_.data());
    if (!scroll || !snap_.room) return;
    const PanelRoom room = *snap_.room;
    sheetRoom_ = room.id;
    const bool host = isRoomHost(room.roomHostVid, snap_.myVid, snap_.isClient, room.guestRoom);
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(20, 12, 20, 18);
    col->setSpacing(2);
    sheetPeople(col, room, host);
    sheetBots(col, room);
    sheetMyDevices(col, room, host);
    col->addStretch(1);
    QWidget* old = scroll->takeWidget();
    if (old) old->deleteLater();
    scroll->setWidget(body);
}

// The people of the room, each with their count of devices, and the invitation button.
void XiltalkSection::sheetPeople(QVBoxLayout* col, const PanelRoom& room, bool host) {
    col->addWidget(
        sheetLabel(tr5("참여자 (사람)", "People", "参加者（人）", "成员（人）", "成員（人）")));
    for (const QString& email : room.members) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new Avatar(backend_.shortDisplayName(email), 32));
        auto* text = new QVBoxLayout;
        text->setSpacing(1);
        QString name = backend_.shortDisplayName(email);
        if (email == snap_.email)
            name += QStringLiteral(" (") + tr5("나", "me", "自分", "我", "我") + QLatin1Char(')');
        text->addWidget(
            cards::lineLabel(name, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13, 600)));
        int owned = 0;
        for (const auto& b : room.bots)
            owned += b.owner.trimmed().toLower() == email.trimmed().toLower();
        QString sub = email;
        if (owned > 0)
            sub += QStringLiteral(" · %1 %2")
                       .arg(tr5("기기", "devices", "機器", "设备", "裝置"))
                       .arg(owned);
        text->addWidget(cards::lineLabel(sub, &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
        row->addLayout(text, 1);
        if (host && !room.guestRoom && email != snap_.email) {
            auto* rm = cards::flatButton(
                tr5("방에서 내보내기", "Remove from room", "ルームから外す", "移出房间",
                    "移出房間"),
                QString(), [] { return VqColors::danger(); }, 11.5);
            rm->setObjectName(QStringLiteral("removeMember"));
            connect(rm, &QAbstractButton::clicked, this, [this, email] { removeMember(email); });
            row->addWidget(rm);
        }
        col->addLayout(row);
    }
    if (!room.guestRoom && !room.hostOnlyInvite) {
        col->addSpacing(8);
        auto* invite =
            cards::outlinedButton(tr5("사람 초대 (방 링크·코드)", "Invite people (link · code)",
                                      "メンバーを招待（リンク・コード）", "邀请成员（链接 · 代码）",
                                      "邀請成員（連結 · 代碼）"),
                                  QStringLiteral("link"));
        invite->setObjectName(QStringLiteral("invitePeople"));
        connect(invite, &QAbstractButton::clicked, this, [this] { openInvites(); });
        col->addWidget(invite, 0, Qt::AlignLeft);
    }
}

// The bots in the room, with the remove (or main-AI lock) button on this user's own.
void XiltalkSection::sheetBots(QVBoxLayout* col, const PanelRoom& room) {
    const QString me = snap_.email.trimmed().toLower();
    col->addWidget(sheetLabel(tr5("참여기기 (봇)", "Bots", "参加機器（ボット）",
                                  "参与设备（机器人）", "參與裝置（機器人）")));
    const auto visible = visibleBots(room.bots, room.members, snap_.email);
    if (visible.isEmpty()) {
        col->addWidget(wrapLabel(tr5("아직 붙인 기기가 없습니다.", "No bots yet.",
                                     "まだボットはいません。", "还没有机器人。", "還沒有機器人。"),
                                 &VqColors::textMuted, vqFont(kVqBodyFamily, 12.5)));
    }
    for (const auto& b : visible) {
        const QString name = deviceLabel(b.device, b.vid);
        // A device another account shared with this one is listed too, and is not ours.
        const bool own =
            std::any_of(snap_.devices.begin(), snap_.devices.end(),
                        [&](const OwnDevice& d) { return d.vid == b.vid && !d.sharedFromOther; });
        QWidget* action = nullptr;
        const bool mine = !me.isEmpty() && b.owner.trimmed().toLower() == me;
        if (mine && !room.hostRefuses()) {
            if (b.vid == snap_.mainAiVid) {
                auto* lock = cards::iconButton(
                    QStringLiteral("cloud_lock"),
                    tr5("메인 AI 기기", "Main AI device", "メイン AI 機器", "主 AI 设备",
                        "主 AI 裝置"),
                    [] { return VqColors::textMuted(); }, 16);
                lock->setObjectName(QStringLiteral("mainAiLock"));
                connect(lock, &QAbstractButton::clicked, this, [this] {
                    snack(tr5("메인 AI 기기는 방에서 뗄 수 없습니다.",
                              "The main-AI device cannot be removed from the room.",
                              "メイン AI 機器はルームから外せません。",
                              "主 AI 设备不能从房间移除。", "主 AI 裝置不能從房間移除。"));
                });
                action = lock;
            } else {
                auto* rm = cards::iconButton(
                    QStringLiteral("close"), tr5("제거", "Remove", "削除", "移除", "移除"),
                    [] { return VqColors::danger(); }, 16);
                rm->setObjectName(QStringLiteral("removeBot-%1").arg(b.vid));
                connect(rm, &QAbstractButton::clicked, this, [this, b] { removeBot(b); });
                action = rm;
            }
        }
        addBotRow(col, backend_.botDisplayName(b.owner, name),
                  botAiBadge(b.ai, own || mine, backend_.shortDisplayName(b.owner), name),
                  presenceState(b.vid, snap_.myVid, snap_.devices, presence_),
                  !own && presence_.contains(b.vid), action);
    }
}

// This user's devices not yet in the room, each with its add button; `guest`: added
// through the guest room's host.
void XiltalkSection::sheetAddableDevices(QVBoxLayout* col, const PanelRoom& room, bool guest) {
    const auto addable = addableDevices(snap_.devices, snap_.myVid, room.bots);
    if (addable.isEmpty()) {
        col->addWidget(
            wrapLabel(tr5("추가할 수 있는 내 다른 기기가 없습니다.",
                          "No other devices of yours to add.", "追加できる他の機器はありません。",
                          "没有可添加的其他设备。", "沒有可新增的其他裝置。"),
                      &VqColors::textMuted, vqFont(kVqBodyFamily, 12)));
    }
    for (const auto& d : addable) {
        auto* add = cards::iconButton(
            QStringLiteral("plus"), tr5("추가", "Add", "追加", "添加", "新增"),
            [] { return VqColors::accent(); }, 16);
        add->setObjectName(QStringLiteral("addDevice-%1").arg(d.vid));
        connect(add, &QAbstractButton::clicked, this, [this, d, guest] {
            if (guest) {
                addGuestDevice(d);
            } else {
                addDevice(d);
            }
        });
        addBotRow(
            col, deviceLabel(d.name, d.vid),
            aiBadge(d.owner == snap_.email ? QStringLiteral("mine") : QStringLiteral("borrow")),
            d.lastSeenAge && *d.lastSeenAge <= 45 ? QStringLiteral("online")
                                                  : QStringLiteral("offline"),
            false, add);
    }
}

// One of this user's devices added to a guest room, asked of the room's host.
QCoro::Task<> XiltalkSection::addGuestDevice(OwnDevice d) {
    auto alive = alive_;
    const auto s = snap_;
    if (!s.room) co_return;
    app::room_api::BotChange add;
    add.id = s.room->id;
    add.vid = d.vid;
    add.ownerEmail = s.email;
    add.deviceName = deviceLabel(d.name, d.vid);
    add.aiSource = QStringLiteral("mine");
    const app::room_api::HostRequest request = add.toRequest();
    std::optional<QString> err;
    try {
        auto relayGuestRoomCallTask = backend_.relayGuestRoomCall(
            s.room->id, request.methodText(), request.target(), request.bodyObject());
        co_await std::move(relayGuestRoomCallTask);
        co_await backend_.selectThread(s.room->id);
    } catch (const std::exception& e) {
        err = errorText(e);
    }
    if (!*alive) co_return;
    if (err) {
        snack(tr5("추가 실패: ", "Failed to add: ", "追加に失敗: ", "添加失败: ", "新增失敗: ") +
              *err);
    }
    rebuild();
}

// What this device may add: its devices (the host), itself (a guest room), or nothing
// but a pointer to the host.
void XiltalkSection::sheetMyDevices(QVBoxLayout* col, const PanelRoom& room, bool host) {
    if (host) {
        col->addWidget(sheetLabel(tr5("내 기기 추가", "Add my device", "自分の機器を追加",
                                      "添加我的设备", "新增我的裝置")));
        sheetAddableDevices(col, room, false);
        col->addWidget(wrapLabel(
            tr5("추가한 기기는 방의 지시·AI 질의에 자동 응답합니다",
                "An added device auto-responds to the room's instructions and AI queries.",
                "追加した機器はルームの指示と AI への質問に自動で応答します",
                "添加的设备会自动响应房间的指令和 AI 询问。",
                "新增的裝置會自動回應房間的指令與 AI 詢問。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    } else if (room.hostRefuses()) {
        // Whatever would be added here is asked of the host, which takes nothing of this
        // room any more.
        col->addSpacing(8);
        col->addWidget(wrapLabel(
            vq::tr(room.guestRemoved ? home_texts::kRemovedTip : home_texts::kNotServedTip),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    } else if (room.guestRoom) {
        col->addWidget(
            sheetLabel(tr5("내 기기 (이 기기)", "My device (this device)", "自分の機器（この機器）",
                           "我的设备（此设备）", "我的裝置（此裝置）")));
        const bool selfBot = std::any_of(room.bots.begin(), room.bots.end(),
                                         [&](const PanelBot& b) { return b.vid == snap_.myVid; });
        auto* toggle = cards::outlinedButton(
            selfBot ? tr5("이 기기를 봇에서 떼기", "Detach this device", "この機器をボットから外す",
                          "将此设备从机器人中移除", "將此裝置從機器人中移除")
                    : tr5("이 기기를 봇으로 붙이기", "Attach this device as a bot",
                          "この機器をボットとして追加", "将此设备添加为机器人",
                          "將此裝置新增為機器人"));
        toggle->setObjectName(QStringLiteral("guestToggle"));
        connect(toggle, &QAbstractButton::clicked, this, [this] { toggleGuestBot(); });
        col->addWidget(toggle, 0, Qt::AlignLeft);
        col->addWidget(wrapLabel(
            tr5("이 기기는 방의 지시·AI 질의에 자동 응답합니다",
                "This device will auto-respond to the room's instructions and AI queries.",
                "この機器はルームの指示と AI への質問に自動で応答します",
                "此设备将自动响应房间的指令和 AI 询问。", "此裝置將自動回應房間的指令與 AI 詢問。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
        col->addWidget(wrapLabel(
            tr5("방 폴더의 실제 파일 동기화는 준비 중입니다 — 지금은 이 폴더가 이 기기 봇의 작업 "
                "폴더로만 쓰입니다.",
                "Actual room-folder file sync is coming — for now this folder is only "
                "this device bot's working folder.",
                "ルームフォルダーの実ファイル同期は準備中です — "
                "今はこの機器のボットの作業フォルダーとしてのみ使われます。",
                "房间文件夹的实际同步即将推出 — 目前此文件夹仅作为此设备机器人的工作文件夹。",
                "房間資料夾的實際同步即將推出 — 目前此資料夾僅作為此裝置機器人的工作資料夾。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
        sheetAddableDevices(col, room, true);
        col->addWidget(wrapLabel(
            tr5("내 다른 기기는 등록만으로는 지시를 받지 못합니다 — 그 기기에서도 같은 "
                "코드로 이 방에 참여해야 지시를 수신합니다.",
                "Another of your devices won't receive instructions by registration alone "
                "— join this room with the same code on that device too.",
                "他の機器は登録だけでは指示を受け取れません — "
                "その機器でも同じコードでこのルームに参加してください。",
                "你的其他设备仅注册无法接收指令 — 请在该设备上也用同一代码加入此房间。",
                "你的其他裝置僅註冊無法接收指令 — 請在該裝置上也用同一代碼加入此房間。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    } else {
        col->addSpacing(8);
        col->addWidget(wrapLabel(
            tr5("기기 추가·폴더 관리는 호스트(중앙 기기)에서 합니다.",
                "Add devices / manage the folder on the host device.",
                "機器の追加とフォルダー管理はホスト機器で行います。",
                "在主机设备上添加设备和管理文件夹。", "在主機裝置上新增裝置與管理資料夾。"),
            &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5)));
    }
}

void XiltalkSection::openInvites() {
    if (!snap_.room) return;
    // Over the participant sheet, in a sheet of its own (the button that asks is in the
    // participant sheet, which stays).
    auto* sheet =
        new InviteSheet(backend_, time_, snap_.room->id, [this](const QString& t) { snack(t); });
    // Closing it hands the keys back to the participant sheet (the bottom sheet's rule).
    if (!inviteSheet_) inviteSheet_ = new BottomSheet(time_, this);
    inviteRoom_ = snap_.room->id;
    inviteSheet_->open(sheet);
}

QCoro::Task<> XiltalkSection::addDevice(OwnDevice d) {
    if (!snap_.room) co_return;
    const QString room = snap_.room->id;
    const QString label = deviceLabel(d.name, d.vid);
    auto alive = alive_;
    try {
        co_await backend_.noteBotChange(room, snap_.email, label, true);
        auto addRoomBotTask =
            backend_.addRoomBot(room, PanelBot{d.vid, snap_.email, label, QStringLiteral("mine")});
        co_await std::move(addRoomBotTask);
    } catch (const std::exception& e) {
        if (*alive)
            failures_.log(QStringLiteral("room panel: adding %1 to room %2 failed: %3")
                              .arg(label, room, QString::fromUtf8(e.what())));
    }
    if (*alive) rebuild();
}

QCoro::Task<> XiltalkSection::removeBot(PanelBot bot) {
    if (!snap_.room) co_return;
    const PanelSnapshot s = snap_;
    const bool host = isRoomHost(s.room->roomHostVid, s.myVid, s.isClient, s.room->guestRoom);
    auto alive = alive_;
    std::optional<QString> err;
    try {
        if (host) {
            auto noteBotChangeTask = backend_.noteBotChange(
                s.room->id, s.email, deviceLabel(bot.device, bot.vid), false);
            co_await std::move(noteBotChangeTask);
            co_await backend_.removeRoomBot(s.room->id, bot.vid);
        } else if (s.room->guestRoom && bot.vid == s.myVid) {
            co_await backend_.detachGuestBot(s.room->id);
        } else {
            app::room_api::BotChange remove;
            remove.id = s.room->id;
            remove.op = QStringLiteral("remove");
            remove.vid = bot.vid;
            remove.email = s.email;
            const app::room_api::HostRequest request = remove.toRequest();
            auto relayGuestRoomCallTask = backend_.relayGuestRoomCall(
                s.room->id, request.methodText(), request.target(), request.bodyObject());
            co_await std::move(relayGuestRoomCallTask);
            co_await backend_.selectThread(s.room->id);
        }
    } catch (const std::exception& e) {
        err = errorText(e);
    }
    if (!*alive) co_return;
    if (err) {
        snack(tr5("제거 실패: ", "Failed to remove: ", "削除に失敗: ", "移除失败: ", "移除失敗: ") +
              *err);
    }
    rebuild();
}

QCoro::Task<> XiltalkSection::toggleGuestBot() {
    if (!snap_.room) co_return;
    const PanelSnapshot s = snap_;
    const bool selfBot = std::any_of(s.room->bots.begin(), s.room->bots.end(),
                                     [&](const PanelBot& b) { return b.vid == s.myVid; });
    if (selfBot && s.myVid == s.mainAiVid) {
        snack(tr5("메인 AI 기기는 방에서 뗄 수 없습니다.",
                  "The main-AI device cannot be removed from the room.",
                  "メイン AI 機器はルームから外せません。", "主 AI 设备不能从房间移除。",
                  "主 AI 裝置不能從房間移除。"));
        co_return;
    }
    auto alive = alive_;
    std::optional<QString> err;
    try {
        if (selfBot) {
            co_await backend_.detachGuestBot(s.room->id);
        } else {
            co_await backend_.attachGuestBot(s.room->id);
        }
    } catch (const std::exception& e) {
        err = errorText(e);
    }
    if (!*alive) co_return;
    if (err) snack(tr5("실패: ", "Failed: ", "失敗: ", "失败: ", "失敗: ") + *err);
    rebuild();
}

QCoro::Task<> XiltalkSection::removeMember(QString email) {
    if (!snap_.room) co_return;
    const PanelRoom room = *snap_.room;
    const QString name = backend_.shortDisplayName(email);
    int n = 0;
    for (const auto& b : room.bots) n += b.owner.trimmed().toLower() == email.trimmed().toLower();
    auto* dialog = new VqDialog(this, VqDialogTone::danger);
    dialog->setObjectName(QStringLiteral("removeMemberDialog"));
    dialog->setTitle(vq::tr(name + QStringLiteral(" 님을 방에서 내보낼까요?"),
                            QStringLiteral("Remove ") + name + QStringLiteral(" from the room?"),
                            name + QStringLiteral(" さんをルームから外しますか？"),
                            QStringLiteral("将 ") + name + QStringLiteral(" 移出房间？"),
                            QStringLiteral("將 ") + name + QStringLiteral(" 移出房間？")));
    dialog->setText(vq::tr(
        QStringLiteral(
            "그 사람의 기기 %1대가 방에서 함께 빠집니다.\n그 사람 화면에서는 방이 지워지지 않고 "
            "\"호스트가 더는 이 방을 서비스하지 않음\"으로 바뀝니다.\n방 폴더 접근과 도달권을 "
            "회수합니다.\n지금 살아 있는 초대 코드는 폐기됩니다 — 다시 부르려면 새 코드를 주세요.")
            .arg(n),
        QStringLiteral("%1 device(s) of theirs leave the room too.\nOn their screen the room is "
                       "not deleted — it shows \"the host no longer serves this room\".\nTheir "
                       "access to the room folder is revoked.\nLive invite codes are revoked — "
                       "issue a new code to invite them back.")
            .arg(n),
        QStringLiteral(
            "その人のデバイス %1 台も一緒にルームから外れます。\nその人の画面ではルームは"
            "消えず、「ホストがこのルームを提供しなくなりました」と表示されます。\n"
            "ルームフォルダーへのアクセスと到達権を取り消します。\n今有効な招待コードは"
            "破棄されます — もう一度招くには新しいコードを渡してください。")
            .arg(n),
        QStringLiteral("此人的 %1 台设备也会一起离开房间。\n在对方的屏幕上房间不会被删除，"
                       "而会显示为“主机不再提供此房间”。\n收回其对房间文件夹的访问和连接权限。\n"
                       "当前有效的邀请码将作废 — 如需再次邀请，请发送新的邀请码。")
            .arg(n),
        QStringLiteral("此人的 %1 台裝置也會一起離開房間。\n在對方的畫面上房間不會被刪除，"
                       "而會顯示為「主機不再提供此房間」。\n收回其對房間資料夾的存取與連線權限。\n"
                       "目前有效的邀請碼將作廢 — 如需再次邀請，請提供新的邀請碼。")
            .arg(n)));
    dialog->addAction(tr5("취소", "Cancel", "キャンセル", "取消", "取消"), QDialog::Rejected);
    dialog->addAction(tr5("내보내기", "Remove", "外す", "移出", "移出"), QDialog::Accepted);
    dialogs_->track(room.id, dialog);
    dialog->open();
    auto alive = alive_;
    // Deleted once answered; the wait also ends when it goes with the panel or the room.
    QPointer<VqDialog> answered(dialog);
    const int result = co_await dialogResult(dialog);
    if (answered) answered->deleteLater();
    if (!*alive || roomGone(room.id) || result != QDialog::Accepted) co_return;
    std::optional<QString> err;
    bool ok = false;
    try {
        ok = co_await backend_.removeRoomMember(room.id, email);
    } catch (const std::exception& e) {
        err = errorText(e);
    }
    if (!*alive) co_return;
    if ((err || !ok) && roomGone(room.id)) {
        // Said: the room went while the host was asked.
    } else if (err) {
        snack(tr5("내보내기 실패: ", "Failed to remove: ", "外せませんでした: ", "移出失败: ",
                  "移出失敗: ") +
              *err);
    } else if (!ok) {
        snack(tr5("내보내지 못했습니다 — 방 호스트만, 마지막 한 명은 뺄 수 없습니다.",
                  "Could not remove — host only, and the last member cannot be removed.",
                  "外せませんでした — ルームのホストのみ可能で、最後の一人は外せません。",
                  "无法移出 — 仅房间主机可操作，且不能移出最后一人。",
                  "無法移出 — 僅房間主機可操作，且不能移出最後一人。"));
    }
    rebuild();
}

QCoro::Task<> XiltalkSection::pickFolder() {
    if (!snap_.room || snap_.isClient) co_return;
    const QString roomId = snap_.room->id;
    auto alive = alive_;
    // The picker goes with the section, and with the room: the wait then ends with
    // nothing chosen.
    auto pick = backend_.pickDirectory(
        dialogs_->anchor(roomId), tr5("이 폴더 아래에", "Under this folder", "このフォルダーの下に",
                                      "在此文件夹下", "在此資料夾下"));
    const std::optional<QString> chosen = co_await std::move(pick);
    if (!*alive || roomGone(roomId) || !chosen) co_return;
    std::optional<QString> err;
    try {
        const auto folder = co_await backend_.prepareRoomFolderUnder(roomId, *chosen);
        if (!*alive || roomGone(roomId)) co_return;
        if (!folder || folder->isEmpty()) {
            snack(tr5("폴더를 만들지 못했습니다: ", "Could not create a room folder under: ",
                      "フォルダーを作成できませんでした: ", "无法在此创建房间文件夹: ",
                      "無法在此建立房間資料夾: ") +
                  *chosen);
            co_return;
        }
        const int n = co_await backend_.roomMigrationPreview(roomId, *folder);
        if (!*alive || roomGone(roomId)) co_return;
        bool move = false;
        if (n > 0) {
            auto* dialog = new VqDialog(this);
            dialog->setObjectName(QStringLiteral("moveFolderDialog"));
            dialog->setTitle(tr5("작업 폴더 옮기기", "Move working folder", "作業フォルダーを移動",
                                 "移动工作文件夹", "移動工作資料夾"));
            dialog->setText(vq::tr(
                QStringLiteral(
                    "기존 작업 폴더의 파일 %1개를 새 폴더로 옮기고, 기존 위치는 백업(.bak)해 "
                    "둡니다.\n\n같은 "
                    "이름의 파일이 새 폴더에 이미 있으면 덮어쓰지 않고 건너뜁니다. 계속할까요?")
                    .arg(n),
                QStringLiteral(
                    "Move %1 file(s) from the current working folder to the new folder, keeping "
                    "a backup (.bak) of the old location.\n\nFiles that already exist in the new "
                    "folder by the same name are skipped (not overwritten). Continue?")
                    .arg(n),
                QStringLiteral("現在の作業フォルダーのファイル %1 個を新しいフォルダーへ移動し、"
                               "元の場所はバックアップ（.bak）しておきます。\n\n同じ名前の"
                               "ファイルが新しいフォルダーにすでにある場合は上書きせずにスキップ"
                               "します。続けますか？")
                    .arg(n),
                QStringLiteral("将当前工作文件夹中的 %1 个文件移到新文件夹，并将原位置备份"
                               "（.bak）。\n\n新文件夹中已有同名文件时将跳过（不覆盖）。"
                               "是否继续？")
                    .arg(n),
                QStringLiteral("將目前工作資料夾中的 %1 個檔案移到新資料夾，並將原位置備份"
                               "（.bak）。\n\n新資料夾中已有同名檔案時將略過（不覆寫）。"
                               "是否繼續？")
                    .arg(n)));
            dialog->addAction(tr5("옮기지 않고 지정만", "Just set, don't move",
                                  "移動せずに指定のみ", "仅设置，不移动", "僅設定，不移動"),
                              2);
            dialog->addAction(
                tr5("옮기고 지정", "Move and set", "移動して指定", "移动并设置", "移動並設定"), 1);
            dialogs_->track(roomId, dialog);
            dialog->open();
            QPointer<VqDialog> answered(dialog);
            const int r = co_await dialogResult(dialog);
            if (answered) answered->deleteLater();
            if (!*alive || roomGone(roomId) || (r != 1 && r != 2)) co_return;
            move = r == 1;
        }
        const int moved = co_await backend_.setRoomFolder(roomId, *folder, move);
        if (!*alive) co_return;
        if (moved > 0) {
            snack(vq::tr(
                QStringLiteral("파일 %1개를 새 폴더로 옮겼습니다 (기존은 .bak 백업).").arg(moved),
                QStringLiteral("Moved %1 file(s) to the new folder (old kept as .bak).").arg(moved),
                QStringLiteral("%1 個のファイルを新しいフォルダーへ移動しました（旧版は .bak）。")
                    .arg(moved),
                QStringLiteral("已将 %1 个文件移到新文件夹（旧位置保留为 .bak）。").arg(moved),
                QStringLiteral("已將 %1 個檔案移到新資料夾（舊位置保留為 .bak）。").arg(moved)));
        }
    } catch (const std::exception& e) {
        err = errorText(e);
    }
    if (!*alive) co_return;
    if (err && !roomGone(roomId)) {
        snack(tr5("폴더 지정 실패: ", "Failed to set folder: ", "フォルダーの指定に失敗: ",
                  "设置文件夹失败: ", "設定資料夾失敗: ") +
              *err);
    }
    rebuild();
}

}  // namespace vq::chat::panel
