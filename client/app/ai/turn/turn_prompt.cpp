// The prompt of a turn: the harness with this device's facts, the room's block and the
// conversation (prompt_builder.h), and the shares index the harness points to.
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "ai/stt/stt_engine.h"
#include "ai/turn/ai_turns.h"
#include "ai/turn/prompt_builder.h"
#include "ai/turn/prompt_texts.h"
#include "ai/turn/text_util.h"
#include "util/overlay_address.h"

namespace vq::app {

using namespace turn_text;

namespace {

using namespace prompt_text;

}  // namespace

QString AiTurns::harnessText(bool hasFolder, const QString& folder, bool room,
                             const QString& parentFolder, bool simple) {
    if (!harness_) {
        QFile f(opt_.harnessPath);
        harness_ =
            f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : u8(kFallbackHarness);
    }
    QString text = *harness_;
    const ChatAppCore* core = rooms_.core();
    const qint64 own = core ? core->vid().value_or(0) : 0;

    QStringList devices;
    if (core) {
        // This device first, then the rest of the account's list.
        QList<coordinator::RemoteDevice> list;
        if (const auto self = core->ownDevice()) list << *self;
        for (const auto& d : core->devices())
            if (list.isEmpty() || d.virtualId != list.first().virtualId) list << d;
        for (const auto& d : list) {
            const QString name = d.deviceName.isEmpty()
                                     ? QStringLiteral("device-") + QString::number(d.virtualId)
                                     : d.deviceName;
            QString address;
            if (room) {
                address = ulaForVid(d.virtualId);
                if (address.isEmpty()) address = u8("(ULA 미할당)");
            } else {
                address = d.overlayAddress();
                if (address.isEmpty()) address = u8("(주소 미할당)");
            }
            const bool online = d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= 45;
            devices << QStringLiteral("  - ") + name + QStringLiteral(": ") + address +
                           (d.virtualId == own ? u8(" (이 컴퓨터)") : QString()) +
                           (online ? u8(" (온라인)") : u8(" (오프라인)"));
        }
    }

    const QList<TurnShare> shares = facts_ ? facts_->shares() : QList<TurnShare>();
    QStringList shareLines, ownLines;
    for (const TurnShare& s : shares) {
        const QString line = QStringLiteral("  - ") + s.name + u8(" → ") + s.path +
                             (s.received ? u8(" (받은 공유)") : QString());
        shareLines << line;
        if (room && hasFolder && isRoomOwnShare(s.path, folder)) ownLines << line;
    }
    const std::optional<QString> index =
        writeSharesIndex(u8(kSharesIndexHeader) + shareLines.join(u'\n') + u'\n');
    QString sharesText;
    if (room && hasFolder) {
        QStringList lines = ownLines.isEmpty() ? QStringList{u8(kRoomHasNoShare)} : ownLines;
        if (index) lines << u8(kOtherSharesLead) + *index + u8(kOtherSharesTail);
        sharesText = lines.join(u'\n');
    } else {
        sharesText = shareLines.join(u'\n');
    }

    const QString rules = mergedRules(hasFolder, folder, parentFolder, simple);
    if (text.contains(QStringLiteral("{{RULES}}")))
        text.replace(QStringLiteral("{{RULES}}"), rules);
    else if (!rules.isEmpty())
        text += u8(kRulesHeading) + rules;
    const QString hostname = core ? core->hostname() : QString();
    const QString ipv4 = facts_ ? facts_->overlayIpv4() : QString();
    const QString ula = ulaForVid(own);
    text.replace(QStringLiteral("{{DEVICE_NAME}}"),
                 hostname.isEmpty() ? u8("(이름 없음)") : hostname);
    text.replace(QStringLiteral("{{PLATFORM}}"), QStringLiteral("linux"));
    text.replace(QStringLiteral("{{ENGINE}}"), rooms_.engineLabel());
    text.replace(QStringLiteral("{{OVERLAY_IP}}"),
                 room ? u8(kRoomNoIpv4) : (ipv4.isEmpty() ? u8(kTunnelDown) : ipv4));
    text.replace(QStringLiteral("{{OVERLAY_ULA}}"), ula.isEmpty() ? u8("(주소 미할당)") : ula);
    text.replace(QStringLiteral("{{DEVICES}}"),
                 devices.isEmpty() ? u8(kOnlyThisDevice) : devices.join(u'\n'));
    text.replace(QStringLiteral("{{SHARES}}"), sharesText.isEmpty() ? u8(kNoShares) : sharesText);
    return text;
}

std::optional<QString> AiTurns::writeSharesIndex(const QString& content) {
    const QString path = rooms_.storeDir() + QStringLiteral("/shares_index.md");
    if (sharesIndexWritten_ == content && QFileInfo::exists(path)) return path;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content.toUtf8()) < 0 || !f.commit()) {
        log(u8(kSharesIndexFailed) + f.errorString());
        return std::nullopt;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    sharesIndexWritten_ = content;
    return path;
}

