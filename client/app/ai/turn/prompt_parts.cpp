#include "ai/turn/prompt_parts.h"
#include "ai/turn/text_util.h"

#include <QRegularExpression>

#include "ai/turn/prompt_texts.h"

namespace vq::app {

using namespace turn_text;

namespace {

bool isSeparator(QChar c) {
    return c == u'/' || c == u'\\';
}

QString stripTrailingSeparators(QString p) {
    while (!p.isEmpty() && isSeparator(p.back())) p.chop(1);
    return p;
}

QStringList segmentsOf(const QString& path, bool backslashToo) {
    static const QRegularExpression both(QStringLiteral("[/\\\\]"));
    const QStringList raw = backslashToo ? path.split(both) : path.split(u'/');
    QStringList out;
    for (const QString& s : raw)
        if (!s.isEmpty()) out << s;
    return out;
}

QString firstLine(const QString& s) {
    return s.section(u'\n', 0, 0).trimmed();
}

}  // namespace

// ---- room folders and shares

const RoomDirNames& RoomDirNames::of(const QString& lang) {
    static const RoomDirNames en{"en",   "new_room-",  "new_room", "attach",
                                 "docs", "recordings", "minutes"};
    static const RoomDirNames ko{"ko",       u8("새_방-"), u8("새_방"), u8("첨부"),
                                 u8("문서"), u8("녹음"),   u8("회의록")};
    return lang.trimmed() == u"en" ? en : ko;
}

QString baseNameOf(const QString& path) {
    const QStringList s = segmentsOf(path, true);
    return s.isEmpty() ? QString() : s.last();
}

QString parentDirOf(const QString& path) {
    const QString p = stripTrailingSeparators(path);
    qsizetype at = -1;
    for (qsizetype i = p.size() - 1; i >= 0; --i) {
        if (isSeparator(p.at(i))) {
            at = i;
            break;
        }
    }
    return at <= 0 ? QString() : p.left(at);
}

QString joinPath(const QString& dir, const QString& name) {
    return stripTrailingSeparators(dir) + u'/' + name;
}

bool isRoomOwnShare(const QString& sharePath, const QString& roomFolder) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    const auto norm = [](QString p) {
        p.replace(u'\\', u'/');
        while (p.endsWith(u'/')) p.chop(1);
        if (drive.match(p).hasMatch()) p = p.toLower();
        return p;
    };
    const QString share = norm(sharePath), room = norm(roomFolder);
    if (share.isEmpty() || room.isEmpty()) return false;
    if (share == room) return true;
    if (!share.startsWith(room + u'/')) return false;
    const QString rest = share.mid(room.size() + 1);
    return !rest.contains(u'/') && rest.endsWith(QStringLiteral("-share"));
}

// ---- prompt pieces

std::pair<QString, QString> splitVolatile(const QString& text) {
    const QString open = QString::fromLatin1(kVolatileOpen);
    const QString close = QString::fromLatin1(kVolatileClose);
    QString stable, vol;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype at = text.indexOf(open, pos);
        if (at < 0) {
            stable += text.mid(pos);
            break;
        }
        const qsizetype end = text.indexOf(close, at + open.size());
        if (end < 0) {
            // An unterminated block is no block: the rest stays stable.
            stable += text.mid(pos);
            break;
        }
        stable += text.mid(pos, at - pos);
        vol += text.mid(at + open.size(), end - at - open.size()).trimmed() + u'\n';
        pos = end + close.size();
        if (pos < text.size() && text.at(pos) == u'\n') ++pos;
    }
    return {stable, vol};
}

std::optional<QString> foldText(const ChatMessage& m) {
    const QString& t = m.text;
    if (t.isEmpty()) return std::nullopt;
    if (m.role == ChatRole::user) {
        if (!leftTrimmed(t).startsWith(u8("[xiltalk 자동]"))) return std::nullopt;
        const qsizetype cut = t.indexOf(u8("산출물을 직접 확인하고"));
        return firstLine(cut > 0 ? t.left(cut) : t);
    }
    if (m.role != ChatRole::assistant) return std::nullopt;
    if (t.startsWith(u8("⏳ 백그라운드 작업 시작"))) return firstLine(t);
    if (t.startsWith(u8("✅ 백그라운드 작업")) ||
        t.startsWith(u8("⚠️ 백그라운드 작업"))) {
        QString out = firstLine(t);
        for (const QString& line : t.split(u'\n')) {
            if (line.startsWith(u8("로그: "))) {
                out += u8(" · ") + line.trimmed();
                break;
            }
        }
        return out;
    }
    return std::nullopt;
}

QString meetingRecordingGuide(const RoomDirNames& names, const QString& sttRoot,
                              const QStringList& missing) {
    using namespace prompt_text;
    const QString minutes = names.docs + u'\\' + names.minutes;
    const QString status = missing.isEmpty()
                               ? u8("엔진 준비됨: ") + sttRoot
                               : u8("엔진 없음: ") + sttRoot + u8(" 에 ") +
                                     missing.join(QStringLiteral(", ")) + u8(" 가 없다");
    return u8(kMeetingGuide0) + status + u8(kMeetingGuide1) + QStringLiteral("linux") +
           u8(kMeetingGuide2) + minutes + u8(kMeetingGuide3) + minutes + u8(kMeetingGuide4);
}

QString meetingLinksBlock(const QString& ula, const QString& share, const QString& roomShareDir,
                          const RoomDirNames& names, const QStringList& attachments) {
    using namespace prompt_text;
    if (ula.isEmpty()) return {};
    QString shareDir = roomShareDir;
    shareDir.replace(u'/', u'\\');
    const auto link = [&](const QString& x) { return shareFileWebUrl(ula, share, x); };
    QString out = u8(kMeetingLinksLead);
    for (const QString& a : attachments) {
        if (!isMeetingRecording(a)) continue;
        QString p = a;
        p.replace(u'/', u'\\');
        const QString prefix = shareDir + u'\\';
        if (!p.startsWith(prefix)) {
            out += u8(" · ") + p + u8(" — 방 공유(") + shareDir +
                   u8(") 밖에 있어 링크를 만들 수 없다. 로컬 경로로만 안내하고 그 사실을 적는다.") +
                   u'\n';
            continue;
        }
        const QString rel = p.mid(prefix.size());
        const qsizetype dot = rel.lastIndexOf(u'.');
        const qsizetype sep = rel.lastIndexOf(u'\\');
        const QString base = dot > sep + 1 ? rel.left(dot) : rel;
        out += u8(" · 원본 음성: ") + link(rel) + u'\n';
        out += u8("   (STT_M4A 로 m4a 가 되었으면 ") + link(base + QStringLiteral(".m4a")) +
               u8(")") + u'\n';
        out += u8(" · 전사문(STT_OK 의 txt): ") + link(base + QStringLiteral(".txt")) + u'\n';
    }
    out += u8(kMeetingMinutesLead) + shareWebUrl(ula, share, names.docs + u'/' + names.minutes) +
           u8(kMeetingMinutesMid) + encodeUriComponent(u8("회의록.txt")) + u8(kMeetingMinutesTail);
    while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
    return out;
}

}  // namespace vq::app
