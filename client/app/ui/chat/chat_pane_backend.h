#pragma once
// What the chat pane needs of the rest of the app: a plain state of the current thread
// (its messages, busy, the transfers, the mode bar's facts) and the operations its
// controls call. ServicePaneBackend implements it over the chat room service; the pane
// never sees the service or the application state.
//
//   auto backend = std::make_shared<ServicePaneBackend>(services.chat(), core,
//                                                       services.guideActions(), ai);
//   auto* pane = new ChatPane(backend, AppTime::system());
//   PaneState s = backend->state();          // copied, cheap (messages are shared)
//
// Times are whole Unix seconds, as the records keep them.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/ai_records.h"
#include "chat/chat_records.h"
#include "chat/mentions.h"
#include "ui/chat/cards/attachment_rules.h"
#include "ui/chat/chat_rules.h"
#include "ui/chat/chat_text.h"

namespace vq::chat {

// The thread the pane shows.
struct PaneThread {
    QString id;
    QString title;
    bool isRoom = false;
    bool guide = false;
    bool guestRoom = false;
    // A guest room whose host removed this member or serves it no more: what was seen of
    // it shows, and nothing that needs the host is offered.
    bool hostRefuses = false;
    bool threadBusy = false;  // an AI turn holds it
};

// An attachment transfer of the current thread, as its card shows it; `id` names it to
// the service (cancel, retry).
struct PaneTransfer {
    QString id;
    cards::TransferView view;
};

struct PaneState {
    std::optional<PaneThread> current;
    QList<app::ChatMessage> messages;  // the current thread's, oldest first
    QList<PaneTransfer> transfers;     // in order; the last one is drawn lowest
    bool busy = false;                 // the current thread's AI turn runs
    // The chat (not room) whose answer the mode bar's live chip can stop.
    std::optional<QString> liveChatId;
    ModeBarInputs modeBar;
    // The configured engine's model choices (empty: the engine has none).
    QList<app::ModelChoice> ladder;
    bool rulePassAll = false;
    QString email;  // the signed-in account's, "" when unknown
    // Who the current room's "@" names are, for the bubbles to paint; empty in a chat.
    app::rooms::MentionPaint mentions;
};

class ChatPaneBackend : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual PaneState state() const = 0;

    // ---- start and end of the pane
    // Binds the service to the signed-in account, follows the account's AI host and
    // loads the threads, in this order.
    virtual QCoro::Task<> bindAndLoad() = 0;
    // Makes sure the room host server runs when this device serves (the mesh address
    // of this device).
    virtual QCoro::Task<> ensureServer() = 0;
    virtual QCoro::Task<> syncAccountHost() = 0;
    // Checks the chosen AI host still serves this device.
    virtual QCoro::Task<> reconcileHostAvailability() = 0;
    // The notice left when the AI host stopped serving this device, cleared by the call.
    virtual std::optional<QString> takeHostRevokedNotice() = 0;
    virtual void startMirror() = 0;
    virtual void stopMirror() = 0;

    // ---- threads
    virtual QCoro::Task<> newThread() = 0;
    virtual QCoro::Task<> selectThread(QString id) = 0;
    virtual QCoro::Task<> regenerate() = 0;
    virtual QCoro::Task<> reclassAsTask(QString threadId) = 0;
    // Stops the AI answering in a thread.
    virtual QCoro::Task<> stop(QString threadId) = 0;
    // Adds the phrase to message `index`'s highlights, or removes it when there.
    virtual QCoro::Task<> toggleHighlight(QString threadId, int index, QString phrase) = 0;
    // A new chat that asks the AI about the text.
    virtual QCoro::Task<> askAiAbout(QString text) = 0;
    // A guide message's button: the home shell opens the place it names.
    virtual void requestGuideAction(const QString& actionId) = 0;
    // A message its host did not take (ChatMessage::notSent, by its client id): posted
    // once more, or taken out of the thread and given back (none: no such message).
    virtual QCoro::Task<> sendAgain(QString threadId, QString cid) = 0;
    virtual std::optional<app::ChatMessage> takeBackUnsent(const QString& threadId,
                                                           const QString& cid) = 0;

    // ---- attachment transfers
    // A running transfer stops at its next check; a failed one is dismissed.
    virtual void cancelTransfer(const QString& id) = 0;
    // A failed transfer runs again (an upload: its whole send).
    virtual QCoro::Task<> retryTransfer(QString id) = 0;

    // ---- people and mentions
    virtual QString shortDisplayName(const QString& email) const = 0;
    // The pill of a bot's answer: its badge, "내 AI" turned into the bot's name + " AI"
    // from the author label; "" for none.
    virtual QString displayBotBadge(const QString& badge, const QString& author) const = 0;

    // ---- the rule log
    // The recent events, oldest first; throws with a text when they cannot be read.
    virtual QCoro::Task<QList<RuleAuditEvent>> ruleAuditRecent() = 0;
    virtual RuleEnforceMode ruleEnforceMode() const = 0;
    // Throws with a text when the mode cannot be changed.
    virtual QCoro::Task<> setRuleEnforceMode(RuleEnforceMode mode) = 0;
    // Another device hosts this device's rooms: the mode is changed there only.
    virtual bool hasRemoteHost() const = 0;

    // ---- the app
    // False when nothing took the address.
    virtual bool openUrl(const QUrl& url) = 0;
    virtual void log(const QString& line) = 0;

  signals:
    // Anything of the state changed (the chat service's notices).
    void changed();
    // The application state changed (account, addresses, devices).
    void appChanged();
};

}  // namespace vq::chat
