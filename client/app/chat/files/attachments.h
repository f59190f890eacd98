#pragma once
// Attachments of messages: where a file lands on the room's host, which attachment
// paths a host keeps and serves, the member's upload through the host's gate, downloads
// into the per-user cache, and the recording clean-up.
//
// Upload (member):  POST /upload/gate ─(700 ms: waitingApproval)─▶ token or none
//                   ─▶ POST /upload (the file streamed, Content-Length) ─▶ host path
// Download:         cached? ─▶ one download per attachment string ─▶ "<cache>.part"
//                   ─▶ renamed into the cache
// Host:             incomingAttachmentTarget ─▶ the room's attachment folder (a free
//                   dated name), else the owner's AI folder, a share, ~/Documents/xilShare
//
// Callers of other accounts reach only files of their room: a path from them stays
// when, links resolved, it is a regular file in the room's share folder or a file that
// /upload stored for that room in this run; it is read beneath the share folder this run
// holds (share_pins.h), never through a link.
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_hooks.h"
#include "chat/files/share_ref.h"

namespace vq::app {

class ChatService;
struct ChatThread;
class ChatShareCore;

// This device's vid, 0 while unknown.
qint64 ownVidOf(const ChatService& service);

// ---- the host side

// Where a file uploaded under `fileName` lands (a free name; nothing is created but the
// folder). Throws with the Korean refusal when the room is hosted by another device.
QCoro::Task<QString> incomingAttachmentTarget(ChatService& service, QString fileName,
                                              std::optional<QString> roomId);
// Whether a message (of `threadId`, or of any thread) lists `path` as an attachment.
bool isKnownAttachment(const ChatService& service, const QString& path,
                       const std::optional<QString>& threadId = std::nullopt);
// Whether a posted attachment path stays in the message (see the file comment).
bool attachmentKeptOnHost(const ChatService& service, const ChatThread& thread, const QString& path,
                          bool fromOtherAccount);
// Whether a file may go to a caller of another account (checked again when read).
bool servableToOtherAccount(const ChatService& service, const QString& roomId, const QString& path);
// /upload stored `path` for `roomId` (empty: no room) in this run.
void noteUploadedAttachment(ChatService& service, const QString& roomId, const QString& path);
// (Reading such a file for another account: openForOtherAccount, share_pins.h.)

// ---- room folders and landing

bool isMeetingRecording(const QString& path);
QCoro::Task<std::optional<QString>> roomAttachmentDir(ChatService& service, ThreadPtr thread);
QCoro::Task<std::optional<QString>> roomRecordingDir(ChatService& service, ThreadPtr thread);
QCoro::Task<QStringList> landRoomAttachments(ChatService& service, QString folder,
                                             QStringList paths,
                                             std::optional<QString> recordingDir);
QCoro::Task<> discardRecordingTemp(ChatService& service, QString path);

// ---- the member side

QCoro::Task<QString> remoteUpload(ChatService& service, QString path, std::optional<QString> dial,
                                  std::shared_ptr<AttachmentTransfer> transfer,
                                  std::optional<QString> roomId);
// The cache folder ("<user cache>/vq_att_cache", 0700), made when missing.
QString attachmentCacheDir();
QString attachmentCachePath(const QString& attachment);
QCoro::Task<std::optional<QString>> fetchAttachment(ChatService& service, QString attachment,
                                                    std::optional<QString> threadId);
QCoro::Task<std::optional<QString>> findCachedAttachment(ChatService& service, QString attachment);
std::optional<QString> cachedAttachment(const ChatService& service, const QString& attachment);

// ---- share references of this device

std::optional<ShareRef> shareRefForLocalPath(ChatService& service, const QString& path);
// The local file of a reference to this device; none when it is not inside its share.
std::optional<QString> localPathForShareRef(ChatService& service, const ShareRef& ref);
QCoro::Task<QString> downloadShareRef(ChatService& service, ShareRef ref);

// The chat service's hooks for files, shares and references. Hooks it does not handle
// (mentions, room roots) go to `next` when given.
class FileHooks : public ChatHooks {
  public:
    explicit FileHooks(ChatShareCore* shares = nullptr, ChatHooks* next = nullptr)
        : shares_(shares), next_(next) {}

    bool mentionsAnyBot(ChatService& s, const ChatThread& room, const QString& text) override {
        return next_ && next_->mentionsAnyBot(s, room, text);
    }
    QCoro::Task<std::optional<QString>> roomAttachmentDir(ChatService& s, ThreadPtr t) override {
        return vq::app::roomAttachmentDir(s, std::move(t));
    }
    QCoro::Task<std::optional<QString>> roomRecordingDir(ChatService& s, ThreadPtr t) override {
        return vq::app::roomRecordingDir(s, std::move(t));
    }
    QCoro::Task<QStringList> landRoomAttachments(ChatService& s, QString folder, QStringList paths,
                                                 std::optional<QString> recordingDir) override {
        return vq::app::landRoomAttachments(s, std::move(folder), std::move(paths),
                                            std::move(recordingDir));
    }
    QCoro::Task<std::optional<QString>> myAiFolder(ChatService& s) override;
    std::optional<QString> shareRefForLocalPath(ChatService& s, const QString& path) override;
    QCoro::Task<QStringList> grantShareRefs(ChatService& s, ThreadPtr room,
                                            QStringList refs) override;
    QCoro::Task<QString> remoteUpload(ChatService& s, QString path, std::optional<QString> dial,
                                      std::shared_ptr<AttachmentTransfer> transfer,
                                      std::optional<QString> roomId) override {
        return vq::app::remoteUpload(s, std::move(path), std::move(dial), std::move(transfer),
                                     std::move(roomId));
    }
    QCoro::Task<> discardRecordingTemp(ChatService& s, QString path) override {
        return vq::app::discardRecordingTemp(s, std::move(path));
    }
    std::optional<QString> roomsRoot(ChatService& s) override;
    QCoro::Task<> reshareMovedRoom(ChatService& s, ThreadPtr room, QString oldFolder) override;
    ChatShareCore* shareCore(ChatService&) override { return shares_; }

  private:
    ChatShareCore* shares_;
    ChatHooks* next_;
};

}  // namespace vq::app
