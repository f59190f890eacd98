#pragma once
// Where the parts of the chat service that come later plug into sending and the room
// tree: mentions (who a message names), attachments (landing files in a room's folder,
// share references, uploads to a room's host), the rooms' root folder and a moved
// room's share. The service holds one ChatHooks; the default one has none of them, so a
// message is sent without landing or uploads and a moved room keeps no share. Each
// part overrides its functions (setHooks) as it arrives; tests hand in fakes.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "chat/folders/root_prefs.h"

namespace vq::app {

class ChatService;
struct ChatThread;
using ThreadPtr = std::shared_ptr<const ChatThread>;

// One upload or download as the chat pane shows it.
struct AttachmentTransfer {
    enum class State { running, waitingApproval, failed };

    QString id;
    QString threadId;
    QString fileName;
    qint64 totalBytes = 0;
    bool upload = true;
    int index = 1;  // 1-based within one send
    int count = 1;
    qint64 doneBytes = 0;
    State state = State::running;
    std::optional<QString> error;
    bool cancelRequested = false;
    // Rate sampling (monotonic ms of the last sample, doneBytes then), smoothed rate.
    std::optional<qint64> lastSampleAtMs;
    qint64 sampleBytes = 0;
    double rate = 0.0;
    // What retrying the transfer runs (for an upload: the whole send again).
    std::function<QCoro::Task<>()> retry;
};

// The error that ends a transfer the user cancelled.
struct TransferCancelled : std::runtime_error {
    TransferCancelled() : std::runtime_error("transfer cancelled") {}
};

class ChatShareCore;

class ChatHooks {
  public:
    virtual ~ChatHooks() = default;

    // ---- mentions
    // Whether `text` names a bot of `room` (for the signed-in account and this device).
    virtual bool mentionsAnyBot(ChatService&, const ChatThread& /*room*/, const QString& /*text*/) {
        return false;
    }

    // ---- attachments
    // The folder a hosted room keeps its attachments in, made when missing; none when it
    // has none.
    virtual QCoro::Task<std::optional<QString>> roomAttachmentDir(ChatService&, ThreadPtr) {
        co_return std::nullopt;
    }
    virtual QCoro::Task<std::optional<QString>> roomRecordingDir(ChatService&, ThreadPtr) {
        co_return std::nullopt;
    }
    // Copies the files into `folder` (recordings into `recordingDir`) and answers the
    // list with each landed file's new path.
    virtual QCoro::Task<QStringList> landRoomAttachments(ChatService&, QString /*folder*/,
                                                         QStringList paths,
                                                         std::optional<QString> /*recordingDir*/) {
        co_return paths;
    }
    // The private chats' working folder on this device; none when there is none.
    virtual QCoro::Task<std::optional<QString>> myAiFolder(ChatService&) { co_return std::nullopt; }
    // The "xilshare://" reference of a file that lies in a shared folder, or none.
    virtual std::optional<QString> shareRefForLocalPath(ChatService&, const QString&) {
        return std::nullopt;
    }
    // Lets the room's members open the referenced files; answers the failures' texts.
    virtual QCoro::Task<QStringList> grantShareRefs(ChatService&, ThreadPtr, QStringList) {
        co_return QStringList();
    }
    // Uploads one file to the room's host (`dial`, or the account's host when none) and
    // answers the host's reference to the stored file. Throws TransferCancelled when the
    // user cancelled `transfer`, another error when the upload failed.
    virtual QCoro::Task<QString> remoteUpload(ChatService&, QString /*path*/,
                                              std::optional<QString> /*dial*/,
                                              std::shared_ptr<AttachmentTransfer>,
                                              std::optional<QString> /*roomId*/) {
        throw std::runtime_error("attachments cannot be sent to another device in this build");
        co_return QString();
    }
    // A meeting recording's temporary file is removed once it was sent.
    virtual QCoro::Task<> discardRecordingTemp(ChatService&, QString /*path*/) { co_return; }

    // ---- room folders and room shares
    // The device's folder shares, folder access and room share registry; none without.
    virtual ChatShareCore* shareCore(ChatService&) { return nullptr; }
    // The folder new room folders are made under; none when not chosen.
    virtual std::optional<QString> roomsRoot(ChatService& service);
    // A room's folder moved from `oldFolder` to the room's folder: its share follows.
    virtual QCoro::Task<> reshareMovedRoom(ChatService&, ThreadPtr /*room*/,
                                           QString /*oldFolder*/) {
        co_return;
    }
};

}  // namespace vq::app
