#pragma once
// What joining reaches of the store around it: the app core, the host this device
// follows and a call to it or to another device, the member steps of this store and of
// the guest stores it holds, this device's bot, the open thread, and what follows a
// change.
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/members/invites.h"

namespace vq::app {

class ChatAppCore;

struct JoinHooks {
    std::function<ChatAppCore*()> core;  // nullptr while unwired
    // Whether this device follows a host, and that host's vid and device name.
    std::function<bool()> isClient;
    std::function<std::optional<qint64>()> followedHostVid;
    std::function<QString()> followedHostName;
    // A call to the followed host, or to `dial` (throws HostCallError).
    std::function<QCoro::Task<Json>(QString method, QString path, std::optional<Json> body,
                                    std::optional<QString> dial)>
        call;
    // The invitation in this store's own list: (room id, title), or none.
    std::function<std::optional<QPair<QString, QString>>(QString key, QString email)> redeemLocal;
    // The member added to a room of this store, or of a guest store this device holds
    // (that of `owner`, the room's account, when known; its title; none when no store
    // holds the room).
    std::function<QCoro::Task<>(QString roomId, QString email, qint64 account)> addMember;
    std::function<QCoro::Task<std::optional<QString>>(QString roomId, QString email, qint64 account,
                                                      qint64 owner)>
        addMemberHeld;
    std::function<QCoro::Task<>(QString)> attachGuestBot;
    // The open thread: selected (as the screens do), or only set.
    std::function<QCoro::Task<>(QString)> select;
    std::function<void(QString)> setCurrent;

    std::function<void()> changed;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> logFailure;  // at most once a minute per text
    std::function<void(QCoro::Task<>)> detach;       // the owner's work
};

}  // namespace vq::app
