#include "member_commands.h"

#include <stdexcept>

#include "chat/chat_service.h"
#include "root/app_services.h"

using vq::app::ChatService;

QCoro::Task<> removeMemberCommand(QString roomId, QString email,
                                  std::function<void(const QString&)> say) {
    const bool removed =
        co_await vq::app::ProgramRoot::current().services().chat().removeRoomMember(roomId, email);
    QString line = QStringLiteral("remove-member refused ");
    if (removed) line = QStringLiteral("remove-member ok ");
    say(line + roomId + u' ' + email);
}

QCoro::Task<> addBotCommand(QString roomId, QString vidText,
                            std::function<void(const QString&)> say) {
    ChatService& chat = vq::app::ProgramRoot::current().services().chat();
    if (vidText == u"self") {
        co_await chat.attachGuestBot(roomId);
        say(QStringLiteral("add-bot ok ") + roomId + QStringLiteral(" self"));
        co_return;
    }
    bool ok = false;
    const qint64 vid = vidText.toLongLong(&ok);
    if (!ok || vid <= 0) throw std::runtime_error("add-bot needs a device vid");
    if (!chat.findThread(roomId)) throw std::runtime_error("no such room here");
    // The bot's owner is the device's account as the device list names it.
    QString owner = chat.selfEmail();
    const auto* core = chat.appCore();
    if (core)
        for (const auto& d : core->devices())
            if (d.virtualId == vid && d.sharedFromAccount) owner = d.sharedFromEmail;
    vq::app::RoomBot bot;
    bot.vid = vid;
    bot.owner = owner;
    bot.device = chat.deviceNameForVid(vid);
    bot.ai = QStringLiteral("mine");
    co_await chat.addRoomBot(roomId, bot);
    say(QStringLiteral("add-bot ok ") + roomId + u' ' + QString::number(vid));
}
