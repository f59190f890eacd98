#pragma once
// Orders that other devices send on the room channel (TCP 9101), as this host takes
// them. The channel's command runs as this device's user, with no hook and in no room,
// so only the account's own devices may have it run. A device of another account is
// seated in rooms as a bot and so is a peer of the channel too: its order runs only as
// that account's turn in a room it is a member of, guarded like every turn another
// account asks for (its hook on every tool call, shell commands waiting for this
// device's user, file tools inside the room's folder); anything else is refused, with a
// text the sender reads as this host's answer.
#include <QString>

#include <memory>

#include "i18n/tr.h"

namespace vq::app {

class ChatService;

enum class TalkOrderSender {
    ownDevice,   // runs as the channel's command
    roomMember,  // runs as the member's guarded turn in the room
    refused,
};

enum class TalkOrderRefusal {
    none,
    unknownSender,  // no device address to tell who sent it
    noRoom,         // it names no room this host holds
    notMember,      // the sender's account is no member of the room it names
    noSender,       // no member of the room speaks for the sender
    emptyOrder,
    tooLong,        // longer than a message another account may keep in a room
    allowanceUsed,  // the account's allowance on this host is used, as for its posts
};

struct TalkOrderPlan {
    TalkOrderSender sender = TalkOrderSender::refused;
    TalkOrderRefusal refusal = TalkOrderRefusal::none;
    // roomMember: the room, the store that holds it (a guest store kept alive by
    // `held`) and the member the order speaks for.
    QString roomId;
    ChatService* store = nullptr;
    std::shared_ptr<ChatService> held;
    QString email;
};

// What became of an order run as a member's turn: its answer, or why there is none.
struct TalkOrderOutcome {
    bool ok = false;
    QString text;
};

// Why an order was refused, for the log (English) and for the sender (in the host's
// language, as the notes it posts into rooms).
QString talkOrderRefusalLog(TalkOrderRefusal refusal);
QString talkOrderRefusalText(TalkOrderRefusal refusal, AppLang lang);

}  // namespace vq::app
