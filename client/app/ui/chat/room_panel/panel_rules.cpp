#include "ui/chat/room_panel/panel_rules.h"

#include <QRegularExpression>
#include <QSet>

#include "i18n/tr.h"

namespace vq::chat::panel {

int memberCount(int listed, int membersN) {
    return std::max({listed, membersN, 0});
}

int avatarsShown(int names) {
    return std::clamp(names, 0, 4);
}

int avatarBoxWidth(int shown) {
    return shown <= 0 ? 0 : 20 + 14 * (shown - 1);
}

int botCount(const QList<PanelBot>& bots, const QList<PanelLiveMark>& marks) {
    QSet<qint64> vids;
    for (const auto& b : bots) {
        if (b.vid != 0) vids.insert(b.vid);
    }
    for (const auto& m : marks) {
        if (m.vid != 0) vids.insert(m.vid);
    }
    return vids.isEmpty() ? static_cast<int>(bots.size()) : static_cast<int>(vids.size());
}

QList<AiChip> aiChips(const QList<PanelLiveMark>& marks, bool queryPending, qint64 lastQuerySecs,
                      const QStringList& members, const QList<PanelBot>& bots,
                      const std::function<QString(const QString&)>& label) {
    QList<AiChip> out;
    QSet<QString> liveEmails;
    for (const auto& m : marks) {
        out.append(AiChip{m.background, m.device, m.email, m.label, true, m.since});
        liveEmails.insert(m.email.trimmed().toLower());
    }
    if (marks.isEmpty() && queryPending) {
        out.append(
            AiChip{false,
                   {},
                   {},
                   vq::tr(QStringLiteral("질의 수집 중"), QStringLiteral("Collecting replies"),
                          QStringLiteral("返信を収集中"), QStringLiteral("正在收集回复"),
                          QStringLiteral("正在收集回覆")),
                   true,
                   lastQuerySecs});
    }
    QStringList emails = members;
    for (const auto& b : bots) emails.append(b.owner);
    QSet<QString> seen;
    for (const auto& raw : emails) {
        const QString e = raw.trimmed().toLower();
        if (e.isEmpty() || seen.contains(e) || liveEmails.contains(e)) continue;
        seen.insert(e);
        out.append(AiChip{false, {}, e, label(e), false, 0});
    }
    return out;
}

ChipLayout chipLayout(const QList<AiChip>& chips) {
    ChipLayout l;
    int live = 0;
    for (const auto& c : chips) {
        if (!c.live) continue;
        if (l.pills.size() < 2) l.pills.append(c);
        ++live;
    }
    l.more = std::max(0, live - 2);
    if (live == 0 && !chips.isEmpty()) l.box = QStringLiteral("AI %1").arg(chips.size());
    return l;
}

QString elapsed(qint64 since, qint64 nowSecs) {
    const qint64 d = nowSecs - since;
    if (d < 0) return {};
    if (d >= 3600) return QStringLiteral("%1m").arg(d / 60);
    return QStringLiteral("%1:%2").arg(d / 60).arg(d % 60, 2, 10, QLatin1Char('0'));
}

QString folderLeaf(const QString& path) {
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

QString normName(const QString& text) {
    static const QRegularExpression drop(QStringLiteral("[\\s_-]+"));
    return text.trimmed().toLower().remove(drop);
}

QString cleanTitle(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool control =
            u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
        if (!control) out += c;
    }
    return out.trimmed();
}

bool leafShown(const QString& folder, const QString& title) {
    if (folder.trimmed().isEmpty()) return false;
    return normName(folderLeaf(folder)) != normName(title);
}

bool isRoomHost(qint64 roomHostVid, qint64 myVid, bool isClient, bool guestBinding) {
    if (roomHostVid != 0) return roomHostVid == myVid;
    if (isClient) return false;
    return !guestBinding;
}

QList<PanelBot> visibleBots(const QList<PanelBot>& bots, const QStringList& members,
                            const QString& email) {
    if (email.isEmpty() || members.isEmpty()) return bots;
    QList<PanelBot> out;
    for (const auto& b : bots) {
        const QString owner = b.owner.isEmpty() ? email : b.owner;
        if (members.contains(owner)) out.append(b);
    }
    return out;
}

namespace {
bool recentlySeen(const std::optional<qint64>& age) {
    return age && *age <= 45;
}
}  // namespace

QList<OwnDevice> ownDevices(const QList<app::coordinator::RemoteDevice>& devices,
                            const QString& email) {
    QList<OwnDevice> out;
    for (const auto& d : devices) {
        OwnDevice o;
        o.vid = d.virtualId;
        o.name = d.deviceName;
        o.owner = d.sharedFromAccount ? d.sharedFromEmail : email;
        o.lastSeenAge = d.lastSeenAgoSecs;
        o.sharedFromOther = d.sharedFromAccount.has_value();
        o.hasWgKey = d.hasWgKey();
        out.append(o);
    }
    return out;
}

QString presenceState(qint64 vid, qint64 myVid, const QList<OwnDevice>& own,
                      const QMap<qint64, QString>& cache) {
    if (vid == myVid) return QStringLiteral("online");
    for (const auto& d : own) {
        if (d.vid == vid) {
            return recentlySeen(d.lastSeenAge) ? QStringLiteral("online")
                                               : QStringLiteral("offline");
        }
    }
    return cache.value(vid, QStringLiteral("checking"));
}

QList<qint64> presenceCandidates(const QList<PanelBot>& visible, qint64 myVid,
                                 const QList<OwnDevice>& own) {
    QList<qint64> out;
    for (const auto& b : visible) {
        if (b.vid <= 0 || b.vid == myVid || out.contains(b.vid)) continue;
        const bool mine =
            std::any_of(own.begin(), own.end(), [&](const OwnDevice& d) { return d.vid == b.vid; });
        if (!mine) out.append(b.vid);
    }
    return out;
}

QList<OwnDevice> addableDevices(const QList<OwnDevice>& own, qint64 myVid,
                                const QList<PanelBot>& bots) {
    QList<OwnDevice> out;
    for (const auto& d : own) {
        if (!d.hasWgKey || !recentlySeen(d.lastSeenAge) || d.sharedFromOther || d.vid == myVid) {
            continue;
        }
        const bool isBot = std::any_of(bots.begin(), bots.end(),
                                       [&](const PanelBot& b) { return b.vid == d.vid; });
        if (!isBot) out.append(d);
    }
    return out;
}

QString deviceLabel(const QString& name, qint64 vid) {
    return name.isEmpty() ? QStringLiteral("device-%1").arg(vid) : name;
}

void mergePresence(QMap<qint64, QString>& cache, const QList<qint64>& candidates,
                   const QMap<qint64, QString>& answer) {
    if (answer.isEmpty()) {
        for (qint64 v : candidates) cache.insert(v, QStringLiteral("unknown"));
        return;
    }
    for (auto it = answer.begin(); it != answer.end(); ++it) cache.insert(it.key(), it.value());
}

QString stateWord(const QString& state) {
    if (state == QLatin1String("online")) {
        return vq::tr(QStringLiteral("온라인"), QStringLiteral("online"),
                      QStringLiteral("オンライン"), QStringLiteral("在线"), QStringLiteral("在線"));
    }
    if (state == QLatin1String("offline")) {
        return vq::tr(QStringLiteral("오프라인"), QStringLiteral("offline"),
                      QStringLiteral("オフライン"), QStringLiteral("离线"), QStringLiteral("離線"));
    }
    if (state == QLatin1String("unknown")) {
        return vq::tr(QStringLiteral("알 수 없음"), QStringLiteral("unknown"),
                      QStringLiteral("不明"), QStringLiteral("未知"), QStringLiteral("未知"));
    }
    return vq::tr(QStringLiteral("확인 중…"), QStringLiteral("checking…"),
                  QStringLiteral("確認中…"), QStringLiteral("检查中…"), QStringLiteral("檢查中…"));
}

QString aiBadge(const QString& source) {
    if (source == QLatin1String("mine")) {
        return vq::tr(QStringLiteral("내 AI"), QStringLiteral("my AI"), QStringLiteral("自分の AI"),
                      QStringLiteral("我的 AI"), QStringLiteral("我的 AI"));
    }
    if (source == QLatin1String("ext")) {
        return vq::tr(QStringLiteral("외부"), QStringLiteral("ext"), QStringLiteral("外部"),
                      QStringLiteral("外部"), QStringLiteral("外部"));
    }
    if (source == QLatin1String("context")) {
        return vq::tr(QStringLiteral("컨텍스트"), QStringLiteral("context"),
                      QStringLiteral("コンテキスト"), QStringLiteral("上下文"),
                      QStringLiteral("上下文"));
    }
    return vq::tr(QStringLiteral("빌림"), QStringLiteral("borrow"), QStringLiteral("借用"),
                  QStringLiteral("借用"), QStringLiteral("借用"));
}

QString botAiBadge(const QString& source, bool viewersOwn, const QString& ownerShortName,
                   const QString& device) {
    const QString owner = ownerShortName.trimmed();
    if (viewersOwn || owner.isEmpty()) return aiBadge(source);
    // As the room's messages and live marks badge it: whose, then what it runs.
    const QString name = device.trimmed();
    const QString what = source != QLatin1String("mine") ? aiBadge(source)
                         : name.isEmpty()                ? QStringLiteral("AI")
                                                         : name + QStringLiteral(" AI");
    return owner + QStringLiteral(" · ") + what;
}

QString inviteExpiry(qint64 expiresAt, qint64 nowSecs) {
    const qint64 left = expiresAt - nowSecs;
    if (left <= 0) {
        return vq::tr(QStringLiteral("만료됨"), QStringLiteral("Expired"),
                      QStringLiteral("期限切れ"), QStringLiteral("已过期"),
                      QStringLiteral("已過期"));
    }
    const qint64 h = left / 3600;
    if (h >= 1) {
        const QString n = QString::number(h);
        return vq::tr(n + QStringLiteral("시간 후 만료"),
                      QStringLiteral("Expires in ") + n + QLatin1Char('h'),
                      n + QStringLiteral("時間後に期限切れ"), n + QStringLiteral(" 小时后过期"),
                      n + QStringLiteral(" 小時後過期"));
    }
    const QString m = QString::number(std::clamp<qint64>(left / 60, 1, 59));
    return vq::tr(m + QStringLiteral("분 후 만료"),
                  QStringLiteral("Expires in ") + m + QLatin1Char('m'),
                  m + QStringLiteral("分後に期限切れ"), m + QStringLiteral(" 分钟后过期"),
                  m + QStringLiteral(" 分鐘後過期"));
}

}  // namespace vq::chat::panel
