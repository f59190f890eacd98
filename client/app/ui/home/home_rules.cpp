#include "ui/home/home_rules.h"

#include "ui/home/home_texts.h"
#include "ui/home/room_tree.h"
#include "ui/home/shell_texts.h"

namespace vq::home {

using namespace home_texts;

RestoreDecision restoreDecision(bool firstGuideLaunch, const HomeSnapshot& snapshot) {
    RestoreDecision d;
    if (firstGuideLaunch) {
        d.decided = true;
        d.section = kMyAi;
        d.tab = ListTab::chats;
        return d;
    }
    if (snapshot.currentId.isEmpty()) return d;
    d.decided = true;
    const HomeThread* current = snapshot.current();
    const bool guideChat = current && current->guide && !current->isRoom;
    if (!guideChat && current && current->isRoom) {
        d.section = kProjects;
        d.tab = ListTab::xiltalk;
    }
    d.raiseBlank = !guideChat;
    return d;
}

std::optional<GuideStep> guideStepFor(const QString& action) {
    if (action == u"chat-new") return GuideStep{GuideStep::newChat, kMyAi};
    if (action == u"ai-setup") return GuideStep{GuideStep::aiSetup, kMyAi};
    static const struct {
        const char16_t* action;
        int section;
    } table[] = {{u"xiltalk", kProjects},
                 {u"xilshare", kCloud},
                 {u"backup", kBackup},
                 {u"network", kDevices},
                 {u"settings", kSettings}};
    for (const auto& row : table)
        if (action == QStringView(row.action)) return GuideStep{GuideStep::select, row.section};
    return std::nullopt;
}

QString blankCountLine(bool rooms, const HomeSnapshot& snapshot) {
    int n = 0;
    for (const HomeThread& t : snapshot.threads)
        if (t.isRoom == rooms) ++n;
    QString line = home_texts::trArg(rooms ? shell_texts::kProjectCount : shell_texts::kChatCount,
                                     QString::number(n));
    const HomeThread* current = snapshot.current();
    if (current && current->isRoom == rooms)
        line += QStringLiteral(" · ") +
                vq::tr(rooms ? shell_texts::kLastProject : shell_texts::kLastChat) +
                QStringLiteral(" 「") + displayTitle(*current) + QStringLiteral("」");
    return line;
}

QList<HomeThread> removedRooms(const HomeSnapshot& snapshot) {
    QList<HomeThread> out;
    for (const HomeThread& t : snapshot.threads)
        if (t.guest && t.guestRemoved) out.append(t);
    return out;
}

QString removalHostLabel(const QString& hostLabel, const QString& deviceWord,
                         const QString& owner) {
    QString who = owner.trimmed();
    // Cut at the first "@" only when something stands before it, so "@a@b" stays whole.
    const qsizetype at = who.indexOf(u'@');
    if (at > 0) who = who.left(at);
    const QString host = hostLabel.trimmed();
    if (who.isEmpty()) return host;
    if (host.isEmpty()) return who;
    if (who.compare(host, Qt::CaseInsensitive) == 0) return who;
    return who + QStringLiteral(" · ") + deviceWord + host;
}

std::optional<QString> removalOtherRoomTitle(bool blankPaneShown, const QSet<QString>& removedIds,
                                             const std::optional<QString>& currentId,
                                             bool currentIsRoom, const QString& currentTitle) {
    if (!currentId || blankPaneShown || !currentIsRoom || removedIds.contains(*currentId))
        return std::nullopt;
    const QString title = currentTitle.trimmed();
    if (title.isEmpty()) return std::nullopt;
    return title;
}

RemovalNoticeText removalNoticeText(const QList<HomeThread>& rooms,
                                    const std::optional<QString>& otherRoomTitle) {
    RemovalNoticeText t;
    const bool one = rooms.size() == 1;
    const QString count = QString::number(rooms.size());
    t.title = one ? trArg(kRemovedOne, cleanText(rooms.first().title)) : trArg(kRemovedMany, count);
    t.explanation = vq::tr(one ? kRemovedExplainOne : kRemovedExplainMany);
    t.footer = one ? vq::tr(kRemovedFooterOne) : trArg(kRemovedFooterMany, count);
    if (otherRoomTitle) t.footer += u' ' + trArg(kOtherRoomSentence, *otherRoomTitle);
    return t;
}

QString removalHostText(const HomeThread& room) {
    return removalHostLabel(room.hostLabel, vq::tr(kDeviceWord), room.owner);
}

QString removalCardLine(const HomeThread& room, qint64 nowMs) {
    QStringList parts;
    const QString host = removalHostText(room);
    if (!host.isEmpty()) parts << vq::tr(kRowHost) + u' ' + host;
    const QString when = hostDownSinceText(room.guestRemovedAt, nowMs);
    if (!when.isEmpty()) parts << when;
    return parts.join(QStringLiteral(" · "));
}

QString removalSnack(const QList<HomeThread>& rooms) {
    if (rooms.size() == 1) return trArg(kDroppedOne, cleanText(rooms.first().title));
    return trArg(kDroppedMany, QString::number(rooms.size()));
}

QString removalLogLine(const HomeThread& room) {
    return QStringLiteral("§6bz-84 removed room ") + room.id + QStringLiteral(" 「") + room.title +
           QStringLiteral("」 — notice acknowledged, room dropped");
}

}  // namespace vq::home
