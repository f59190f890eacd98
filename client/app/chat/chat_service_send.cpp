// Sending: the one way a user's message enters a thread.
//
//   send ─▶ wants an AI? (quotes, the thread's AI assist, a bot named in a room)
//        ─▶ busy ticket (an AI-bound message for a busy thread is dropped)
//        ─▶ road:  remote (a client, a guest room, a mirror room with files)
//                     uploads ─▶ local echo ─▶ POST /message ─▶ the host's copy merged
//                     no answer from the account's host ─▶ pending + outbox (sent after
//                     the next good list)
//                     the host said no (or a guest room's host did not answer) ─▶ the
//                     echo stays, marked not sent with why, until the user sends it
//                     again or takes it back
//                  local  ─▶ the AI turn, or the message stored
//        ─▶ any other failure: a "⚠️ " message in the thread
//        ─▶ the busy ticket released, whatever happened
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>

#include "chat/chat_service.h"
#include "chat/files/attachment_transfers.h"
#include "chat/room_api/room_api.h"
#include "chat/room_api/threads.h"
#include "chat/wire_marker.h"

namespace vq::app {

namespace {

const QString kSendShareRefPrefix = QStringLiteral("xilshare://");

QString sendFileName(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

QString sendNormPath(QString p) {
    p.replace(u'\\', u'/');
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    return p;
}

// Whether a file is a meeting recording (its name begins "회의녹음_"). The AI turn keeps
// its own test of the same name for the prompt; this one only decides the send's road.
bool sendsMeetingRecording(const QString& path) {
    return sendFileName(path).startsWith(QString::fromUtf8("회의녹음_"));
}

// What a message posted into another account's room carries when its text is longer
// than that host keeps of one message: the text's beginning, and the whole as a file.
struct Spilled {
    QString text;
    QList<ChatQuote> quotes;
    QString file;
};

// Room kept for the host's names of the attachments (its own paths) and the message's id.
constexpr qint64 kSpillSlack = 4096;
constexpr qsizetype kSpillHeadChars = 1000;

// The message as `spilled` when what it keeps on the host would pass the most one message
// of another account may keep there: its text goes whole into "message.md" in `dir` (the
// quotes too when they alone are too long), the message keeps the text's first lines.
std::optional<Spilled> spillLongText(const QString& text, const QList<ChatQuote>& quotes,
                                     bool wantsAi, const QStringList& attachments,
                                     const QString& dir) {
    const auto fits = [&](const QString& t, const QList<ChatQuote>& q) {
        room_api::PostMessage m;
        m.text = encodeWire(t, q, wantsAi);
        m.attachments = attachments;
        return m.keptBytes() + kSpillSlack <= room_api::kOtherAccountMessageMax;
    };
    if (dir.isEmpty() || fits(text, quotes)) return std::nullopt;
    Spilled out;
    out.text = room_api::leadOf(text, kSpillHeadChars);
    out.quotes = quotes;
    QString whole = text;
    if (!fits(out.text, quotes)) {
        QStringList quoted;
        for (const ChatQuote& q : quotes)
            for (const QString& line : (q.speaker + QStringLiteral(": ") + q.text).split(u'\n'))
                quoted << QStringLiteral("> ") + line;
        whole = quoted.join(u'\n') + QStringLiteral("\n\n") + text;
        out.quotes.clear();
    }
    out.file = dir + QStringLiteral("/message.md");
    QFile f(out.file);
    const QByteArray bytes = whole.toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush())
        return std::nullopt;
    return out;
}

}  // namespace

ChatMessage ChatService::userMessage(const ChatThread& thread, const QString& text,
                                     const QStringList& attachments,
                                     const QList<ChatQuote>& quotes) const {
    ChatMessage m(ChatRole::user, text, secsNow());
    m.attachments = attachments;
    m.quotes = quotes;
    if (thread.isRoom && !selfEmail().isEmpty()) m.sender = selfEmail();
    return m;
}

void ChatService::appendSystemMessage(const QString& threadId, const QString& text) {
    if (const ThreadPtr t = findThread(threadId)) {
        const ChatMessage note(ChatRole::system, text, secsNow());
        store_.amend(*t, [&](ChatThread& r) { r.messages.append(note); });
        notifyListeners();
    }
}

QCoro::Task<> ChatService::send(QString typed, QStringList attachments, QList<ChatQuote> quotes) {
    const QString text = typed.trimmed();
    if (text.isEmpty() && attachments.isEmpty() && quotes.isEmpty()) co_return;
    setupHint_.reset();
    if (!currentThread()) co_await newThread();
    const ThreadPtr thread = currentThread();
    if (!thread) co_return;
    const QString id = thread->id;

    const bool wantsAi = !quotes.isEmpty() || aiAssistFor(*thread) ||
                         (thread->isRoom && hooks_->mentionsAnyBot(*this, *thread, text));
    std::optional<qint64> ticket;
    if (wantsAi) {
        if (ai_) ai_->checkMemory();
        if (isThreadBusy(id)) {
            // One turn per thread: the composer stops the running answer first.
            notifyListeners();
            co_return;
        }
        ticket = turnLedger_.enter(id);
    }
    notifyListeners();

    std::optional<QString> failure;
    try {
        co_await sendSteps(typed, text, attachments, quotes, id, wantsAi);
    } catch (const std::exception& e) {
        failure = hostErrorText(e, core_ ? core_->language() : AppLang::en);
    }
    if (failure) appendSystemMessage(id, QString::fromUtf8("⚠️ ") + *failure);
    if (ticket) turnLedger_.leave(id, *ticket);
    finishTurn(id);
    notifyListeners();
}

QCoro::Task<> ChatService::sendSteps(QString typed, QString text, QStringList attachments,
                                     QList<ChatQuote> quotes, QString id, bool wantsAi) {
    ThreadPtr thread = findThread(id);
    if (!thread) co_return;
    const bool guest = isGuestRoom(id);
    const bool mirrorRoom = isMirrorOfRoom(*thread);
    const bool client = isClient();
    const bool remote = client || guest || (mirrorRoom && !attachments.isEmpty());
    const bool hosted = !client && !guest && !mirrorRoom;

    if (!attachments.isEmpty())
        attachments =
            co_await landAttachments(thread, std::move(attachments), client, guest, hosted);

    const QString self = selfEmail();
    if (remote) {
        const QStringList picked = attachments;
        const QList<ChatQuote> askedQuotes = quotes;
        // Another account's host keeps a chat message's size of a message: a longer text
        // goes as a file beside it, under that host's upload gate.
        QTemporaryDir spillDir;
        if (guest && spillDir.isValid())
            if (auto spilled = spillLongText(text, quotes, wantsAi, attachments, spillDir.path())) {
                text = spilled->text;
                quotes = spilled->quotes;
                attachments.append(spilled->file);
            }
        QStringList posted;
        if (!attachments.isEmpty()) {
            const bool intoRoom = guest || thread->isRoom;
            if (!co_await uploadAll(typed, id, intoRoom, attachments, askedQuotes, picked, &posted))
                co_return;
        }
        const QString cid = newId();
        const QString wire = encodeWire(text, quotes, wantsAi);
        thread = findThread(id);
        const bool room = thread ? thread->isRoom : false;
        const std::optional<QString> sender =
            room && !self.isEmpty() ? std::optional<QString>(self) : std::nullopt;
        const qint64 at = secsNow();
        if (thread) {
            ChatMessage m = userMessage(*thread, text, posted, quotes);
            m.clientMsgId = cid;
            m.originVid = room ? ownVid() : 0;
            // Shown at once; the host's copy (or the outbox) carries it from here.
            store_.amend(*thread, [&](ChatThread& t) {
                t.messages.append(m);
                t.updatedAt = at;
                t.humanAt = at;
            });
            notifyListeners();
        }
        OutboxEntry entry{id, cid, wire, at, posted, sender, std::nullopt};
        auto posting = postShown(std::move(entry));
        co_await std::move(posting);
        co_return;
    }

    const std::optional<QString> sender =
        thread->isRoom && !self.isEmpty() ? std::optional<QString>(self) : std::nullopt;
    if (wantsAi && ai_) {
        TurnRequest request{id, text, attachments, std::nullopt, quotes, sender, 0};
        auto runTurnTask = ai_->runTurn(aiRooms(), std::move(request));
        co_await std::move(runTurnTask);
        co_return;
    }
    thread = findThread(id);
    if (!thread) co_return;
    const ChatMessage m = userMessage(*thread, text, attachments, quotes);
    const qint64 humanAt = secsNow();
    auto editing = store_.edit(thread, [&](ChatThread& t) {
        t.messages.append(m);
        t.humanAt = humanAt;
    });
    co_await std::move(editing);
}

QCoro::Task<> ChatService::postShown(OutboxEntry entry) {
    const QString id = entry.threadId;
    const ThreadPtr thread = findThread(id);
    room_api::PostMessage message;
    message.id = id;
    message.text = entry.text;
    message.clientMsgId = entry.cid;
    message.sender = entry.sender;
    if (thread && thread->isRoom) message.originVid = ownVid();
    message.attachments = entry.atts;
    const room_api::HostRequest request = message.toRequest();
    bool waits = false;
    try {
        auto call = threadCall(id, request.methodText(), request.target(), request.body);
        const Json answer = co_await std::move(call);
        mirror_.applyThread(answer);
        co_return;
    } catch (const HostCallError& e) {
        // A host that answered 200 took the message (its copy comes with the long poll);
        // one that answered with an error has seen it and said no. No answer from the
        // account's host: it waits in the outbox; a guest room's host has no outbox for it.
        if (e.kind() == HostCallError::Kind::decode) throw;
        waits = e.kind() != HostCallError::Kind::http && !isGuestRoom(id);
        if (!waits) entry.refused = postRefusalOf(e);
    }
    if (waits) {
        if (const ThreadPtr t = findThread(id)) {
            store_.amend(*t, [&](ChatThread& r) {
                for (auto it = r.messages.rbegin(); it != r.messages.rend(); ++it) {
                    if (it->clientMsgId == entry.cid) {
                        it->pending = true;
                        it->notSent.reset();
                        break;
                    }
                }
            });
        }
        entry.refused.reset();
        auto queueing = mirror_.queue(std::move(entry));
        co_await std::move(queueing);
        notifyListeners();
        co_return;
    }
    log(QStringLiteral("send: message ") + entry.cid + QStringLiteral(" for ") + id +
        QStringLiteral(" not taken, kept unsent: ") + postRefusalLine(*entry.refused));
    auto keeping = mirror_.keepUnsent(std::move(entry));
    co_await std::move(keeping);
    notifyListeners();
}

QCoro::Task<> ChatService::sendAgain(QString threadId, QString cid) {
    // Kept on disk until the host answered, or the outbox took it: an app that ends
    // meanwhile still has it.
    std::optional<OutboxEntry> entry = mirror_.takeUnsent(threadId, cid, false);
    if (!entry) co_return;
    const std::optional<qint64> account = boundAccount_;
    if (const ThreadPtr t = findThread(threadId)) {
        // Shown as on its way again.
        store_.amend(*t, [&](ChatThread& r) {
            for (ChatMessage& m : r.messages) {
                if (m.clientMsgId != cid || !m.notSent) continue;
                m.notSent.reset();
                m.pending = true;
            }
        });
    }
    notifyListeners();
    // An AI-bound message holds its thread while the host answers, as a send does.
    std::optional<qint64> ticket;
    if (decodeWire(entry->text).wantsAi && !isThreadBusy(threadId))
        ticket = turnLedger_.enter(threadId);
    try {
        auto posting = postShown(*entry);
        co_await std::move(posting);
    } catch (const std::exception& e) {
        // Taken, but its copy did not read: the long poll brings the thread.
        logFailure(QStringLiteral("send again: the host's copy does not read"), e);
    }
    if (boundAccount_ == account) {
        auto saving = mirror_.saveUnsent();
        co_await std::move(saving);
    }
    if (ticket) turnLedger_.leave(threadId, *ticket);
    finishTurn(threadId);
    notifyListeners();
}

std::optional<ChatMessage> ChatService::takeBackUnsent(const QString& threadId,
                                                       const QString& cid) {
    const std::optional<OutboxEntry> entry = mirror_.takeUnsent(threadId, cid);
    if (!entry) return std::nullopt;
    if (const ThreadPtr t = findThread(threadId)) {
        store_.amend(*t, [&](ChatThread& r) {
            r.messages.removeIf(
                [&](const ChatMessage& m) { return m.clientMsgId == cid && m.notSent; });
        });
    }
    notifyListeners();
    return writtenMessage(*entry);
}

// Files sent from this device land where the thread keeps them: a room this device holds
// copies them into its folder (or names the share folder they already lie in), a chat of
// its own into the My AI folder. What lands stands in for what was picked.
QCoro::Task<QStringList> ChatService::landAttachments(ThreadPtr thread, QStringList attachments,
                                                      bool client, bool guest, bool hosted) {
    bool landed = false;
    if (thread->isRoom && !attachments.isEmpty() && hosted) {
        // Files sent into a room this device holds are copied into the room's folder.
        auto finding = hooks_->roomAttachmentDir(*this, thread);
        const auto dir = co_await std::move(finding);
        if (dir) {
            std::optional<QString> recordings;
            if (std::any_of(attachments.cbegin(), attachments.cend(), sendsMeetingRecording))
                recordings = co_await hooks_->roomRecordingDir(*this, thread);
            attachments =
                co_await hooks_->landRoomAttachments(*this, *dir, attachments, recordings);
            landed = true;
        }
    }
    if (!thread->isRoom && !attachments.isEmpty() && !client && !guest) {
        auto finding = hooks_->myAiFolder(*this);
        const auto folder = co_await std::move(finding);
        if (folder) {
            const QString target = *folder + QString::fromUtf8("/첨부");
            std::optional<QString> failed;
            QStringList landedList;
            try {
                if (!QDir().mkpath(target)) throw std::runtime_error("cannot create the folder");
                for (const QString& a : attachments) {
                    if (sendNormPath(QFileInfo(a).path()) == sendNormPath(target)) {
                        landedList << a;
                        continue;
                    }
                    QStringList single;
                    single << a;
                    const QStringList one =
                        co_await hooks_->landRoomAttachments(*this, target, single, std::nullopt);
                    landedList << (one.isEmpty() ? a : one.first());
                }
            } catch (const std::exception& e) {
                failed = QString::fromUtf8(e.what());
            }
            if (failed)
                log(QString::fromUtf8("R10 ⑧ My AI attachment landing failed (") + target +
                    QStringLiteral("): ") + *failed);
            else
                attachments = landedList;
        }
    }
    if (thread->isRoom && !attachments.isEmpty() && !landed && hosted) {
        QStringList refs;
        for (QString& a : attachments) {
            if (const auto ref = hooks_->shareRefForLocalPath(*this, a)) {
                a = *ref;
                refs << *ref;
            }
        }
        if (!refs.isEmpty()) {
            const QStringList failures = co_await hooks_->grantShareRefs(*this, thread, refs);
            if (!failures.isEmpty())
                appendSystemMessage(thread->id,
                                    QString::fromUtf8("⚠️ 공유폴더 첨부 접근권: ") +
                                        failures.join(QStringLiteral(" / ")));
        }
    }

    co_return attachments;
}

QCoro::Task<bool> ChatService::uploadAll(QString typed, QString id, bool intoRoom,
                                         QStringList attachments, QList<ChatQuote> quotes,
                                         QStringList picked, QStringList* posted) {
    const int count =
        int(std::count_if(attachments.cbegin(), attachments.cend(),
                          [](const QString& a) { return !a.startsWith(kSendShareRefPrefix); }));
    int index = 0;
    const std::optional<QString> room = intoRoom ? std::optional<QString>(id) : std::nullopt;
    for (const QString& a : attachments) {
        if (a.startsWith(kSendShareRefPrefix)) {
            posted->append(a);
            continue;
        }
        auto transfer = std::make_shared<AttachmentTransfer>();
        transfer->id = newId();
        transfer->threadId = id;
        transfer->fileName = sendFileName(a);
        transfer->totalBytes = std::max<qint64>(0, QFileInfo(a).size());
        transfer->upload = true;
        transfer->index = ++index;
        transfer->count = count;
        // Retrying sends the whole message again, as it was typed and picked.
        transfer->retry = [this, typed, picked, quotes]() -> QCoro::Task<> {
            return send(typed, picked, quotes);
        };
        transfers_->start(transfer);
        std::optional<QString> failed;
        bool cancelled = false;
        QString stored;
        try {
            auto remoteUploadTask =
                hooks_->remoteUpload(*this, a, roomDialAddress(id), transfer, room);
            stored = co_await std::move(remoteUploadTask);
        } catch (const TransferCancelled&) {
            cancelled = true;
        } catch (const std::exception& e) {
            failed = QString::fromUtf8(e.what());
        }
        if (cancelled) {
            transfers_->end(transfer);
            transfers_->endThread(id);
            log(QStringLiteral("§6bd.16 upload cancelled by sender: ") + transfer->fileName);
            co_return false;
        }
        if (failed) {
            transfer->state = AttachmentTransfer::State::failed;
            transfer->error = *failed;
            notifyListeners();
            log(QStringLiteral("§6bd.16 upload failed \"") + transfer->fileName +
                QStringLiteral("\": ") + *failed);
            co_return false;
        }
        posted->append(stored);
        transfers_->end(transfer);
        co_await hooks_->discardRecordingTemp(*this, a);
    }
    co_return true;
}

// ---- what the chat screen asks of a message

QCoro::Task<> ChatService::askAiAbout(QString text) {
    const QString about = text.trimmed();
    if (about.isEmpty()) co_return;
    co_await newThread();
    auto asking = send(QString::fromUtf8("다음 내용에 대해 알려줘:\n\n") + about);
    co_await std::move(asking);
}

QCoro::Task<> ChatService::toggleHighlight(QString threadId, int index, QString passage) {
    const QString p = passage.trimmed();
    if (p.isEmpty()) co_return;
    const ThreadPtr t = findThread(threadId);
    if (!t || index < 0 || index >= t->messages.size()) co_return;
    store_.amend(*t, [&](ChatThread& r) {
        QStringList& hl = r.messages[index].highlights;
        if (hl.contains(p))
            hl.removeAll(p);
        else
            hl.append(p);
    });
    notifyListeners();
    co_await store_.write(t);
}

}  // namespace vq::app
