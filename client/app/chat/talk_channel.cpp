#include "chat/talk_channel.h"

#include <QHostAddress>

namespace vq::app::rooms {

namespace {

// The enclosing pair of double quotes only: the default command quotes its prompt, and
// stripping every quote would split that prompt into shell words on the next rewrite.
QString unquote(const QString& v) {
    if (v.size() >= 2 && v.startsWith(u'"') && v.endsWith(u'"')) return v.mid(1, v.size() - 2);
    return v;
}

QString canonEntry(const QString& entry) {
    const qsizetype colon = entry.lastIndexOf(u':');
    if (colon <= 0) return entry;
    QString host = entry.left(colon);
    const QString port = entry.mid(colon + 1);
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    QHostAddress addr;
    if (!addr.setAddress(host)) return entry;
    if (addr.protocol() == QAbstractSocket::IPv6Protocol)
        return u'[' + host + QStringLiteral("]:") + port;
    return host + u':' + port;
}

}  // namespace

QString normalizeTalkPeer(const QString& peer) {
    QString s = peer.trimmed();
    s.remove(u'"');
    s.remove(u'\'');
    s = s.trimmed();
    if (s.isEmpty() || s.startsWith(u'[') || s.count(u':') < 2) return s;
    const qsizetype colon = s.lastIndexOf(u':');
    const QString before = s.left(colon);
    const QString after = s.mid(colon + 1);
    bool isInt = false;
    after.toLongLong(&isInt);
    if (isInt && before.contains(u':')) return u'[' + before + QStringLiteral("]:") + after;
    return u'[' + s + u']';
}

QStringList parseTomlPeerList(const QString& value) {
    QString v = value.trimmed();
    if (v.startsWith(u'[') && v.endsWith(u']') && (v.contains(u',') || v.contains(u'"')))
        v = v.mid(1, v.size() - 2);
    QStringList out;
    for (const QString& part : v.split(u',')) {
        const QString n = normalizeTalkPeer(part);
        if (!n.isEmpty()) out.append(n);
    }
    return out;
}

QString canonListen(const QString& list) {
    QStringList out;
    for (const QString& raw : list.split(u',')) {
        const QString e = raw.trimmed();
        if (!e.isEmpty()) out.append(canonEntry(e));
    }
    return out.join(u',');
}

QString defaultTalkAiCommand() {
    return QStringLiteral(
        "claude --dangerously-skip-permissions -p \"{job}/thread.md 를 읽고 "
        "지시대로 수행한 뒤 한 줄 결론을 출력해줘\"");
}

TalkConfigFile readTalkConfig(const QString& text) {
    TalkConfigFile f;
    f.role.clear();
    QString rawPeers;
    bool hasRole = false;
    for (const QString& line : text.split(u'\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(u'#')) continue;
        const qsizetype eq = t.indexOf(u'=');
        if (eq < 0) continue;
        const QString key = t.left(eq).trimmed();
        const QString value = t.mid(eq + 1).trimmed();
        if (key == u"role") {
            f.role = unquote(value);
            hasRole = true;
        } else if (key == u"project") {
            f.project = unquote(value);
        } else if (key == u"ai_command") {
            f.aiCommand = unquote(value);
        } else if (key == u"listen") {
            f.listen = unquote(value);
        } else if (key == u"sync_peers") {
            rawPeers = value;
        }
    }
    if (!hasRole || f.role.isEmpty()) f.role = QStringLiteral("central");
    for (const QString& p : parseTomlPeerList(rawPeers)) {
        if (f.peers.contains(p))
            f.stale = true;
        else
            f.peers.append(p);
        if (!rawPeers.contains(p)) f.stale = true;
    }
    return f;
}

TalkPlan planTalkRegistration(const std::optional<TalkConfigFile>& file, const QString& listen,
                              const QStringList& wantedPeers) {
    TalkPlan plan;
    const TalkConfigFile none;
    const TalkConfigFile& f = file ? *file : none;
    plan.role = f.role.isEmpty() ? QStringLiteral("central") : f.role;
    plan.project = f.project.isEmpty() ? QStringLiteral("xiltalk-rooms") : f.project;
    plan.aiCommand = f.aiCommand.isEmpty() ? defaultTalkAiCommand() : f.aiCommand;
    plan.listen = listen;
    plan.peers = f.peers;
    for (const QString& p : wantedPeers)
        if (!plan.peers.contains(p)) plan.peers.append(p);
    plan.unchanged = file.has_value() && !f.stale && plan.peers == f.peers &&
                     canonListen(f.listen.value_or(QString())) == canonListen(listen);
    return plan;
}

}  // namespace vq::app::rooms
