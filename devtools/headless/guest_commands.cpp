#include "guest_commands.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "core/app_state.h"
#include "root/app_services.h"
#include "util/overlay_address.h"

namespace {

using vq::app::ChatService;
using Say = std::function<void(const QString&)>;

QString flag(bool on) {
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

void listGuestRooms(const Say& say) {
    const ChatService& chat = vq::app::ProgramRoot::current().services().chat();
    for (const auto& b : chat.guestRooms()) {
        const vq::app::ThreadPtr t = chat.findThread(b.roomId);
        say(QStringLiteral(
                "guest-room %1 host=%2 host-down=%3 not-served=%4 removed=%5 failures=%6")
                .arg(b.roomId)
                .arg(b.hostVid)
                .arg(flag(chat.guestHostDown(b.roomId)), flag(t && t->guestPollFlag),
                     flag(t && t->guestRemoved))
                .arg(chat.guestFailureCount(b.roomId)));
    }
    say(QStringLiteral("guest-rooms ") + QString::number(chat.guestRooms().size()));
}

QCoro::Task<> publicHost(QString root, Say say) {
    try {
        vq::app::ProgramRoot::current().services().folderRoots().publicHost.save(root);
        co_await vq::app::ProgramRoot::current().services().chat().setPublicHost(true);
        say(QStringLiteral("public-host ") + root);
    } catch (const std::exception& e) {
        say(QStringLiteral("public-host failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> followAsUser(qint64 vid, Say say) {
    QString name;
    for (const auto& d : vq::app::ProgramRoot::current().services().state().devices().devices)
        if (d.virtualId == vid) name = d.deviceName;
    try {
        auto binding = vq::app::ProgramRoot::current().services().chat().setRemoteHostDevice(
            vid, name, vq::app::ulaForVid(vid), false, QStringLiteral("user"));
        co_await std::move(binding);
        say(QStringLiteral("host ") + QString::number(vid));
    } catch (const std::exception& e) {
        say(QStringLiteral("host failed: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

bool runGuestLine(const QString& line, const Say& say) {
    const QStringList words = line.trimmed().split(u' ', Qt::SkipEmptyParts);
    if (words.size() == 1 && words[0] == u"guest-rooms") {
        listGuestRooms(say);
        return true;
    }
    if (words.size() >= 2 && words[0] == u"public-host") {
        publicHost(line.trimmed().section(u' ', 1).trimmed(), say);
        return true;
    }
    bool ok = false;
    const qint64 vid = words.value(1).toLongLong(&ok);
    if (words.size() == 2 && words[0] == u"host" && ok) {
        followAsUser(vid, say);
        return true;
    }
    return false;
}