QString AiTurns::meetingLinksFor(const ChatThread& thread, const QStringList& attachments) const {
    const QString folder = thread.folder.value_or(QString()).trimmed();
    if (folder.isEmpty()) return {};
    qint64 host = rooms_.roomHostVidOf(thread);
    if (host == 0 && rooms_.core()) host = rooms_.core()->vid().value_or(0);
    if (host == 0) return {};
    const QString ula = ulaForVid(host);
    if (ula.isEmpty()) return {};
    // The registered share name comes with room shares; its folder name stands in.
    const QString share =
        thread.shareName.isEmpty() ? rooms::roomShareDirName(folder) : thread.shareName;
    return meetingLinksBlock(ula, share, rooms::roomShareDirPath(folder),
                             RoomDirNames::of(thread.dirLang), attachments);
}

QCoro::Task<BuiltPrompt> AiTurns::buildPrompt(ThreadPtr thread, PromptOptions o) {
    // The rooms around the thread are those of the store that holds it.
    TurnRooms& store = storeOf(o);
    const bool simple = o.judgment && o.judgment->simple;
    const bool room = thread->isRoom;
    const QString folder = room ? thread->folder.value_or(QString()).trimmed() : QString();
    QString parentFolder;
    if (room && thread->parentId)
        if (ThreadPtr parent = store.thread(*thread->parentId))
            parentFolder = parent->folder.value_or(QString());

    PromptRequest r;
    r.harness = harnessText(!folder.isEmpty(), folder, room, parentFolder, simple);
    // The launcher is installed again when it went missing; without it the AI is told
    // to warn the user before long commands.
    if (r.harness.contains(QStringLiteral("{{BGJOB}}"))) {
        const QString dir = rooms_.storeDir();
        r.harness.replace(QStringLiteral("{{BGJOB}}"),
                          BgJobStore::installLaunchers(dir, opt_.bgJobLimitSecs)
                              ? BgJobStore::promptBlock(dir, thread->id)
                              : u8(kBgJobUnavailable));
    }
    // The account this AI answers for: any other sender's text is another account's.
    const ChatAppCore* account = rooms_.core();
    r.ownEmail = account ? account->email() : QString();
    r.aiQueryTool = o.aiQueryTool;
    r.aiOrderTool = o.aiOrderTool;
    r.canonTool = o.canonTool;
    r.judgment = o.judgment;
    r.priorPreamble = o.priorPreamble;
    r.reclassRerun = o.reclassRerun;
    r.since = o.since;
    r.dirNames = RoomDirNames::of(thread->dirLang);
    const RoomDirNames names = r.dirNames;
    r.meetingGuide = [names] {
        return meetingRecordingGuide(names, sttEngineRoot(), sttEngineMissing());
    };
    const ChatThread* t = thread.get();
    r.meetingLinks = [this, t](const QStringList& atts) { return meetingLinksFor(*t, atts); };

    if (room) {
        const ChatAppCore* core = rooms_.core();
        const qint64 own = core ? core->vid().value_or(0) : 0;
        PromptRoom pr;
        pr.threadId = thread->id;
        pr.folder = folder;
        if (o.canonTool && !simple) pr.canonBlock = canonBlockFor(store, *thread);
        // Named as their messages are: another account never under a short name that
        // may be the owner's. A name someone else chose (a member seats its bot under a
        // device name of its own, renames a sub-room) stays on its line.
        for (const QString& m : thread->members) pr.people << personName(m, r.ownEmail);
        for (const RoomBot& b : thread->bots) {
            QString entry =
                b.device.isEmpty() ? QStringLiteral("device-") + QString::number(b.vid) : b.device;
            if (!b.owner.isEmpty()) entry += u'(' + personName(b.owner, r.ownEmail) + u')';
            if (b.vid == own && own != 0) entry += QStringLiteral("[this device]");
            pr.bots << oneLine(entry);
        }
        pr.hasParent = thread->parentId.has_value();
        for (const ThreadPtr& other : store.threads())
            if (other->parentId == thread->id) pr.subRoomTitles << oneLine(other->title);
        pr.onboarded = thread->onboarded;
        pr.guestStore = store.isGuestStore();
        if (thread->folderPinned && !folder.isEmpty()) pr.pinnedParentFolder = parentDirOf(folder);
        // A guest room's staging block needs the host's share name, which comes with
        // guest rooms.
        r.room = pr;
    }
    co_return assemblePrompt(*thread, r);
}

}  // namespace vq::app
